"""Recordings for the replay tests, made once per run by the scene-kit
recording tool: a rendered stereo run along a EuRoC motion."""

import os
import pathlib
import subprocess

import pytest

import orvandel


def _recording_tool():
    tool = os.environ.get("ORVANDEL_MAKE_RECORDING")
    if tool:
        return pathlib.Path(tool)
    # The module sits in <build>/python, the tool in <build>/testing.
    return pathlib.Path(orvandel.__file__).resolve().parents[1] / "testing" / "orvandel_make_recording"


def _make_recording(folder, duration):
    tool = _recording_tool()
    if not tool.exists():
        pytest.fail(f"the recording tool {tool} is not built")
    subprocess.run([str(tool), "--duration", str(duration), str(folder)], check=True,
                   stdout=subprocess.DEVNULL)
    return folder


@pytest.fixture(scope="session")
def recording(tmp_path_factory):
    """A recording folder of a few seconds of rendered stereo motion."""
    return _make_recording(tmp_path_factory.mktemp("recording") / "run", 4)
