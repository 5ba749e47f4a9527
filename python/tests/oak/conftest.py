"""The camera plug-in's suites run against a stand-in for the camera
vendor's package (tests/fake_depthai), put first on the module path for
these suites only, and against a recording of rendered stereo motion made at
the camera's 400p image size."""

import importlib
import pathlib
import sys

import pytest

import recordings

FAKE_PACKAGE = pathlib.Path(__file__).resolve().parents[1] / "fake_depthai"


def _forget_depthai():
    for name in [n for n in sys.modules if n == "depthai" or n.startswith("depthai.")]:
        del sys.modules[name]


@pytest.fixture(autouse=True)
def depthai(monkeypatch):
    """The fake package, imported as `depthai` by the tests and the plug-in;
    forgotten again after each test."""
    monkeypatch.syspath_prepend(str(FAKE_PACKAGE))
    _forget_depthai()
    module = importlib.import_module("depthai")
    assert getattr(module, "FAKE", False), module.__file__
    yield module
    _forget_depthai()


@pytest.fixture(scope="session")
def camera_recording(tmp_path_factory):
    """Twenty seconds of rendered stereo motion at 640x400 (the 400p images),
    made once per run."""
    try:
        return recordings.shared_or_made("camera", tmp_path_factory)
    except FileNotFoundError as missing:
        pytest.fail(str(missing))
