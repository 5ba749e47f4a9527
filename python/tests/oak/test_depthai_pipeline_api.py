"""The Python surface of Pipeline and Session: the constructor forms, the
properties over the native pipeline, and what a session answers before any
output exists."""

import gc
import json
import pathlib
import re
import subprocess
import sys
import weakref

import pytest

import orvandel

Configuration = orvandel.depthai.Configuration
Pipeline = orvandel.depthai.Pipeline
# How the device's closing at the end of its recording reaches the host.
STREAM_ENDED = re.compile(r"RuntimeError: stream 'orvandel_\w+' ended: the device closed")


def graph(depthai, *arguments, **keywords):
    """The lines a pipeline built with these arguments records, and the
    pipeline."""
    dai = depthai.Pipeline()
    pipeline = Pipeline(dai, *arguments, **keywords)
    return dai.log, pipeline


@pytest.mark.parametrize("arguments, keywords, same_as", [
    ((), {}, Configuration()),
    ((), {"useSlam": True}, Configuration(useSlam=True)),
    ((Configuration(useSlam=True), None), {}, Configuration(useSlam=True)),
], ids=["no configuration", "keywords", "no mapper callback"])
def test_constructor_forms_build_the_graph_of_their_configuration(depthai, arguments, keywords,
                                                                  same_as):
    log, pipeline = graph(depthai, *arguments, **keywords)
    expected, expected_pipeline = graph(depthai, same_as)
    assert log == expected
    assert pipeline.orvandelConfigurationYAML == expected_pipeline.orvandelConfigurationYAML


def test_a_mapper_callback_turns_mapping_on(depthai):
    log, _ = graph(depthai, Configuration(), lambda output: None)
    assert log == graph(depthai, Configuration(useSlam=True))[0]


@pytest.mark.parametrize("arguments, keywords, error", [
    ((), {"noSuchMember": True}, AttributeError),
    ((), {"monoQueueSize": -1}, TypeError),
    ((), {"configuration": "positional only"}, AttributeError),
    ((None,), {}, TypeError),
    ((Configuration(), "not callable"), {}, TypeError),
], ids=["unknown keyword", "bad value", "configuration by keyword", "None configuration",
        "callback not callable"])
def test_refused_arguments_build_nothing(depthai, arguments, keywords, error):
    dai = depthai.Pipeline()
    with pytest.raises(error):
        Pipeline(dai, *arguments, **keywords)
    assert dai.log == []


def test_the_pipeline_keeps_its_own_configuration(depthai):
    configuration = Configuration(useFeatureTracker=False)
    pipeline = Pipeline(depthai.Pipeline(), configuration)
    yaml = pipeline.orvandelConfigurationYAML
    configuration.fastVio = True
    configuration.useFeatureTracker = True
    assert pipeline.orvandelConfigurationYAML == yaml
    assert pipeline.featureTracker is None


def test_handle_slots(depthai):
    pipeline = Pipeline(depthai.Pipeline())
    # Created by the default graph, or not.
    assert pipeline.stereo is not None and pipeline.featureTracker is not None
    assert pipeline.color is None and pipeline.xoutLeft is None
    marker = object()
    pipeline.color = marker
    assert pipeline.color is marker
    pipeline.xoutDepth = None
    assert pipeline.xoutDepth is None


def test_imu_to_camera_left_is_a_copied_four_by_four_matrix(depthai):
    pipeline = Pipeline(depthai.Pipeline())
    assert pipeline.imuToCameraLeft == [[0.0] * 4] * 4
    matrix = [[float(4 * row + column) for column in range(4)] for row in range(4)]
    pipeline.imuToCameraLeft = matrix
    matrix[0][0] = 99.0
    read = pipeline.imuToCameraLeft
    read[1][1] = 99.0
    assert pipeline.imuToCameraLeft[0][0] == 0.0 and pipeline.imuToCameraLeft[1][1] == 5.0
    for bad in ([[1.0] * 3] * 4, [[1.0] * 4] * 3, [["a"] * 4] * 4):
        with pytest.raises(TypeError):
            pipeline.imuToCameraLeft = bad
    assert pipeline.imuToCameraLeft[3][3] == 15.0


def test_hooks_are_the_pipelines_own_record_and_keep_it_alive(depthai):
    pipeline = Pipeline(depthai.Pipeline())
    hooks = pipeline.hooks
    hooks.depth = print
    assert pipeline.hooks.depth is print
    alive = weakref.ref(pipeline)
    del pipeline
    gc.collect()
    assert alive() is not None
    assert hooks.depth is print


@pytest.fixture
def session(depthai, camera_recording):
    """A session of an image pipeline on a device that streams nothing."""
    with open(pathlib.Path(camera_recording) / "calibration.json", encoding="utf-8") as file:
        cameras = json.load(file)["cameras"]
    pipeline = Pipeline(depthai.Pipeline(), useFeatureTracker=False)
    pipeline.imuToCameraLeft = cameras[0]["imuToCamera"]
    device = depthai.Device(calibration=depthai.CalibrationHandler(cameras))
    with pipeline.startSession(device) as started:
        yield started


