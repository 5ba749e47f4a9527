"""The device: output queues that play a recording back as the camera
streams it, the control input, the USB speed and a calibration handler."""

import datetime
import threading
import time

from ._constants import CameraBoardSocket, Enumeration, UsbSpeed
from ._recording import Recording


def _seconds(value):
    return datetime.timedelta(seconds=value)


class ImgFrame:
    """An image message. Device timestamps mark the end of the exposure. Its
    type is RAW8 unless given, as the mono cameras and their rectified
    outputs stream it."""

    Type = Enumeration("ImgFrame.Type", ["GRAY8", "RAW16", "RGB888p", "RAW8", "RGB888i", "NV12"])

    def __init__(self, pixels=b"", width=0, height=0, time=0.0, sequence=0, exposure_us=8000,
                 sensitivity=400, type=None):
        self._pixels = pixels
        self._width = width
        self._height = height
        self._type = type if type is not None else ImgFrame.Type.RAW8
        self._time = _seconds(time)
        self._sequence = sequence
        self._exposure = datetime.timedelta(microseconds=exposure_us)
        self._sensitivity = sensitivity

    def getTimestampDevice(self):
        return self._time

    def getSequenceNum(self):
        return self._sequence

    def getExposureTime(self):
        return self._exposure

    def getSensitivity(self):
        return self._sensitivity

    def getWidth(self):
        return self._width

    def getHeight(self):
        return self._height

    def getType(self):
        return self._type

    def getData(self):
        return memoryview(self._pixels)


class Point2f:
    def __init__(self, x, y):
        self.x = x
        self.y = y


class TrackedFeature:
    def __init__(self, id, x, y):
        self.id = id
        self.position = Point2f(x, y)


class TrackedFeatures:
    def __init__(self, features, time, sequence):
        self.trackedFeatures = list(features)
        self._time = _seconds(time)
        self._sequence = sequence

    def getTimestampDevice(self):
        return self._time

    def getSequenceNum(self):
        return self._sequence


class IMUReport:
    def __init__(self, time, values):
        self._time = _seconds(time)
        self.x, self.y, self.z = values

    def getTimestampDevice(self):
        return self._time


class IMUPacket:
    def __init__(self, time, accelerometer, gyroscope):
        self.acceleroMeter = IMUReport(time, accelerometer)
        self.gyroscope = IMUReport(time, gyroscope)


class IMUData:
    def __init__(self, packets):
        self.packets = list(packets)


class CameraControl:
    def __init__(self):
        self.exposure = None

    def setManualExposure(self, exposure_us, sensitivity):
        self.exposure = (exposure_us, sensitivity)


def _multiply(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(4)) for j in range(4)] for i in range(4)]


def _rigid_inverse(m):
    rotation = [[m[j][i] for j in range(3)] for i in range(3)]
    translation = [-sum(rotation[i][k] * m[k][3] for k in range(3)) for i in range(3)]
    return [rotation[i] + [translation[i]] for i in range(3)] + [[0.0, 0.0, 0.0, 1.0]]


