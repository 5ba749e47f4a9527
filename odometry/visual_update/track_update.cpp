#include "odometry/visual_update/track_update.h"

namespace odometry {

bool jacobiansFinite(const TriangulatedPoint &point) {
  for (const Eigen::Matrix3d &j : point.positionJacobians) {
    if (!j.allFinite()) return false;
  }
  for (const Eigen::Matrix<double, 3, 4> &j : point.orientationJacobians) {
    if (!j.allFinite()) return false;
  }
  return point.timeShiftJacobian.allFinite();
}

}  // namespace odometry
