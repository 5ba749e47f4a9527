"""The camera plug-in's configuration record and its data hooks, from Python."""

import types

import pytest

import orvandel
import orvandel_fixtures as fixtures
from orvandel.depthai import Configuration, Hooks

APRIL_TAG_DOC = (
    "Path to .json file with AprilTag information. AprilTag detection is enabled when not empty. "
    "For the file format see: https://docs.orvandel.example/apriltags. Note: sets useSlam=true")

# Name, default and docstring of every member, in the order of the dictionary form.
MEMBERS = [
    ("useStereo", True,
     "Use stereo vision. Set to false for monocular mode (i.e., using one camera only)."),
    ("useSlam", False, "Enable the SLAM module"),
    ("useGrayDepth", False, "Use one gray frame and depth for tracking"),
    ("mapSavePath", "",
     "Output filename. Supported outputs types: .ply, .csv and .pcd (point cloud), and .bin "
     "(Orvandel SLAM map)."),
    ("mapLoadPath", "", "Load existing SLAM map (.bin format required)"),
    ("useVioAutoExposure", False,
     "Enable Orvandel auto exposure which optimizes exposure parameters for VIO performance "
     "(BETA)"),
    ("aprilTagPath", "", APRIL_TAG_DOC),
    ("useFeatureTracker", True, "Use Movidius VPU-accelelerated feature tracking"),
    ("fastVio", False, "Use more light-weight VIO settings"),
    ("forceRectified", False, None),
    ("forceUnrectified", False, None),
    ("useColor", False,
     "Use DepthAI color camera for tracking. Only supported for OAK-D series 2."),
    ("meshRectification", False, "DEPRECATED"),
    ("depthScaleCorrection", False, "DEPRECATED"),
    ("extendedDisparity", False, "Use DepthAI extended disparity mode"),
    ("fastImu", False, None),
    ("useReaderThread", True, "DEPRECATED"),
    ("imuFrequencyHz", 0, "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead"),
    ("accFrequencyHz", 500, None),
    ("gyroFrequencyHz", 400, None),
    ("keyframeCandidateEveryNthFrame", 6,
     "When ``useSlam = True``, ``useFeatureTracker = True`` and "
     "``keyframeCandidateEveryNthFrame > 0``, a mono gray image is captured every N frames for "
     "SLAM."),
    ("ensureSufficientUsbSpeed", True, None),
    ("silenceUsbWarnings", False, None),
    ("monoQueueSize", 8, None),
    ("depthQueueSize", 20, None),
    ("imuQueueSize", 50, None),
    ("inputResolution", "400p", None),
    ("recordingFolder", "", None),
    ("recordingOnly", False, "Disables VIO and only records session when recordingFolder is set."),
    ("disableCameras", False, "Disables cameras + VIO, only useful for recording."),
    ("imuToGnss", None, None),
    ("internalParameters", {},
     "Internal SDK parameters (key-value pairs converted to string-string). Not safe for "
     "unsanitized user input"),
]
NAMES = [name for name, _, _ in MEMBERS]
DEFAULTS = {name: default for name, default, _ in MEMBERS}

HOOKS = [
    ("imu", "DepthAI IMU data"),
    ("monoPrimary", "DepthAI primary monocular camera images"),
    ("monoSecondary", "DepthAI secondary monocular camera images"),
    ("depth", "DepthAI depth images"),
    ("color", "DepthAI color images"),
    ("trackedFeatures", "DepthAI tracked features"),
]


def differences(configuration):
    return {name: value for name, value in configuration.asDict().items()
            if value != DEFAULTS[name]}


def test_defaults_types_order_and_docstrings():
    assert {"Configuration", "Hooks"} <= set(dir(orvandel.depthai))
    assert Configuration.__doc__ == "Plugin and Orvandel VIO SDK configuration variables."
    values = Configuration().asDict()
    assert list(values) == NAMES
    assert values == DEFAULTS
    for name, default, doc in MEMBERS:
        assert type(values[name]) is type(default), name
        assert getattr(Configuration, name).__doc__ == (doc or ""), name
    assert Configuration.update.__doc__.endswith(
        "\nUpdate the contents of this object with kwargs corresponding to a subset of the member "
        "names\n")
    assert Configuration.asDict.__doc__.endswith(
        "\nDictionary representation of this configuration.\n")


