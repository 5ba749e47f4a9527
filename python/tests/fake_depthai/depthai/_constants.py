"""The enumerations and constants the plug-in names by attribute path. Each
member knows its full path, so a recorded call reads as it was written."""


class Member:
    """One enumeration member: its `name`, its integer `value` and its path
    below the package."""

    def __init__(self, path, value):
        self.path = path
        self.name = path.rsplit(".", 1)[-1]
        self.value = value

    def __repr__(self):
        return self.path

    def __int__(self):
        return self.value


class Enumeration:
    """A namespace of members named in order, numbered from 0."""

    def __init__(self, path, names):
        self._path = path
        for value, name in enumerate(names):
            setattr(self, name, Member(f"{path}.{name}", value))

    def __repr__(self):
        return self._path


class Namespace:
    def __init__(self, path, **members):
        self._path = path
        for name, member in members.items():
            setattr(self, name, member)

    def __repr__(self):
        return self._path


CameraBoardSocket = Enumeration("CameraBoardSocket", ["CAM_A", "CAM_B", "CAM_C", "CAM_D", "CAM_E"])
IMUSensor = Enumeration("IMUSensor", ["ACCELEROMETER_RAW", "GYROSCOPE_RAW"])
UsbSpeed = Enumeration("UsbSpeed", ["UNKNOWN", "LOW", "FULL", "HIGH", "SUPER", "SUPER_PLUS"])
MonoCameraProperties = Namespace(
    "MonoCameraProperties",
    SensorResolution=Enumeration("MonoCameraProperties.SensorResolution",
                                 ["THE_400_P", "THE_800_P"]))
ColorCameraProperties = Namespace(
    "ColorCameraProperties",
    SensorResolution=Enumeration("ColorCameraProperties.SensorResolution",
                                 ["THE_4_K", "THE_1080_P", "THE_720_P"]),
    ColorOrder=Enumeration("ColorCameraProperties.ColorOrder", ["RGB", "BGR"]))
StereoDepthProperties = Namespace(
    "StereoDepthProperties",
    MedianFilter=Enumeration("StereoDepthProperties.MedianFilter", ["MEDIAN_OFF", "KERNEL_3x3"]))
RawStereoDepthConfig = Namespace(
    "RawStereoDepthConfig",
    AlgorithmControl=Namespace(
        "RawStereoDepthConfig.AlgorithmControl",
        DepthAlign=Enumeration("RawStereoDepthConfig.AlgorithmControl.DepthAlign",
                               ["RECTIFIED_LEFT", "RECTIFIED_RIGHT"])))