class CalibrationHandler:
    """The factory calibration of the recording's rig: the left camera is
    CAM_B, the right one CAM_C, both already rectified (identity rectifying
    rotations); the colour camera CAM_A sits `color_offset` metres to the
    right of the left camera with the left camera's intrinsics. Translations
    come in centimetres, as the device keeps them."""

    def __init__(self, cameras, board_name="OAK-D-S2", color_offset=0.0375):
        left = cameras[0]
        right = cameras[1] if len(cameras) > 1 else cameras[0]
        color_to_left = [[1.0, 0, 0, color_offset], [0, 1.0, 0, 0], [0, 0, 1.0, 0], [0, 0, 0, 1.0]]
        self._cameras = {
            CameraBoardSocket.CAM_B: left,
            CameraBoardSocket.CAM_C: right,
            CameraBoardSocket.CAM_A: dict(left, imuToCamera=_multiply(
                _rigid_inverse(color_to_left), left["imuToCamera"])),
        }
        self._board_name = board_name

    def _camera(self, socket):
        if socket not in self._cameras:
            raise RuntimeError(f"no camera at {socket!r}")
        return self._cameras[socket]

    def getCameraExtrinsics(self, source, destination):
        transform = _multiply(self._camera(destination)["imuToCamera"],
                              _rigid_inverse(self._camera(source)["imuToCamera"]))
        for i in range(3):
            transform[i][3] *= 100.0
        return transform

    def eepromToJson(self):
        return {"boardName": self._board_name}

    def getStereoLeftRectificationRotation(self):
        return [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]

    getStereoRightRectificationRotation = getStereoLeftRectificationRotation

    def getCameraIntrinsics(self, socket, width, height):
        camera = self._camera(socket)
        sx = width / camera["imageWidth"]
        sy = height / camera["imageHeight"]
        return [[camera["focalLengthX"] * sx, 0.0, camera["principalPointX"] * sx],
                [0.0, camera["focalLengthY"] * sy, camera["principalPointY"] * sy],
                [0.0, 0.0, 1.0]]

    def getDistortionCoefficients(self, socket):
        self._camera(socket)
        return [0.0] * 14


class DataOutputQueue:
    def __init__(self, device, name):
        self._device = device
        self.name = name

    def has(self):
        return self._device._has(self.name)

    def get(self):
        return self._device._get(self.name)


class DataInputQueue:
    def __init__(self, device, name):
        self._device = device
        self.name = name

    def send(self, message):
        self._device.log.append(f"{self.name}.send(setManualExposure{message.exposure})")


