// Writes a recording folder of a rendered run along a EuRoC motion: the
// recording a replay plays (data.jsonl, lossless videos or PNG folders,
// calibration.json, vio_config.yaml) and groundtruth.tum beside it.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/camera_rig.h"
#include "testing/imu_simulator.h"
#include "testing/scene_sequence.h"
#include "testing/synthetic_recording.h"

namespace {

const char *const kUsage =
    "usage: orvandel_make_recording [options] FOLDER\n"
    "  --sequence NAME   EuRoC motion (default MH_01_easy)\n"
    "  --start SECONDS   start in the motion (default 50)\n"
    "  --duration SECONDS  length of the motion (default 25; 0: to its end)\n"
    "  --mono            one camera instead of a stereo pair\n"
    "  --png             PNG folders instead of videos\n"
    "  --size WxH        image size (default 752x480; the field of view is kept)\n"
    "  --fisheye         fisheye lenses (Kannala-Brandt, 150 degrees across the\n"
    "                    image width) instead of pinhole ones (79 degrees)\n"
    "  --fps HZ          camera rate, more than 0 and at most 1000 (default 20)\n"
    "  --baseline METRES distance between the stereo cameras, more than 0 and at\n"
    "                    most 10 (default 0.11)\n"
    "  --threads N       rendering threads (default 2)\n"
    "  --seed N          seed of the room, the noise and the IMU (default 1)\n"
    "  --speed F         the motion played F times as fast (default 1): the same\n"
    "                    path in 1/F of the time, so --duration seconds of it last\n"
    "                    duration/F s, rates grow as F and accelerations as F^2\n"
    "  --rest SECONDS    still before the motion ramps in over 1 s, at most 600\n"
    "                    (default 2; 0: moving at full speed from the first frame)\n"
    "  --imu-rate HZ     IMU sample rate (default 200)\n"
    "  --imu-noise F     IMU noise densities, bias random walks and start biases\n"
    "                    times F (default 1); vio_config.yaml declares the densities\n"
    "  --room-start SECONDS, --room-duration SECONDS\n"
    "                    build the room around this stretch of the motion (0: to\n"
    "                    its end) instead of the recording's own, as a recording of\n"
    "                    it would have it; either alone keeps the other from\n"
    "                    --start or --duration. Recordings of other stretches with\n"
    "                    the same --sequence, --seed, --rest, --speed and room\n"
    "                    stretch are in one room: a second visit of the room of the\n"
    "                    one made with --start S --duration D is --room-start S\n"
    "                    --room-duration D. Every recording's clock starts at 0.\n";

int usage(int status) {
  std::fputs(kUsage, status == 0 ? stdout : stderr);
  return status;
}

double number(const char *text) {
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value))
    throw std::invalid_argument(std::string("not a number: ") + text);
  return value;
}

// A whole number in [low, high]: a cast of a value out of range is undefined.
long whole(const char *text, long low, long high) {
  const double value = number(text);
  if (value != std::floor(value) || value < low || value > high)
    throw std::invalid_argument(std::string("not a whole number from ") + std::to_string(low) +
                                " to " + std::to_string(high) + ": " + text);
  return static_cast<long>(value);
}

// WxH with nothing after it; each side from 16 to 16384 pixels.
void imageSize(const char *text, int &width, int &height) {
  int used = 0;
  if (std::sscanf(text, "%6dx%6d%n", &width, &height, &used) != 2 || text[used] != '\0' ||
      width < 16 || height < 16 || width > 16384 || height > 16384) {
    throw std::invalid_argument(std::string("not an image size: ") + text);
  }
}

// How the device moves and what its IMU is like.
struct MotionSettings {
  double speed = 1.0;
  double rest = 2.0;
  double imuRate = 200.0;
  double imuNoise = 1.0;
};

