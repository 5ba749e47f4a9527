/*
 * Places the camera of each observation on a filter pose, combining the EKF pose's position and
 * quaternion with the mount of the frame that the observation's camera index picks.
 * computeCameraPoses builds one full TrailCameraPose per ref, rotation derivatives included, while
 * computeCameraPose gives only the centre and rotation of a single ref. Both read the mount
 * through imuToCameraOf, which checks the index first.
 */
#include "odometry/visual_update/trail_camera_pose.h"

#include <stdexcept>

#include "odometry/filter/ekf.h"
#include "odometry/visual_update/track_window.h"
#include "tracker/camera/frame.h"
#include "util/transform.h"

namespace odometry {

namespace {

Eigen::Matrix4d imuToCameraOf(const std::vector<tracker::Frame *> &frames,
                              const ObservationRef &ref) {
  // The index is widened to int64_t before it is compared with the frame count, so negative
  // indices and indices past the end both throw instead of reading outside frames.
  if (ref.cameraIndex < 0 || ref.cameraIndex >= static_cast<int64_t>(frames.size())) {
    throw std::out_of_range("invalid vector subscript");
  }
  return frames[static_cast<std::size_t>(ref.cameraIndex)]->getImuToCamera();
}

}  // namespace

TrailCameraPose makeTrailCameraPose(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
                                    const Eigen::Matrix4d &imuToCamera) {
  const Eigen::Matrix3d A = imuToCamera.topLeftCorner<3, 3>();
  const Eigen::Vector3d t = imuToCamera.block<3, 1>(0, 3);
  std::array<Eigen::Matrix3d, 4> dR;
  const Eigen::Matrix3d R = util::rotationMatrixWithDerivatives(q, dR);
  TrailCameraPose pose;
  pose.worldToCamera = A * R;
  // For example, an identity mount with t = (-0.1, 0, 0) on p = 0 and q = (1, 0, 0, 0) puts the
  // centre at (0.1, 0, 0).
  pose.center = p - pose.worldToCamera.transpose() * t;
  // A does not depend on q, so each derivative of M is A times the matching derivative of R.
  for (int k = 0; k < 4; ++k) pose.rotationDerivatives[k] = A * dR[k];
  pose.imuToCameraTranslation = t;
  return pose;
}

void computeCameraPoses(const EKF &filter, const std::vector<tracker::Frame *> &frames,
                        const std::vector<ObservationRef> &refs,
                        std::vector<TrailCameraPose> &out) {
  // If a later ref throws, out keeps the poses built before it.
  out.clear();
  for (const ObservationRef &ref : refs) {
    const Eigen::Matrix4d imuToCamera = imuToCameraOf(frames, ref);
    const int pose = ref.frameIndex - 1;
    out.push_back(
        makeTrailCameraPose(filter.posePosition(pose), filter.poseOrientation(pose), imuToCamera));
  }
}

void computeCameraPose(const EKF &filter, const std::vector<tracker::Frame *> &frames,
                       const ObservationRef &ref, Eigen::Vector3d &center,
                       Eigen::Matrix3d &worldToCamera) {
  const Eigen::Matrix4d imuToCamera = imuToCameraOf(frames, ref);
  const int pose = ref.frameIndex - 1;
  worldToCamera = imuToCamera.topLeftCorner<3, 3>() *
                  util::quaternionToRotationMatrix(filter.poseOrientation(pose));
  center = filter.posePosition(pose) - worldToCamera.transpose() * imuToCamera.block<3, 1>(0, 3);
}

}  // namespace odometry
