#include "parameters/generated_setter_support.h"

#include <stdexcept>

#include "util/string_utils.h"

namespace parameters {
namespace {

// "Unknown parameter set: NAME", the nearest known name when it is close
// (letter case aside), and every known name.
std::string unknownSetMessage(const std::string &name) {
  const std::vector<std::string> &known = parameterSetNames();
  const std::string lowered = util::toLower(name);
  const std::size_t close = lowered.size() >= 8 ? 2 : 1;
  std::string nearest;
  std::size_t nearestDistance = close + 1;
  std::string list;
  for (const std::string &candidate : known) {
    const std::size_t distance = util::editDistance(lowered, candidate);
    if (distance < nearestDistance) {
      nearest = candidate;
      nearestDistance = distance;
    }
    list += (list.empty() ? "" : ", ") + candidate;
  }
  std::string message = "Unknown parameter set: " + name;
  if (!nearest.empty()) message += " (did you mean " + nearest + "?)";
  return message + "; the known sets are " + list;
}

}  // namespace

void setEnum(ParameterParser &parser, const Digest &key, const Digest *values, int count,
             int32_t &field) {
  if (!parser.hasDigest(key.data())) return;
  const std::string value = util::toUpper(parser.get<std::string>(key.data()));
  for (int code = 0; code < count; ++code) {
    if (ParameterParser::digestEquals(values[code].data(), value)) {
      field = code;
      return;
    }
  }
  throw std::invalid_argument("Unknown parameter for " + *parser.findKeyByDigest(key.data()) +
                              ": " + value);
}

void applyParameterSets(ParameterParser &parser, const Digest *setNames,
                        void (*const *appliers)(odometry::Parameters &), int count,
                        odometry::Parameters &parameters) {
  if (!parser.has("parameterSets")) return;
  const std::vector<std::string> names = parser.get<std::vector<std::string>>("parameterSets");
  for (const std::string &name : names) {
    bool matched = false;
    for (int i = 0; i < count; ++i) {
      if (ParameterParser::digestEquals(setNames[i].data(), name)) {
        matched = true;
        appliers[i](parameters);
      }
    }
    if (name == "none") matched = true;
    if (!matched) throw std::invalid_argument(unknownSetMessage(name));
  }
}

}  // namespace parameters
