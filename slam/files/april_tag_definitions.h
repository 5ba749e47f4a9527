#ifndef ORVANDEL_SLAM_FILES_APRIL_TAG_DEFINITIONS_H_
#define ORVANDEL_SLAM_FILES_APRIL_TAG_DEFINITIONS_H_

// The AprilTag definition file: the known tags of a site as a JSON array of
// objects {"id", "size", "family", "tagToWorld"}, tagToWorld being the 4x4
// homogeneous tag-to-world transform written row by row.

#include <Eigen/Core>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "util/transform.h"

namespace slam {

struct AprilTagDefinition {
  std::int32_t id = 0;
  // Edge length of the tag, in world units.
  float size = 0.0f;
  std::string family;
  util::SE3 tagToWorld;
};

// Appends the file's definitions, in file order, to `definitions`. An empty
// array appends nothing. Throws std::runtime_error for a file that cannot be
// read, is not the expected JSON, defines an id twice or holds a transform
// that is not rigid; the message names the file and, for a bad element, the
// key. Nothing is appended when it throws.
void readAprilTagDefinitions(const std::string &path, std::vector<AprilTagDefinition> &definitions);

// The 4x4 matrix stored under `key` of a JSON object as 4 rows of 4 numbers
// (integers or floating point). Throws std::invalid_argument with
// "Json has no key: <key>" when the key is missing and with a message naming
// the key when the value has another shape.
Eigen::Matrix4d readJsonMatrix4(const nlohmann::json &object, const std::string &key);

}  // namespace slam

#endif  // ORVANDEL_SLAM_FILES_APRIL_TAG_DEFINITIONS_H_
