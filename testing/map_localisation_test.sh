#!/usr/bin/env bash
# Localisation in a saved map, as a user runs it with the two tools: a
# recording of one stretch of a flight is mapped and its map saved; a
# recording of another stretch in the same room, whose clock starts at 0
# again, is replayed against that map with `fixedMap`. Its outputs are INIT
# until it localises, it localises within 3 s of the odometry tracking, its
# outputs then lie within 5 cm of the truth (in the map's frame, put onto the
# truth by the first run's own outputs), and the map file it saves again is
# byte for byte what it loaded. The same replay against a map of another room
# never localises, and the run tool says so and fails, also when the outputs
# while INIT are held back and there is none at all.
#
#   map_localisation_test.sh BUILD_DIR WORK_DIR
set -uo pipefail
BUILD_DIR=$1
WORK=$2
MAKE="$BUILD_DIR/testing/orvandel_make_recording"
RUN="$BUILD_DIR/testing/orvandel_run_replay"

fail() {
  echo "map_localisation_test: $*" >&2
  exit 1
}

rm -rf "$WORK"
mkdir -p "$WORK"
SECONDS=0

# The second recording in the room of the first: a later stretch of the
# flight that comes back near places the first saw.
make_recording() {
  local name=$1
  shift
  "$MAKE" --sequence V2_01_easy --threads 1 "$@" "$WORK/$name" >"$WORK/$name.log" 2>&1 ||
    { cat "$WORK/$name.log" >&2; fail "$name: no recording"; }
}
make_recording first --start 5 --duration 15 &
make_recording second --start 86 --duration 12 --room-start 5 --room-duration 15 &
# The second stretch in a room of its own, for the map that does not fit.
make_recording elsewhere --start 86 --duration 4 &
wait
for name in first second elsewhere; do [ -f "$WORK/$name/data.jsonl" ] || fail "$name: no recording"; done

