#!/usr/bin/env bash
# orvandel_run_replay's exit status and summary on a good, a shortened and an
# empty recording, on one whose IMU sends zeros and on one without the
# landmarks its settings wait for, its checks before any replay (which leave
# an earlier run's files alone), saves that fail, its figures against
# orvandel_evaluate's, Ctrl+C in the middle of a replay (also sent to its
# whole process group), a video decoder killed during a replay, and what it
# says of a mapping or localising run that ended early and of the map such a
# run saved.
#
#   run_replay_tool_test.sh BUILD_DIR WORK_DIR
set -uo pipefail
BUILD_DIR=$1
WORK=$2
TOOL="$BUILD_DIR/testing/orvandel_run_replay"
EVALUATE="$BUILD_DIR/testing/orvandel_evaluate"

fail() {
  echo "run_replay_tool_test: $*" >&2
  exit 1
}

# Runs the tool; leaves its exit status in $status, its output in
# $WORK/<name>.out and .err.
run() {
  local name=$1
  shift
  "$TOOL" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err"
  status=$?
}

expect_status() {
  [ "$status" -eq "$2" ] || { cat "$WORK/$1.out" "$WORK/$1.err" >&2; fail "$1: exit status $status, not $2"; }
}

expect_line() {
  grep -qE "$3" "$WORK/$1.$2" || { cat "$WORK/$1.$2" >&2; fail "$1: no line matching '$3' on std$2"; }
}

# Every pose line is "t x y z qx qy qz qw"; every output line is JSON
# without "acceleration" (the back end does not estimate it).
check_files() {
  awk 'NF != 8 { exit 1 }' "$1/trajectory.tum" || fail "$1/trajectory.tum is not TUM"
  /usr/bin/python3 - "$1/output.jsonl" <<'EOF' || fail "$1/output.jsonl has a bad line"
import json, sys
for line in open(sys.argv[1]):
    value = json.loads(line)
    assert "acceleration" not in value and "position" in value
EOF
}

rm -rf "$WORK"
mkdir -p "$WORK"
"$BUILD_DIR/testing/orvandel_make_recording" --sequence MH_01_easy --start 50 --duration 3 \
  --size 376x240 --threads 1 --png "$WORK/good" >"$WORK/make_recording.log" 2>&1 ||
  { cat "$WORK/make_recording.log" >&2; fail "no recording"; }
frames=$(grep -c '"frames"' "$WORK/good/data.jsonl")

# Arguments.
run help --help
expect_status help 0
expect_line help out "^usage: orvandel_run_replay RECORDING OUTPUT"
run option --fast "$WORK/good" "$WORK/out"
expect_status option 2
expect_line option err "unknown option --fast"

