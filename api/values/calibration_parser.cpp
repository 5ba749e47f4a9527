// Reading calibration.json. Every refusal throws std::invalid_argument: the
// texts of the file's fixed errors as the format documents them, the JSON
// library's own texts for values of the wrong type, and the parser's own for
// values no camera has (an unknown model, a matrix that is not a rigid
// transform, intrinsics that are not positive pixel counts).

#include <Eigen/LU>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "api/values/calibration.h"
#include "util/gnss_converter.h"

namespace api {
namespace {

using json = nlohmann::json;

[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument(message); }

// The JSON library's text for a value of the wrong type.
[[noreturn]] void typeError(int id, const std::string &what) {
  refuse("[json.exception.type_error." + std::to_string(id) + "] " + what);
}

double readNumber(const json &value) {
  if (!value.is_number())
    typeError(302, std::string("type must be number, but is ") + value.type_name());
  return value.get<double>();
}

std::string readString(const json &value) {
  if (!value.is_string())
    typeError(302, std::string("type must be string, but is ") + value.type_name());
  return value.get<std::string>();
}

bool readBool(const json &value) {
  if (!value.is_boolean()) {
    typeError(302, std::string("type must be boolean, but is ") + value.type_name());
  }
  return value.get<bool>();
}

std::vector<double> readNumbers(const json &value) {
  if (!value.is_array())
    typeError(302, std::string("type must be array, but is ") + value.type_name());
  std::vector<double> numbers;
  for (const json &element : value) numbers.push_back(readNumber(element));
  return numbers;
}

// A 4x4 matrix given as 4 rows of 4 numbers, row-major.
Eigen::Matrix4d readMatrix(const json &owner, const char *key) {
  if (!owner.is_object() || !owner.contains(key)) refuse(std::string("Json has no key: ") + key);
  const json &rows = owner[key];
  if (rows.is_object() && rows.size() == 4) {
    typeError(
        305, std::string("cannot use operator[] with a numeric argument with ") + rows.type_name());
  }
  const std::string shapeError =
      std::string("calibration.json: `") + key + "` must be an array of 4 rows of 4 numbers.";
  if (!rows.is_array() || rows.size() != 4) refuse(shapeError);
  Eigen::Matrix4d m;
  for (int r = 0; r < 4; ++r) {
    const json &row = rows[r];
    if (!row.is_array() || row.size() != 4) refuse(shapeError);
    for (int c = 0; c < 4; ++c) m(r, c) = readNumber(row[c]);
  }
  return m;
}

// Focal lengths and principal points beyond this many pixels belong to no
// camera; such a value is a broken calibration.
constexpr double kMaxPixels = 1e7;

// An intrinsic value, when present: a finite positive number of pixels.
void readIntrinsic(const json &element, const char *key, std::size_t i, double &value) {
  if (!element.contains(key)) return;
  const double v = readNumber(element[key]);
  if (!(v > 0.0 && v <= kMaxPixels)) {
    refuse("calibration.json: `" + std::string(key) + "` of camera " + std::to_string(i) +
           " must be a positive number of pixels (at most 1e7), not " + element[key].dump() + ".");
  }
  value = v;
}

// imuToCamera maps IMU coordinates to camera coordinates by a rotation and a
// translation; anything else (a scale, a reflection, a singular matrix) would
// make the tracker's geometry silently wrong.
void checkRigid(const Eigen::Matrix4d &m, std::size_t i) {
  const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
  const bool rigid =
      m.allFinite() &&
      (r.transpose() * r - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() <= 1e-2 &&
      r.determinant() > 0.0 &&
      (m.row(3) - Eigen::RowVector4d(0, 0, 0, 1)).cwiseAbs().maxCoeff() <= 1e-6;
  if (!rigid) {
    refuse("calibration.json: `imuToCamera` of camera " + std::to_string(i) +
           " is not a rigid transform: its upper-left 3x3 block must be a rotation (orthonormal "
           "within 0.01, determinant +1) and its last row 0 0 0 1.");
  }
}

// imageWidth is an int; the JSON number must fit one.
int readWidth(const json &width, std::size_t i) {
  if (width.is_boolean()) return width.get<bool>() ? 1 : 0;
  const double v = std::trunc(readNumber(width));
  if (!(v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())) {
    refuse("calibration.json: `imageWidth` of camera " + std::to_string(i) +
           " is out of range: " + width.dump() + ".");
  }
  return static_cast<int>(v);
}

// How the usual calibrations are written, for a model or a coefficient list
// that is refused.
const char *const kModelHint =
    "A radial-tangential calibration (k1, k2, p1, p2, k3) is written as `brown-conrady` with the "
    "8 coefficients k1, k2, p1, p2, k3, 0, 0, 0; an equidistant (fisheye) one (k1, k2, k3, k4) "
    "as `kannala-brandt4` with those 4.";

struct ModelName {
  const char *name;
  int code;
};

constexpr ModelName kModels[] = {
    {"pinhole", 0},       {"kannala-brandt4", 1}, {"kannala-brandt18", 1},
    {"brown-conrady", 2}, {"omnidir", 4},
};

// The camera factory stops the process on a coefficient list its model
// cannot use; this refuses every such list first, naming the camera.
void checkCoefficients(std::size_t i, const std::string &model, const std::vector<double> &c,
                       int code) {
  const std::size_t n = c.size();
  bool ok = true;
  std::string expected;
  switch (code) {
    case 0:  // eight coefficients make the rational (Brown-Conrady) model
      ok = n == 0 || n == 3 || n == 8 || (n == 1 && c[0] == 0.0);
      expected = "0, 3 or 8 (or a single 0)";
      break;
    case 1:
      ok = n <= 1 || n >= 4;
      expected = "0, 4 or 18";
      break;
    case 2:
      ok = n == 8;
      expected = "8";
      break;
    case 4:
      ok = n == 6;
      expected = "6";
      break;
  }
  if (!ok) {
    refuse("calibration.json: camera " + std::to_string(i) + " of model `" + model + "` needs " +
           expected + " distortion coefficients, not " + std::to_string(n) + ". " + kModelHint);
  }
  // The unified model's xi lies in [0, 1].
  if (code == 4 && !(c[3] >= 0.0 && c[3] <= 1.0)) {
    refuse("calibration.json: camera " + std::to_string(i) +
           " of model `omnidir` needs its fourth distortion coefficient (xi) in [0, 1].");
  }
}

CameraCalibration readCamera(const json &element, std::size_t i) {
  CameraCalibration camera;
  if (!element.is_object() || !element.contains("imuToCamera")) {
    refuse("calibration.json: Field `imuToCamera` is missing for camera " + std::to_string(i) +
           ".");
  }
  camera.imuToCamera = readMatrix(element, "imuToCamera");
  checkRigid(camera.imuToCamera, i);
  if (!element.contains("model")) {
    refuse("calibration.json: Field `model` missing for camera " + std::to_string(i) +
           ". Expected `pinhole`, `kannala-brandt4` or `brown-conrady`.");
  }
  const std::string model = readString(element["model"]);
  bool known = false;
  for (const ModelName &m : kModels) {
    if (model == m.name) {
      camera.model = m.code;
      known = true;
    }
  }
  if (!known) {
    refuse("calibration.json: camera " + std::to_string(i) + " has the unknown model `" + model +
           "`. Accepted: `pinhole`, `kannala-brandt4`, `kannala-brandt18`, `brown-conrady`, "
           "`omnidir`. " +
           kModelHint);
  }
  readIntrinsic(element, "focalLengthX", i, camera.focalLengthX);
  readIntrinsic(element, "focalLengthY", i, camera.focalLengthY);
  readIntrinsic(element, "principalPointX", i, camera.principalPointX);
  readIntrinsic(element, "principalPointY", i, camera.principalPointY);
  if (element.contains("shutterRollTimeSeconds")) {
    camera.shutterRollTime = readNumber(element["shutterRollTimeSeconds"]);
  }
  if (element.contains("rollingShutterLeftToRight")) {
    camera.rollingShutterLeftToRight = readBool(element["rollingShutterLeftToRight"]);
  }
  // Both spellings are in use; the singular one, read last, wins.
  for (const char *key : {"distortionCoefficients", "distortionCoefficient"}) {
    if (element.contains(key)) camera.distortionCoefficients = readNumbers(element[key]);
  }
  checkCoefficients(i, model, camera.distortionCoefficients, camera.model);
  if (element.contains("imageWidth")) camera.imageWidth = readWidth(element["imageWidth"], i);
  return camera;
}

std::vector<odometry::LidarMount> readLidars(const json &root) {
  std::vector<odometry::LidarMount> mounts;
  if (!root.contains("lidars")) return mounts;
  const json &lidars = root["lidars"];
  if (!lidars.is_array()) typeError(304, std::string("cannot use at() with ") + lidars.type_name());
  for (std::size_t i = 0; i < lidars.size(); ++i) {
    const json &lidar = lidars[i];
    odometry::LidarMount mount;
    mount.imuToLidar = readMatrix(lidar, "imuToLidar");
    if (!lidar.contains("model")) {
      refuse("calibration.json: Field `model` missing for lidar " + std::to_string(i) + ".");
    }
    mount.model = static_cast<std::int32_t>(util::parseLidarModel(readString(lidar["model"])));
    for (const odometry::LidarMount &other : mounts) {
      if (other.model == mount.model) {
        refuse("Multiple lidars with the same model are not supported.");
      }
    }
    mounts.push_back(mount);
  }
  return mounts;
}

void parse(const json &root, CommandLineParameters &parameters) {
  if (!root.is_object() && !root.is_null()) {
    typeError(305,
              std::string("cannot use operator[] with a string argument with ") + root.type_name());
  }
  std::vector<CameraCalibration> cameras;
  if (root.contains("cameras")) {
    const json &list = root["cameras"];
    if (!list.is_array() && !list.is_null()) {
      typeError(305, std::string("cannot use operator[] with a numeric argument with ") +
                         list.type_name());
    }
    for (std::size_t i = 0; i < list.size(); ++i) cameras.push_back(readCamera(list[i], i));
  }
  odometry::Parameters &p = parameters.parameters;
  std::vector<odometry::LidarMount> lidars = readLidars(root);
  const Eigen::Matrix4d imuToOutput =
      root.contains("imuToOutput") ? readMatrix(root, "imuToOutput") : Eigen::Matrix4d::Identity();
  Eigen::Vector3d imuToGnss = p.imuToGnss;
  if (root.contains("imuToGnss")) {
    const json &gnss = root["imuToGnss"];
    if (!gnss.is_array() || gnss.size() != 3) {
      refuse("calibration.json: `imuToGnss` must be an array of 3 numbers.");
    }
    for (int k = 0; k < 3; ++k) imuToGnss(k) = readNumber(gnss[k]);
  }
  // Nothing is written before the whole file has been read.
  parameters.cameras = std::move(cameras);
  p.lidars = std::move(lidars);
  p.imuToOutput = imuToOutput;
  p.imuToGnss = imuToGnss;
}

}  // namespace

void parseCalibration(std::istream &input, CommandLineParameters &parameters) {
  const json root = json::parse(input, nullptr, false);
  if (root.is_discarded()) refuse("Malformed calibration.json file.");
  parse(root, parameters);
}

}  // namespace api
