/*
 * Loads ground-truth pose files, turns their camera poses into IMU poses and hands those to the
 * trajectory fit. eurocGroundTruthPath resolves a sequence name to a file in the folder found by
 * eurocGroundTruthDirectory, which tries the environment variable first and the source tree
 * second. readEurocGroundTruth parses and checks each row, giving times in seconds since the first
 * row. eurocImuPoses composes every camera pose with the IMU-to-camera transform, and
 * makeEurocTrajectory runs these steps in order and ends in fitTrajectory. Parse errors name the
 * file and line.
 */
#include "testing/euroc_groundtruth.h"

#include <Eigen/Geometry>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace {

// Messages take the form "path:line: what"; the reader tests match substrings such as ":3:
// expected 8".
std::runtime_error rowError(const std::string &path, int line, const std::string &what) {
  return std::runtime_error(path + ":" + std::to_string(line) + ": " + what);
}

// Nanoseconds of a time field such as "1403636580863555584.0000000000": the
// integer part is kept exact (a double would round it to a quarter of a
// microsecond), a fraction of a nanosecond is dropped.
long long nanoseconds(const std::string &field) {
  // With no '.', find returns npos and substr keeps the whole field, so comma-separated integer
  // times also parse.
  const std::string integer = field.substr(0, field.find('.'));
  size_t used = 0;
  const long long value = std::stoll(integer, &used);
  // stoll stops at the first character that is not a digit, so a count short of the whole field
  // means trailing characters; the reader turns this, like stoll's own throws, into "bad time".
  if (used != integer.size()) throw std::invalid_argument("time");
  return value;
}

}  // namespace

const std::vector<std::string> &eurocSequenceNames() {
  // Built once, on the first call; the tests loop over all eight names.
  static const std::vector<std::string> names = {"MH_01_easy",      "MH_02_easy",  "MH_03_medium",
                                                 "MH_04_difficult", "V1_01_easy",  "V1_02_medium",
                                                 "V2_01_easy",      "V2_02_medium"};
  return names;
}

std::string eurocGroundTruthDirectory() {
  std::vector<std::string> candidates;
  // The variable comes first; if it names no directory, it is only listed in the final error
  // message.
  if (const char *variable = std::getenv("ORVANDEL_EUROC_GROUNDTRUTH_DIR")) {
    candidates.emplace_back(variable);
  }
  candidates.push_back(std::string(ORVANDEL_SOURCE_DIR) + "/testing/data/euroc-groundtruth");
  std::string tried;
  for (const std::string &candidate : candidates) {
    std::error_code error;
    // The error_code overloads report failure instead of throwing, so an unreadable candidate is
    // simply skipped.
    if (std::filesystem::is_directory(candidate, error)) {
      return std::filesystem::canonical(candidate, error).string();
    }
    tried += (tried.empty() ? "" : ", ") + candidate;
  }
  throw std::runtime_error(
      "no EuRoC ground-truth folder (set ORVANDEL_EUROC_GROUNDTRUTH_DIR); looked in " + tried);
}

std::string eurocGroundTruthPath(const std::string &sequence) {
  // Any slash makes it a path, so a file in the working directory has to be passed as
  // "./name.txt"; a bare name gets ".txt" appended.
  if (sequence.find('/') != std::string::npos) return sequence;
  return eurocGroundTruthDirectory() + "/" + sequence + ".txt";
}

