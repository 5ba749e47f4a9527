#include "wrappers/oak/src/vio_configuration_yaml.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "wrappers/oak/src/plugin_messages.h"

namespace orvandel {
namespace daiPlugin {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether YAML reads `text`, written plainly after "key: ", back as the same
// string. Conservative: a text that might not is quoted, which is always
// safe.
bool isPlainScalar(const std::string &text) {
  if (text.empty() || isBlank(text.front()) || isBlank(text.back())) return false;
  // Indicators that change the meaning of a scalar's first character.
  static const std::string kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(text.front()) != std::string::npos) return false;
  if (text.back() == ':') return false;
  // Words that read as null rather than as text.
  if (text == "~" || text == "null" || text == "Null" || text == "NULL") return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;  // line breaks, tabs, controls
    if (text[i] == ':' && i + 1 < text.size() && isBlank(text[i + 1])) return false;
    if (text[i] == '#' && i > 0 && isBlank(text[i - 1])) return false;
  }
  return true;
}

std::string doubleQuoted(const std::string &text) {
  std::string quoted = "\"";
  for (const char character : text) {
    const unsigned char c = static_cast<unsigned char>(character);
    if (character == '"' || character == '\\') {
      quoted += '\\';
      quoted += character;
    } else if (c < 0x20 || c == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof(escape), "\\x%02x", c);
      quoted += escape;
    } else {
      quoted += character;
    }
  }
  return quoted + "\"";
}

std::string pathScalar(const std::string &path) {
  return isPlainScalar(path) ? path : doubleQuoted(path);
}

// Keys that steer only the plug-in (the RAE device and its back cameras).
bool isPluginKey(const std::string &key) { return key == "isRae" || key == "useRaeBackCameras"; }

void writeSlamLines(const Configuration &configuration, std::vector<std::string> &parameterSets,
                    std::ostringstream &yaml) {
  yaml << "useSlam: True\n";
  if (configuration.keyframeCandidateEveryNthFrame < 1) {
    throw pluginError("keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
  }
  // With the feature tracker the device itself passes only every N-th image.
  const int interval =
      configuration.useFeatureTracker ? 0 : configuration.keyframeCandidateEveryNthFrame;
  yaml << "keyframeCandidateInterval: " << std::to_string(interval) << "\n";
  if (!configuration.mapLoadPath.empty()) {
    yaml << "mapLoadPath: " << pathScalar(configuration.mapLoadPath) << "\n";
    yaml << "fixedMap: True\n";
  } else if (!configuration.aprilTagPath.empty()) {
    yaml << "aprilTagPath: " << pathScalar(configuration.aprilTagPath) << "\n";
    parameterSets.push_back("april-tags");
  }
  if (!configuration.mapSavePath.empty()) {
    yaml << "mapSavePath: " << pathScalar(configuration.mapSavePath) << "\n";
    yaml << "computeStereoPointCloud: True\n";
    yaml << "stereoPointCloudMaxDepth: 3.0\n";
    if (configuration.inputResolution == "800p") yaml << "stereoPointCloudStride: 10\n";
  }
}

// The map paths do something only with mapping on: without it they would be
// dropped from the engine's text, and a host would think its map saved or
// loaded. Refused as the engine refuses its own map settings without
// mapping, in its words.
void refuseMapPathsWithoutSlam(const Configuration &configuration) {
  std::vector<std::string> set;
  if (!configuration.mapLoadPath.empty()) set.push_back("mapLoadPath");
  if (!configuration.mapSavePath.empty()) set.push_back("mapSavePath");
  if (set.empty()) return;
  const bool one = set.size() == 1;
  const std::string names = one ? set[0] : set[0] + " and " + set[1];
  throw pluginError(names + (one ? " is" : " are") +
                    " set but mapping is off, so nothing would use " + (one ? "it" : "them") +
                    ": set useSlam: true (or give a mapper callback) to turn mapping on, or "
                    "leave " +
                    (one ? "it" : "them") + " out");
}

}  // namespace

std::string vioConfigurationYaml(const Configuration &configuration) {
  if (!configuration.useSlam) refuseMapPathsWithoutSlam(configuration);
  std::vector<std::string> parameterSets = {"wrapper-base", "oak-d", "live"};
  if (configuration.fastVio) parameterSets.push_back("fast-vio");

  std::ostringstream yaml;
  if (!configuration.useStereo) yaml << "useStereo: False\n";
  if (configuration.useFeatureTracker) yaml << "depthErrorScale: 0.1\n";
  if (configuration.useSlam) writeSlamLines(configuration, parameterSets, yaml);
  if (configuration.useVioAutoExposure) yaml << "aeEnabled: True\n";
  // The map orders keys byte-wise.
  for (const auto &entry : configuration.internalParameters) {
    if (!isPluginKey(entry.first)) yaml << entry.first << ": " << entry.second << "\n";
  }
  yaml << "parameterSets: [";
  for (std::size_t i = 0; i < parameterSets.size(); ++i) {
    yaml << (i > 0 ? "," : "") << parameterSets[i];
  }
  yaml << "]\n";
  return yaml.str();
}

}  // namespace daiPlugin
}  // namespace orvandel