def test_instances_hold_only_the_members():
    configuration = Configuration()
    assert not hasattr(configuration, "__dict__")
    with pytest.raises(AttributeError):
        configuration.useSlamm = True


def test_keyword_constructor():
    configuration = Configuration(useSlam=True, inputResolution="800p")
    assert differences(configuration) == {"useSlam": True, "inputResolution": "800p"}
    vector = orvandel.Vector3d(1, 2, 3)
    assert Configuration(imuToGnss=vector).imuToGnss is vector


@pytest.mark.parametrize("call, error", [
    (lambda: Configuration(useSlam=True, notAMember=1), AttributeError),
    (lambda: Configuration(monoQueueSize=-1), TypeError),
    (lambda: Configuration(True), TypeError),
    (lambda: Configuration({"useSlam": True}), TypeError),
    (lambda: Configuration(True, useSlam=True), TypeError),
])
def test_constructor_refusals(call, error):
    with pytest.raises(error):
        call()


def test_update_applies_keywords_in_order_until_one_fails():
    configuration = Configuration()
    configuration.update()
    assert differences(configuration) == {}
    with pytest.raises(AttributeError):
        configuration.update(useSlam=True, notAMember=1, fastVio=True)
    assert differences(configuration) == {"useSlam": True}
    with pytest.raises(TypeError):
        configuration.update(keyframeCandidateEveryNthFrame=-1, monoQueueSize=-1, fastImu=True)
    assert differences(configuration) == {"useSlam": True, "keyframeCandidateEveryNthFrame": -1}
    with pytest.raises(TypeError):
        configuration.update({"fastVio": True})
    # A later keyword of the same call wins over an earlier assignment.
    configuration.update(useSlam=False, fastVio=True)
    assert differences(configuration) == {"fastVio": True, "keyframeCandidateEveryNthFrame": -1}


def test_update_and_as_dict_work_on_any_receiver():
    other = types.SimpleNamespace()
    Configuration.update(other, anything=1, useSlam="not checked")
    assert vars(other) == {"anything": 1, "useSlam": "not checked"}
    with pytest.raises(AttributeError):
        Configuration.asDict(other)
    for index, name in enumerate(NAMES):
        setattr(other, name, index)
    assert Configuration.asDict(other) == {name: index for index, name in enumerate(NAMES)}


U32_MAX = 2**32 - 1
I32_MIN, I32_MAX = -2**31, 2**31 - 1


@pytest.mark.parametrize("name, value, expected", [
    ("useSlam", True, True),
    ("useStereo", False, False),
    ("useSlam", 1, True),
    ("monoQueueSize", 0, 0),
    ("accFrequencyHz", U32_MAX, U32_MAX),
    ("imuFrequencyHz", True, 1),
    ("keyframeCandidateEveryNthFrame", -1, -1),
    ("keyframeCandidateEveryNthFrame", I32_MIN, I32_MIN),
    ("keyframeCandidateEveryNthFrame", I32_MAX, I32_MAX),
    ("mapSavePath", "carte é.bin", "carte é.bin"),
    ("inputResolution", b"800p", "800p"),
    ("recordingFolder", bytearray("dossier é".encode()), "dossier é"),
    ("aprilTagPath", "", ""),
])
def test_accepted_conversions(name, value, expected):
    configuration = Configuration()
    setattr(configuration, name, value)
    read = getattr(configuration, name)
    assert read == expected and type(read) is type(expected)


@pytest.mark.parametrize("name, value", [
    ("useSlam", "true"),
    ("useSlam", [True]),
    ("monoQueueSize", -1),
    ("depthQueueSize", 2**32),
    ("imuQueueSize", 8.0),
    ("gyroFrequencyHz", "400"),
    ("keyframeCandidateEveryNthFrame", I32_MAX + 1),
    ("keyframeCandidateEveryNthFrame", I32_MIN - 1),
    ("keyframeCandidateEveryNthFrame", 1.5),
    ("mapLoadPath", 5),
    ("inputResolution", None),
    ("imuToGnss", (1.0, 2.0, 3.0)),
    ("imuToGnss", orvandel.Vector3f(1, 2, 3)),
])
def test_refused_conversions_leave_the_member_unchanged(name, value):
    configuration = Configuration()
    with pytest.raises(TypeError):
        setattr(configuration, name, value)
    assert getattr(configuration, name) == DEFAULTS[name]


