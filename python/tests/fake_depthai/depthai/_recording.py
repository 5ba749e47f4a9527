"""A recording folder read back as a camera would stream it: the IMU
samples and the frame times of data.jsonl, the gray pixels of each camera
(its lossless video or PNG folder, decoded by ffmpeg) and the cameras of
calibration.json."""

import json
import os
import subprocess


class Recording:
    def __init__(self, folder, end_time=None):
        self.folder = os.fspath(folder)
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

    def pixels(self, camera):
        """The camera's frames in order, each its gray bytes."""
        suffix = "" if camera == 0 else str(camera + 1)
        video = os.path.join(self.folder, f"data{suffix}.mkv")
        if os.path.exists(video):
            source = ["-i", "file:" + video]
        else:
            pattern = os.path.join(self.folder, f"frames{camera + 1}", "%08d.png")
            source = ["-start_number", "0", "-i", "file:" + pattern]
        width, height = self.size(camera)
        process = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-nostdin", *source, "-f", "rawvideo", "-pix_fmt", "gray",
             "-"], stdout=subprocess.PIPE)
        try:
            while True:
                frame = process.stdout.read(width * height)
                if len(frame) < width * height:
                    break
                yield frame
        finally:
            process.stdout.close()
            process.kill()
            process.wait()
