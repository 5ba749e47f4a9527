#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_TRAIL_CAMERA_POSE_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_TRAIL_CAMERA_POSE_H_

// The camera of one observation placed on a filter pose: every visual
// measurement compares a point seen from such a camera with its observation.
//
// With the pose's position p and quaternion q (R(q) maps world into IMU
// coordinates, not normalised, see util::rotationMatrixWithDerivatives) and the
// camera's IMU-to-camera transform [A | t]:
//   worldToCamera M = A R(q), center c = p - M^T t,
// and a world point X lies at M (X - c) in the camera.

#include <Eigen/Core>
#include <array>
#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
struct ObservationRef;

struct TrailCameraPose {
  Eigen::Vector3d center = Eigen::Vector3d::Zero();
  Eigen::Matrix3d worldToCamera = Eigen::Matrix3d::Identity();
  // A dR/dq_k for the quaternion components k = 0 .. 3 (w, x, y, z).
  std::array<Eigen::Matrix3d, 4> rotationDerivatives = {
      {Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(),
       Eigen::Matrix3d::Zero()}};
  Eigen::Vector3d imuToCameraTranslation = Eigen::Vector3d::Zero();
  // Filled only by TrackWindow::gatherStereoPoints: the observation's stereo
  // point in this camera, in inverse-depth form, with its derivative with
  // respect to (x0, y0, x1, y1) and its covariance.
  bool hasStereoPoint = false;
  Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
  Eigen::Matrix<double, 3, 4> stereoPointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
  Eigen::Matrix3d stereoPointCovariance = Eigen::Matrix3d::Zero();
};

// The camera with IMU-to-camera transform `imuToCamera` on the pose (p, q).
TrailCameraPose makeTrailCameraPose(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
                                    const Eigen::Matrix4d &imuToCamera);

// One camera pose per ref, in ref order: ref.frameIndex i uses filter pose
// i - 1 (the current pose for entry 0), ref.cameraIndex the frame whose
// IMU-to-camera transform mounts the camera. A camera index outside `frames`
// throws std::out_of_range ("invalid vector subscript").
void computeCameraPoses(const EKF &filter, const std::vector<tracker::Frame *> &frames,
                        const std::vector<ObservationRef> &refs, std::vector<TrailCameraPose> &out);

// The same for one ref, without derivatives.
void computeCameraPose(const EKF &filter, const std::vector<tracker::Frame *> &frames,
                       const ObservationRef &ref, Eigen::Vector3d &center,
                       Eigen::Matrix3d &worldToCamera);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_TRAIL_CAMERA_POSE_H_
