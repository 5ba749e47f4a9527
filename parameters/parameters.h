#ifndef ORVANDEL_PARAMETERS_PARAMETERS_H_
#define ORVANDEL_PARAMETERS_PARAMETERS_H_

// The complete algorithm configuration of the engine.
//
// A record is made with defaults, set from configuration sources by
// `setFromParser` (named parameter sets first, then each key in declaration
// order), its header is filled from the calibration, and from then on it is
// read-only: components take it by const reference and read it without locks.
//
// The three groups are generated from parameters/codegen/parameter_definitions;
// a member's configuration key is its name without the group prefix.

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "parameters/generated/parameter_groups.h"

class ParameterParser;

namespace odometry {

// Where one lidar sits: its model code (util::parseLidarModel) and the
// transform from the IMU frame to the lidar frame.
struct LidarMount {
  int32_t model = 0;
  Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
};

struct Parameters {
  // Header, filled from the calibration (and `verbosity` by the replay); no
  // configuration key reaches it.
  int32_t verbosity = 1;
  Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
  Eigen::Vector3d imuToGnss = Eigen::Vector3d::Zero();
  // At most one entry per lidar model code.
  std::vector<LidarMount> lidars;

  OdometryParameters odometry;
  TrackerParameters tracker;
  SlamParameters slam;

  // Applies one configuration source: the sets listed under "parameterSets",
  // then every key the source gives, in declaration order. Throws
  // std::invalid_argument for an unknown set or enumeration value and passes
  // the parser's conversion errors on; nothing is rolled back.
  void setFromParser(ParameterParser &parser);
};

}  // namespace odometry

#endif  // ORVANDEL_PARAMETERS_PARAMETERS_H_
