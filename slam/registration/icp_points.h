#ifndef ORVANDEL_SLAM_REGISTRATION_ICP_POINTS_H_
#define ORVANDEL_SLAM_REGISTRATION_ICP_POINTS_H_

// A point cloud as the registration modules see it: single-precision
// positions in columns, and two optional per-point descriptors, the surface
// normal and the observation direction (from the point towards the sensor).
// A descriptor is either absent or holds one column per point; an empty
// cloud may carry an empty descriptor, which still counts as present.

#include <Eigen/Core>
#include <vector>

namespace slam {

struct IcpPoints {
  Eigen::Matrix3Xf positions;
  Eigen::Matrix3Xf normals;
  Eigen::Matrix3Xf observationDirections;
  bool hasNormals = false;
  bool hasObservationDirections = false;

  Eigen::Index size() const { return positions.cols(); }
  bool empty() const { return positions.cols() == 0; }

  // Appends the other cloud's points. A descriptor survives only when both
  // clouds carry it; an empty cloud is replaced by the other one.
  void append(const IcpPoints &other);

  // Keeps the listed columns, in the order given, with their descriptors.
  void keepColumns(const std::vector<Eigen::Index> &columns);
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_REGISTRATION_ICP_POINTS_H_
