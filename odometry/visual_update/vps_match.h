#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_VPS_MATCH_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_VPS_MATCH_H_

#include <Eigen/Core>

namespace odometry {

// One visual-positioning correspondence: a ray in the VPS camera's frame (its
// direction matters, not its length) and the world point it sees, in metres.
struct VpsMatch {
  Eigen::Vector3d ray = Eigen::Vector3d::Zero();
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_VPS_MATCH_H_
