"""Camera sessions on the stand-in device: a recording played back as the
camera streams it reaches the recorder and the odometry through the
session's worker thread, under the interpreter lock; closing, with-blocks,
hooks and worker errors as the host sees them."""

import json
import os
import pathlib
import re
import signal
import threading
import time

import pytest

import orvandel
from camera_trajectory import CameraTruth, ate, read_tum

TERMINATED = "Orvandel SDK:  error: terminated during waitForOutput (not safe)"
# The worker's warning when the device closes at the end of its recording.
STREAM_ENDED = re.compile(r"Orvandel SDK: WARN: session worker stopped: RuntimeError: "
                          r"stream 'orvandel_\w+' ended: the device closed")
# The odometry's noise settings for the recording's simulated IMU. The
# stand-in device streams at the recording's own rate, as a camera does, so
# the engine runs as it does live: it cannot block the device.
RECORDED_SECONDS = 4.0
RECORDING_KEYS = ("gyroNoiseStd", "accNoiseStd", "gyroBiasRandomWalk", "accBiasRandomWalk")


def imu_to_camera_left(folder):
    """The left camera's IMU-to-camera matrix of a recording."""
    with open(pathlib.Path(folder) / "calibration.json", encoding="utf-8") as file:
        return json.load(file)["cameras"][0]["imuToCamera"]


def internal_parameters(folder):
    parameters = {}
    for line in (pathlib.Path(folder) / "vio_config.yaml").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in RECORDING_KEYS:
            parameters[key] = value.strip()
    return parameters


def image_pipeline(depthai, folder, **keywords):
    """A stereo-image pipeline (no feature tracker) with the recording's
    IMU-to-camera transform."""
    configuration = orvandel.depthai.Configuration(useFeatureTracker=False, **keywords)
    configuration.internalParameters = internal_parameters(folder)
    pipeline = orvandel.depthai.Pipeline(depthai.Pipeline(), configuration)
    pipeline.imuToCameraLeft = imu_to_camera_left(folder)
    return pipeline


def idle_device(depthai, folder, **keywords):
    """A device with the recording's calibration that streams nothing."""
    with open(pathlib.Path(folder) / "calibration.json", encoding="utf-8") as file:
        cameras = json.load(file)["cameras"]
    return depthai.Device(calibration=depthai.CalibrationHandler(cameras), **keywords)