// Reads the motion option `argv[i]` with its value (advancing i); false when
// `argv[i]` is no such option or has no value.
bool motionOption(int argc, char **argv, int &i, MotionSettings &motion) {
  const std::string arg = argv[i];
  if (i + 1 >= argc ||
      (arg != "--speed" && arg != "--rest" && arg != "--imu-rate" && arg != "--imu-noise")) {
    return false;
  }
  const char *text = argv[++i];
  const double value = number(text);
  auto refuse = [&](const char *what) {
    throw std::invalid_argument(std::string("not ") + what + ": " + text);
  };
  if (arg == "--speed") {
    if (!(value >= 0.01 && value <= 100.0)) refuse("a speed from 0.01 to 100");
    motion.speed = value;
  } else if (arg == "--rest") {
    // Each second of rest is rendered: an absurd rest would run for ever.
    if (!(value >= 0.0 && value <= 600.0)) refuse("a rest time from 0 to 600 s");
    motion.rest = value;
  } else if (arg == "--imu-rate") {
    if (!(value >= 10.0 && value <= 10000.0)) refuse("an IMU rate from 10 to 10000 Hz");
    motion.imuRate = value;
  } else {
    // A noise-free IMU would declare zero densities, which no filter can use.
    if (!(value > 0.0 && value <= 1000.0)) refuse("an IMU noise factor above 0, up to 1000");
    motion.imuNoise = value;
  }
  return true;
}

// What the camera options ask for; zero or false keeps the EuRoC-like default.
struct CameraChoice {
  int width = 0, height = 0;
  bool fisheye = false;
  double frameRate = 0.0;
  double baseline = 0.0;
};

// A number above 0 and at most `high`.
double positive(const char *text, int high, const char *what) {
  const double value = number(text);
  if (!(value > 0.0) || value > high) {
    throw std::invalid_argument(std::string("not a ") + what + " above 0 and at most " +
                                std::to_string(high) + ": " + text);
  }
  return value;
}

// Reads the camera option at argv[i] (and its value); false when argv[i] is
// no camera option.
bool cameraOption(int argc, char **argv, int &i, CameraChoice &choice) {
  const std::string arg = argv[i];
  if (arg == "--fisheye") {
    choice.fisheye = true;
    return true;
  }
  if (i + 1 >= argc) return false;
  if (arg == "--size") {
    imageSize(argv[++i], choice.width, choice.height);
  } else if (arg == "--fps") {
    choice.frameRate = positive(argv[++i], 1000, "camera rate");
  } else if (arg == "--baseline") {
    choice.baseline = positive(argv[++i], 10, "baseline");
  } else {
    return false;
  }
  return true;
}

// The stretch of the motion the room is built around, when not the
// recording's own.
struct RoomChoice {
  std::optional<double> start, duration;
};

// Reads the room option at argv[i] (and its value); false when argv[i] is no
// room option or has no value.
bool roomOption(int argc, char **argv, int &i, RoomChoice &room) {
  const std::string arg = argv[i];
  if (i + 1 >= argc || (arg != "--room-start" && arg != "--room-duration")) return false;
  const char *text = argv[++i];
  const double value = number(text);
  if (value < 0.0) throw std::invalid_argument(std::string("not a time from 0 on: ") + text);
  (arg == "--room-start" ? room.start : room.duration) = value;
  return true;
}

// The room made around the chosen stretch, fitted as the recording's own
// motion is (its rest, ramp and speed), so that a recording of that stretch
// has the same room.
void applyRoomChoice(const RoomChoice &room, testing_support::SequenceOptions &options) {
  if (!room.start && !room.duration) return;
  testing_support::FittedTrajectoryOptions segment = options.euroc->fit;
  if (room.start) segment.startTime = *room.start;
  if (room.duration) segment.duration = *room.duration;
  options.roomSegment = segment;
}

void applyMotion(const MotionSettings &motion, testing_support::SequenceOptions &options) {
  options.euroc->fit.speed = motion.speed;
  options.euroc->fit.restDuration = motion.rest;
  testing_support::ImuSimulatorOptions &imu = options.imu;
  imu = testing_support::eurocLevelImuOptions(motion.imuRate);
  imu.gyroscopeNoise *= motion.imuNoise;
  imu.accelerometerNoise *= motion.imuNoise;
  imu.gyroscopeBiasRandomWalk *= motion.imuNoise;
  imu.accelerometerBiasRandomWalk *= motion.imuNoise;
  imu.gyroscopeBias *= motion.imuNoise;
  imu.accelerometerBias *= motion.imuNoise;
}

