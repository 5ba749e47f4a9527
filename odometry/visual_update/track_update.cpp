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

bool behindAnyCamera(const std::vector<TrailCameraPose> &cameras, const Eigen::Vector3d &X) {
  for (const TrailCameraPose &camera : cameras) {
    // Written so that a NaN depth counts as behind; depth 0 does not.
    if (!((camera.worldToCamera * (X - camera.center)).z() >= 0.0)) return true;
  }
  return false;
}

}  // namespace odometry