def wait_until(condition, seconds=60.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def lines_of(path):
    with open(path, encoding="utf-8") as file:
        return [json.loads(line) for line in file]


def test_recording_only_session_records_what_the_device_streams(depthai, camera_recording,
                                                                tmp_path):
    folder = tmp_path / "recorded"
    pipeline = image_pipeline(depthai, camera_recording, recordingOnly=True,
                              recordingFolder=str(folder))
    # The first seconds are enough to follow every sample.
    device = depthai.Device(camera_recording, end_time=RECORDED_SECONDS)
    with pipeline.startSession(device) as session:
        assert wait_until(device.finished.is_set)
        assert not session.hasOutput()
    assert device.log[:6] == [
        "readCalibration()",
        "getOutputQueue('orvandel_primary', maxSize=8, blocking=False)",
        "getOutputQueue('orvandel_secondary', maxSize=8, blocking=False)",
        "getOutputQueue('orvandel_imu', maxSize=50, blocking=False)",
        "getUsbSpeed()", "getUsbSpeed()"]

    source = [line for line in lines_of(camera_recording / "data.jsonl")
              if line.get("time", 0.0) <= RECORDED_SECONDS]
    written = lines_of(folder / "data.jsonl")

    def times(lines, kind):
        return [line["time"] for line in lines
                if line.get("sensor", {}).get("type") == kind or (kind in line)]

    for kind in ("gyroscope", "accelerometer", "frames"):
        expected, got = times(source, kind), times(written, kind)
        assert len(got) == len(expected) > 0, kind
        # Device clocks count whole microseconds; frames are stamped at the
        # end of their exposure and recorded at its middle again.
        assert max(abs(a - b) for a, b in zip(expected, got)) <= 1.01e-6, kind
    assert [len(line["frames"]) for line in written if "frames" in line] == \
        [2] * len(times(source, "frames"))


def odometry_settings(yaml):
    """The plug-in's configuration text without its live-camera parameter
    sets (shorter pose trail, fewer point states, ...), keeping the output in
    the first camera's frame that those sets choose: the odometry's own
    settings, which its end-to-end accuracy limit is for."""
    lines = [line for line in yaml.splitlines() if not line.startswith("parameterSets:")]
    return "\n".join(lines + ["outputInFirstCameraFrame: true", ""])


# (settings, limit in % of the path): through the plug-in the odometry's own
# settings meet the odometry's end-to-end limit; the plug-in's live sets trade
# some accuracy for speed and meet the native session's limit.
ACCURACY_CASES = [("plug-in", 0.75), ("odometry", 0.25)]


@pytest.mark.parametrize("settings, limit", ACCURACY_CASES, ids=[c[0] for c in ACCURACY_CASES])
def test_session_poses_from_a_played_recording_are_accurate(depthai, camera_recording, capfd,
                                                           settings, limit):
    pipeline = image_pipeline(depthai, camera_recording, useVioAutoExposure=True)
    if settings == "odometry":
        pipeline.orvandelConfigurationYAML = odometry_settings(pipeline.orvandelConfigurationYAML)
    seen = {"imu": [], "monoPrimary": []}
    pipeline.hooks.imu = lambda m: seen["imu"].append((type(m), len(m.packets)))
    pipeline.hooks.monoPrimary = lambda m: seen["monoPrimary"].append(type(m))
    # A hook set to None is not called.
    pipeline.hooks.monoSecondary = None
    device = depthai.Device(camera_recording)
    truth = CameraTruth(read_tum(camera_recording / "groundtruth.tum"),
                        imu_to_camera_left(camera_recording))
    # Only the positions are kept: the engine lends a bounded store of
    # outputs.
    estimate, expected = [], []

    def take(output):
        # Output times are frame times, though the engine may put them one
        # IMU sample earlier: the truth is interpolated.
        position = truth.at(output.pose.time)
        if position is not None:
            p = output.pose.position
            estimate.append((p.x, p.y, p.z))
            expected.append(position)

    started = time.monotonic()
    with pipeline.startSession(device) as session:
        # The first outputs through the blocking read, the rest as they come.
        for _ in range(10):
            output = session.waitForOutput()
            take(output)
        color = session.getRgbCameraPose(output)
        assert color.pose.time == output.pose.time
        del output, color
        # Until the device has streamed everything and the engine has been
        # quiet for a second.
        deadline = time.monotonic() + 120
        last = time.monotonic()
        while not device.finished.is_set() or time.monotonic() - last < 1.0:
            assert time.monotonic() < deadline
            output = session.getOutput()
            if output is None:
                time.sleep(0.01)
            else:
                take(output)
                last = time.monotonic()
    elapsed = time.monotonic() - started

    frames = len(truth)
    err = capfd.readouterr().err
    with capfd.disabled():
        print(f"\ncamera session, {settings} settings: {len(estimate)} of {frames} poses in "
              f"{elapsed:.1f} s, {err.count('Dropping frames!')} frame drops")
    # Like a live camera, the device cannot wait for the engine, which keeps
    # up with it.
    assert len(estimate) > 0.8 * frames
    rmse, percent = ate(estimate, expected)
    with capfd.disabled():
        print(f"ATE {rmse:.4f} m = {percent:.3f} %")
    assert percent < limit

    # The hooks see the device's own messages.
    assert {kind for kind, _ in seen["imu"]} == {depthai.IMUData}
    assert sum(count for _, count in seen["imu"]) == len(device.recording.imu)
    assert seen["monoPrimary"] == [depthai.ImgFrame] * frames
    # The first exposure command goes out when the session starts; the
    # odometry's later ones only when its choice changes.
    sends = [line for line in device.log if line.startswith("orvandel_control.send(")]
    assert sends[0] == "orvandel_control.send(setManualExposure(1000, 800))"
    # A machine too busy to give the engine its time makes it drop a few
    # frames, or take frames before their IMU samples, with a warning; the
    # worker stops, with a warning, when the device closes at the end of its
    # recording, unless the session closed first; nothing else is warned
    # about.
    dropping = ("Orvandel WARN: Dropping frames!", "Orvandel WARN:   VIO may be running too slow",
                "Orvandel WARN:   Frames are ahead of IMU by")
    warnings = [line for line in err.splitlines()
                if "WARN" in line and not line.startswith(dropping)]
    assert len(warnings) <= 1, warnings
    assert all(STREAM_ENDED.match(line) for line in warnings), warnings


def test_the_stand_in_device_streams_at_the_recordings_rate(depthai, camera_recording):
    # What a reader taking everything as soon as it can gets, and when.
    device = depthai.Device(camera_recording, end_time=RECORDED_SECONDS)
    queues = [device.getOutputQueue(name, maxSize=8, blocking=False)
              for name in ("orvandel_imu", "orvandel_primary", "orvandel_secondary")]
    arrivals = []
    started = time.monotonic()
    while not device.finished.is_set():
        assert time.monotonic() - started < 60
        taken = False
        for queue in queues:
            if queue.has():
                message = queue.get()
                taken = True
                if queue.name == "orvandel_primary":
                    arrivals.append((time.monotonic(),
                                     message.getTimestampDevice().total_seconds()))
        if not taken:
            time.sleep(0.001)
    assert len(arrivals) > 20
    # The frames come out at the recording's pace, not all at once, and
    # mostly soon after their exposure ended: lateness is measured against
    # the frame that came out the soonest after its time (any single frame,
    # the first included, may be late on a busy machine).
    (first_wall, first_stamp), (last_wall, last_stamp) = arrivals[0], arrivals[-1]
    assert last_wall - first_wall > 0.9 * (last_stamp - first_stamp)
    offsets = [wall - stamp for wall, stamp in arrivals]
    lateness = sorted(offset - min(offsets) for offset in offsets)
    assert lateness[len(lateness) // 2] < 0.05


def test_the_stand_in_device_closes_at_the_end_of_its_recording(depthai, camera_recording):
    start = next(line["time"] for line in lines_of(camera_recording / "data.jsonl")
                 if "time" in line)
    device = depthai.Device(camera_recording, end_time=start + 0.5, speed=0)
    queues = [device.getOutputQueue(name, maxSize=8, blocking=False)
              for name in ("orvandel_imu", "orvandel_primary", "orvandel_secondary")]
    # A reader checking `finished` between its passes sees the end before any
    # call raises.
    while not device.finished.is_set():
        for queue in queues:
            if queue.has():
                queue.get()
    for queue in queues:
        closed = rf"^stream '{queue.name}' ended: the device closed"
        with pytest.raises(RuntimeError, match=closed):
            # Empty once more at most, then closed.
            queue.has()
            queue.has()
        with pytest.raises(RuntimeError, match=closed):
            queue.get()


def test_close_from_another_thread_wakes_a_waiter(depthai, camera_recording):
    pipeline = image_pipeline(depthai, camera_recording)
    session = pipeline.startSession(idle_device(depthai, camera_recording))
    closer = threading.Timer(0.2, session.close)
    closer.start()
    with pytest.raises(RuntimeError) as raised:
        session.waitForOutput()
    closer.join()
    assert str(raised.value) == TERMINATED
    with pytest.raises(RuntimeError, match=r"^Orvandel SDK:  error: terminated"):
        session.waitForOutput()


@pytest.fixture
def python_sigint():
    """Python's own answer to Ctrl+C (KeyboardInterrupt), also where the run
    started with SIGINT ignored, as background jobs do."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_wait_for_output_answers_ctrl_c(depthai, camera_recording, python_sigint):
    pipeline = image_pipeline(depthai, camera_recording)
    with pipeline.startSession(idle_device(depthai, camera_recording)) as session:
        interrupt = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
        # Should the interrupt go unanswered, closing ends the wait.
        rescue = threading.Timer(10.0, session.close)
        interrupt.start()
        rescue.start()
        started = time.monotonic()
        try:
            with pytest.raises(KeyboardInterrupt):
                session.waitForOutput()
            assert time.monotonic() - started < 1.0
        finally:
            interrupt.cancel()
            rescue.cancel()
            rescue.join()


def test_wait_for_output_with_a_timeout(depthai, camera_recording):
    pipeline = image_pipeline(depthai, camera_recording)
    with pipeline.startSession(idle_device(depthai, camera_recording)) as session:
        for timeout in (0.0, 0.3):
            started = time.monotonic()
            assert session.waitForOutput(timeout=timeout) is None
            assert timeout <= time.monotonic() - started < timeout + 2.0
        assert session.waitForOutput(0.05) is None
        for bad in (-1.0, float("nan")):
            with pytest.raises(ValueError, match="timeout"):
                session.waitForOutput(bad)
        with pytest.raises(TypeError):
            session.waitForOutput("soon")
    with pytest.raises(RuntimeError, match="^" + re.escape(TERMINATED) + "$"):
        session.waitForOutput(timeout=1.0)


def test_with_block_closes_on_an_exception_and_lets_it_through(depthai, camera_recording):
    pipeline = image_pipeline(depthai, camera_recording)
    with pytest.raises(ZeroDivisionError):
        with pipeline.startSession(idle_device(depthai, camera_recording)) as session:
            assert session.getOutput() is None
            1 / 0
    with pytest.raises(RuntimeError, match="^" + re.escape(TERMINATED) + "$"):
        session.waitForOutput()


def test_a_raising_hook_stops_the_worker(depthai, camera_recording, capfd):
    pipeline = image_pipeline(depthai, camera_recording)

    def refuse(message):
        raise ValueError(f"refused {type(message).__name__}")

    pipeline.hooks.imu = refuse
    with pipeline.startSession(depthai.Device(camera_recording)) as session:
        with pytest.raises(RuntimeError, match="refused IMUData") as raised:
            session.waitForOutput()
        # The error stays: a second wait raises it again.
        with pytest.raises(RuntimeError) as again:
            session.waitForOutput()
        assert str(again.value) == str(raised.value)
    warnings = [line for line in capfd.readouterr().err.splitlines() if "WARN" in line]
    assert len(warnings) == 1
    assert warnings[0].startswith("Orvandel SDK: WARN: session worker stopped: ")
    assert "refused IMUData" in warnings[0]


# How a frame's buffer and its declared type may disagree with what the
# engine reads, and the plug-in's error for each: the buffer is checked
# against the bytes per pixel of the frame's own type before any read.
BUFFER_CASES = [
    ("short", None, lambda pixels: pixels[:-1],
     "image data of 255999 bytes is too short for a 640x400 image of type RAW8 (primary stereo)"),
    ("colour type on a gray buffer", "RGB888p", lambda pixels: pixels,
     "unexpected type RGB888p of primary stereo image: 8-bit gray needed"),
    ("type without whole bytes per pixel", "NV12", lambda pixels: pixels,
     "unsupported type NV12 of primary stereo image"),
]


@pytest.mark.parametrize("frame_type, cut, error", [c[1:] for c in BUFFER_CASES],
                         ids=[c[0] for c in BUFFER_CASES])
def test_an_image_buffer_unlike_its_type_is_refused(depthai, camera_recording, capfd, frame_type,
                                                    cut, error):
    class Frames(depthai.Device):
        def _get(self, name):
            message = super()._get(name)
            if isinstance(message, depthai.ImgFrame):
                message._pixels = cut(message._pixels)
                if frame_type is not None:
                    message._type = getattr(depthai.ImgFrame.Type, frame_type)
            return message

    pipeline = image_pipeline(depthai, camera_recording)
    with pipeline.startSession(Frames(camera_recording)) as session:
        with pytest.raises(RuntimeError) as raised:
            session.waitForOutput()
    assert str(raised.value) == "Orvandel SDK:  error: " + error
    assert "session worker stopped" in capfd.readouterr().err


USB_CASES = [
    ("UNKNOWN", True, "UNKNOWN USB SPEED!"),
    ("HIGH", False, "LOW USB SPEED!"),
    ("SUPER_PLUS", True, None),
]


@pytest.mark.parametrize("speed, ensure, warning", USB_CASES, ids=[c[0] for c in USB_CASES])
def test_usb_speed(depthai, camera_recording, capfd, speed, ensure, warning):
    pipeline = image_pipeline(depthai, camera_recording, ensureSufficientUsbSpeed=ensure)
    device = idle_device(depthai, camera_recording,
                         usb_speed=getattr(depthai.UsbSpeed, speed))
    pipeline.startSession(device).close()
    err = capfd.readouterr().err
    if warning is None:
        assert err == ""
    else:
        # Checked when the session starts and again once the engine is up.
        assert err.count("Orvandel SDK: WARN: " + warning) == 2


def test_low_usb_speed_is_refused(depthai, camera_recording):
    pipeline = image_pipeline(depthai, camera_recording)
    device = idle_device(depthai, camera_recording, usb_speed=depthai.UsbSpeed.HIGH)
    with pytest.raises(RuntimeError, match="Your USB connection speed 'HIGH' is lower"):
        pipeline.startSession(device)


def test_errors_of_the_device_reach_the_host_as_raised(depthai, camera_recording):
    class Unreadable(depthai.Device):
        def readCalibration(self):
            raise LookupError("no calibration on this device")

    pipeline = image_pipeline(depthai, camera_recording)
    with pytest.raises(LookupError, match="no calibration on this device"):
        pipeline.startSession(Unreadable())