def test_text_that_is_not_utf8_is_stored_and_refused_on_reading():
    configuration = Configuration(mapSavePath=b"\xff.bin")
    with pytest.raises(UnicodeDecodeError):
        configuration.mapSavePath
    configuration.mapSavePath = "map.bin"
    assert configuration.mapSavePath == "map.bin"


def test_imu_to_gnss_shares_the_vector():
    configuration = Configuration()
    vector = orvandel.Vector3d(0.5, 0.0, -1.0)
    configuration.imuToGnss = vector
    vector.x = 2.0
    assert configuration.imuToGnss is vector and configuration.imuToGnss.x == 2.0
    configuration.imuToGnss.z = 4.0
    assert vector.z == 4.0
    assert configuration.asDict()["imuToGnss"] is vector
    configuration.imuToGnss = None
    assert configuration.imuToGnss is None
    assert (vector.x, vector.y, vector.z) == (2.0, 0.0, 4.0)


def test_internal_parameters_are_text_in_key_order():
    configuration = Configuration()
    configuration.internalParameters = {"b": 1, "a": True}
    assert list(configuration.internalParameters.items()) == [("a", "True"), ("b", "1")]
    # Ascending byte order of the UTF-8 keys; a bytes key is text; a key met
    # twice keeps its last value; values are their str form.
    configuration.internalParameters = {"é": None, "z": 0.5, b"B": [1], "a": "x", "B": "again"}
    assert list(configuration.internalParameters.items()) == [
        ("B", "again"), ("a", "x"), ("z", "0.5"), ("é", "None")]


def test_internal_parameters_refusals():
    configuration = Configuration(internalParameters={"kept": "yes"})
    with pytest.raises(TypeError):
        configuration.internalParameters = [("a", "1")]
    with pytest.raises(TypeError):
        configuration.internalParameters = None
    assert configuration.internalParameters == {"kept": "yes"}
    # A key that is not text stops the refill of the already-cleared map.
    with pytest.raises(RuntimeError, match="int"):
        configuration.internalParameters = {5: "x"}
    assert configuration.internalParameters == {}
    with pytest.raises(RuntimeError):
        configuration.internalParameters = {"a": 1, 5: "x", "z": 2}
    assert configuration.internalParameters == {"a": "1"}


def test_internal_parameters_written_from_a_dict_that_a_value_empties():
    parameters = {}

    class Emptying:
        def __str__(self):
            parameters.clear()
            return "emptied"

    # Keys made at run time, so that the dict holds their only reference.
    parameters["".join(["fir", "st"])] = Emptying()
    parameters["".join(["sec", "ond"])] = 2
    configuration = Configuration()
    configuration.internalParameters = parameters
    assert configuration.internalParameters == {"first": "emptied"}


def test_reads_are_copies():
    configuration = Configuration(internalParameters={"key": "value"})
    configuration.internalParameters["key"] = "changed"
    configuration.internalParameters["other"] = "added"
    values = configuration.asDict()
    values["useSlam"] = True
    values["internalParameters"]["key"] = "changed"
    assert configuration.internalParameters == {"key": "value"}
    assert differences(configuration) == {"internalParameters": {"key": "value"}}
    assert configuration.asDict() is not configuration.asDict()


def test_hooks_class():
    assert Hooks.__doc__ == "DepthAI data hooks"
    with pytest.raises(TypeError, match="No constructor defined"):
        Hooks()
    for name, doc in HOOKS:
        assert getattr(Hooks, name).__doc__ == doc


@pytest.mark.parametrize("name", [name for name, _ in HOOKS])
def test_hook_members_store_any_object(name):
    hooks = fixtures.makeDepthaiHooks()
    assert type(hooks) is Hooks
    with pytest.raises(TypeError, match=name):
        getattr(hooks, name)
    received = []
    for value in (None, received.append, 42):
        setattr(hooks, name, value)
        assert getattr(hooks, name) is value
    # The other members stay unassigned.
    for other, _ in HOOKS:
        if other != name:
            with pytest.raises(TypeError):
                getattr(hooks, other)
