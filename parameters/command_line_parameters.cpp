#include "parameters/command_line_parameters.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "parameters/parameter_parser.h"

namespace {

// Read relative to the working directory, so a run started from a build
// folder picks up the options kept beside it.
constexpr char kOptionsFile[] = "../data/cmd.json";

}  // namespace

CommandLineParameters::CommandLineParameters(int argc, char **argv, bool applyAlgorithmParameters) {
  // A folder of that name opens as a file on this platform but cannot be
  // read; like a missing file it is no options file.
  std::error_code statusError;
  std::ifstream optionsFile;
  if (!std::filesystem::is_directory(kOptionsFile, statusError)) optionsFile.open(kOptionsFile);
  if (optionsFile.is_open()) {
    ParameterParser parser;
    parser.parseJson(optionsFile);
    options.setFromParser(parser);
    parser.checkAllUsed();
  }
  parseCommandLine(argc, argv, applyAlgorithmParameters);
}

void CommandLineParameters::parseCommandLine(int argc, char **argv, bool applyAlgorithmParameters) {
  ParameterParser parser;
  parser.parseArguments(argc, argv);
  if (applyAlgorithmParameters) parameters.setFromParser(parser);
  options.setFromParser(parser);
  // Tested after both setters and without consuming the keys: a bad value
  // fails before any listing, unknown keys do not prevent it.
  if (parser.has("h") || parser.has("help")) {
    std::cout << commandLineUsage() << std::flush;
    std::exit(0);
  }
  if (applyAlgorithmParameters) parser.checkAllUsed();
}

std::string commandLineUsage() {
  std::ostringstream usage;
  usage << "Supported arguments\n";
  for (const ParameterDefinition &row : commandLineParameterDefinitions) {
    const std::string key = "-" + (row.alias.empty() ? row.name : row.alias);
    usage << std::setw(25) << std::right << key << "   " << row.help << " [" << row.defaultValue
          << "]\n";
  }
  usage << "\n ... or any of the values in codegen/parameter_definitions\n"
        << " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n"
        << "\n";
  return usage.str();
}
