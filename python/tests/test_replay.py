"""The replay class: its constructor forms, the configuration text, the
callbacks that reach Python from engine threads, Ctrl+C and closing, and a
replay of a rendered recording compared with the native replay."""

import collections
import contextlib
import gc
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import weakref

import pytest

import orvandel
import orvandel_fixtures as fixtures
import recordings


def callback(*_):
    pass


class Unprintable:
    def __str__(self):
        raise ZeroDivisionError("no text")


@pytest.fixture
def no_recording(tmp_path):
    """An empty folder: every construction that gets as far as the native
    build fails there, so the error tells which calls were accepted by a
    constructor form."""
    return str(tmp_path)


# (arguments, keyword arguments, exception): TypeError comes from choosing a
# constructor form, RuntimeError "Could not open .../data.jsonl" from a build
# that was reached.
CONSTRUCTOR_CASES = [
    (("F",), {}, "built"),
    (("F", callback), {}, "built"),
    (("F",), {"mapperCallback": callback}, "built"),
    (("F", None), {}, "built"),
    (("F", callback), {"configuration": {}}, "built"),
    (("F",), {"configuration": collections.OrderedDict()}, "built"),
    ((), {"folder": "F", "mapperCallback": None}, "built"),
    (("F", callback, {}), {}, TypeError),
    (("F", 5), {}, TypeError),
    (("F",), {"mapperCallback": "not callable"}, TypeError),
    (("F",), {"configuration": [("a", 1)]}, TypeError),
    (("F",), {"configuration": "a: 1"}, TypeError),
    ((7,), {}, TypeError),
    ((), {}, TypeError),
    (("F",), {"speed": 1.0}, TypeError),
]


@pytest.mark.parametrize("args, kwargs, expected", CONSTRUCTOR_CASES)
def test_constructor_forms(no_recording, args, kwargs, expected):
    args = tuple(no_recording if a == "F" else a for a in args)
    kwargs = {k: no_recording if v == "F" else v for k, v in kwargs.items()}
    if expected == "built":
        with pytest.raises(RuntimeError, match=r"^Could not open .*data\.jsonl\.$"):
            orvandel.Replay(*args, **kwargs)
    else:
        with pytest.raises(expected):
            orvandel.Replay(*args, **kwargs)


def test_folder_may_be_bytes(no_recording):
    with pytest.raises(RuntimeError, match=r"^Could not open .*data\.jsonl\.$"):
        orvandel.Replay(os.fsencode(no_recording))


def test_empty_folder_is_refused():
    with pytest.raises(ValueError, match="^no dataFolder$"):
        orvandel.Replay("")


@pytest.mark.parametrize("configuration, text", [
    ({}, ""),
    ({"a": 1, "b": True}, "a: 1\nb: True\n"),
    ({"speed": 0.5, "name": "plain text", "none": None}, "speed: 0.5\nname: plain text\nnone: None\n"),
    ({"list": [1, 2.5, "x"]}, "list: [1, 2.5, 'x']\n"),
    ({b"raw": "x", "\u00f6": "\u00e4"}, "raw: x\n\u00f6: \u00e4\n"),
    ({"lines": "one\ntwo"}, "lines: one\ntwo\n"),
    ({"z": 1, "a": 2}, "z: 1\na: 2\n"),
    (collections.OrderedDict([("k", 3)]), "k: 3\n"),
])
def test_configuration_text(configuration, text):
    assert fixtures.configurationText(configuration) == text


def test_configuration_key_must_be_text(no_recording):
    with pytest.raises(RuntimeError):
        fixtures.configurationText({1: "a"})
    # Refused before anything is built: not the calibration error.
    with pytest.raises(RuntimeError) as refused:
        orvandel.Replay(no_recording, configuration={1: "a"})
    assert "Could not open" not in str(refused.value)


def test_configuration_value_whose_text_raises(no_recording):
    with pytest.raises(ZeroDivisionError, match="no text"):
        orvandel.Replay(no_recording, configuration={"a": Unprintable()})


def test_configuration_reaches_the_engine(recording):
    # The dictionary's lines are parsed after the recording's own file.
    with pytest.raises(Exception, match="notAParameterKey"):
        orvandel.Replay(str(recording), configuration={"notAParameterKey": 1})


@contextlib.contextmanager
def collect_unraisable():
    """Exceptions reported as unraisable meanwhile, as (exception type,
    object). Installed inside the test, after pytest's own hook."""
    reported = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda report: reported.append((report.exc_type, report.object))
    try:
        yield reported
    finally:
        sys.unraisablehook = previous


