#!/usr/bin/env bash
# scripts/run.sh on a tiny recording made by the recording tool: the script
# replays it and leaves the output poses, every output as JSON and the
# trajectory picture, and prints the trajectory error against the
# recording's groundtruth.tum.
#
#   run_script_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
SOURCE_DIR=$1
BUILD_DIR=$2
WORK=$3

rm -rf "$WORK"
mkdir -p "$WORK"
# --help answers before anything is installed or built; a recording folder
# that is none is refused just as early.
bash "$SOURCE_DIR/scripts/run.sh" --help >"$WORK/help.txt"
grep -q "^usage: bash scripts/run.sh" "$WORK/help.txt" ||
  { echo "run_script_test: no usage from --help" >&2; exit 1; }
if bash "$SOURCE_DIR/scripts/run.sh" "$WORK/none" 2>/dev/null; then
  echo "run_script_test: a missing recording was accepted" >&2
  exit 1
fi
"$BUILD_DIR/testing/orvandel_make_recording" --sequence MH_01_easy --start 50 --duration 3 \
  --size 376x240 --threads 1 "$WORK/recording" >"$WORK/make_recording.log" 2>&1 ||
  { cat "$WORK/make_recording.log" >&2; exit 1; }
BUILD_DIR="$BUILD_DIR" JOBS=2 bash "$SOURCE_DIR/scripts/run.sh" "$WORK/recording" "$WORK/output" \
  | tee "$WORK/run.log"

fail() {
  echo "run_script_test: $*" >&2
  exit 1
}
[ -s "$WORK/output/trajectory.tum" ] || fail "no poses in trajectory.tum"
[ -s "$WORK/output/output.jsonl" ] || fail "no outputs in output.jsonl"
[ -s "$WORK/output/trajectory.png" ] || fail "no trajectory.png"
grep -q "^Replaying: .* frame sets" "$WORK/run.log" || fail "no progress line"
grep -q "^ATE RMSE: .* m (.* % of .* m path)" "$WORK/run.log" || fail "no trajectory error"
# Every pose line is "t x y z qx qy qz qw".
awk 'NF != 8 { exit 1 }' "$WORK/output/trajectory.tum" || fail "trajectory.tum is not TUM"