class Device:
    """A device playing `recording` (a folder) back as a camera streams it:
    at the recording's own rate, from the first time its queues are read
    (`speed` times faster; 0 or less: as fast as the reader takes it). An
    IMU batch comes out when its last sample was measured, a frame's images
    at the end of its exposure. The reader keeps lock step with the
    playback: the IMU packets up to a frame come out first, then the frame's
    images on every opened image stream, and the next event comes out once
    the reader has taken all of these (and its time has come). Frames carry
    the recording's frame time plus half the exposure and the frame number as
    sequence number. `streams` maps stream names to recorded cameras.

    Every call is recorded in `log`; `finished` is set once the whole
    recording (up to `end_time`, when given) was taken. The device then
    closes, as a camera that is unplugged does: a queue found empty at the
    end answers has() with False once, so that a reader checking `finished`
    between its passes over the queues sees the end first; its later has()
    and any get() raise RuntimeError. A device without a recording streams
    nothing and never ends."""

    def __init__(self, recording=None, calibration=None, usb_speed=UsbSpeed.SUPER,
                 streams=None, exposure_us=8000, sensitivity=400, imu_batch=10, end_time=None,
                 speed=1.0):
        self.log = []
        self.usb_speed = usb_speed
        self.exposure_us = exposure_us
        self.sensitivity = sensitivity
        self.streams = streams if streams is not None else {
            "orvandel_primary": 0, "orvandel_secondary": 1}
        self.recording = Recording(recording, end_time) if recording is not None else None
        if calibration is None and self.recording is not None:
            calibration = CalibrationHandler(self.recording.cameras)
        self.calibration = calibration
        self.finished = threading.Event()
        self.opened = set()
        self._events = iter(self._playback(imu_batch)) if self.recording else iter(())
        self._upcoming = None
        self._head = None
        self._pending = set()
        # The queues that have reported the end once.
        self._ended = set()
        self._speed = speed
        # (wall clock, recording time) when playback started.
        self._started = None

    def getOutputQueue(self, name, maxSize, blocking):
        self.log.append(f"getOutputQueue('{name}', maxSize={maxSize}, blocking={blocking})")
        self.opened.add(name)
        return DataOutputQueue(self, name)

    def getInputQueue(self, name):
        self.log.append(f"getInputQueue('{name}')")
        return DataInputQueue(self, name)

    def getUsbSpeed(self):
        self.log.append("getUsbSpeed()")
        return self.usb_speed

    def readCalibration(self):
        self.log.append("readCalibration()")
        if self.calibration is None:
            raise RuntimeError("the device holds no calibration")
        return self.calibration

    # Playback.

    def _playback(self, imu_batch):
        """Events in recording order, each with the recording time at which a
        camera sends it: (time, "imu", message) and (time, "frames",
        {camera: message})."""
        recording = self.recording
        cameras = sorted(set(self.streams.values()))
        recording.decode(cameras)
        pixels = {camera: recording.pixels(camera) for camera in cameras}
        imu = iter(recording.imu)
        sample = next(imu, None)
        half_exposure = 0.5e-6 * self.exposure_us
        for time, number in recording.frames:
            packets = []
            while sample is not None and sample[0] <= time:
                packets.append(IMUPacket(sample[0], sample[2], sample[1]))
                sample = next(imu, None)
                if len(packets) == imu_batch:
                    yield packets[-1].acceleroMeter.getTimestampDevice().total_seconds(), "imu", \
                        IMUData(packets)
                    packets = []
            if packets:
                yield packets[-1].acceleroMeter.getTimestampDevice().total_seconds(), "imu", \
                    IMUData(packets)
            images = {}
            for camera in cameras:
                width, height = recording.size(camera)
                images[camera] = ImgFrame(next(pixels[camera]), width, height,
                                          time + half_exposure, number, self.exposure_us,
                                          self.sensitivity)
            yield time + half_exposure, "frames", images
        packets = []
        while sample is not None:
            packets.append(IMUPacket(sample[0], sample[2], sample[1]))
            sample = next(imu, None)
            if len(packets) == imu_batch or sample is None:
                yield packets[-1].acceleroMeter.getTimestampDevice().total_seconds(), "imu", \
                    IMUData(packets)
                packets = []

    def _due(self, event_time):
        """Whether the camera has sent what it measured at `event_time`."""
        if self._speed is None or self._speed <= 0:
            return True
        now = time.monotonic()
        if self._started is None:
            self._started = (now, event_time)
        wall, recorded = self._started
        return (now - wall) * self._speed >= event_time - recorded

    def _advance(self):
        """Moves to the next event that some opened queue will take, once
        its time has come."""
        while not self._pending and self.recording is not None:
            if self._upcoming is None:
                self._upcoming = next(self._events, None)
            if self._upcoming is None:
                self._head = None
                self.finished.set()
                return
            event_time, kind, content = self._upcoming
            if not self._due(event_time):
                self._head = None
                return
            self._upcoming = None
            event = kind, content
            if kind == "imu":
                names = {"orvandel_imu"} & self.opened
            else:
                names = {name for name, camera in self.streams.items()
                         if name in self.opened and camera in content}
            self._head = event
            self._pending = names

    def _closed(self, name):
        return RuntimeError(f"stream '{name}' ended: the device closed at the end of its "
                            "recording")

    def _has(self, name):
        self._advance()
        if name in self._pending:
            return True
        if self.finished.is_set():
            if name in self._ended:
                raise self._closed(name)
            self._ended.add(name)
        return False

    def _get(self, name):
        self._advance()
        if name not in self._pending:
            if self.finished.is_set():
                raise self._closed(name)
            raise RuntimeError(f"get() on the empty queue {name}")
        self._pending.discard(name)
        kind, content = self._head
        return content if kind == "imu" else content[self.streams[name]]


__all__ = ["Device", "CalibrationHandler", "CameraControl", "ImgFrame", "IMUData", "IMUPacket",
           "IMUReport", "TrackedFeature", "TrackedFeatures", "DataOutputQueue",
           "DataInputQueue"]
