"""The pipeline object: node factories whose nodes, settings and links are
recorded as readable lines, as in

    create MonoCamera
    MonoCamera#1.setBoardSocket(CameraBoardSocket.CAM_B)
    MonoCamera(CAM_B).out -> StereoDepth#1.left

A node is named by its kind and creation number until a call names it
better: an XLink node by its stream, a camera by its socket. Only the ports
and methods the plug-in uses exist: anything else raises AttributeError."""

from ._constants import Member


def _text(value):
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, str):
        return f"'{value}'"
    if isinstance(value, (Port, Node)):
        return value.label()
    return repr(value)


class Port:
    """A node's input, output or settings object. Ports link; settings
    objects take the calls listed for them."""

    def __init__(self, node, name, methods=()):
        self._node = node
        self._name = name
        self._methods = set(methods)

    def label(self):
        return f"{self._node.label()}.{self._name}"

    def link(self, destination):
        if not isinstance(destination, Port):
            raise TypeError(f"link() takes a port, not {destination!r}")
        self._node.log.append(f"{self.label()} -> {destination.label()}")

    def __getattr__(self, name):
        if name.startswith("_") or name not in self._methods:
            raise AttributeError(f"{self.label()} has no attribute '{name}'")
        return lambda *arguments: self._node.record(f"{self._name}.{name}", arguments)


class PortMap:
    """A Script node's `inputs` or `outputs`: one port per name."""

    def __init__(self, node, name):
        self._node = node
        self._name = name
        self._ports = {}

    def __getitem__(self, key):
        if key not in self._ports:
            self._ports[key] = Port(self._node, f"{self._name}['{key}']")
        return self._ports[key]


# Per node kind: its ports (with the methods of settings objects) and its
# own methods.
NODE_KINDS = {
    "IMU": ({"out": ()}, {"enableIMUSensor", "setBatchReportThreshold", "setMaxBatchReports"}),
    "XLinkOut": ({"input": ()}, {"setStreamName", "setMetadataOnly"}),
    "XLinkIn": ({"out": ()}, {"setStreamName"}),
    "MonoCamera": ({"out": (), "inputControl": ()}, {"setBoardSocket", "setResolution"}),
    "ColorCamera": ({"initialControl": (), "isp": (), "video": (), "preview": (),
                     "inputControl": ()},
                    {"setBoardSocket", "setResolution", "setColorOrder", "setPreviewSize"}),
    "StereoDepth": ({"initialConfig": ("setConfidenceThreshold", "setMedianFilter"), "left": (),
                     "right": (), "syncedLeft": (), "syncedRight": (), "depth": (),
                     "rectifiedLeft": (), "rectifiedRight": ()},
                    {"setLeftRightCheck", "setSubpixel", "setDepthAlign", "setRectifyEdgeFillColor",
                     "setExtendedDisparity", "setRectification"}),
    "FeatureTracker": ({"inputImage": (), "passthroughInputImage": (), "outputFeatures": ()},
                       {"setHardwareResources"}),
    "ImageManip": ({"initialConfig": ("setFrameType",), "inputImage": (), "out": ()}, set()),
    "Script": ({}, {"setScript"}),
}


class Node:
    def __init__(self, log, kind, number):
        self.log = log
        self.kind = kind
        self._label = f"{kind}#{number}"
        ports, self._methods = NODE_KINDS[kind]
        self._ports = {name: Port(self, name, methods) for name, methods in ports.items()}
        if kind == "Script":
            self.inputs = PortMap(self, "inputs")
            self.outputs = PortMap(self, "outputs")
        self.script = None

    def label(self):
        return self._label

    def record(self, call, arguments):
        self.log.append(f"{self.label()}.{call}({', '.join(_text(a) for a in arguments)})")

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        if name in self._ports:
            return self._ports[name]
        if name in self._methods:
            return lambda *arguments: self._call(name, arguments)
        raise AttributeError(f"{self.kind} node has no attribute '{name}'")

    def _call(self, name, arguments):
        self.record(name, arguments)
        if name == "setStreamName":
            self._label = f"{self.kind}({arguments[0]})"
        elif name == "setBoardSocket":
            self._label = f"{self.kind}({arguments[0].name})"
        elif name == "setScript":
            self.script = arguments[0]


class _NodeFactories:
    Script = "Script"


node = _NodeFactories()


class Pipeline:
    """The host's pipeline. `log` holds the recorded lines; `nodes` the
    created nodes in order."""

    def __init__(self):
        self.log = []
        self.nodes = []
        self._created = {}

    def _create(self, kind):
        self._created[kind] = self._created.get(kind, 0) + 1
        self.log.append(f"create {kind}")
        created = Node(self.log, kind, self._created[kind])
        self.nodes.append(created)
        return created

    def create(self, kind):
        if kind != node.Script:
            raise TypeError(f"create() of an unknown node kind {kind!r}")
        return self._create("Script")

    def createIMU(self):
        return self._create("IMU")

    def createXLinkOut(self):
        return self._create("XLinkOut")

    def createXLinkIn(self):
        return self._create("XLinkIn")

    def createMonoCamera(self):
        return self._create("MonoCamera")

    def createColorCamera(self):
        return self._create("ColorCamera")

    def createStereoDepth(self):
        return self._create("StereoDepth")

    def createFeatureTracker(self):
        return self._create("FeatureTracker")

    def createImageManip(self):
        return self._create("ImageManip")

    def links(self):
        return [line for line in self.log if " -> " in line]


__all__ = ["Pipeline", "node", "Member"]
