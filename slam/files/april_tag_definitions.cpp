#include "slam/files/april_tag_definitions.h"

#include <cmath>
#include <istream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "util/file_utils.h"

namespace slam {
namespace {

using nlohmann::json;

// Tolerances of the rigidity test: the rotation block's determinant and its
// product with its own transpose may stray this far from 1 and from I.
constexpr double kRotationTolerance = 0.001;

// Tag sizes, in metres, that a camera can make anything of: a tag smaller than
// a millimetre or larger than a kilometre is a mistake in the file (a size of
// 0 would collapse the tag's corners onto one point).
constexpr double kMinTagSize = 0.001;
constexpr double kMaxTagSize = 1000.0;

// A JSON number or boolean as a double; throws naming the key otherwise.
double numberOrBoolean(const json &object, const std::string &key) {
  const auto it = object.find(key);
  if (it == object.end()) throw std::invalid_argument("Json has no key: " + key);
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_number_unsigned()) return static_cast<double>(it->get<std::uint64_t>());
  if (it->is_number_integer()) return static_cast<double>(it->get<std::int64_t>());
  if (it->is_number_float()) return it->get<double>();
  throw std::invalid_argument("Json key " + key + " must be a number");
}

// The id truncated toward zero, refused when it does not fit 32 bits.
std::int32_t readId(const json &object) {
  const double value = std::trunc(numberOrBoolean(object, "id"));
  if (!(value >= std::numeric_limits<std::int32_t>::min() &&
        value <= std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("Json key id must be a 32-bit integer");
  }
  return static_cast<std::int32_t>(value);
}

// The edge length: a number (not a boolean) within the sizes above.
float readSize(const json &object) {
  const auto it = object.find("size");
  if (it == object.end()) throw std::invalid_argument("Json has no key: size");
  const double size = it->is_number() ? it->get<double>() : 0.0;
  if (!it->is_number() || !(size >= kMinTagSize && size <= kMaxTagSize)) {
    throw std::invalid_argument("Json key size must be a number from 0.001 to 1000 (metres)");
  }
  return static_cast<float>(size);
}

std::string readFamily(const json &object) {
  const auto it = object.find("family");
  if (it == object.end()) throw std::invalid_argument("Json has no key: family");
  if (!it->is_string()) throw std::invalid_argument("Json key family must be a string");
  return it->get<std::string>();
}

// A rigid transform: a proper rotation block within the tolerances and the
// bottom row exactly (0, 0, 0, 1). (JSON numbers are finite: the parser
// refuses values that overflow.)
bool isRigidTransform(const Eigen::Matrix4d &m) {
  if (!(m.row(3) == Eigen::RowVector4d(0, 0, 0, 1))) return false;
  const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
  const double determinantError = std::abs(1.0 - r.determinant());
  const double orthogonalityError = (Eigen::Matrix3d::Identity() - r * r.transpose()).norm();
  return determinantError <= kRotationTolerance && orthogonalityError <= kRotationTolerance;
}

// Errors of one element name the file and the element after the message.
[[noreturn]] void failElement(const std::string &message, std::size_t index,
                              const std::string &path) {
  throw std::runtime_error(message + " (AprilTag definition " + std::to_string(index) + " of " +
                           path + ")");
}

json parseFile(const std::string &path) {
  util::FileOpening opening;
  const std::unique_ptr<std::istream> file = util::openRegularFile(path, &opening);
  if (opening == util::FileOpening::kNotRegular) {
    throw std::runtime_error("Cannot open file: " + path + ": not a regular file");
  }
  if (!file) throw std::runtime_error("Cannot open file: " + path);
  try {
    return json::parse(*file);
  } catch (const json::exception &e) {
    throw std::runtime_error("AprilTag definition file " + path +
                             " is not valid JSON: " + e.what());
  }
}

}  // namespace

Eigen::Matrix4d readJsonMatrix4(const json &object, const std::string &key) {
  const auto it = object.find(key);
  if (it == object.end()) throw std::invalid_argument("Json has no key: " + key);
  const std::string shapeError = "Json key " + key + " must be 4 rows of 4 numbers";
  if (!it->is_array() || it->size() != 4) throw std::invalid_argument(shapeError);
  Eigen::Matrix4d matrix;
  for (int r = 0; r < 4; ++r) {
    const json &row = (*it)[r];
    if (!row.is_array() || row.size() != 4) throw std::invalid_argument(shapeError);
    for (int c = 0; c < 4; ++c) {
      if (!row[c].is_number()) throw std::invalid_argument(shapeError);
      matrix(r, c) = row[c].get<double>();
    }
  }
  return matrix;
}

void readAprilTagDefinitions(const std::string &path,
                             std::vector<AprilTagDefinition> &definitions) {
  const json root = parseFile(path);
  if (!root.is_array()) {
    throw std::runtime_error("AprilTag definition file " + path + " must hold a JSON array");
  }
  std::vector<AprilTagDefinition> read;
  std::unordered_set<std::int32_t> ids;
  for (std::size_t index = 0; index < root.size(); ++index) {
    const json &element = root[index];
    const auto fail = [&](const std::string &message) { failElement(message, index, path); };
    if (!element.is_object()) fail("Json element is not an object");
    AprilTagDefinition definition;
    Eigen::Matrix4d tagToWorld = Eigen::Matrix4d::Zero();
    try {
      definition.id = readId(element);
      tagToWorld = readJsonMatrix4(element, "tagToWorld");
    } catch (const std::invalid_argument &e) {
      fail(e.what());
    }
    if (!ids.insert(definition.id).second) {
      throw std::runtime_error("AprilTag with id=" + std::to_string(definition.id) +
                               " is defined multiple times in " + path);
    }
    if (!isRigidTransform(tagToWorld)) {
      fail("AprilTag with id=" + std::to_string(definition.id) +
           " has invalid invalid tagToWorld transformation matrix!");
    }
    try {
      definition.size = readSize(element);
      definition.family = readFamily(element);
    } catch (const std::invalid_argument &e) {
      fail(e.what());
    }
    definition.tagToWorld = util::SE3::fromMatrix(tagToWorld);
    read.push_back(std::move(definition));
  }
  definitions.insert(definitions.end(), read.begin(), read.end());
}

}  // namespace slam