def test_a_new_session_has_no_output_and_refuses_work(session):
    assert session.hasOutput() is False
    assert session.getOutput() is None
    for _ in range(2):
        with pytest.raises(RuntimeError,
                           match=r"^Orvandel SDK:  error: Session::work\(\) is DEPRECATED$"):
            session.work()


def test_rgb_camera_pose_is_a_new_object_per_call(session):
    output = orvandel_output()
    first = session.getRgbCameraPose(output)
    second = session.getRgbCameraPose(output)
    assert first is not second
    assert first.pose.position.x == second.pose.position.x
    assert first.getCameraToWorldMatrix().tolist() == second.getCameraToWorldMatrix().tolist()


@pytest.mark.parametrize("call", [
    lambda s: s.addTrigger(1.0, 2.5),
    lambda s: s.addGnss(1.0, orvandel.WgsCoordinates(), [[1.0] * 3] * 2),
    lambda s: s.addAbsolutePose(None, [[1.0] * 3] * 3, 0.1),
    lambda s: s.getRgbCameraPose(None),
], ids=["float tag", "2x3 covariance", "None pose", "None output"])
def test_badly_typed_session_arguments(session, call):
    with pytest.raises(TypeError):
        call(session)


def orvandel_output():
    """A VioOutput record as the engine hands them out."""
    import orvandel_fixtures
    return orvandel_fixtures.makeOutput()


def test_hooks_assigned_after_start_reach_later_sessions_only(depthai, camera_recording):
    with open(pathlib.Path(camera_recording) / "data.jsonl", encoding="utf-8") as file:
        start = next(entry["time"] for entry in map(json.loads, file) if "time" in entry)
    pipeline = Pipeline(depthai.Pipeline(), useFeatureTracker=False)
    with open(pathlib.Path(camera_recording) / "calibration.json", encoding="utf-8") as file:
        pipeline.imuToCameraLeft = json.load(file)["cameras"][0]["imuToCamera"]
    seen = []
    for expect_calls in (False, True):
        device = depthai.Device(camera_recording, end_time=start + 0.5)
        with pipeline.startSession(device):
            pipeline.hooks.imu = seen.append
            assert device.finished.wait(60)
        assert bool(seen) == expect_calls


def test_a_session_left_open_at_exit_is_closed_cleanly(depthai, camera_recording):
    # The session's worker waits for the interpreter lock; the interpreter
    # must not be torn down under it. The worker is known to be reading before
    # the script waits; the wait ends with an output, or with the device's
    # closing when the 3 s stream ended first (a busy machine), and either way
    # the session is left open. The time-outs are long: on a machine busy
    # enough the device's first read, which decodes its frames, has alone
    # taken a minute.
    script = f"""
import json, sys, threading
sys.path.insert(0, {str(pathlib.Path(depthai.__file__).parents[1])!r})
import depthai, orvandel
folder = {str(camera_recording)!r}
with open(folder + "/calibration.json") as file:
    left = json.load(file)["cameras"][0]["imuToCamera"]
pipeline = orvandel.depthai.Pipeline(depthai.Pipeline(), useFeatureTracker=False)
pipeline.imuToCameraLeft = left
reading = threading.Event()
pipeline.hooks.imu = lambda message: reading.set()
session = pipeline.startSession(depthai.Device(folder, end_time=3.0))
if not reading.wait(240):
    sys.exit("the session's worker never read the device")
session.waitForOutput()
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=300)
    assert "Fatal Python error" not in result.stderr, result.stderr[-2000:]
    # Not ended by a signal; an error only as the device closing.
    assert result.returncode in (0, 1), result.stderr[-2000:]
    if result.returncode == 1:
        assert STREAM_ENDED.search(result.stderr), result.stderr[-2000:]


def test_a_wait_for_output_ends_when_the_device_closes(depthai, camera_recording):
    # The device closes after half a second of IMU samples and frames.
    with open(pathlib.Path(camera_recording) / "data.jsonl", encoding="utf-8") as file:
        start = next(entry["time"] for entry in map(json.loads, file) if "time" in entry)
    pipeline = Pipeline(depthai.Pipeline(), useFeatureTracker=False)
    with open(pathlib.Path(camera_recording) / "calibration.json", encoding="utf-8") as file:
        pipeline.imuToCameraLeft = json.load(file)["cameras"][0]["imuToCamera"]
    device = depthai.Device(camera_recording, end_time=start + 0.5)
    with pipeline.startSession(device) as session:
        # What outputs so short a stream makes (likely none) come first;
        # without the closing the wait would then give None after its
        # time-out.
        with pytest.raises(RuntimeError, match=STREAM_ENDED):
            while session.waitForOutput(timeout=120) is not None:
                pass
        assert device.finished.is_set()
        # The error stays.
        with pytest.raises(RuntimeError, match=STREAM_ENDED):
            session.waitForOutput(timeout=0)
