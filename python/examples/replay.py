#!/usr/bin/env python3
"""Replays a recording folder through the engine and draws the estimated
trajectory seen from above into a PNG file.

    python3 replay.py RECORDING [--output trajectory.png] [--speed -1]

Needs the module `orvandel` on the path and numpy.
"""

import argparse
import struct
import sys
import threading
import zlib

import numpy as np

import orvandel


def replay_positions(folder, speed):
    """Positions (x, y, z) of every output of a replay of `folder`, and the
    tracking status of the last output."""
    positions = []
    last_status = []
    lock = threading.Lock()

    def on_output(output):
        # Called on the engine's delivery thread: copy what is needed.
        position = output.pose.position
        with lock:
            positions.append((position.x, position.y, position.z))
            last_status[:] = [output.status]

    replay = orvandel.Replay(folder)
    replay.setOutputCallback(on_output)
    replay.setPlaybackSpeed(speed)
    try:
        replay.runReplay()
    finally:
        replay.close()
    return np.array(positions, dtype=float).reshape(-1, 3), (last_status or [None])[0]


def draw_top_view(positions, size=800, margin=40):
    """The x-y track on a white square with a 1 m grid, start in green, end
    in red, as an RGB image."""
    image = np.full((size, size, 3), 255, dtype=np.uint8)
    if len(positions) == 0:
        return image
    xy = positions[:, :2]
    low, high = xy.min(axis=0), xy.max(axis=0)
    span = max(float((high - low).max()), 1.0)
    scale = (size - 2 * margin) / span
    centre = (low + high) / 2

    def to_pixels(points):
        column = (points[:, 0] - centre[0]) * scale + size / 2
        row = size / 2 - (points[:, 1] - centre[1]) * scale  # y up
        return np.stack([row, column], axis=1)

    # Grid lines every metre.
    for metre in np.arange(np.floor(low[0] - span), np.ceil(high[0] + span) + 1):
        column = int(round((metre - centre[0]) * scale + size / 2))
        if 0 <= column < size:
            image[:, column] = (225, 225, 225)
    for metre in np.arange(np.floor(low[1] - span), np.ceil(high[1] + span) + 1):
        row = int(round(size / 2 - (metre - centre[1]) * scale))
        if 0 <= row < size:
            image[row, :] = (225, 225, 225)

    # The track: each segment sampled densely enough to leave no gaps.
    pixels = to_pixels(xy)
    for start, end in zip(pixels[:-1], pixels[1:]):
        steps = int(np.ceil(np.abs(end - start).max())) + 1
        for point in np.linspace(start, end, steps):
            row, column = np.round(point).astype(int)
            image[max(row - 1, 0):row + 2, max(column - 1, 0):column + 2] = (20, 60, 200)
    for (row, column), colour in ((pixels[0], (0, 170, 0)), (pixels[-1], (210, 0, 0))):
        row, column = int(round(row)), int(round(column))
        image[max(row - 5, 0):row + 6, max(column - 5, 0):column + 6] = colour
    return image


def write_png(path, image):
    """An 8-bit RGB image as a PNG file."""
    height, width, _ = image.shape
    rows = b"".join(b"\x00" + image[row].tobytes() for row in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    with open(path, "wb") as png:
        png.write(b"\x89PNG\r\n\x1a\n")
        png.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        png.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        png.write(chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("recording", help="recording folder (data.jsonl, calibration.json, ...)")
    parser.add_argument("--output", default="trajectory.png", help="PNG file to write")
    parser.add_argument("--speed", type=float, default=-1.0,
                        help="playback speed: 1 real time, -1 as fast as possible")
    arguments = parser.parse_args()

    positions, status = replay_positions(arguments.recording, arguments.speed)
    if len(positions) == 0:
        print("The replay produced no output.", file=sys.stderr)
        return 1
    write_png(arguments.output, draw_top_view(positions))
    travelled = float(np.linalg.norm(np.diff(positions, axis=0), axis=1).sum())
    print(f"{len(positions)} outputs, {travelled:.2f} m travelled, last status "
          f"{status.name if status is not None else 'none'}; trajectory in {arguments.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
