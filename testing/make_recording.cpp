// Writes a recording folder of a rendered run along a EuRoC motion: the
// recording a replay plays (data.jsonl, lossless videos or PNG folders,
// calibration.json, vio_config.yaml) and groundtruth.tum beside it.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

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
    "  --threads N       rendering threads (default 2)\n"
    "  --seed N          seed of the room, the noise and the IMU (default 1)\n";

int usage(int status) {
  std::fputs(kUsage, status == 0 ? stdout : stderr);
  return status;
}

double number(const char *text) {
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0')
    throw std::invalid_argument(std::string("not a number: ") + text);
  return value;
}

}  // namespace

int main(int argc, char **argv) {
  std::string sequenceName = "MH_01_easy";
  double start = 50.0, duration = 25.0;
  bool stereo = true;
  int threads = 2;
  unsigned long seed = 1;
  testing_support::SyntheticRecordingOptions recording;
  std::string folder;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const bool hasValue = i + 1 < argc;
      if (arg == "-h" || arg == "--help") return usage(0);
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
      } else if (arg == "--threads" && hasValue) {
        threads = static_cast<int>(number(argv[++i]));
      } else if (arg == "--seed" && hasValue) {
        seed = static_cast<unsigned long>(number(argv[++i]));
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
    options.seed = seed;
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
