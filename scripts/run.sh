#!/usr/bin/env bash
# Replays a recording through the engine as fast as possible and writes what
# it estimated into an output folder:
#
#   bash scripts/run.sh [RECORDING [OUTPUT]]
#
# Installs what is missing, builds the tools it needs and those the README
# sends the user to next (orvandel_evaluate and the Python module in
# BUILD_DIR/python), and without RECORDING uses the built-in sample: a stereo sequence rendered along a EuRoC motion by
# our own scene kit, made on first use (in the build folder) together with its
# groundtruth.tum. OUTPUT (default: output/) receives trajectory.tum (the
# output poses, "t x y z qx qy qz qw"), output.jsonl (every output as JSON)
# and trajectory.png (the path seen from above, in metres, beside the ground
# truth when known). With a groundtruth.tum in the recording the trajectory
# error is printed.
#
# BUILD_DIR (default: build/ in the source tree) and JOBS choose where and how
# wide to build.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
USAGE="usage: bash scripts/run.sh [RECORDING [OUTPUT]]

Replays RECORDING (default: the built-in sample) as fast as possible and
writes trajectory.tum, output.jsonl and trajectory.png into OUTPUT (default:
output/). Exit status: 0 when frame sets were replayed, 1 on an error, when
no frame set was replayed or when a run with a loaded map never localised in
it, 2 for bad arguments, 130 after Ctrl+C."
for argument in "$@"; do
  if [ "$argument" = "-h" ] || [ "$argument" = "--help" ]; then
    echo "$USAGE"
    exit 0
  fi
done
if [ "$#" -gt 2 ]; then
  echo "$USAGE" >&2
  exit 2
fi
RECORDING=${1:-}
OUTPUT=${2:-output}
# The arguments are checked before anything is installed or built.
if [ -n "$RECORDING" ] && [ ! -f "$RECORDING/data.jsonl" ]; then
  echo "run.sh: $RECORDING is not a recording folder (no data.jsonl in it)" >&2
  exit 2
fi
if [ -e "$OUTPUT" ] && [ ! -d "$OUTPUT" ]; then
  echo "run.sh: the output path $OUTPUT is not a folder" >&2
  exit 2
fi

bash "$ROOT/scripts/setup.sh"

BUILD_DIR=${BUILD_DIR:-$ROOT/build}
JOBS=${JOBS:-$(nproc)}
# An existing build folder keeps its own configuration.
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython3_EXECUTABLE=/usr/bin/python3
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target orvandel_run_replay orvandel_make_recording \
  orvandel_evaluate orvandel_python

if [ -z "$RECORDING" ]; then
  RECORDING="$BUILD_DIR/sample-recording"
  if [ ! -f "$RECORDING/groundtruth.tum" ]; then
    # Made beside its final place and moved there whole, so that an
    # interrupted run leaves no half sample behind. What the tool reports
    # goes to a log, shown when something fails.
    rm -rf "$RECORDING.partial" "$RECORDING.log"
    if ! "$BUILD_DIR/testing/orvandel_make_recording" --sequence MH_01_easy --start 50 \
      --duration 20 --threads "$JOBS" "$RECORDING.partial" 2>"$RECORDING.log"; then
      cat "$RECORDING.log" >&2
      exit 1
    fi
    rm -rf "$RECORDING" "$RECORDING.log"
    mv "$RECORDING.partial" "$RECORDING"
  fi
fi

exec "$BUILD_DIR/testing/orvandel_run_replay" "$RECORDING" "$OUTPUT"
