#ifndef ORVANDEL_TESTING_TRAJECTORY_EVALUATION_H_
#define ORVANDEL_TESTING_TRAJECTORY_EVALUATION_H_

// Accuracy of an estimated trajectory against the truth.
//
// The estimate's poses are paired with the truth interpolated at their times
// (linear in position, spherical in rotation). A visual-inertial estimate
// lives in a world frame whose yaw and origin are arbitrary, so it is first
// aligned to the truth by the yaw and translation that fit best (4 degrees of
// freedom; gravity fixes roll and pitch), or by a full rigid transform. Then:
// - ATE, the absolute trajectory error: the RMSE of the aligned positions'
//   distances to the truth, in metres and as a percentage of the truth's path
//   length over the paired poses;
// - tilt error (roll and pitch): the angle between the estimated and the true
//   gravity direction in the body frame, which no yaw alignment changes;
// - RPE, the relative pose error over pose pairs a fixed path distance or a
//   fixed time apart: the pose change from one to the other in the estimate
//   against the truth, independent of the alignment.

#include <Eigen/Core>
#include <string>
#include <vector>

#include "testing/tum_file.h"

namespace testing_support {

// truth = rotation * estimate + translation.
struct RigidAlignment {
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
  Eigen::Vector3d apply(const Eigen::Vector3d &p) const { return rotation * p + translation; }
};

// Least-squares alignment of corresponding points, in closed form: a rotation
// about the vertical (z) axis and a translation; or any rotation and a
// translation (Kabsch). Throws std::invalid_argument for fewer than two
// points or lists of different lengths.
RigidAlignment alignYawAndTranslation(const std::vector<Eigen::Vector3d> &estimate,
                                      const std::vector<Eigen::Vector3d> &truth);
RigidAlignment alignRigid(const std::vector<Eigen::Vector3d> &estimate,
                          const std::vector<Eigen::Vector3d> &truth);

enum class TrajectoryAlignment { kNone, kYawAndTranslation, kRigid };

struct EvaluationOptions {
  TrajectoryAlignment alignment = TrajectoryAlignment::kYawAndTranslation;
  std::vector<double> rpeDistances = {1.0, 10.0};  // m of true path
  std::vector<double> rpeTimes = {1.0};            // s
  // An estimate pose is paired only when the truth has poses at most this
  // far apart (s) around it.
  double maxTruthGap = 0.25;
};

struct RelativePoseError {
  bool overDistance = true;  // delta in metres of path, else in seconds
  double delta = 0.0;
  int pairs = 0;                    // 0: the trajectory is too short for delta
  double translationRmse = 0.0;     // m
  double translationPercent = 0.0;  // mean of error / path between the pair, %
  double rotationRmseDegrees = 0.0;
};

struct TrajectoryErrors {
  int poses = 0;            // paired poses
  double duration = 0.0;    // s from the first to the last paired pose
  double pathLength = 0.0;  // m of truth over the paired poses
  TrajectoryAlignment alignmentKind = TrajectoryAlignment::kYawAndTranslation;
  RigidAlignment alignment;  // maps the estimate onto the truth
  double ateRmse = 0.0, ateMean = 0.0, ateMedian = 0.0, ateMax = 0.0;  // m
  double atePercent = 0.0;                                             // RMSE / path, %
  double rotationRmseDegrees = 0.0;  // whole orientation after the alignment
  double tiltRmseDegrees = 0.0, tiltMaxDegrees = 0.0;
  std::vector<RelativePoseError> relative;  // distances first, then times
};

// Throws std::runtime_error when fewer than two poses can be paired.
TrajectoryErrors evaluateTrajectory(const std::vector<PoseSample> &estimate,
                                    const std::vector<PoseSample> &truth,
                                    const EvaluationOptions &options = EvaluationOptions());
TrajectoryErrors evaluateTumFiles(const std::string &estimatePath, const std::string &truthPath,
                                  const EvaluationOptions &options = EvaluationOptions());

// A short report, one figure a line, e.g.
//   ATE RMSE: 0.0312 m (0.043 % of 73.40 m path)
std::string formatTrajectoryErrors(const TrajectoryErrors &errors);

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_TRAJECTORY_EVALUATION_H_
