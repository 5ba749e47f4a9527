#ifndef ORVANDEL_TESTING_TUM_FILE_H_
#define ORVANDEL_TESTING_TUM_FILE_H_

// Trajectories as TUM text files: one pose a line, "t x y z qx qy qz qw",
// time in seconds, the position in metres and the unit quaternion of the
// body-to-world rotation (x y z w order), all in one world frame. Lines that
// start with '#' and blank lines are comments.
//
// Note the orientation: body-to-world, the inverse of the filter quaternion
// (which rotates world vectors into the IMU frame).

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <string>
#include <vector>

#include "testing/trajectory.h"

namespace testing_support {

struct PoseSample {
  double time = 0.0;                                                // s
  Eigen::Vector3d position = Eigen::Vector3d::Zero();               // world, m
  Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();  // body to world
};

// The IMU pose of a trajectory state, and of a list of them (e.g. a
// sequence's frameTruth(), for a ground-truth file).
PoseSample poseSampleOf(const TrajectoryState &state);
std::vector<PoseSample> poseSamplesOf(const std::vector<TrajectoryState> &states);

// Reads a TUM file (space- or comma-separated). Throws std::runtime_error
// naming the file and line for a file that cannot be read, a line that is not
// eight numbers, a quaternion that is not of unit length (within 1 %) or
// times that do not increase.
std::vector<PoseSample> readTumFile(const std::string &path);

// One line of a TUM file, with its line end: nanosecond and nanometre
// resolution.
std::string formatTumLine(const PoseSample &sample);

// Writes the samples with nanosecond and nanometre resolution; throws
// std::runtime_error when the file cannot be written.
void writeTumFile(const std::string &path, const std::vector<PoseSample> &samples);

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_TUM_FILE_H_
