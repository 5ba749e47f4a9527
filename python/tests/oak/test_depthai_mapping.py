"""Mapping on the camera: a plug-in pipeline with useSlam and a mapper
callback, on the stand-in device playing a recording, hands the host mapper
outputs while it runs and the final map when the session closes."""

import threading
import time

import numpy as np

import orvandel
from orvandel import mapping
from test_depthai_session import imu_to_camera_left, internal_parameters

SECONDS = 8.0


def test_session_with_slam_delivers_mapper_outputs(depthai, camera_recording):
    outputs = []
    lock = threading.Lock()

    def on_mapper_output(output):
        with lock:
            outputs.append(output)

    configuration = orvandel.depthai.Configuration(useFeatureTracker=False, useSlam=True,
                                                   keyframeCandidateEveryNthFrame=5)
    configuration.internalParameters = internal_parameters(camera_recording)
    pipeline = orvandel.depthai.Pipeline(depthai.Pipeline(), configuration, on_mapper_output)
    pipeline.imuToCameraLeft = imu_to_camera_left(camera_recording)
    assert "useSlam: True" in pipeline.orvandelConfigurationYAML

    device = depthai.Device(camera_recording, end_time=SECONDS)
    poses = 0
    with pipeline.startSession(device) as session:
        deadline = time.monotonic() + 120
        last = time.monotonic()
        while not device.finished.is_set() or time.monotonic() - last < 1.0:
            assert time.monotonic() < deadline
            if session.getOutput() is None:
                time.sleep(0.01)
            else:
                poses += 1
                last = time.monotonic()
        with lock:
            before_close = len(outputs)
    assert poses > 0
    # Key frames were mapped while the camera ran; closing the session gives
    # the final map.
    assert before_close >= 1
    assert all(isinstance(output, mapping.MapperOutput) for output in outputs)
    assert [output.finalMap for output in outputs].count(True) == 1
    final = outputs[-1]
    assert final.finalMap
    key_frames = final.map.keyFrames
    assert len(key_frames) >= 2
    for key_frame in key_frames.values():
        frame = key_frame.frameSet.primaryFrame
        assert frame.cameraPose.getCameraToWorldMatrix().shape == (4, 4)
    first = outputs[0].map.keyFrames
    image = next(iter(first.values())).frameSet.primaryFrame.image
    assert image is not None and image.toArray().shape == (400, 640)
    assert image.toArray().dtype == np.uint8
