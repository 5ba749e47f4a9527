/*
 * Builds synthetic camera intrinsics and rigs of cameras fixed rigidly to the IMU, each rig camera
 * pairing a built tracker camera with a 4x4 imuToCamera transform. The mono, stereo and fan rigs
 * all start from options.imuToFirstCamera and left-multiply a first-camera-to-camera-k transform,
 * so every camera's extrinsics follow from the first camera's. imuToWorldLookingAlong works the
 * other way round: it picks the IMU orientation that points a given camera along a world
 * direction.
 */
#include "testing/camera_rig.h"

#include <Eigen/Geometry>
#include <cmath>
#include <stdexcept>

namespace testing_support {

tracker::CameraModelDefinition pinholeDefinition(int width, int height,
                                                 double horizontalFovDegrees) {
  tracker::CameraModelDefinition d;
  // focal = (width / 2) / tan(fov / 2), so a ray at half the field of view lands half a width from
  // the centre; for example, 640 px at 90 degrees gives a focal length of 320.
  const double focal = 0.5 * width / std::tan(0.5 * horizontalFovDegrees * M_PI / 180.0);
  d.focalLengthX = focal;
  d.focalLengthY = focal;
  // The centre of pixels 0..width-1, e.g. 319.5 for 640, so the borders lie at -0.5 and width -
  // 0.5.
  d.principalPointX = 0.5 * (width - 1);
  d.principalPointY = 0.5 * (height - 1);
  d.model = static_cast<int>(tracker::CameraModel::PINHOLE);
  return d;
}

tracker::CameraModelDefinition fisheyeDefinition(int width, int height, double fovDegrees) {
  // Mild distortion, r = f (theta + k1 theta^3 + ...), scaled so that theta =
  // fov / 2 lands on the left and right image borders.
  const std::vector<double> k = {0.02, -0.006, 0.001, -0.0002};
  const double theta = 0.5 * fovDegrees * M_PI / 180.0;
  const double t2 = theta * theta;
  // The distorted radius over f at the border angle, for example theta = 75 degrees, about 1.309
  // rad, for a 150 degree field of view.
  const double thetad = theta * (1 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
  tracker::CameraModelDefinition d;
  // With r = f * thetad, this makes the border ray land exactly half a width from the principal
  // point.
  d.focalLengthX = 0.5 * width / thetad;
  d.focalLengthY = d.focalLengthX;
  d.principalPointX = 0.5 * (width - 1);
  d.principalPointY = 0.5 * (height - 1);
  d.model = static_cast<int>(tracker::CameraModel::KANNALA_BRANDT);
  d.distortionCoefficients = k;
  return d;
}

Eigen::Matrix4d defaultImuToCamera() {
  // IMU axes x forward, y left, z up (before the tilt) expressed in camera axes.
  Eigen::Matrix3d swap;
  // Applied to an IMU vector (x, y, z), it gives camera coordinates (-y, -z, x): IMU forward
  // becomes camera z, IMU left becomes camera -x, and IMU up becomes camera -y.
  swap << 0, -1, 0,  //
      0, 0, -1,      //
      1, 0, 0;
  // 0.35 rad, about 20 degrees, about an oblique axis; it is applied after the swap, so it acts in
  // camera axes.
  const Eigen::Matrix3d tilt =
      Eigen::AngleAxisd(0.35, Eigen::Vector3d(0.3, 0.8, -0.5).normalized()).toRotationMatrix();
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = tilt * swap;
  // The IMU origin in camera coordinates, a few centimetres off, so that a wrong translation sign
  // shows.
  m.topRightCorner<3, 1>() = Eigen::Vector3d(0.031, -0.012, 0.007);
  return m;
}

namespace {

RigCamera makeCamera(const CameraRigOptions &options, const Eigen::Matrix4d &imuToCamera) {
  RigCamera c;
  // Every rig camera is built from the same definition and image size.
  c.camera = tracker::Camera::build(options.definition, options.width, options.height);
  c.imuToCamera = imuToCamera;
  return c;
}

}  // namespace

CameraRig makeMonoRig(const CameraRigOptions &options) {
  CameraRig rig;
  rig.cameras.push_back(makeCamera(options, options.imuToFirstCamera));
  return rig;
}

CameraRig makeStereoRig(const CameraRigOptions &options) {
  // Camera 0 comes from the mono rig, so it uses imuToFirstCamera unchanged.
  CameraRig rig = makeMonoRig(options);
  // p2 = R21 (p1 - c2), c2 = (baseline, 0, 0) in the first camera's frame.
  const double angle = options.secondCameraRotation.norm();
  // The axis is the vector divided by its norm, so a zero rotation vector takes the identity
  // branch instead of dividing by zero.
  const Eigen::Matrix3d r21 =
      angle > 0.0
          ? Eigen::AngleAxisd(angle, options.secondCameraRotation / angle).toRotationMatrix()
          : Eigen::Matrix3d::Identity();
  Eigen::Matrix4d firstToSecond = Eigen::Matrix4d::Identity();
  firstToSecond.topLeftCorner<3, 3>() = r21;
  // The translation -R21 c2 follows from p2 = R21 p1 - R21 c2.
  firstToSecond.topRightCorner<3, 1>() = -r21 * Eigen::Vector3d(options.baseline, 0.0, 0.0);
  // The product maps IMU to first camera to second camera, in that order.
  rig.cameras.push_back(makeCamera(options, firstToSecond * options.imuToFirstCamera));
  return rig;
}

CameraRig makeFanRig(const CameraRigOptions &options, int count, double yawStep, double radius) {
  if (count < 1) throw std::invalid_argument("a rig needs a camera");
  CameraRig rig;
  for (int k = 0; k < count; ++k) {
    // Columns of r: camera k's axes in the first camera's frame; c: its centre.
    const Eigen::Matrix3d r =
        Eigen::AngleAxisd(k * yawStep, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // For k = 0, r is the identity and c is zero. For a yaw of pi/2, r.col(2) = (1, 0, 0), so c =
    // radius * (1, 0, -1). Every centre therefore sits radius from (0, 0, -radius).
    const Eigen::Vector3d c = radius * (r.col(2) - Eigen::Vector3d::UnitZ());
    // p_k = r^T (p_0 - c)
    Eigen::Matrix4d firstToCamera = Eigen::Matrix4d::Identity();
    firstToCamera.topLeftCorner<3, 3>() = r.transpose();
    firstToCamera.topRightCorner<3, 1>() = -r.transpose() * c;
    rig.cameras.push_back(makeCamera(options, firstToCamera * options.imuToFirstCamera));
  }
  return rig;
}

Eigen::Matrix3d imuToWorldLookingAlong(const Eigen::Matrix4d &imuToCamera,
                                       const Eigen::Vector3d &forward) {
  const Eigen::Vector3d z = forward.normalized();
  const Eigen::Vector3d down(0.0, 0.0, -1.0);
  // The cross product with down is horizontal and perpendicular to forward. It vanishes when
  // forward is vertical, so the check rejects that case.
  Eigen::Vector3d x = down.cross(z);
  if (x.norm() < 1e-9) throw std::invalid_argument("the viewing direction must not be vertical");
  x.normalize();
  Eigen::Matrix3d cameraToWorld;
  cameraToWorld.col(0) = x;
  // z cross x completes a right-handed frame whose y has a negative world z, so image y points
  // downward.
  cameraToWorld.col(1) = z.cross(x);
  cameraToWorld.col(2) = z;
  // Going IMU to camera and then camera to world gives imuToWorld.
  return cameraToWorld * imuToCamera.topLeftCorner<3, 3>();
}

}  // namespace testing_support