def test_callbacks_from_engine_threads():
    calls = []
    lock = threading.Lock()

    def record(output):
        with lock:
            calls.append(output.tag)
        if len(calls) % 10 == 0:
            raise ValueError("a faulty callback")

    with collect_unraisable() as unraisable:
        assert fixtures.deliverOnThreads(record, threads=4, count=25)
    # Every delivery reached Python, also after the callback raised.
    assert calls == [7] * 100
    assert len(unraisable) == 10
    assert all(kind is ValueError and where is record for kind, where in unraisable)


def test_none_is_no_callback():
    assert not fixtures.deliverOnThreads(None, threads=1, count=1)


def test_callback_is_released_by_the_engine():
    class Callable:
        def __call__(self, output):
            pass

    target = Callable()
    gone = weakref.ref(target)
    fixtures.deliverOnThreads(target, threads=2, count=3)
    del target
    gc.collect()
    assert gone() is None


@pytest.fixture(scope="module")
def idle_replay(recording, tmp_path_factory):
    """A recording-only replay that is never started, shared by the argument
    checks below: building one opens and probes both videos (seconds), and
    none of them starts, plays or closes it."""
    replay = fixtures.recordingOnlyReplay(str(recording),
                                          str(tmp_path_factory.mktemp("idle") / "copy"))
    yield replay
    replay.close()


@pytest.mark.parametrize("method", ["setOutputCallback", "setExtendedOutputCallback"])
@pytest.mark.parametrize("argument", [5, "text", (callback,)])
def test_callback_setters_refuse_what_is_not_callable(idle_replay, method, argument):
    with pytest.raises(TypeError):
        getattr(idle_replay, method)(argument)


@pytest.mark.parametrize("speed, accepted", [(2, True), (0.5, True), (-1.0, True),
                                             ("2", False), (None, False)])
def test_playback_speed_argument(idle_replay, speed, accepted):
    if accepted:
        idle_replay.setPlaybackSpeed(speed)
    else:
        with pytest.raises(TypeError):
            idle_replay.setPlaybackSpeed(speed)


def recorded_lines(folder):
    with open(os.path.join(folder, "data.jsonl")) as lines:
        return sum(1 for _ in lines)


def frame_lines(folder):
    """The frame lines of data.jsonl, each of which must be JSON."""
    with open(os.path.join(folder, "data.jsonl")) as lines:
        return sum("frames" in json.loads(line) for line in lines)


def assert_whole_recording(folder):
    """Every line of data.jsonl is JSON and each camera's video holds one
    image for every frame line, decodable to its end."""
    frames = frame_lines(folder)
    for video in ("data.mkv", "data2.mkv"):
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=nb_read_frames", "-of", "csv=p=0", "file:" + os.path.join(folder, video)],
            capture_output=True, text=True, check=True)
        assert int(probe.stdout) == frames, video


def test_ctrl_c_during_run_replay(recording, tmp_path):
    copy = str(tmp_path / "copy")
    replay = fixtures.recordingOnlyReplay(str(recording), copy)
    replay.setPlaybackSpeed(1.0)  # the recording lasts 4 s
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        replay.runReplay()
    replay.close()
    replay.close()
    del replay
    # The interrupt ended the replay early (paced, the whole recording takes
    # 4 s however busy the machine is); what was replayed before it was fed
    # and recorded, into whole files.
    assert 0 < frame_lines(copy) < frame_lines(str(recording))
    assert_whole_recording(copy)


def child_processes(parent, program):
    """The children of process `parent` that run `program`, from the
    children lists of its threads in /proc."""
    found = []
    try:
        threads = os.listdir(f"/proc/{parent}/task")
    except OSError:
        return found
    for thread in threads:
        try:
            with open(f"/proc/{parent}/task/{thread}/children") as children:
                pids = children.read().split()
        except OSError:
            continue
        for pid in pids:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    name = os.path.basename(cmdline.read().split(b"\0")[0])
            except OSError:
                continue
            if name == program.encode():
                found.append(int(pid))
    return found


# A host that ignores SIGINT: it builds the replay (which starts the video
# decoders), says so, waits for the go, then plays the whole recording.
IGNORING_HOST = """
import signal, sys, orvandel, orvandel_fixtures as fixtures
signal.signal(signal.SIGINT, signal.SIG_IGN)
replay = fixtures.recordingOnlyReplay(sys.argv[1], sys.argv[2])
replay.setPlaybackSpeed(-1)
print("built", flush=True)
sys.stdin.readline()
replay.runReplay()
replay.close()
print("played", flush=True)
"""


