#ifndef ORVANDEL_TESTING_EUROC_GROUNDTRUTH_H_
#define ORVANDEL_TESTING_EUROC_GROUNDTRUTH_H_

// Real motion for synthetic sequences: the ground-truth trajectories of the
// EuRoC MAV sequences (a micro aerial vehicle in a machine hall, MH_*, and in
// a motion-capture room, V1_* and V2_*), subsampled to 20 Hz.
//
// Each row of a file is a pose of the left camera: time in nanoseconds, the
// camera centre x y z in world metres (z up) and a quaternion w x y z that
// rotates world coordinates into the camera frame. The IMU pose follows from
// an IMU-to-camera transform like the vehicle's; with it gravity stays close
// to one direction of the IMU frame, as on the real vehicle.
//
// Example: the IMU trajectory of 25 s of MH_01_easy, after 2 s at rest.
//
//   testing_support::EurocTrajectoryOptions options;
//   options.sequence = "MH_01_easy";
//   options.fit.startTime = 50.0;   // s after the first row
//   options.fit.duration = 25.0;
//   auto trajectory = testing_support::makeEurocTrajectory(options);
//   trajectory->at(t);               // t in [0, trajectory->endTime()]
//
// Mind the still parts when choosing a segment: MH_01 stands still from about
// 20 s to 40 s, and several flights stand still in their last seconds.
//
// The files are looked for in the folder named by the environment variable
// ORVANDEL_EUROC_GROUNDTRUTH_DIR, then in testing/data/euroc-groundtruth of
// the source tree, which carries all eight.

#include <Eigen/Core>
#include <memory>
#include <string>
#include <vector>

#include "testing/fitted_trajectory.h"

namespace testing_support {

struct EurocPoseRow {
  double time = 0.0;  // s since the file's first row
  Eigen::Vector3d cameraPosition = Eigen::Vector3d::Zero();
  Eigen::Matrix3d worldToCamera = Eigen::Matrix3d::Identity();
};

// The names of the sequences shipped: "MH_01_easy", ..., "V2_02_medium".
const std::vector<std::string> &eurocSequenceNames();

// The folder of the ground-truth files; throws std::runtime_error naming the
// places looked at when there is none.
std::string eurocGroundTruthDirectory();
// A sequence name ("MH_01_easy") or the path of a file in the same format.
std::string eurocGroundTruthPath(const std::string &sequence);

// Reads a ground-truth file; throws std::runtime_error for a file that cannot
// be read, a malformed row, a quaternion far from unit length or times that
// do not increase.
std::vector<EurocPoseRow> readEurocGroundTruth(const std::string &path);

// IMU-to-camera transform of the left camera (maps IMU coordinates into
// camera coordinates): camera x along IMU y and camera y (down) along -IMU x,
// so the IMU's x axis points up when the camera looks level, plus a tilt of
// about 1.7 degrees, and the camera 7 cm from the IMU.
Eigen::Matrix4d eurocImuToCamera();
// Left-to-right camera of the stereo pair: 11 cm along the left camera's x
// axis, turned by this small rotation vector (radians).
constexpr double kEurocStereoBaseline = 0.11;
Eigen::Vector3d eurocStereoRotation();

// IMU poses of the rows through imuToCamera.
std::vector<TimedPose> eurocImuPoses(const std::vector<EurocPoseRow> &rows,
                                     const Eigen::Matrix4d &imuToCamera = eurocImuToCamera());

struct EurocTrajectoryOptions {
  std::string sequence = "MH_01_easy";  // name or path, see eurocGroundTruthPath
  Eigen::Matrix4d imuToCamera = eurocImuToCamera();
  FittedTrajectoryOptions fit;  // segment, rest and fit settings
};

std::unique_ptr<FittedTrajectory> makeEurocTrajectory(const EurocTrajectoryOptions &options);

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_EUROC_GROUNDTRUTH_H_
