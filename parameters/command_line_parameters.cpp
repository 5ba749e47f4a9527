#include "parameters/command_line_parameters.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "parameters/parameter_parser.h"

namespace {

// Read relative to the working directory, so a run started from a build
// folder picks up the options kept beside it.
constexpr char kOptionsFile[] = "../data/cmd.json";

// Where an error comes from when the options file caused it: the file lies
// outside the folders a user works with and is easily forgotten.
std::string inOptionsFile() {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(kOptionsFile, error);
  std::string text = std::string(" (in the options file ") + kOptionsFile;
  if (!error) text += ", that is " + absolute.lexically_normal().string();
  return text + ")";
}

// Reads the options file: every error, of the parser or of a value, names
// the file. The exception keeps its kind; a JSON syntax error is bad
// configuration text like any other.
void readOptionsFile(std::istream &file, CommandLineOptions &options) {
  ParameterParser parser;
  try {
    parser.parseJson(file);
    options.setFromParser(parser);
    parser.checkAllUsed();
  } catch (const nlohmann::json::exception &error) {
    throw std::invalid_argument(error.what() + inOptionsFile());
  } catch (const std::invalid_argument &error) {
    throw std::invalid_argument(error.what() + inOptionsFile());
  } catch (const std::out_of_range &error) {
    throw std::out_of_range(error.what() + inOptionsFile());
  } catch (const std::runtime_error &error) {
    throw std::runtime_error(error.what() + inOptionsFile());
  }
}

}  // namespace

CommandLineParameters::CommandLineParameters(int argc, char **argv, bool applyAlgorithmParameters) {
  // A folder of that name opens as a file on this platform but cannot be
  // read; like a missing file it is no options file.
  std::error_code statusError;
  std::ifstream optionsFile;
  if (!std::filesystem::is_directory(kOptionsFile, statusError)) optionsFile.open(kOptionsFile);
  if (optionsFile.is_open()) {
    readOptionsFile(optionsFile, options);
    if (options.maxFrames >= 0) maxFramesSource = std::string("the options file ") + kOptionsFile;
  }
  parseCommandLine(argc, argv, applyAlgorithmParameters);
}

void CommandLineParameters::parseCommandLine(int argc, char **argv, bool applyAlgorithmParameters) {
  ParameterParser parser;
  parser.parseArguments(argc, argv);
  if (applyAlgorithmParameters) parameters.setFromParser(parser);
  const int maxFrames = options.maxFrames;
  options.setFromParser(parser);
  if (options.maxFrames != maxFrames) maxFramesSource.clear();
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
