#include "parameters/generated_setter_support.h"

#include <stdexcept>

#include "util/string_utils.h"

namespace parameters {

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
    if (!matched) throw std::invalid_argument("Unknown parameter set: " + name);
  }
}

}  // namespace parameters
