"""A replay that Ctrl+C stopped part-way (a KeyboardInterrupt out of
runReplay) is ended by close(), or by the interpreter's exit when the host
never closes it: the Vio shuts down, saves the map, the key frames and the
mesh of what was replayed, and makes the last mapper call. The exit ends a
replay still playing in the same way, also one that runReplay plays on a
daemon thread."""

import json
import os
import re
import signal
import subprocess
import sys

import pytest

import orvandel

SAVED = ["keyframes.jsonl", "map.bin", "mesh.obj"]

# Without stereo point clouds the key frames have none, and no mesh can be
# made: the end saves the map and the key frames and fails on the mesh.
NO_MESH = {"computeStereoPointCloud": False}
NO_MESH_ERROR = r"no mesh saved to .*mesh\.obj: none of the [0-9]+ key frames? has a point cloud"


def configuration(out, changes=None):
    return {"useSlam": True, "mapSavePath": os.path.join(out, "map.bin"),
            "keyFrameJsonPath": os.path.join(out, "keyframes.jsonl"),
            "useReconstruction": True, "meshSavePath": os.path.join(out, "mesh.obj"),
            "computeStereoPointCloud": True, "useRectification": True, **(changes or {})}


def saved_files(out):
    return [name for name in SAVED if os.path.isfile(os.path.join(out, name))]


def leftover_files(out):
    """What a save cut short leaves behind: its temporary files."""
    return [name for name in os.listdir(out) if name.endswith(".tmp")]


def check_map_loads(recording, out):
    """A map cut short or not written whole is refused when it is loaded."""
    replay = orvandel.Replay(str(recording), configuration={
        "useSlam": True, "fixedMap": True, "mapLoadPath": os.path.join(out, "map.bin")})
    replay.close()


def saved_key_frames(out):
    with open(os.path.join(out, "keyframes.jsonl")) as lines:
        return sorted(json.loads(line)["id"] for line in lines)


class Interrupter:
    """The mapper callback: Ctrl+C (SIGINT to this process) once the map
    holds two key frames, and the key frame ids of each final map. Paced at
    the recorded speed, the interrupt comes seconds of recording before its
    end (it lasts 6.5 s; the first key frames come at 2.4 s and 2.8 s)."""

    def __init__(self):
        self.sent = False
        self.finals = []

    def __call__(self, output):
        if output.finalMap:
            self.finals.append(sorted(output.map.keyFrames))
        elif not self.sent and len(output.map.keyFrames) >= 2:
            self.sent = True
            os.kill(os.getpid(), signal.SIGINT)


# (configuration changes, whether runReplay goes on after the interrupt,
# the files saved, the error of the end)
CLOSE_CASES = [
    ({}, False, SAVED, None),
    (NO_MESH, False, SAVED[:2], NO_MESH_ERROR),
    # Played to its end by runReplay, the replay has nothing left for close().
    ({}, True, SAVED, None),
]


@pytest.mark.parametrize("changes, resume, saved, error", CLOSE_CASES,
                         ids=["closed", "closed, mesh not saved", "resumed"])
def test_close_ends_a_replay_that_ctrl_c_stopped(recording, tmp_path, changes, resume, saved,
                                                 error):
    out = str(tmp_path)
    interrupter = Interrupter()
    replay = orvandel.Replay(str(recording), mapperCallback=interrupter,
                             configuration=configuration(out, changes))
    replay.setPlaybackSpeed(1.0)
    with pytest.raises(KeyboardInterrupt):
        replay.runReplay()
    # Stopped part-way, not ended: nothing saved, no last call yet.
    assert interrupter.finals == [] and saved_files(out) == []
    if resume:
        replay.runReplay()
        assert len(interrupter.finals) == 1
    # close() ends it, with the replay still referenced; a file the end could
    # not save is its error.
    if error:
        with pytest.raises(RuntimeError, match=error):
            replay.close()
    else:
        replay.close()
    assert len(interrupter.finals) == 1
    final = interrupter.finals[0]
    assert len(final) >= 2
    assert saved_files(out) == saved
    assert saved_key_frames(out) == final
    # Ended once: neither a second close() nor the replay's end calls again.
    replay.close()
    del replay
    assert len(interrupter.finals) == 1


