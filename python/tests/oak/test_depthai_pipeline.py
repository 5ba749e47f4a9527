"""The camera graph a depthai Pipeline builds, seen through the stand-in
vendor package: the nodes, streams, settings and links it records for each
kind of configuration, and the errors and warnings on the way."""

import pytest

import orvandel

IMU_LINK = "IMU#1.out -> XLinkOut(orvandel_imu).input"
LEFT_TO_STEREO = "MonoCamera(CAM_B).out -> StereoDepth#1.left"
RIGHT_TO_STEREO = "MonoCamera(CAM_C).out -> StereoDepth#1.right"
DEPTH_OUT = "StereoDepth#1.depth -> XLinkOut(orvandel_depth).input"
FEATURES_OUT = "FeatureTracker#1.outputFeatures -> XLinkOut(orvandel_trackedFeatures).input"
SCRIPT_OUTS = ["Script#1.outputs['out'] -> XLinkOut(orvandel_primaryScript).input",
               "Script#2.outputs['out'] -> XLinkOut(orvandel_secondaryScript).input"]

# (configuration keywords, created node kinds in order, stream names, links
# apart from the IMU's).
GRAPHS = [
    ({}, ["IMU", "XLinkOut", "StereoDepth", "MonoCamera", "MonoCamera", "FeatureTracker",
          "XLinkOut", "XLinkOut"],
     ["imu", "trackedFeatures", "depth"],
     [FEATURES_OUT, LEFT_TO_STEREO, RIGHT_TO_STEREO,
      "StereoDepth#1.rectifiedLeft -> FeatureTracker#1.inputImage", DEPTH_OUT]),
    ({"useSlam": True},
     ["IMU", "XLinkOut", "StereoDepth", "MonoCamera", "MonoCamera", "FeatureTracker", "XLinkOut",
      "Script", "XLinkOut", "Script", "XLinkOut", "XLinkOut"],
     ["imu", "trackedFeatures", "primaryScript", "secondaryScript", "depth"],
     [FEATURES_OUT, *SCRIPT_OUTS, LEFT_TO_STEREO, RIGHT_TO_STEREO,
      "StereoDepth#1.rectifiedLeft -> FeatureTracker#1.inputImage",
      "StereoDepth#1.rectifiedLeft -> Script#1.inputs['in']",
      "StereoDepth#1.rectifiedRight -> Script#2.inputs['in']", DEPTH_OUT]),
    ({"useFeatureTracker": False},
     ["IMU", "XLinkOut", "StereoDepth", "MonoCamera", "MonoCamera", "XLinkOut", "XLinkOut"],
     ["imu", "primary", "secondary"],
     [LEFT_TO_STEREO, RIGHT_TO_STEREO,
      "StereoDepth#1.rectifiedLeft -> XLinkOut(orvandel_primary).input",
      "StereoDepth#1.rectifiedRight -> XLinkOut(orvandel_secondary).input"]),
    ({"useFeatureTracker": False, "forceUnrectified": True},
     ["IMU", "XLinkOut", "MonoCamera", "MonoCamera", "XLinkOut", "XLinkOut"],
     ["imu", "primary", "secondary"],
     ["MonoCamera(CAM_B).out -> XLinkOut(orvandel_primary).input",
      "MonoCamera(CAM_C).out -> XLinkOut(orvandel_secondary).input"]),
    ({"useStereo": False},
     ["IMU", "XLinkOut", "MonoCamera", "XLinkOut", "FeatureTracker", "XLinkOut"],
     ["imu", "primary", "trackedFeatures"],
     ["FeatureTracker#1.passthroughInputImage -> XLinkOut(orvandel_primary).input", FEATURES_OUT,
      "MonoCamera(CAM_C).out -> FeatureTracker#1.inputImage"]),
    ({"useStereo": False, "useSlam": True},
     ["IMU", "XLinkOut", "MonoCamera", "XLinkOut", "FeatureTracker", "XLinkOut", "Script",
      "XLinkOut"],
     ["imu", "primary", "trackedFeatures", "primaryScript"],
     ["FeatureTracker#1.passthroughInputImage -> XLinkOut(orvandel_primary).input", FEATURES_OUT,
      SCRIPT_OUTS[0], "MonoCamera(CAM_C).out -> FeatureTracker#1.inputImage",
      "MonoCamera(CAM_C).out -> Script#1.inputs['in']"]),
    ({"useStereo": False, "useFeatureTracker": False},
     ["IMU", "XLinkOut", "MonoCamera", "XLinkOut"], ["imu", "primary"],
     ["MonoCamera(CAM_C).out -> XLinkOut(orvandel_primary).input"]),
    ({"useColor": True},
     ["IMU", "XLinkOut", "StereoDepth", "ColorCamera", "MonoCamera", "MonoCamera",
      "FeatureTracker", "XLinkOut", "ImageManip", "XLinkOut"],
     ["imu", "trackedFeatures", "depth"],
     ["ColorCamera(CAM_A).preview -> ImageManip#1.inputImage",
      "ImageManip#1.out -> FeatureTracker#1.inputImage", FEATURES_OUT, LEFT_TO_STEREO,
      RIGHT_TO_STEREO, DEPTH_OUT]),
    ({"useColor": True, "useStereo": False, "useFeatureTracker": False},
     ["IMU", "XLinkOut", "ColorCamera", "XLinkOut"], ["imu", "primary"],
     ["ColorCamera(CAM_A).preview -> XLinkOut(orvandel_primary).input"]),
    ({"useFeatureTracker": False, "useGrayDepth": True},
     ["IMU", "XLinkOut", "StereoDepth", "MonoCamera", "MonoCamera", "XLinkOut", "XLinkOut"],
     ["imu", "primary", "depth"],
     [LEFT_TO_STEREO, RIGHT_TO_STEREO,
      "StereoDepth#1.rectifiedLeft -> XLinkOut(orvandel_primary).input", DEPTH_OUT]),
    # Without cameras a bad resolution goes unnoticed.
    ({"disableCameras": True, "inputResolution": "123p"}, ["IMU", "XLinkOut"], ["imu"], []),
]


