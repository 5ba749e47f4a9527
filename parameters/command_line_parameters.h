#ifndef ORVANDEL_PARAMETERS_COMMAND_LINE_PARAMETERS_H_
#define ORVANDEL_PARAMETERS_COMMAND_LINE_PARAMETERS_H_

// The complete configuration of one run: the algorithm parameters, the
// options that steer the host side (paths, display switches, log level, ...)
// and the calibrated cameras. Built once on the builder's thread, then shared
// read-only through a std::shared_ptr.

#include <string>
#include <vector>

#include "parameters/camera_calibration.h"
#include "parameters/generated/command_line_options.h"
#include "parameters/parameters.h"

struct CommandLineParameters {
  odometry::Parameters parameters;
  CommandLineOptions options;
  // Filled by the calibration parser of the public interface.
  std::vector<api::CameraCalibration> cameras;
  // Where the frame limit `options.maxFrames` was set when a file set it
  // ("the options file ../data/cmd.json"), so that a shortened replay can
  // say why; empty otherwise.
  std::string maxFramesSource;

  // Defaults, then the options file "../data/cmd.json" (relative to the
  // working directory, options only, skipped when it cannot be opened), then
  // `parseCommandLine`. Parser and setter exceptions pass through; those the
  // options file causes (its JSON syntax as std::invalid_argument too) have
  // " (in the options file ../data/cmd.json, that is /absolute/path)"
  // appended.
  CommandLineParameters(int argc, char **argv, bool applyAlgorithmParameters);

  // Applies "-key=value" arguments (index 0, the program name, is skipped) to
  // the algorithm parameters (when `applyAlgorithmParameters`) and to the
  // options. "-h" or "-help" prints the usage listing to standard output and
  // ends the process with status 0. Unknown keys throw "invalid parameter(s):"
  // when `applyAlgorithmParameters`, and are ignored otherwise.
  void parseCommandLine(int argc, char **argv, bool applyAlgorithmParameters);
};

// The usage listing printed for "-h" and "-help".
std::string commandLineUsage();

#endif  // ORVANDEL_PARAMETERS_COMMAND_LINE_PARAMETERS_H_