# A host whose callback is a function of its own: the callback refers to
# the host's globals, which refer to the replay, so the replay is still
# referenced when the interpreter exits. Each case ends the host's code in
# its own way, without closing the replay.
HOST = """
import json, os, signal, sys, threading, orvandel
folder, out, how = sys.argv[1], sys.argv[2], sys.argv[3]
configuration = json.loads(sys.argv[4])
sent = threading.Event()


def on_mapper_output(output):
    if output.finalMap:
        print("final", json.dumps(sorted(output.map.keyFrames)), flush=True)
    elif not sent.is_set() and len(output.map.keyFrames) >= 2:
        sent.set()
        if how in ("caught", "uncaught"):
            os.kill(os.getpid(), signal.SIGINT)


replay = orvandel.Replay(folder, mapperCallback=on_mapper_output, configuration=configuration)
replay.setPlaybackSpeed(1.0)
if how == "caught":
    try:
        replay.runReplay()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
elif how == "uncaught":
    replay.runReplay()
else:
    if how == "startReplay":
        replay.startReplay()
    else:
        threading.Thread(target=replay.runReplay, daemon=True).start()
    sent.wait(300)
    print("playing", flush=True)
"""

# (how the host's code ends, configuration changes, its output before the
# exit, its exit status, the error of the replay's end printed at the exit)
EXIT_CASES = [
    ("caught", {}, "interrupted\n", 0, None),
    # Python's traceback, then the exit as by SIGINT.
    ("uncaught", {}, "", -signal.SIGINT, None),
    # The replay still playing on its own thread.
    ("startReplay", {}, "playing\n", 0, None),
    # The replay still playing in runReplay on a daemon thread, which the
    # exit stops between two steps.
    ("daemon thread", {}, "playing\n", 0, None),
    ("caught", NO_MESH, "interrupted\n", 0, NO_MESH_ERROR),
]


@pytest.mark.parametrize("how, changes, before, status, error", EXIT_CASES,
                         ids=["caught", "uncaught", "startReplay", "daemon thread",
                              "mesh not saved"])
def test_an_interpreter_exit_ends_a_replay_left_open(recording, tmp_path, how, changes, before,
                                                     status, error):
    """The exit ends the replay while Python still runs: the map is saved
    and the last mapper call is made, and the host exits (a hang fails the
    test by its timeout). An error of that end is printed as one Python
    ignored, naming the replay."""
    out = str(tmp_path)
    host = subprocess.run([sys.executable, "-c", HOST, str(recording), out, how,
                           json.dumps(configuration(out, changes))],
                          capture_output=True, text=True, timeout=600)
    assert host.returncode == status, host.stderr
    assert host.stdout.startswith(before), host.stdout
    lines = host.stdout[len(before):].splitlines()
    assert len(lines) == 1 and lines[0].startswith("final "), host.stdout
    final = json.loads(lines[0][len("final "):])
    assert len(final) >= 2
    assert saved_files(out) == (SAVED[:2] if error else SAVED)
    assert leftover_files(out) == []
    assert saved_key_frames(out) == final
    check_map_loads(recording, out)
    if how == "uncaught":
        assert "KeyboardInterrupt" in host.stderr
    if error:
        assert re.search(r"Exception ignored in: <orvandel\.Replay object at 0x[0-9a-f]+>\n"
                         r"RuntimeError: " + error, host.stderr), host.stderr
    else:
        assert "Exception ignored" not in host.stderr, host.stderr


# Without mapping: the host plays the replay at `speed` in runReplay on a
# daemon thread and ends after `outputs` outputs (0: at once).
DAEMON_HOST = """
import sys, threading, orvandel
folder, speed, outputs = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
replay = orvandel.Replay(folder)
seen = []
enough = threading.Event()


def on_output(output):
    seen.append(output)
    if len(seen) >= outputs:
        enough.set()


replay.setOutputCallback(on_output)
replay.setPlaybackSpeed(speed)
threading.Thread(target=replay.runReplay, daemon=True).start()
if outputs:
    assert enough.wait(300)
"""

# (playback speed, outputs before the host ends). As fast as possible the
# daemon thread steps without pause and takes the interpreter lock between
# steps all the time; at the recorded speed its steps wait for the pacing.
DAEMON_RUNS = [(-1, 0), (-1, 0), (-1, 1), (-1, 5), (-1, 20), (1, 0), (1, 5), (1, 20)]


def test_an_interpreter_exit_stops_a_replay_played_on_a_daemon_thread(recording):
    """However far the daemon thread has got, the exit stops it between two
    steps and waits for it before the interpreter goes: every run exits
    cleanly, without a word."""
    for speed, outputs in DAEMON_RUNS:
        host = subprocess.run([sys.executable, "-c", DAEMON_HOST, str(recording), str(speed),
                               str(outputs)], capture_output=True, text=True, timeout=600)
        assert (host.returncode, host.stderr) == (0, ""), f"speed {speed}, {outputs} outputs"
