#!/usr/bin/env python3
"""What a Python output callback costs per output, in microseconds.

    PYTHONPATH=build/python python3 python/benchmarks/callback_overhead.py [RECORDING]

1. Delivery alone: outputs handed from a native thread through the module's
   callback wrapper (interpreter lock, the VioOutput object, the call) to a
   callable that does nothing, and to one that reads the pose.
2. With RECORDING: the recording replayed as fast as possible without a
   callback and with each of those callables; the difference of the wall
   times divided by the number of outputs.

Figures depend on the machine and its load; repeat runs to see the spread.
"""

import sys
import time

import orvandel
import orvandel_fixtures as fixtures


def nothing(output):
    pass


def read_pose(output):
    pose = output.pose
    return pose.time, pose.position.x, pose.position.y, pose.position.z


def delivery_microseconds(callable_, count=20000, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fixtures.deliverOnThreads(callable_, threads=1, count=count)
        best = min(best, time.perf_counter() - start)
    return best / count * 1e6


def replay_seconds(folder, callable_):
    outputs = []

    def counting(output):
        outputs.append(None)
        if callable_ is not None:
            callable_(output)

    replay = orvandel.Replay(folder)
    # The run without a callback takes its output count from the native replay.
    if callable_ is not None:
        replay.setOutputCallback(counting)
    replay.setPlaybackSpeed(-1.0)
    start = time.perf_counter()
    replay.runReplay()
    replay.close()
    return time.perf_counter() - start, len(outputs)


def main():
    print("delivery through the wrapper (best of 5, 20000 outputs):")
    for name, callable_ in (("no-op callable", nothing), ("reads the pose", read_pose)):
        print(f"  {name:16s} {delivery_microseconds(callable_):7.2f} us per output")
    if len(sys.argv) > 1:
        folder = sys.argv[1]
        native = fixtures.nativeReplayPoses(folder)
        without, _ = replay_seconds(folder, None)
        print(f"replay of {folder}: {len(native)} outputs, {without:.2f} s without a callback")
        for name, callable_ in (("no-op callable", nothing), ("reads the pose", read_pose)):
            seconds, count = replay_seconds(folder, callable_)
            extra = (seconds - without) / max(count, 1) * 1e6
            print(f"  {name:16s} {seconds:.2f} s, {extra:+8.1f} us per output")
    return 0


if __name__ == "__main__":
    sys.exit(main())
