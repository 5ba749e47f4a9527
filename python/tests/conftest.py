"""Recordings for the replay tests, made by the scene-kit recording tool (once
per ctest run, or once per suite run on its own): a rendered stereo run along
a EuRoC motion."""

import pytest

import recordings


@pytest.fixture(scope="session")
def recording(tmp_path_factory):
    """A recording folder of a few seconds of rendered stereo motion."""
    try:
        return recordings.shared_or_made("run", tmp_path_factory)
    except FileNotFoundError as missing:
        pytest.fail(str(missing))
