// Reading calibration.json. Every refusal throws std::invalid_argument: the
// texts of the file's fixed errors as the format documents them, and the
// JSON library's own texts for values of the wrong type.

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
           expected + " distortion coefficients, not " + std::to_string(n) + ".");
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
  if (element.contains("focalLengthX")) camera.focalLengthX = readNumber(element["focalLengthX"]);
  if (element.contains("focalLengthY")) camera.focalLengthY = readNumber(element["focalLengthY"]);
  if (element.contains("principalPointX")) {
    camera.principalPointX = readNumber(element["principalPointX"]);
  }
  if (element.contains("principalPointY")) {
    camera.principalPointY = readNumber(element["principalPointY"]);
  }
  if (element.contains("shutterRollTimeSeconds")) {
    camera.shutterRollTime = readNumber(element["shutterRollTimeSeconds"]);
  }
  if (element.contains("rollingShutterLeftToRight")) {
    camera.rollingShutterLeftToRight = readBool(element["rollingShutterLeftToRight"]);
  }
  // An unknown model name is taken as an undistorted pinhole camera.
  if (known) {
    // Both spellings are in use; the singular one, read last, wins.
    for (const char *key : {"distortionCoefficients", "distortionCoefficient"}) {
      if (element.contains(key)) camera.distortionCoefficients = readNumbers(element[key]);
    }
    checkCoefficients(i, model, camera.distortionCoefficients, camera.model);
  }
  if (element.contains("imageWidth")) {
    const json &width = element["imageWidth"];
    if (width.is_boolean()) {
      camera.imageWidth = width.get<bool>() ? 1 : 0;
    } else {
      camera.imageWidth = static_cast<int>(readNumber(width));
    }
  }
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
