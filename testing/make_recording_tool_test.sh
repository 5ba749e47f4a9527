#!/usr/bin/env bash
# orvandel_make_recording's camera options reach the recording: the lens model
# in calibration.json, the camera rate in the frame times, in vio_config.yaml
# and in the videos, the stereo baseline between the calibrated camera
# centres, and the field of view kept across image sizes; the room options
# give a second visit of a recording's room. The encoder's progress lines
# stay off the terminal.
#
#   make_recording_tool_test.sh BUILD_DIR WORK_DIR
set -uo pipefail
BUILD_DIR=$1
WORK=$2
TOOL="$BUILD_DIR/testing/orvandel_make_recording"

fail() {
  echo "make_recording_tool_test: $*" >&2
  exit 1
}

rm -rf "$WORK"
mkdir -p "$WORK"
make_recording() {
  local name=$1
  shift
  "$TOOL" --duration 1 --threads 1 --png "$@" "$WORK/$name" >"$WORK/$name.log" 2>&1 ||
    { cat "$WORK/$name.log" >&2; fail "$name: no recording"; }
}
make_recording pinhole --size 96x64
make_recording fisheye --size 96x64 --fisheye --fps 12.5 --baseline 0.3
make_recording fisheye-mono --size 64x48 --fisheye --mono

# Per recording: model, rate, baseline (0 for one camera), image size and the
# half field of view across the width in degrees.
/usr/bin/python3 - "$WORK" <<'EOF' || fail "a recording does not match its options"
import json, math, sys

def summary(folder):
    cameras = json.load(open(folder + "/calibration.json"))["cameras"]
    times = [json.loads(line)["time"] for line in open(folder + "/data.jsonl") if '"frames"' in line]
    steps = {round(b - a, 9) for a, b in zip(times, times[1:])}
    yaml_rate = [line.split(":")[1].strip() for line in open(folder + "/vio_config.yaml")
                 if line.startswith("frameRate:")]

    def centre(camera):
        # imuToCamera = [R t]: the centre in IMU coordinates is -R^T t.
        m = camera["imuToCamera"]
        return [-sum(m[r][c] * m[r][3] for r in range(3)) for c in range(3)]

    baseline = math.dist(centre(cameras[0]), centre(cameras[1])) if len(cameras) > 1 else 0.0
    c = cameras[0]
    half_width = c["principalPointX"] + 0.5
    if c["model"] == "pinhole":
        half_fov = math.degrees(math.atan(half_width / c["focalLengthX"]))
    else:
        # theta_d = r / f, then theta from the odd polynomial by Newton steps.
        k = c["distortionCoefficients"]
        theta_d = half_width / c["focalLengthX"]
        theta = theta_d
        for _ in range(50):
            t2 = theta * theta
            g = theta * (1 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3])))) - theta_d
            dg = 1 + t2 * (3 * k[0] + t2 * (5 * k[1] + t2 * (7 * k[2] + t2 * 9 * k[3])))
            theta -= g / dg
        half_fov = math.degrees(theta)
    return (c["model"], steps, yaml_rate, round(baseline, 6), c["imageWidth"], c["imageHeight"],
            round(half_fov, 1))

work = sys.argv[1]
expected = {
    "pinhole": ("pinhole", {0.05}, ["20"], 0.11, 96, 64, 39.4),
    "fisheye": ("kannala-brandt4", {0.08}, ["12.5"], 0.3, 96, 64, 75.0),
    "fisheye-mono": ("kannala-brandt4", {0.05}, ["20"], 0.0, 64, 48, 75.0),
}
failed = False
for name, want in expected.items():
    got = summary(work + "/" + name)
    if got != want:
        print(f"{name}: {got}, expected {want}", file=sys.stderr)
        failed = True
sys.exit(1 if failed else 0)
EOF

# Videos: tagged with the camera rate, made without a line on the standard
# error stream.
"$TOOL" --duration 1 --threads 1 --size 96x64 --fps 12.5 "$WORK/video" >"$WORK/video.out" \
  2>"$WORK/video.err" || { cat "$WORK/video.out" "$WORK/video.err" >&2; fail "video: no recording"; }
[ ! -s "$WORK/video.err" ] || { cat "$WORK/video.err" >&2; fail "video: output on standard error"; }
for video in data.mkv data2.mkv; do
  rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate \
    -of default=noprint_wrappers=1:nokey=1 "file:$WORK/video/$video")
  [ "$rate" = "25/2" ] || fail "video: $video plays at $rate frames per second, not 25/2"
done

# The room options: naming the recording's own stretch gives its own room
# (the same images); another stretch in that room looks at other things than
# the same stretch in its own room; every clock starts at 0.
make_recording own-room --size 96x64 --rest 0 --start 50 --duration 0.5
make_recording named-room --size 96x64 --rest 0 --start 50 --duration 0.5 --room-start 50 \
  --room-duration 0.5
make_recording second-visit --size 96x64 --rest 0 --start 52 --duration 0.5 --room-start 50 \
  --room-duration 0.5
make_recording own-second --size 96x64 --rest 0 --start 52 --duration 0.5
diff -r "$WORK/own-room/frames1" "$WORK/named-room/frames1" >/dev/null ||
  fail "the room around the recording's own stretch, named, is another room"
diff -r "$WORK/second-visit/frames1" "$WORK/own-second/frames1" >/dev/null &&
  fail "the room option did not change the room"
for name in own-room second-visit; do
  head -2 "$WORK/$name/data.jsonl" | grep -q '"time":0[,}.]' || fail "$name: the clock does not start at 0"
done

# A bad value names itself; a baseline without a second camera is refused.
check_error() {
  local expected=$1
  shift
  "$TOOL" "$@" --png "$WORK/rejected" >"$WORK/rejected.out" 2>&1 && fail "$*: accepted"
  grep -qF -- "$expected" "$WORK/rejected.out" || { cat "$WORK/rejected.out" >&2; fail "$*: no '$expected'"; }
  [ ! -e "$WORK/rejected" ] || fail "$*: wrote a recording"
}
check_error "not a camera rate above 0 and at most 1000: 0" --fps 0
check_error "not a camera rate above 0 and at most 1000: 1e4" --fps 1e4
check_error "not a baseline above 0 and at most 10: 0" --baseline 0
check_error "--baseline needs a stereo pair" --mono --baseline 0.2
check_error "not a time from 0 on: -1" --room-start -1
check_error "not a time from 0 on: -2" --room-duration -2
echo "make_recording_tool_test: all cases passed"