def test_ctrl_c_at_the_terminal_reaches_the_host_not_its_decoders(recording, tmp_path):
    """A terminal sends Ctrl+C to the host's whole process group. The video
    decoders are not in it: a host that ignores the interrupt plays the whole
    recording, not the frames decoded before it."""
    copy = str(tmp_path / "copy")
    host = subprocess.Popen([sys.executable, "-c", IGNORING_HOST, str(recording), copy],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        assert host.stdout.readline() == "built\n"
        assert len(child_processes(host.pid, "ffmpeg")) == 2  # one decoder per camera
        os.killpg(host.pid, signal.SIGINT)
        out, _ = host.communicate("go\n", timeout=300)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
    assert host.returncode == 0
    assert out == "played\n"
    assert frame_lines(copy) == frame_lines(str(recording))
    assert_whole_recording(copy)


# A host whose Ctrl+C raises KeyboardInterrupt, building replays.
BUILDING_HOST = """
import sys, time, orvandel
try:
    for _ in range(20):
        orvandel.Replay(sys.argv[1]).close()
    print("no interrupt")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
except RuntimeError as error:
    print("RuntimeError", error)
"""


# An ffprobe put before the real one on the host's PATH. A probe of a video
# (not the check that the program runs) first connects to the test's socket,
# when it listens, and waits there for the go; then it becomes the real
# ffprobe. Like any plain program, an interrupt ends it.
HELD_PROBE = """#!{python}
import os, signal, socket, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
if sys.argv[1:] != ["-version"]:
    try:
        with socket.socket(socket.AF_UNIX) as hold:
            hold.connect({address!r})
            hold.recv(1)
    except OSError:
        pass
os.execv({real!r}, [{real!r}] + sys.argv[1:])
"""


def test_ctrl_c_while_a_replay_is_built_is_a_keyboard_interrupt(odometry, tmp_path):
    """Ctrl+C while the replay probes its videos: the probe (held until the
    interrupt has been sent) is not in the host's process group, so the
    building ends normally and the host gets its KeyboardInterrupt."""
    real = shutil.which("ffprobe")
    assert real is not None
    folder = tmp_path / "bin"
    folder.mkdir()
    # An abstract socket: no file, and no limit from the length of tmp_path.
    address = f"\0orvandel-held-probe-{os.getpid()}"
    probe = folder / "ffprobe"
    probe.write_text(HELD_PROBE.format(python=sys.executable, address=address, real=real))
    probe.chmod(0o755)
    environment = dict(os.environ, PATH=f"{folder}{os.pathsep}{os.environ.get('PATH', '')}")
    with socket.socket(socket.AF_UNIX) as hold:
        hold.bind(address)
        hold.listen(1)
        hold.settimeout(60)
        host = subprocess.Popen([sys.executable, "-c", BUILDING_HOST, str(odometry)],
                                stdout=subprocess.PIPE, text=True, start_new_session=True,
                                env=environment)
        try:
            # A probe is running, and stays until it gets the go; the
            # probes after it do not wait.
            held, _ = hold.accept()
            hold.close()
            with held:
                os.killpg(host.pid, signal.SIGINT)
                # A probe the interrupt ended (one in the host's group) is
                # gone, and the host says why.
                with contextlib.suppress(OSError):
                    held.sendall(b"go")
            out, _ = host.communicate(timeout=300)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
    assert out == "KeyboardInterrupt\n"


# A host building a replay of a recording with videos.
PROBING_HOST = """
import sys, orvandel
try:
    orvandel.Replay(sys.argv[1]).close()
    print("built")
except RuntimeError as error:
    print("RuntimeError", error)
"""


@pytest.mark.parametrize("present, missing", [([], "ffprobe"), (["ffprobe"], "ffmpeg")],
                         ids=["no ffprobe", "no ffmpeg"])
def test_a_missing_video_program_is_a_runtime_error(recording, tmp_path, present, missing):
    """On a PATH without ffprobe (or with it but without ffmpeg) building
    the replay raises a RuntimeError naming the program; the interpreter
    goes on."""
    programs = tmp_path / "programs"
    programs.mkdir()
    for name in present:
        (programs / name).symlink_to(shutil.which(name))
    host = subprocess.run([sys.executable, "-c", PROBING_HOST, str(recording)],
                          env={**os.environ, "PATH": str(programs)}, capture_output=True,
                          text=True, timeout=300)
    assert host.returncode == 0, host.stderr
    assert re.fullmatch(
        "RuntimeError The video " + re.escape(str(recording)) + r"/data\.\w+ cannot be read: "
        "the program `" + missing + "` \\(part of ffmpeg\\) is not installed or not on PATH\n",
        host.stdout), host.stdout


# A host recording a replay of PNG folders, which needs no decoder.
RECORDING_HOST = """
import sys, orvandel, orvandel_fixtures as fixtures
replay = fixtures.recordingOnlyReplay(sys.argv[1], sys.argv[2])
replay.setPlaybackSpeed(-1)
try:
    replay.runReplay()
    print("played")
except RuntimeError as error:
    print("RuntimeError", error)
replay.close()
"""


def test_recording_videos_without_ffmpeg_is_a_runtime_error(tmp_path):
    """Recording frames into videos on a PATH without ffmpeg raises a
    RuntimeError naming it; the interpreter goes on."""
    source = tmp_path / "png"
    subprocess.run([str(recordings.recording_tool()), "--duration", "1", "--png", str(source)],
                   check=True, stdout=subprocess.DEVNULL)
    programs = tmp_path / "programs"
    programs.mkdir()
    copy = tmp_path / "copy"
    host = subprocess.run([sys.executable, "-c", RECORDING_HOST, str(source), str(copy)],
                          env={**os.environ, "PATH": str(programs)}, capture_output=True,
                          text=True, timeout=300)
    assert host.returncode == 0, host.stderr
    assert re.fullmatch(
        "RuntimeError Recording " + re.escape(str(copy)) + r"/data\.\w+ needs the program "
        "`ffmpeg`, which is not installed or not on PATH: install ffmpeg, or set "
        "recordRawFrames: true to record raw frames\n", host.stdout), host.stdout


def test_close_from_another_thread_ends_run_replay(recording, tmp_path):
    copy = str(tmp_path / "copy")
    replay = fixtures.recordingOnlyReplay(str(recording), copy)
    replay.setPlaybackSpeed(1.0)
    closer = threading.Timer(0.5, replay.close)
    closer.start()
    replay.runReplay()
    closer.join()
    del replay
    assert 0 < recorded_lines(copy) < recorded_lines(str(recording))


def test_start_replay_twice_and_close(recording, tmp_path):
    copy = str(tmp_path / "copy")
    replay = fixtures.recordingOnlyReplay(str(recording), copy)
    replay.setPlaybackSpeed(-1.0)
    replay.startReplay()
    replay.startReplay()
    # Until the copy is whole (or a minute passed): a second thread would
    # have written lines twice by then.
    source = recorded_lines(str(recording))
    deadline = time.monotonic() + 60
    while recorded_lines(copy) < source and time.monotonic() < deadline:
        time.sleep(0.05)
    replay.close()
    replay.close()
    del replay
    # One thread played the recording: every line once.
    assert recorded_lines(copy) <= recorded_lines(str(recording))
    with open(os.path.join(copy, "data.jsonl")) as file:
        lines = file.read().splitlines()
    assert len(lines) > 1
    assert len(set(lines)) == len(lines)


# Replays of the recording through the odometry.

NO_ODOMETRY = "has no odometry"


@pytest.fixture(scope="module")
def odometry(recording):
    """Skips when this build's Vio cannot run the odometry yet."""
    try:
        orvandel.Replay(str(recording)).close()
    except Exception as error:  # noqa: BLE001
        if NO_ODOMETRY in str(error):
            pytest.skip(f"the Vio of this build {NO_ODOMETRY}")
        raise
    return recording


def pose_values(pose):
    return (pose.time, pose.position.x, pose.position.y, pose.position.z, pose.orientation.x,
            pose.orientation.y, pose.orientation.z, pose.orientation.w)


def test_python_replay_equals_native_replay(odometry):
    outputs, extended, kept = [], [], []

    def on_output(output):
        outputs.append(pose_values(output.pose))
        if len(outputs) == 3:
            raise RuntimeError("delivery goes on after this")

    def on_extended(output, frames):
        assert isinstance(output, orvandel.VioOutput) and isinstance(frames, list)
        extended.append([(frame.index, frame.image.toArray().shape if frame.image else None)
                         for frame in frames])
        kept.extend(frames)

    replay = orvandel.Replay(str(odometry))
    replay.setOutputCallback(on_output)
    replay.setExtendedOutputCallback(on_extended)
    replay.setPlaybackSpeed(-1)
    with collect_unraisable() as unraisable:
        replay.runReplay()
        replay.close()
    native = fixtures.nativeReplayPoses(str(odometry))
    assert len(native) > 10
    assert outputs == [tuple(pose) for pose in native]
    assert len(extended) == len(outputs)
    # Any frames are the recording's stereo pair, as gray images.
    assert all(index in (0, 1) and (shape is None or len(shape) == 2)
               for frames in extended for index, shape in frames)
    # Every image may be kept: more than the 100 copies a pool holds, all
    # still readable.
    images = [frame.image.toArray() for frame in kept if frame.image is not None]
    assert len(images) > 100
    assert all(image.ndim == 2 and image.size > 0 for image in images)
    assert [kind for kind, _ in unraisable] == [RuntimeError]


def test_none_clears_the_output_callback(odometry):
    seen = []
    replay = orvandel.Replay(str(odometry))
    replay.setOutputCallback(seen.append)
    replay.setOutputCallback(None)
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    replay.close()
    assert seen == []


def test_ctrl_c_during_run_replay_of_the_odometry(odometry):
    replay = orvandel.Replay(str(odometry))
    count = []
    replay.setOutputCallback(lambda output: count.append(1))
    timer = threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        replay.runReplay()
    # Ends the replay: its Vio shuts down, and no output comes after it.
    replay.close()
    ended = len(count)
    del replay
    assert len(count) == ended


DROP_RUNNING_REPLAY = """
import sys, time, orvandel
seen = []
def slow(output):
    seen.append(output.pose.time)
    time.sleep(0.002)
replay = orvandel.Replay(sys.argv[1])
replay.setOutputCallback(slow)
replay.setPlaybackSpeed(-1)
replay.startReplay()
while not seen:
    time.sleep(0.01)
del replay  # stops the replay and the engine while callbacks still come
print("dropped", len(seen) > 0)
"""


def test_dropping_a_running_replay_does_not_deadlock(odometry):
    import subprocess
    result = subprocess.run([sys.executable, "-c", DROP_RUNNING_REPLAY, str(odometry)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("dropped True")


def test_close_inside_the_output_callback(odometry):
    for background in (True, False):
        holder = {}
        closed = threading.Event()

        def close_once(output):
            if not closed.is_set():
                closed.set()
                holder["replay"].close()  # returns at once: the replay ends by itself

        holder["replay"] = orvandel.Replay(str(odometry))
        holder["replay"].setOutputCallback(close_once)
        holder["replay"].setPlaybackSpeed(-1)
        if background:
            holder["replay"].startReplay()
            assert closed.wait(60)
            holder["replay"].close()
        else:
            holder["replay"].runReplay()
            assert closed.is_set()
        holder.clear()


DROP_INSIDE_CALLBACK = """
import sys, threading, time, weakref, orvandel
holder = {}
dropped = threading.Event()
class OnOutput:
    def __call__(self, output):
        if holder.pop("replay", None) is not None:  # the last reference goes here
            dropped.set()
callback = OnOutput()
released = weakref.ref(callback)
holder["replay"] = orvandel.Replay(sys.argv[1])
holder["replay"].setOutputCallback(callback)
holder["replay"].setPlaybackSpeed(-1)
holder["replay"].startReplay()
del callback
assert dropped.wait(60)
# The replay shuts down on a thread of its own and lets go of the callback.
deadline = time.monotonic() + 60
while released() is not None and time.monotonic() < deadline:
    time.sleep(0.01)
print("released", released() is None)
"""


def test_dropping_the_replay_inside_its_callback(odometry):
    import subprocess
    result = subprocess.run([sys.executable, "-c", DROP_INSIDE_CALLBACK, str(odometry)],
                            capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("released True")


def test_run_replay_while_it_plays_on_its_own_thread_is_refused(recording, tmp_path):
    replay = fixtures.recordingOnlyReplay(str(recording), str(tmp_path / "copy"))
    replay.setPlaybackSpeed(1.0)  # the recording lasts 4 s
    replay.startReplay()
    with pytest.raises(RuntimeError, match=r"already playing on its own thread \(startReplay\)"):
        replay.runReplay()
    replay.close()