// The rig and rate of the sequence as chosen. The field of view stays that of
// the default camera (pinhole) or of the fisheye lens, whatever the size.
void applyCameraChoice(const CameraChoice &choice, testing_support::SequenceOptions &options) {
  if (choice.baseline > 0.0 && !options.stereo) {
    throw std::invalid_argument("--baseline needs a stereo pair (it cannot go with --mono)");
  }
  testing_support::CameraRigOptions &rig = options.rig;
  const int width = choice.width > 0 ? choice.width : rig.width;
  const int height = choice.width > 0 ? choice.height : rig.height;
  if (choice.fisheye) {
    rig.definition = testing_support::fisheyeDefinition(width, height);
  } else if (choice.width > 0) {
    // The same field of view on another number of pixels.
    const double scale = static_cast<double>(width) / rig.width;
    tracker::CameraModelDefinition camera = testing_support::pinholeDefinition(width, height);
    camera.focalLengthX = rig.definition.focalLengthX * scale;
    camera.focalLengthY = rig.definition.focalLengthY * scale;
    rig.definition = camera;
  }
  rig.width = width;
  rig.height = height;
  if (choice.frameRate > 0.0) options.frameRate = choice.frameRate;
  if (choice.baseline > 0.0) rig.baseline = choice.baseline;
}

}  // namespace

int main(int argc, char **argv) {
  std::string sequenceName = "MH_01_easy";
  double start = 50.0, duration = 25.0;
  bool stereo = true;
  int threads = 2;
  CameraChoice camera;
  unsigned long seed = 1;
  MotionSettings motion;
  RoomChoice room;
  testing_support::SyntheticRecordingOptions recording;
  std::string folder;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const bool hasValue = i + 1 < argc;
      if (arg == "-h" || arg == "--help") return usage(0);
      if (motionOption(argc, argv, i, motion)) continue;
      if (cameraOption(argc, argv, i, camera)) continue;
      if (roomOption(argc, argv, i, room)) continue;
      if (arg == "--mono") {
        stereo = false;
      } else if (arg == "--png") {
        recording.pngFolders = true;
      } else if (arg == "--sequence" && hasValue) {
        sequenceName = argv[++i];
      } else if (arg == "--start" && hasValue) {
        start = number(argv[++i]);
      } else if (arg == "--duration" && hasValue) {
        duration = number(argv[++i]);
        if (duration < 0.0) throw std::invalid_argument(std::string("not a duration: ") + argv[i]);
      } else if (arg == "--threads" && hasValue) {
        threads = static_cast<int>(whole(argv[++i], 0, 1024));
      } else if (arg == "--seed" && hasValue) {
        seed = static_cast<unsigned long>(whole(argv[++i], 0, 1L << 52));
      } else if (!arg.empty() && arg[0] != '-' && folder.empty()) {
        folder = arg;
      } else {
        return usage(2);
      }
    }
    if (folder.empty()) return usage(2);
    testing_support::SequenceOptions options =
        testing_support::eurocSequenceOptions(sequenceName, start, duration, stereo);
    options.render.threads = threads < 1 ? 1 : threads;
    applyMotion(motion, options);
    applyCameraChoice(camera, options);
    applyRoomChoice(room, options);
    options.seed = seed;
    // The recording's configuration describes its sensors as a device's
    // would.
    recording.configurationYaml =
        testing_support::simulatedSensorConfiguration(options) + recording.configurationYaml;
    const testing_support::SyntheticSequence sequence(options);
    std::printf("Rendering %d frame sets of %s into %s\n", sequence.frameCount(),
                sequenceName.c_str(), folder.c_str());
    testing_support::writeSyntheticRecording(folder, sequence, recording);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "orvandel_make_recording: %s\n", error.what());
    return 1;
  }
  return 0;
}
