"""The example script python/examples/replay.py: its PNG writer, and a run
on a rendered recording."""

import importlib.util
import pathlib
import subprocess
import sys
import zlib

import numpy as np
import pytest

import orvandel

SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "examples" / "replay.py"


@pytest.fixture(scope="module")
def example():
    found = importlib.util.spec_from_file_location("replay_example", SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def read_png(path):
    """The RGB pixels of a PNG written without filters."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    position, chunks = 8, {}
    while position < len(data):
        length = int.from_bytes(data[position:position + 4], "big")
        kind = data[position + 4:position + 8]
        body = data[position + 8:position + 8 + length]
        crc = int.from_bytes(data[position + 8 + length:position + 12 + length], "big")
        assert crc == zlib.crc32(kind + body)
        chunks.setdefault(kind, b"")
        chunks[kind] += body
        position += 12 + length
    width = int.from_bytes(chunks[b"IHDR"][:4], "big")
    height = int.from_bytes(chunks[b"IHDR"][4:8], "big")
    rows = np.frombuffer(zlib.decompress(chunks[b"IDAT"]), dtype=np.uint8)
    rows = rows.reshape(height, 1 + 3 * width)
    assert (rows[:, 0] == 0).all()
    return rows[:, 1:].reshape(height, width, 3)


def test_png_round_trip(example, tmp_path):
    image = np.random.default_rng(1).integers(0, 256, (30, 50, 3), dtype=np.uint8)
    example.write_png(tmp_path / "image.png", image)
    assert (read_png(tmp_path / "image.png") == image).all()


def test_top_view_marks_start_and_end(example):
    # A square of 2 m: start (green) and end (red) at opposite ends of a line.
    positions = np.array([[0, 0, 0], [2, 0, 0], [2, 2, 0], [0, 2, 0.5]], dtype=float)
    image = example.draw_top_view(positions, size=200, margin=20)
    assert image.shape == (200, 200, 3)
    # y grows upwards: the start (0, 0) is bottom left, the end (0, 2) top left.
    assert tuple(image[180, 20]) == (0, 170, 0)
    assert tuple(image[20, 20]) == (210, 0, 0)
    # The track between (2, 0) and (2, 2) runs down the right side.
    assert tuple(image[100, 180]) == (20, 60, 200)


def test_script_on_a_recording(recording, tmp_path):
    output = tmp_path / "trajectory.png"
    result = subprocess.run([sys.executable, str(SCRIPT), str(recording), "--output", str(output)],
                            capture_output=True, text=True, timeout=300)
    if "has no odometry" in result.stderr:
        pytest.skip("the Vio of this build has no odometry")
    assert result.returncode == 0, result.stderr
    assert "outputs" in result.stdout and output.exists()
    image = read_png(output)
    assert (image == (20, 60, 200)).all(axis=2).any()
