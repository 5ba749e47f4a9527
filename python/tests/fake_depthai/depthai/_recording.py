"""A recording folder read back as a camera would stream it: the IMU
samples and the frame times of data.jsonl, the gray pixels of each camera
(its lossless video or PNG folder, decoded by ffmpeg once per process) and
the cameras of calibration.json."""

import atexit
import hashlib
import json
import os
import shutil
import subprocess
import tempfile


class Recording:
    def __init__(self, folder, end_time=None):
        self.folder = os.fspath(folder)
        self._decoded = {}
        with open(os.path.join(self.folder, "calibration.json"), encoding="utf-8") as file:
            self.cameras = json.load(file)["cameras"]
        # (time, [gyroscope], [accelerometer]) with both readings of a time;
        # (time, number) per frame set.
        self.imu = []
        self.frames = []
        gyroscope = {}
        with open(os.path.join(self.folder, "data.jsonl"), encoding="utf-8") as file:
            for line in file:
                entry = json.loads(line)
                if end_time is not None and entry.get("time", 0.0) > end_time:
                    break
                sensor = entry.get("sensor")
                if sensor and sensor["type"] == "gyroscope":
                    gyroscope[entry["time"]] = sensor["values"]
                elif sensor and sensor["type"] == "accelerometer":
                    time = entry["time"]
                    self.imu.append((time, gyroscope.pop(time), sensor["values"]))
                elif "frames" in entry:
                    self.frames.append((entry["time"], entry["number"]))

    def size(self, camera):
        return self.cameras[camera]["imageWidth"], self.cameras[camera]["imageHeight"]

    def decode(self, cameras):
        """Decodes the frames of `cameras`, in parallel, once for the whole
        process: a camera's images cost its host nothing to make, so a
        playback reads them ready-made. Called before a playback starts."""
        frames = len(self.frames)
        pending = []
        for camera in cameras:
            arguments, path = self._source(camera)
            key = hashlib.sha1(f"{path}|{os.path.getmtime(path)}|{camera}".encode()).hexdigest()
            cached = _cached(key, frames)
            if cached is not None:
                self._decoded[camera] = cached
                continue
            target = os.path.join(_cache_folder(), f"{key}-{frames}.gray")
            partial = target + ".partial"
            pending.append((camera, target, partial, subprocess.Popen(
                ["ffmpeg", "-v", "error", "-nostdin", "-y", *arguments, "-frames:v", str(frames),
                 "-f", "rawvideo", "-pix_fmt", "gray", "file:" + partial])))
        for camera, target, partial, process in pending:
            if process.wait() != 0:
                raise RuntimeError(f"could not decode camera {camera} of {self.folder}")
            os.replace(partial, target)
            self._decoded[camera] = target

    def _source(self, camera):
        """ffmpeg's input arguments for the camera's lossless video or PNG
        folder, and that video or folder."""
        suffix = "" if camera == 0 else str(camera + 1)
        video = os.path.join(self.folder, f"data{suffix}.mkv")
        if os.path.exists(video):
            return ["-i", "file:" + video], video
        folder = os.path.join(self.folder, f"frames{camera + 1}")
        return ["-start_number", "0", "-i", "file:" + os.path.join(folder, "%08d.png")], folder

    def pixels(self, camera):
        """The camera's frames in order, each its gray bytes."""
        if camera not in self._decoded:
            self.decode([camera])
        width, height = self.size(camera)
        with open(self._decoded[camera], "rb") as file:
            while True:
                frame = file.read(width * height)
                if len(frame) < width * height:
                    return
                yield frame


def _cache_folder():
    """Where this process keeps decoded frames, also across re-imports of
    the package; removed when the process ends."""
    folder = os.path.join(tempfile.gettempdir(), f"fake_depthai_{os.getpid()}")
    if not os.path.isdir(folder):
        os.makedirs(folder)
        atexit.register(shutil.rmtree, folder, ignore_errors=True)
    return folder


def _cached(key, frames):
    """A decoded file of the key holding at least `frames` frames, or None."""
    for name in os.listdir(_cache_folder()):
        stem, _, count = name.removesuffix(".gray").partition("-")
        if name.endswith(".gray") and stem == key and int(count) >= frames:
            return os.path.join(_cache_folder(), name)
    return None
