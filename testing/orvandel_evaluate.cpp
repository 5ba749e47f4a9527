// orvandel_evaluate: trajectory error of an estimate against the truth, both
// TUM text files ("t x y z qx qy qz qw", body-to-world, one time base).

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "testing/trajectory_evaluation.h"

namespace {

// Printed to stdout for help and to stderr after a usage error, which exits with status 2.
const char *kUsage =
    "usage: orvandel_evaluate [options] ESTIMATE.tum GROUNDTRUTH.tum\n"
    "\n"
    "Pairs each estimated pose with the ground truth interpolated at its time,\n"
    "aligns the estimate to the truth, and prints the absolute trajectory error\n"
    "(ATE RMSE in metres and as % of the path length), the roll/pitch error and\n"
    "the relative pose error (RPE).\n"
    "\n"
    "options:\n"
    "  --se3              align by a full rigid transform instead of yaw and\n"
    "                     translation (4-DoF)\n"
    "  --no-alignment     compare the poses as they are\n"
    "  --rpe-distance D   RPE over D metres of path (repeatable; default 1 and 10)\n"
    "  --rpe-time T       RPE over T seconds (repeatable; default 1)\n"
    "  -h, --help         print this text\n";

// True only when the whole text is a number above 0: "", "1m", "0" and "-2" all fail.
bool parseNumber(const char *text, double &value) {
  char *end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && value > 0.0;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace testing_support;
  EvaluationOptions options;
  std::vector<double> distances, times;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "-h" || argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (argument == "--se3") {
      options.alignment = TrajectoryAlignment::kRigid;
    } else if (argument == "--no-alignment") {
      options.alignment = TrajectoryAlignment::kNone;
    } else if (argument == "--rpe-distance" || argument == "--rpe-time") {
      double value = 0.0;
      // The value is checked before use and skipped by the ++i below, so a missing or bad value
      // never becomes a file name.
      if (i + 1 >= argc || !parseNumber(argv[i + 1], value)) {
        std::fprintf(stderr, "%s needs a positive number\n\n%s", argument.c_str(), kUsage);
        return 2;
      }
      (argument == "--rpe-distance" ? distances : times).push_back(value);
      ++i;
    } else if (!argument.empty() && argument[0] == '-') {
      std::fprintf(stderr, "unknown option %s\n\n%s", argument.c_str(), kUsage);
      return 2;
    } else {
      files.push_back(argument);
    }
  }
  // Exactly two files are needed, the estimate first and the truth second.
  if (files.size() != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Giving either kind replaces both default lists: with only --rpe-time 2, rpeDistances becomes
  // empty, and no distance RPE is computed.
  if (!distances.empty() || !times.empty()) {
    options.rpeDistances = distances;
    options.rpeTimes = times;
  }
  // Errors while reading or evaluating end with a message and status 1, apart from usage errors,
  // which end with 2.
  try {
    const TrajectoryErrors errors = evaluateTumFiles(files[0], files[1], options);
    std::fputs(formatTrajectoryErrors(errors).c_str(), stdout);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "orvandel_evaluate: %s\n", error.what());
    return 1;
  }
  return 0;
}