std::vector<EurocPoseRow> readEurocGroundTruth(const std::string &path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::vector<EurocPoseRow> rows;
  long long first = 0;
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    // Strips the CR of CRLF files; the reader test's first data row ends in "\r\n".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank and '#' lines are skipped, but the counter still advances, so error line numbers match
    // the file: header on 1, first row on 2.
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
    // Commas become spaces so that comma- and space-separated files both parse with >>.
    for (char &c : line) {
      if (c == ',') c = ' ';
    }
    std::istringstream in(line);
    std::string time;
    double v[7];
    in >> time;
    for (double &x : v) in >> x;
    std::string rest;
    // Seven numbers leave the stream failed; a ninth token that is read successfully is an extra
    // column. Either gives "expected 8 numbers".
    if (in.fail() || (in >> rest)) throw rowError(path, number, "expected 8 numbers");
    EurocPoseRow row;
    try {
      const long long ns = nanoseconds(time);
      // The difference is taken in integer nanoseconds before converting, so rows 1 ns apart come
      // out exactly 1e-9 s apart.
      if (rows.empty()) first = ns;
      row.time = static_cast<double>(ns - first) * 1e-9;
    } catch (const std::exception &) {
      throw rowError(path, number, "bad time " + time);
    }
    Eigen::Quaterniond q(v[3], v[4], v[5], v[6]);
    // The negated comparison also rejects a NaN norm. A row with w = 0.5 and a zero vector part
    // has norm 0.5 and is refused.
    if (!(std::abs(q.norm() - 1.0) < 1e-3)) throw rowError(path, number, "not a unit quaternion");
    row.cameraPosition = Eigen::Vector3d(v[0], v[1], v[2]);
    if (!row.cameraPosition.allFinite()) throw rowError(path, number, "bad position");
    // Renormalising removes the up to 1e-3 of length error that was allowed through.
    row.worldToCamera = q.normalized().toRotationMatrix();
    // Equal times are refused too, since the spline fit needs strictly increasing times.
    if (!rows.empty() && !(row.time > rows.back().time)) {
      throw rowError(path, number, "times must increase");
    }
    rows.push_back(row);
  }
  // A file with only comments or blank lines ends here.
  if (rows.empty()) throw std::runtime_error(path + ": no poses");
  return rows;
}

Eigen::Matrix4d eurocImuToCamera() {
  // Axis swap (camera x = -IMU y, camera y = IMU x) after a small tilt of the
  // IMU, rotation vector in IMU axes.
  Eigen::Matrix3d swap;
  swap << 0, 1, 0,  //
      -1, 0, 0,     //
      0, 0, 1;
  const Eigen::Vector3d tilt(0.0258, -0.0040, 0.0149);
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  // The tilt's angle-axis rotation acts on IMU vectors first and the swap second; the translation
  // is the IMU origin in camera coordinates.
  m.topLeftCorner<3, 3>() = swap * Eigen::AngleAxisd(tilt.norm(), tilt.normalized());
  m.topRightCorner<3, 1>() = Eigen::Vector3d(0.0652, -0.0207, -0.0081);
  return m;
}

Eigen::Vector3d eurocStereoRotation() { return Eigen::Vector3d(-0.0141, 0.0004, -0.0023); }

std::vector<TimedPose> eurocImuPoses(const std::vector<EurocPoseRow> &rows,
                                     const Eigen::Matrix4d &imuToCamera) {
  // imuToWorld = cameraToWorld * imuToCamera.
  const Eigen::Matrix3d rotation = imuToCamera.topLeftCorner<3, 3>();
  const Eigen::Vector3d translation = imuToCamera.topRightCorner<3, 1>();
  std::vector<TimedPose> poses;
  poses.reserve(rows.size());
  for (const EurocPoseRow &row : rows) {
    // worldToCamera is orthonormal, so its transpose is its inverse.
    const Eigen::Matrix3d cameraToWorld = row.worldToCamera.transpose();
    TimedPose pose;
    pose.time = row.time;
    // IMU axes go to camera axes through the transform's rotation and then to world axes.
    pose.imuToWorld = cameraToWorld * rotation;
    // The IMU origin in world coordinates is the camera centre plus that origin's camera-frame
    // offset turned into world axes.
    pose.position = row.cameraPosition + cameraToWorld * translation;
    poses.push_back(pose);
  }
  return poses;
}

std::unique_ptr<FittedTrajectory> makeEurocTrajectory(const EurocTrajectoryOptions &options) {
  const std::vector<EurocPoseRow> rows =
      readEurocGroundTruth(eurocGroundTruthPath(options.sequence));
  // The fit options choose the segment; errors from reading or fitting reach the caller unchanged.
  return fitTrajectory(eurocImuPoses(rows, options.imuToCamera), options.fit);
}

}  // namespace testing_support