# A copy of a recording with lines added to its vio_config.yaml (the images
# are linked, not copied).
variant() {
  local from=$1 name=$2
  shift 2
  mkdir -p "$WORK/$name"
  for entry in "$WORK/$from"/*; do ln -s "$entry" "$WORK/$name/"; done
  rm "$WORK/$name/vio_config.yaml"
  cp "$WORK/$from/vio_config.yaml" "$WORK/$name/"
  printf '%s\n' "$@" >>"$WORK/$name/vio_config.yaml"
}

# Runs the tool; leaves its exit status in $status.
run() {
  local name=$1
  "$RUN" "$WORK/$name" "$WORK/$name-out" >"$WORK/$name.out" 2>"$WORK/$name.err"
  status=$?
}

expect_line() {
  grep -qE "$2" "$WORK/$1.out" || { cat "$WORK/$1.out" "$WORK/$1.err" >&2; fail "$1: no line matching '$2'"; }
}

variant first mapping "parameterSets: [offline-mapping]" "mapSavePath: $WORK/first.map"
run mapping
[ "$status" -eq 0 ] || { cat "$WORK/mapping.out" "$WORK/mapping.err" >&2; fail "mapping: exit status $status"; }
expect_line mapping "^Mapping: [1-9][0-9]* key frames and [1-9][0-9]* map points in the map, [0-9]+ loops closed$"
expect_line mapping "^Map saved to $WORK/first.map$"
cp "$WORK/first.map" "$WORK/first.map.before"

# The same mapping settings, the map fixed; outputs also while INIT.
localising=("parameterSets: [offline-mapping]" "fixedMap: true" "mapLoadPath: $WORK/first.map"
  "outputWhenInitializing: true")
# Saved where it was loaded from, as a user keeping one map file would.
variant second localising "${localising[@]}" "mapSavePath: $WORK/first.map"
variant second odometry "outputWhenInitializing: true"
run localising
[ "$status" -eq 0 ] || { cat "$WORK/localising.out" "$WORK/localising.err" >&2; fail "localising: exit status $status"; }
expect_line localising "^Mapping: fixed map of [1-9][0-9]* key frames loaded from $WORK/first.map; [1-9][0-9]* key frames made while localising$"
expect_line localising "^Localised in the loaded map at [0-9.]+ s"
expect_line localising "^Map saved to $WORK/first.map$"
run odometry
[ "$status" -eq 0 ] || fail "odometry: exit status $status"

cmp -s "$WORK/first.map" "$WORK/first.map.before" || fail "the fixed map was saved other than it was loaded"

/usr/bin/python3 - "$WORK" <<'EOF' || fail "localisation figures out of bounds"
import json, sys
import numpy as np

work = sys.argv[1]

def outputs(name):
    rows = []
    for line in open(f"{work}/{name}-out/output.jsonl"):
        value = json.loads(line)
        p = value["position"]
        rows.append((value["time"], value["status"], np.array([p["x"], p["y"], p["z"]])))
    return rows

def truth(folder):
    rows = np.loadtxt(f"{work}/{folder}/groundtruth.tum")
    return rows[:, 0], rows[:, 1:4]

def truth_at(folder, t):
    times, positions = truth(folder)
    return np.array([np.interp(t, times, positions[:, k]) for k in range(3)])

def yaw_and_translation(source, target):
    # The rotation about the vertical axis and the translation that put the
    # source points onto the target points best.
    a = source - source.mean(0)
    b = target - target.mean(0)
    yaw = np.arctan2((a[:, 0] * b[:, 1] - a[:, 1] * b[:, 0]).sum(),
                     (a[:, 0] * b[:, 0] + a[:, 1] * b[:, 1]).sum())
    c, s = np.cos(yaw), np.sin(yaw)
    R = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    return R, target.mean(0) - R @ source.mean(0)

# The map's frame against the truth: the first run's outputs follow its map.
first = [row for row in outputs("mapping") if row[1] == "TRACKING"]
R, t = yaw_and_translation(np.array([row[2] for row in first]),
                           np.array([truth_at("first", row[0]) for row in first]))

second = outputs("localising")
odometry = outputs("odometry")
tracking = next(row[0] for row in odometry if row[1] == "TRACKING")
localised = next(i for i, row in enumerate(second) if row[1] != "INIT")
after = second[localised:]
errors = [np.linalg.norm(R @ p + t - truth_at("second", time)) for time, _, p in after]
statuses = sorted({row[1] for row in after})
print(f"odometry tracking at {tracking:.2f} s; localised at {second[localised][0]:.2f} s "
      f"({second[localised][0] - tracking:.2f} s later); after it {len(after)} outputs "
      f"{statuses}, error mean {np.mean(errors):.3f} m, largest {max(errors):.3f} m")
ok = localised > 0 and second[localised][0] - tracking <= 3.0 and max(errors) <= 0.05
ok = ok and statuses == ["TRACKING"]
sys.exit(0 if ok else 1)
EOF

# A map of another room: never localised, said, and a failed run.
variant elsewhere lost "${localising[@]}"
run lost
[ "$status" -eq 1 ] || { cat "$WORK/lost.out" "$WORK/lost.err" >&2; fail "lost: exit status $status, not 1"; }
expect_line lost "^Never localised in the loaded map: no output left INIT$"
grep -q "never localised in the loaded map $WORK/first.map" "$WORK/lost.err" || fail "lost: no error line"
# The same without outputs while INIT: no output at all, and still the reason.
variant elsewhere lostquiet "${localising[@]:0:3}"
run lostquiet
[ "$status" -eq 1 ] || { cat "$WORK/lostquiet.out" "$WORK/lostquiet.err" >&2; fail "lostquiet: exit status $status, not 1"; }
expect_line lostquiet "^Never localised in the loaded map: no output left INIT$"
grep -q "^orvandel_run_replay: never localised in the loaded map $WORK/first.map: no output, as outputs wait in INIT" \
  "$WORK/lostquiet.err" || { cat "$WORK/lostquiet.err" >&2; fail "lostquiet: no error line"; }
# The recordings take some hundred megabytes: kept only when a case failed.
rm -rf "$WORK/first" "$WORK/second" "$WORK/elsewhere"
echo "map_localisation_test: all cases passed in ${SECONDS} s"