def streams(log):
    prefix = "XLinkOut#"
    return [line.split("('orvandel_", 1)[1][:-2] for line in log
            if line.startswith(prefix) and ".setStreamName(" in line]


@pytest.mark.parametrize("keywords, kinds, names, links", GRAPHS,
                         ids=[str(g[0]) for g in GRAPHS])
def test_graph_of_configuration(depthai, capfd, keywords, kinds, names, links):
    dai = depthai.Pipeline()
    orvandel.depthai.Pipeline(dai, orvandel.depthai.Configuration(**keywords))
    assert [line[len("create "):] for line in dai.log if line.startswith("create ")] == kinds
    assert streams(dai.log) == names
    assert dai.links() == [IMU_LINK] + links
    assert capfd.readouterr().err == ""


def test_settings_of_the_default_graph(depthai):
    dai = depthai.Pipeline()
    orvandel.depthai.Pipeline(dai)
    settings = [line for line in dai.log if "(" in line and " -> " not in line
                and ".setStreamName(" not in line]
    assert settings == [
        "IMU#1.enableIMUSensor(IMUSensor.ACCELEROMETER_RAW, 500)",
        "IMU#1.enableIMUSensor(IMUSensor.GYROSCOPE_RAW, 400)",
        "IMU#1.setBatchReportThreshold(8)",
        "IMU#1.setMaxBatchReports(15)",
        "StereoDepth#1.setLeftRightCheck(True)",
        "StereoDepth#1.setSubpixel(True)",
        "StereoDepth#1.setDepthAlign(RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT)",
        "StereoDepth#1.setExtendedDisparity(False)",
        "StereoDepth#1.setRectification(True)",
        "MonoCamera#1.setBoardSocket(CameraBoardSocket.CAM_B)",
        "MonoCamera(CAM_B).setResolution(MonoCameraProperties.SensorResolution.THE_400_P)",
        "MonoCamera#2.setBoardSocket(CameraBoardSocket.CAM_C)",
        "MonoCamera(CAM_C).setResolution(MonoCameraProperties.SensorResolution.THE_400_P)",
        "FeatureTracker#1.setHardwareResources(2, 2)",
    ]


def test_settings_of_rectification_colour_and_scripts(depthai):
    dai = depthai.Pipeline()
    orvandel.depthai.Pipeline(dai, orvandel.depthai.Configuration(
        useFeatureTracker=False, fastImu=True, inputResolution="800p"))
    assert "StereoDepth#1.initialConfig.setConfidenceThreshold(200)" in dai.log
    assert ("StereoDepth#1.initialConfig.setMedianFilter(StereoDepthProperties.MedianFilter."
            "MEDIAN_OFF)") in dai.log
    assert "StereoDepth#1.setRectifyEdgeFillColor(0)" in dai.log
    assert "IMU#1.setMaxBatchReports(0)" in dai.log
    assert "MonoCamera(CAM_C).setResolution(MonoCameraProperties.SensorResolution.THE_800_P)" in \
        dai.log

    dai = depthai.Pipeline()
    orvandel.depthai.Pipeline(dai, orvandel.depthai.Configuration(useColor=True, useSlam=True,
                                                                  useStereo=False))
    assert [line for line in dai.log if line.startswith("ColorCamera")] == [
        "ColorCamera#1.setBoardSocket(CameraBoardSocket.CAM_A)",
        "ColorCamera(CAM_A).setResolution(ColorCameraProperties.SensorResolution.THE_1080_P)",
        "ColorCamera(CAM_A).setColorOrder(ColorCameraProperties.ColorOrder.RGB)",
        "ColorCamera(CAM_A).setPreviewSize(640, 360)",
        "ColorCamera(CAM_A).preview -> ImageManip#1.inputImage",
        "ColorCamera(CAM_A).preview -> Script#1.inputs['in']",
    ]
    assert "ImageManip#1.initialConfig.setFrameType(ImgFrame.Type.GRAY8)" in dai.log
    scripts = [n for n in dai.nodes if n.kind == "Script"]
    assert len(scripts) == 1
    assert "    if counter % 6 == 0: node.io['out'].send(frame)\n" in scripts[0].script


