"""The rendered recordings the suites replay, made by the scene-kit recording
tool. Under ctest a setup entry per recording makes it once for every suite
(this file run as a script with the recording's name and the folder to put
it in); a suite run on its own makes the ones it uses itself."""

import os
import pathlib
import shutil
import subprocess
import sys

# Name: the tool's arguments before the folder.
RECORDINGS = {
    # A few seconds of rendered stereo motion.
    "run": ["--duration", "4"],
    # Twenty seconds of rendered stereo motion at 640x400 (a camera's 400p
    # images).
    "camera": ["--sequence", "V1_01_easy", "--start", "10", "--duration", "20", "--size",
               "640x400", "--threads", "4"],
}

# Set by ctest to the folder the setup entry filled.
SHARED_ENVIRONMENT = "ORVANDEL_TEST_RECORDINGS"


def recording_tool():
    tool = os.environ.get("ORVANDEL_MAKE_RECORDING")
    if tool:
        return pathlib.Path(tool)
    # The module sits in <build>/python, the tool in <build>/testing.
    import orvandel
    return pathlib.Path(orvandel.__file__).resolve().parents[1] / "testing" / "orvandel_make_recording"


def make(name, folder):
    """Makes the recording `name` in `folder` (which must not exist yet)."""
    tool = recording_tool()
    if not tool.exists():
        raise FileNotFoundError(f"the recording tool {tool} is not built")
    subprocess.run([str(tool), *RECORDINGS[name], str(folder)], check=True,
                   stdout=subprocess.DEVNULL)
    return pathlib.Path(folder)


def _done_marker(shared, name):
    return pathlib.Path(shared) / f"{name}.done"


def shared_or_made(name, tmp_path_factory):
    """The setup entry's recording when there is a whole one, else one made
    now in a temporary folder."""
    shared = os.environ.get(SHARED_ENVIRONMENT)
    if shared and _done_marker(shared, name).exists():
        return pathlib.Path(shared) / name
    return make(name, tmp_path_factory.mktemp(name) / "run")


def main(arguments):
    if len(arguments) != 2 or arguments[0] not in RECORDINGS:
        print(f"usage: recordings.py {{{'|'.join(RECORDINGS)}}} FOLDER", file=sys.stderr)
        return 2
    name, shared = arguments[0], pathlib.Path(arguments[1])
    # Made afresh for every run: the tool or the renderer may have changed.
    _done_marker(shared, name).unlink(missing_ok=True)
    shutil.rmtree(shared / name, ignore_errors=True)
    shared.mkdir(parents=True, exist_ok=True)
    make(name, shared / name)
    _done_marker(shared, name).touch()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
