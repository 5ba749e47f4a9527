#include "parameters/generated_setter_support.h"

#include <algorithm>
#include <stdexcept>

#include "util/string_utils.h"

namespace parameters {
namespace {

// "Unknown parameter set: NAME", then the known name one edit from it when
// there is one (letter case aside). The setter holds the names only as
// digests, so the texts one edit away are made and hashed; a set name is
// lower-case words of letters and digits joined by hyphens (the generator
// refuses others), so the edits take only those characters.
std::string unknownSetMessage(const std::string &name, const Digest *setNames, int count) {
  const auto known = [&](const std::string &candidate) {
    if (candidate == "none") return true;
    const Digest digest = ParameterParser::keyDigest(candidate);
    return std::any_of(setNames, setNames + count,
                       [&](const Digest &setName) { return setName == digest; });
  };
  const std::string lowered = util::toLower(name);
  const std::string nearest = known(lowered)
                                  ? lowered
                                  : ParameterParser::nearestOneEditAway(
                                        lowered, "abcdefghijklmnopqrstuvwxyz0123456789-", known);
  std::string message = "Unknown parameter set: " + name;
  if (!nearest.empty()) message += " (did you mean " + nearest + "?)";
  return message;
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
    if (!matched) throw std::invalid_argument(unknownSetMessage(name, setNames, count));
  }
}

}  // namespace parameters