# A good recording: every frame set, the summary, and the trajectory error
# exactly as orvandel_evaluate computes it from the two files.
run good "$WORK/good" "$WORK/good-out"
expect_status good 0
expect_line good out "^Replayed $frames frame sets in "
expect_line good out "^Outputs: [1-9][0-9]* poses; status TRACKING"
! grep -q "^Discarded" "$WORK/good.out" || fail "good: frames discarded"
check_files "$WORK/good-out"
# The trajectory picture is the labelled plot of the path.
/usr/bin/python3 - "$WORK/good-out/trajectory.png" <<'EOF' || fail "trajectory.png is not the 1000x800 plot"
import struct, sys
header = open(sys.argv[1], "rb").read(24)
assert header[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", header[16:24]) == (1000, 800)
EOF
"$EVALUATE" "$WORK/good-out/trajectory.tum" "$WORK/good/groundtruth.tum" >"$WORK/evaluate.out" ||
  fail "orvandel_evaluate failed"
sed -n '/^poses: /,$p' "$WORK/good.out" | diff - "$WORK/evaluate.out" ||
  fail "the run tool's trajectory error differs from orvandel_evaluate's"

# Mapping asked to save a mesh it has nothing to make of (no depth, no stereo
# point clouds): no mesh file, the reason, and no success; the map of the
# whole recording is saved, and not said to hold only part of it. A map path
# whose folder does not exist is refused before the replay.
cp -r "$WORK/good" "$WORK/nomesh"
printf '\nuseSlam: true\nuseReconstruction: true\nmeshSavePath: %s\nmapSavePath: %s\n' \
  "$WORK/nomesh-out/mesh.obj" "$WORK/nomesh.bin" >>"$WORK/nomesh/vio_config.yaml"
run nomesh "$WORK/nomesh" "$WORK/nomesh-out"
expect_status nomesh 1
expect_line nomesh err "^orvandel_run_replay: no mesh saved to $WORK/nomesh-out/mesh.obj: "
[ ! -e "$WORK/nomesh-out/mesh.obj" ] || fail "nomesh: a mesh file was left"
expect_line nomesh out "^Map saved to $WORK/nomesh.bin$"
cp -r "$WORK/good" "$WORK/nomap"
printf '\nuseSlam: true\nmapSavePath: %s\n' "$WORK/no-such-folder/map.bin" \
  >>"$WORK/nomap/vio_config.yaml"
run nomap "$WORK/nomap" "$WORK/nomap-out"
expect_status nomap 1
expect_line nomap err "mapSavePath: cannot write $WORK/no-such-folder/map.bin: the folder"
! grep -q "^Replaying" "$WORK/nomap.out" || fail "nomap: replayed before the check"

# A run that cannot start (a key typo, a map to load that is not there, a
# key-frame path whose folder is missing) fails before the replay and leaves
# the files of an earlier run in its output folder as they were.
for name in typo nomapfile nokeyframes; do
  cp -r "$WORK/good" "$WORK/$name"
  mkdir -p "$WORK/$name-out"
  cp "$WORK/good-out/output.jsonl" "$WORK/good-out/trajectory.tum" "$WORK/good-out/trajectory.png" \
    "$WORK/$name-out/"
  echo "0.0 0 0 0 0 0 0 1" >"$WORK/$name-out/keyframes.tum"
done
printf '\nmapLoadPth: %s\n' "$WORK/map.bin" >>"$WORK/typo/vio_config.yaml"
printf '\nuseSlam: true\nfixedMap: true\nmapLoadPath: %s\n' "$WORK/no-such-map.bin" \
  >>"$WORK/nomapfile/vio_config.yaml"
printf '\nuseSlam: true\nkeyFrameJsonPath: %s\n' "$WORK/no-such-folder/key_frames.jsonl" \
  >>"$WORK/nokeyframes/vio_config.yaml"
for name in typo nomapfile nokeyframes; do
  run $name "$WORK/$name" "$WORK/$name-out"
  expect_status $name 1
  ! grep -q "^Replaying" "$WORK/$name.out" || fail "$name: replayed before the check"
  for file in output.jsonl trajectory.tum trajectory.png; do
    cmp -s "$WORK/good-out/$file" "$WORK/$name-out/$file" || fail "$name: the earlier $file changed"
  done
  [ "$(cat "$WORK/$name-out/keyframes.tum")" = "0.0 0 0 0 0 0 0 1" ] ||
    fail "$name: the earlier keyframes.tum changed"
done
# The key typo names the file and the key meant.
expect_line typo err "^orvandel_run_replay: invalid parameter\(s\): mapLoadPth \(in $WORK/typo/vio_config.yaml, did you mean mapLoadPath\?\)$"
expect_line nomapfile err "$WORK/no-such-map.bin"
expect_line nokeyframes err \
  "keyFrameJsonPath: cannot write $WORK/no-such-folder/key_frames.jsonl: the folder"

# A map to load with mapping off: refused before the replay, naming the key
# and what turns mapping on.
mkdir -p "$WORK/nomapping"
for entry in "$WORK/good"/*; do ln -s "$entry" "$WORK/nomapping/"; done
rm "$WORK/nomapping/vio_config.yaml"
cp "$WORK/good/vio_config.yaml" "$WORK/nomapping/"
printf '\nmapLoadPath: %s\n' "$WORK/no-such.map" >>"$WORK/nomapping/vio_config.yaml"
run nomapping "$WORK/nomapping" "$WORK/nomapping-out"
expect_status nomapping 1
expect_line nomapping err "^orvandel_run_replay: mapLoadPath is set but mapping is off, .*: set useSlam: true "
! grep -q "^Replaying" "$WORK/nomapping.out" || fail "nomapping: replayed before the check"

# A disk that fills up while the map is saved (a file-size limit of 120 KiB:
# the outputs and the picture fit, the map of about 170 kB does not): the
# earlier map stays whole, no temporary file is left, and the run says the
# map was not saved, never that it was.
cp -r "$WORK/good" "$WORK/fullmap"
mkdir -p "$WORK/fullmap-out"
printf '\nuseSlam: true\nmapSavePath: %s\n' "$WORK/fullmap-out/map.bin" \
  >>"$WORK/fullmap/vio_config.yaml"
echo "an earlier map" >"$WORK/fullmap-out/map.bin"
(
  ulimit -f 120
  trap '' XFSZ
  exec "$TOOL" "$WORK/fullmap" "$WORK/fullmap-out"
) >"$WORK/fullmap.out" 2>"$WORK/fullmap.err"
status=$?
expect_status fullmap 1
expect_line fullmap err "^orvandel_run_replay: Map not saved to $WORK/fullmap-out/map.bin: "
! grep -q "^Map saved" "$WORK/fullmap.out" || fail "fullmap: a map that was not saved was said to be"
[ "$(cat "$WORK/fullmap-out/map.bin")" = "an earlier map" ] || fail "fullmap: the earlier map is lost"
[ -z "$(find "$WORK/fullmap-out" -name '.*')" ] || fail "fullmap: a temporary file was left"

# The key frames' folder goes during the run: the run fails naming the file.
# (The folder goes after more than one pass through the recording, when the
# mapping has made key frames.)
cp -r "$WORK/good" "$WORK/keyframes"
mkdir -p "$WORK/keyframes-folder"
printf '\nuseSlam: true\nreplayRepeat: 0\nkeyFrameJsonPath: %s\n' \
  "$WORK/keyframes-folder/key_frames.jsonl" >>"$WORK/keyframes/vio_config.yaml"
"$TOOL" "$WORK/keyframes" "$WORK/keyframes-out" >"$WORK/keyframes.out" 2>"$WORK/keyframes.err" &
pid=$!
for _ in $(seq 600); do
  [ -f "$WORK/keyframes-out/trajectory.tum" ] &&
    [ "$(wc -l <"$WORK/keyframes-out/trajectory.tum")" -ge 150 ] && break
  sleep 0.1
done
rmdir "$WORK/keyframes-folder"
kill -INT "$pid"
wait "$pid"
status=$?
expect_status keyframes 1
expect_line keyframes err \
  "^orvandel_run_replay: Key frames not saved to $WORK/keyframes-folder/key_frames.jsonl: "

# Copies the recording $1 to $2 with data.jsonl cut after its frame line
# number $3 (counted from 1) and a line that is not JSON instead of the rest:
# the replay stops there on an error. Prints the time of the last frame line
# kept, as the summary prints times.
cut_recording() {
  cp -r "$1" "$2"
  /usr/bin/python3 - "$1/data.jsonl" "$2/data.jsonl" "$3" <<'EOF'
import json, sys
frames, last = 0, None
with open(sys.argv[2], "w") as out:
    for line in open(sys.argv[1]):
        if '"frames"' in line:
            frames += 1
            if frames > int(sys.argv[3]):
                break
            last = json.loads(line)["time"]
        out.write(line)
    out.write("not json\n")
print(f"{last:.2f}")
EOF
}

# Mapping a whole recording: the map saved (the temporary file of a save
# whose process is gone removed, that of a running one kept), its key frames
# read back into keyframes.tum.
cp -r "$WORK/good" "$WORK/mapped"
printf '\nuseSlam: true\nmapSavePath: %s\n' "$WORK/mapped.bin" >>"$WORK/mapped/vio_config.yaml"
gone=$(sh -c 'echo $$')
echo "part of a save" >"$WORK/.mapped.bin.$gone-1.tmp"
echo "part of a save" >"$WORK/.mapped.bin.$$-1.tmp"
run mapped "$WORK/mapped" "$WORK/mapped-out"
expect_status mapped 0
expect_line mapped out "^Map saved to $WORK/mapped.bin$"
[ ! -e "$WORK/.mapped.bin.$gone-1.tmp" ] || fail "mapped: a dead save's temporary file was left"
[ -e "$WORK/.mapped.bin.$$-1.tmp" ] || fail "mapped: a running save's temporary file was removed"
rm "$WORK/.mapped.bin.$$-1.tmp"
keyframes=$(wc -l <"$WORK/mapped-out/keyframes.tum")
[ "$keyframes" -gt 0 ] || fail "mapped: no key frames in keyframes.tum"
[ -s "$WORK/mapped-out/trajectory.png" ] || fail "mapped: no trajectory.png"

# A run in that map that stops on an error after 2 frame sets, before it could
# localise, into the same output folder: the summary gives the loaded map's
# size and says the run ended first; the earlier run's picture and key frames,
# which this run does not make again, go, and nothing else of the folder.
cut_recording "$WORK/good" "$WORK/lostearly" 2 >/dev/null
printf '\nuseSlam: true\nfixedMap: true\nmapLoadPath: %s\n' "$WORK/mapped.bin" \
  >>"$WORK/lostearly/vio_config.yaml"
echo "notes" >"$WORK/mapped-out/notes.txt"
cp "$WORK/mapped-out/trajectory.png" "$WORK/mapped-out/trajectory.png.old"
cp "$WORK/mapped-out/trajectory.png" "$WORK/mapped-trajectory.png"
run lostearly "$WORK/lostearly" "$WORK/mapped-out"
expect_status lostearly 1
expect_line lostearly err "^orvandel_run_replay: .*data.jsonl:[0-9]+: Malformed JSON line"
expect_line lostearly out "^Mapping: fixed map of $keyframes key frames loaded from $WORK/mapped.bin; 0 key frames made while localising$"
expect_line lostearly out "^The run ended on an error before it localised in the loaded map: no output left INIT$"
! grep -q "^Never localised" "$WORK/lostearly.out" || fail "lostearly: said never localised"
for file in trajectory.png keyframes.tum; do
  [ ! -e "$WORK/mapped-out/$file" ] || fail "lostearly: the earlier $file was left"
done
[ "$(cat "$WORK/mapped-out/notes.txt")" = "notes" ] || fail "lostearly: notes.txt changed"
cmp -s "$WORK/mapped-out/trajectory.png.old" "$WORK/mapped-trajectory.png" ||
  fail "lostearly: trajectory.png.old changed"
[ ! -s "$WORK/mapped-out/trajectory.tum" ] || fail "lostearly: poses written"

# A mapping run that stops on an error part-way saves the map it made so far
# over the earlier one, and says that it holds only what was replayed, and up
# to which time.
upto=$(cut_recording "$WORK/good" "$WORK/mapcut" $((frames * 2 / 3)))
printf '\nuseSlam: true\nmapSavePath: %s\n' "$WORK/mapcut.bin" >>"$WORK/mapcut/vio_config.yaml"
cp "$WORK/mapped.bin" "$WORK/mapcut.bin"
run mapcut "$WORK/mapcut" "$WORK/mapcut-out"
expect_status mapcut 1
made=$(sed -n 's/^Mapping: \([0-9]*\) key frames .*/\1/p' "$WORK/mapcut.out")
[ -n "$made" ] || { cat "$WORK/mapcut.out" >&2; fail "mapcut: no mapping line"; }
expect_line mapcut out "^Map saved to $WORK/mapcut.bin: only what was replayed before the run ended on an error: $made key frames, from the recording up to $upto s$"
! cmp -s "$WORK/mapped.bin" "$WORK/mapcut.bin" || fail "mapcut: the map was not replaced"

# A recording whose images end 10 frames before data.jsonl: those frames are
# discarded and counted.
cp -r "$WORK/good" "$WORK/short"
for camera in frames1 frames2; do
  ls "$WORK/short/$camera" | tail -10 | while read -r file; do rm "$WORK/short/$camera/$file"; done
done
run short "$WORK/short" "$WORK/short-out"
expect_status short 0
expect_line short out "^Replayed $((frames - 10)) frame sets in "
expect_line short out "^Discarded 10 frame lines of data.jsonl whose images could not be read$"
check_files "$WORK/short-out"

# No frame set at all: an empty data.jsonl, and one whose lines end in CR.
mkdir -p "$WORK/empty" "$WORK/cr"
: >"$WORK/empty/data.jsonl"
cp "$WORK/good/calibration.json" "$WORK/empty/"
run empty "$WORK/empty" "$WORK/empty-out"
expect_status empty 1
expect_line empty out "^Replayed 0 frame sets in "
expect_line empty err "no frame set was replayed \(0 frame lines in data.jsonl, 0 discarded\)"
cp -r "$WORK/good/." "$WORK/cr/"
tr '\n' '\r' <"$WORK/good/data.jsonl" >"$WORK/cr/data.jsonl"
run cr "$WORK/cr" "$WORK/cr-out"
expect_status cr 1
expect_line cr err "line 1 and all after it end in CR alone"
expect_line cr err "no frame set was replayed"

# Frame sets but no output: an IMU that sends zeros never starts the
# odometry. The warning says why, and the run fails.
cp -r "$WORK/good" "$WORK/zeros"
/usr/bin/python3 - "$WORK/good/data.jsonl" "$WORK/zeros/data.jsonl" <<'EOF' || fail "zeros: no data.jsonl"
import json, sys
with open(sys.argv[2], "w") as out:
    for line in open(sys.argv[1]):
        value = json.loads(line)
        if "sensor" in value:
            value["sensor"]["values"] = [0.0, 0.0, 0.0]
        out.write(json.dumps(value) + "\n")
EOF
run zeros "$WORK/zeros" "$WORK/zeros-out"
expect_status zeros 1
expect_line zeros out "^Replayed $frames frame sets in "
expect_line zeros err "The odometry cannot start: the accelerometer shows no gravity"
expect_line zeros err "^orvandel_run_replay: the replay gave no output"

# A fixed map that landmarks are to place, on a recording without any: the
# outputs wait in INIT, and the run fails saying that no landmark placed it;
# the prior that landmarks turn off is warned of once.
cp -r "$WORK/good" "$WORK/nolandmarks"
printf '\nuseSlam: true\nfixedMap: true\nuseLandmarks: true\n' >>"$WORK/nolandmarks/vio_config.yaml"
run nolandmarks "$WORK/nolandmarks" "$WORK/nolandmarks-out"
expect_status nolandmarks 1
expect_line nolandmarks out "^No landmark placed the run in the fixed map: no output left INIT$"
expect_line nolandmarks err \
  "^orvandel_run_replay: no landmark placed the run in the fixed map: no output, as outputs wait in INIT"
! grep -q "never started" "$WORK/nolandmarks.err" || fail "nolandmarks: said the odometry never started"
[ "$(grep -c "Automatically disabling -useVioAbsolutePrior" "$WORK/nolandmarks.err")" -eq 1 ] ||
  { cat "$WORK/nolandmarks.err" >&2; fail "nolandmarks: the disabled prior not warned of once"; }

# Checked before the replay: an output path that is a file, a broken
# groundtruth.tum, a folder without data.jsonl.
: >"$WORK/a-file"
run file "$WORK/good" "$WORK/a-file"
expect_status file 1
expect_line file err "^orvandel_run_replay: The output path .*/a-file is not a folder$"
cp -r "$WORK/good" "$WORK/badtruth"
echo "1.0 2.0 3.0" >>"$WORK/badtruth/groundtruth.tum"
run badtruth "$WORK/badtruth" "$WORK/badtruth-out"
expect_status badtruth 1
expect_line badtruth err "groundtruth.tum:[0-9]+: expected 8 numbers"
run nodata "$WORK/empty-out" "$WORK/nodata-out"
expect_status nodata 1
expect_line nodata err "has no data.jsonl"
for name in file badtruth nodata; do
  ! grep -q "^Replaying" "$WORK/$name.out" || fail "$name: replayed before the check"
done

# Ctrl+C in a replay that would not end (the recording repeated without
# end): exit status 130, the summary, and files that hold whole lines.
cp -r "$WORK/good" "$WORK/endless"
echo "replayRepeat: 0" >>"$WORK/endless/vio_config.yaml"
"$TOOL" "$WORK/endless" "$WORK/endless-out" >"$WORK/endless.out" 2>"$WORK/endless.err" &
pid=$!
for _ in $(seq 600); do
  [ -f "$WORK/endless-out/trajectory.tum" ] &&
    [ "$(wc -l <"$WORK/endless-out/trajectory.tum")" -ge 20 ] && break
  sleep 0.1
done
kill -INT "$pid"
wait "$pid"
status=$?
expect_status endless 130
expect_line endless out "^Interrupted: the files hold the outputs so far.$"
expect_line endless out "^Outputs: [1-9][0-9]* poses"
check_files "$WORK/endless-out"
[ "$(wc -l <"$WORK/endless-out/trajectory.tum")" -ge 20 ] || fail "endless: poses lost"

# Ctrl+C in a mapping run (after more than one pass through the recording,
# when the mapping has made key frames): the map saved holds only what was
# replayed, up to the last frame set, which is no earlier than the last pose.
cp -r "$WORK/endless" "$WORK/mapint"
printf '\nuseSlam: true\nmapSavePath: %s\n' "$WORK/mapint.bin" >>"$WORK/mapint/vio_config.yaml"
"$TOOL" "$WORK/mapint" "$WORK/mapint-out" >"$WORK/mapint.out" 2>"$WORK/mapint.err" &
pid=$!
for _ in $(seq 600); do
  [ -f "$WORK/mapint-out/trajectory.tum" ] &&
    [ "$(wc -l <"$WORK/mapint-out/trajectory.tum")" -ge 150 ] && break
  sleep 0.1
done
kill -INT "$pid"
wait "$pid"
status=$?
expect_status mapint 130
expect_line mapint out "^Map saved to $WORK/mapint.bin: only what was replayed before the run was interrupted: [0-9]+ key frames, from the recording up to [0-9]+\.[0-9]{2} s$"
upto=$(sed -n 's/^Map saved to .* up to \([0-9.]*\) s$/\1/p' "$WORK/mapint.out")
awk -v upto="$upto" 'END { exit !($1 <= upto + 0.005) }' "$WORK/mapint-out/trajectory.tum" ||
  fail "mapint: poses after $upto s"

# The same endless recording with its images as videos, which ffmpeg decoders
# (children of the tool) read.
mkdir -p "$WORK/video"
cp "$WORK/endless/data.jsonl" "$WORK/endless/calibration.json" "$WORK/endless/vio_config.yaml" \
  "$WORK/video/"
for camera in 1 2; do
  name=data.mkv
  [ "$camera" -eq 1 ] || name=data$camera.mkv
  ffmpeg -v error -framerate 20 -i "$WORK/good/frames$camera/%08d.png" -c:v ffv1 \
    "$WORK/video/$name" || fail "video: no $name"
done

# The process id of a child of process $1 that runs the program $2 with the
# argument $3 (the video's probe names the video too: it must not be taken
# for its decoder).
child_with_argument() {
  local task child
  for task in /proc/"$1"/task/*; do
    for child in $(cat "$task/children" 2>/dev/null); do
      local arguments
      arguments=$({ tr '\0' '\n' <"/proc/$child/cmdline"; } 2>/dev/null) || continue
      [ "$(basename -- "$(head -n 1 <<<"$arguments")")" = "$2" ] || continue
      if grep -qxF -- "$3" <<<"$arguments"; then
        echo "$child"
        return 0
      fi
    done
  done
  return 1
}

# Starts the tool on the video recording in a session (and process group) of
# its own, as a terminal would, and waits for its first $2 poses (20 when
# not given; 0: until it has started its output files).
start_video_run() {
  setsid "$TOOL" "$WORK/video" "$WORK/$1-out" >"$WORK/$1.out" 2>"$WORK/$1.err" &
  pid=$!
  # A loaded machine may take minutes to the first poses.
  for _ in $(seq 3000); do
    [ -f "$WORK/$1-out/trajectory.tum" ] &&
      [ "$(wc -l <"$WORK/$1-out/trajectory.tum")" -ge "${2:-20}" ] && break
    sleep 0.1
  done
}

# Ctrl+C at a terminal reaches the tool's whole process group: the decoders
# are not in it and go on, and the tool ends as after any Ctrl+C.
start_video_run groupint
kill -INT -- "-$pid"
wait "$pid"
status=$?
expect_status groupint 130
expect_line groupint out "^Interrupted: the files hold the outputs so far.$"
! grep -q "decoder" "$WORK/groupint.err" || fail "groupint: a decoder was interrupted too"
check_files "$WORK/groupint-out"

# A decoder killed during the replay is an error that names the video. The
# replay reads ahead of the odometry and the short video's decoder may be done
# long before the poses are: it is killed as soon as it is seen (as is any
# later decoder of the video, should one have finished its pass just as it
# was found), until the tool ends.
start_video_run killed 0
for _ in $(seq 12000); do
  kill -0 "$pid" 2>/dev/null || break
  if decoder=$(child_with_argument "$pid" ffmpeg "file:$WORK/video/data.mkv"); then
    kill -KILL "$decoder" 2>/dev/null
  fi
  sleep 0.01
done
kill -0 "$pid" 2>/dev/null && { kill -KILL -- "-$pid"; fail "killed: the replay went on"; }
wait "$pid"
status=$?
expect_status killed 1
expect_line killed err "^orvandel_run_replay: The ffmpeg decoder of $WORK/video/data.mkv was ended by signal 9 \(Killed\) after [0-9]+ frames; the rest of the video cannot be read.$"
check_files "$WORK/killed-out"
echo "run_replay_tool_test: all cases passed"
