/*
 * Rebuilds an observed point's map position from its stored depth and first key point.
 */
#include "slam/map/map_records.h"

#include "slam/map/map.h"
#include "util/logging.h"

namespace slam {

bool MapPointObservation::pointFromDepth(const util::SE3 &keyFramePose, const Map &map,
                                         Eigen::Vector3d &out) const {
  if (depth < 0.0f) return false;
  ORVANDEL_CHECK_CODE(!keyPoints.empty(), 17);
  const CameraKeyPoint &keyPoint = keyPoints.front();
  const Camera &camera = map.camera(keyPoint.camera);
  Eigen::Vector3d ray;
  if (!camera.model->unprojectToRay(Eigen::Vector2f(keyPoint.x, keyPoint.y), ray)) return false;
  // Depth scales the unprojected ray, so depth is measured along the ray, not along the optical
  // axis.
  const Eigen::Vector3d inCamera = static_cast<double>(depth) * ray;
  // The inverse camera pose brings camera coordinates into camera 0, then the key frame pose
  // brings them into the map.
  out = keyFramePose * (camera.pose.inverse() * inCamera);
  return true;
}

}  // namespace slam
