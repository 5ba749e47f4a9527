#ifndef ORVANDEL_PARAMETERS_GENERATED_SETTER_SUPPORT_H_
#define ORVANDEL_PARAMETERS_GENERATED_SETTER_SUPPORT_H_

// Small steps shared by the generated setters of the parameter record and of
// the command-line options. Keys, set names and enumeration values reach them
// only as salted digests.

#include <cstdint>
#include <string>

#include "parameters/parameter_parser.h"
#include "parameters/sha256.h"

namespace odometry {
struct Parameters;
}

namespace parameters {

// Reads the key with this digest into the field when the source gives it.
template <typename T>
void set(ParameterParser &parser, const Digest &key, T &field) {
  if (parser.hasDigest(key.data())) field = parser.get<T>(key.data());
}

// Reads an enumeration value, upper-cases it and stores the position of the
// first of `count` value digests that matches. Throws std::invalid_argument
// "Unknown parameter for <key as given>: <VALUE>" when none does.
void setEnum(ParameterParser &parser, const Digest &key, const Digest *values, int count,
             int32_t &field);

// Applies the sets listed under "parameterSets", in list order; "none" applies
// nothing. Throws std::invalid_argument "Unknown parameter set: <name>",
// followed by " (did you mean <set>?)" when a known name (or "none") is at
// most one edit away, letter case aside (the smallest such name).
void applyParameterSets(ParameterParser &parser, const Digest *setNames,
                        void (*const *appliers)(odometry::Parameters &), int count,
                        odometry::Parameters &parameters);

}  // namespace parameters

#endif  // ORVANDEL_PARAMETERS_GENERATED_SETTER_SUPPORT_H_
