// Poses and camera poses of the public interface.

#include <Eigen/Dense>
#include <cmath>

#include "api/values/conversions.h"
#include "orvandel/camera.h"

namespace orvandel {

namespace {

// The rotation block of a quaternion (w last in the record), without
// normalising it: a non-unit quaternion gives a scaled rotation.
Eigen::Matrix3d rotationOf(const Quaternion &q) {
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  Eigen::Matrix3d R;
  R << w * w + x * x - y * y - z * z, 2 * x * y - 2 * w * z, 2 * x * z + 2 * w * y,  //
      2 * x * y + 2 * w * z, w * w - x * x + y * y - z * z, 2 * y * z - 2 * w * x,   //
      2 * x * z - 2 * w * y, 2 * y * z + 2 * w * x, w * w - x * x - y * y + z * z;
  return R;
}

Eigen::Matrix4d matrixOf(const Pose &pose) {
  Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
  M.topLeftCorner<3, 3>() = rotationOf(pose.orientation);
  M.block<3, 1>(0, 3) = api::fromVector3d(pose.position);
  return M;
}

// The quaternion of a rotation matrix: from the trace when it is positive,
// otherwise from the largest diagonal element i (ties keep the lower index),
// which keeps the square root well away from zero.
Quaternion quaternionOf(const Eigen::Matrix3d &R) {
  double q[3];
  double w;
  const double trace = R(0, 0) + R(1, 1) + R(2, 2);
  if (trace > 0.0) {
    const double s = std::sqrt(trace + 1.0);
    w = s / 2.0;
    q[0] = (R(2, 1) - R(1, 2)) / (2.0 * s);
    q[1] = (R(0, 2) - R(2, 0)) / (2.0 * s);
    q[2] = (R(1, 0) - R(0, 1)) / (2.0 * s);
  } else {
    int i = 0;
    if (R(1, 1) > R(0, 0)) i = 1;
    if (R(2, 2) > R(i, i)) i = 2;
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    const double s = std::sqrt(R(i, i) - R(j, j) - R(k, k) + 1.0);
    q[i] = s / 2.0;
    w = (R(k, j) - R(j, k)) / (2.0 * s);
    q[j] = (R(j, i) + R(i, j)) / (2.0 * s);
    q[k] = (R(k, i) + R(i, k)) / (2.0 * s);
  }
  return {q[0], q[1], q[2], w};
}

}  // namespace

Matrix4d Pose::asMatrix() const { return api::matrix4ToArray(matrixOf(*this)); }

Pose Pose::fromMatrix(double time, const Matrix4d &matrix) {
  const Eigen::Matrix4d M = api::matrix4FromArray(matrix);
  Pose pose;
  pose.time = time;
  pose.position = {M(0, 3), M(1, 3), M(2, 3)};
  pose.orientation = quaternionOf(M.topLeftCorner<3, 3>());
  return pose;
}

Matrix4d CameraPose::getCameraToWorldMatrix() const { return pose.asMatrix(); }

Matrix4d CameraPose::getWorldToCameraMatrix() const {
  return api::matrix4ToArray(matrixOf(pose).inverse());
}

Vector3d CameraPose::getPosition() const { return pose.position; }

bool CameraPose::pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin,
                              Vector3d &direction) const {
  origin = pose.position;
  const bool ok = camera->pixelToRay(pixel, direction);
  direction = api::toVector3d(rotationOf(pose.orientation) * api::fromVector3d(direction));
  return ok;
}

bool CameraPose::worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const {
  const Eigen::Vector4d p =
      matrixOf(pose).inverse() * Eigen::Vector4d(point.x, point.y, point.z, 1);
  return camera->rayToPixel(api::toVector3d(p.head<3>()), pixel);
}

}  // namespace orvandel