def test_auto_exposure_control_input(depthai, capfd):
    dai = depthai.Pipeline()
    orvandel.depthai.Pipeline(dai, useVioAutoExposure=True)
    assert "XLinkIn#1.setStreamName('orvandel_control')" in dai.log
    assert [line for line in dai.links() if line.startswith("XLinkIn")] == [
        "XLinkIn(orvandel_control).out -> MonoCamera(CAM_C).inputControl",
        "XLinkIn(orvandel_control).out -> MonoCamera(CAM_B).inputControl"]
    assert capfd.readouterr().err == ("Orvandel SDK: WARN: useVioAutoExposure doesn't work with "
                                      "useFeatureTracker && useSlam=False\n")


ERRORS = [
    ({"forceUnrectified": True},
     "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not "
     "supported", []),
    ({"inputResolution": "123p"}, "invalid or unsupported mono input resolution 123p",
     ["IMU", "XLinkOut", "StereoDepth"]),
    ({"useColor": True, "useFeatureTracker": False, "useGrayDepth": True},
     "RGBD is currently not supported without feature tracker", ["IMU", "XLinkOut", "StereoDepth"]),
    ({"mapLoadPath": "old.bin"},
     "mapLoadPath is set but mapping is off, so nothing would use it: set useSlam: true (or give "
     "a mapper callback) to turn mapping on, or leave it out", []),
    ({"mapLoadPath": "old.bin", "mapSavePath": "new.bin", "useSlam": False},
     "mapLoadPath and mapSavePath are set but mapping is off, so nothing would use them: set "
     "useSlam: true (or give a mapper callback) to turn mapping on, or leave them out", []),
]


@pytest.mark.parametrize("keywords, message, kinds", ERRORS, ids=[e[1][:20] for e in ERRORS])
def test_refused_configurations(depthai, keywords, message, kinds):
    dai = depthai.Pipeline()
    with pytest.raises(RuntimeError) as raised:
        orvandel.depthai.Pipeline(dai, **keywords)
    assert str(raised.value) == "Orvandel SDK:  error: " + message
    assert [line[len("create "):] for line in dai.log if line.startswith("create ")] == kinds


@pytest.mark.parametrize("keywords, callback", [
    ({"useSlam": True}, None),
    ({}, lambda output: None),
    ({"aprilTagPath": "tags.json"}, None),
], ids=["useSlam", "mapper callback", "april tags"])
def test_map_paths_with_mapping_on_reach_the_engine(depthai, keywords, callback):
    configuration = orvandel.depthai.Configuration(mapSavePath="new.bin", **keywords)
    arguments = (configuration,) if callback is None else (configuration, callback)
    pipeline = orvandel.depthai.Pipeline(depthai.Pipeline(), *arguments)
    assert "mapSavePath: new.bin\n" in pipeline.orvandelConfigurationYAML


def test_deprecated_imu_frequency_warns(depthai, capfd):
    orvandel.depthai.Pipeline(depthai.Pipeline(), imuFrequencyHz=200)
    assert capfd.readouterr().err == (
        "Orvandel SDK: WARN: ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz "
        "and gyroFrequencyHz instead\n")


def test_errors_of_the_vendor_package_propagate_as_raised(depthai, monkeypatch):
    class Refusing(depthai.Pipeline):
        def createStereoDepth(self):
            raise KeyError("no stereo here")

    with pytest.raises(KeyError, match="no stereo here"):
        orvandel.depthai.Pipeline(Refusing())
    # A constant the package lacks.
    monkeypatch.delattr(depthai.IMUSensor, "GYROSCOPE_RAW")
    with pytest.raises(AttributeError, match="GYROSCOPE_RAW"):
        orvandel.depthai.Pipeline(depthai.Pipeline())


# (version the package reports, refused): only the 2.x series the plug-in's
# calls are written for; a package without a version is taken as it is.
VERSIONS = [("2.24.0.0", False), ("2.0.0", False), (None, False),
            ("3.0.0", True), ("3.1.0rc1", True), ("1.15.0", True)]


@pytest.mark.parametrize("version, refused", VERSIONS, ids=[str(v[0]) for v in VERSIONS])
def test_only_the_supported_series_of_the_package_is_used(depthai, monkeypatch, version,
                                                          refused):
    if version is None:
        monkeypatch.delattr(depthai, "__version__")
    else:
        monkeypatch.setattr(depthai, "__version__", version)
    dai = depthai.Pipeline()
    if not refused:
        orvandel.depthai.Pipeline(dai)
        assert dai.nodes
        return
    with pytest.raises(RuntimeError) as raised:
        orvandel.depthai.Pipeline(dai)
    assert str(raised.value) == (
        f"Orvandel SDK:  error: depthai {version} is installed, but the Orvandel camera plug-in "
        f"supports only the 2.x series of depthai; install one with: "
        f'pip install "depthai>=2,<3"')
    # Refused before any node was made.
    assert dai.nodes == [] and dai.log == []
