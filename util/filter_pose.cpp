/*
 * Converts between the filter's position-and-quaternion state and 4x4 homogeneous poses, and
 * provides small numeric helpers that work beside them. poseMatrix builds the body-to-world pose,
 * which the camera and world matrices combine with a device-fixed transform X. The return path
 * from matrices to filter quaternions goes through detail::quaternionOfRotationBlock, with a
 * transpose wherever the block is body-to-world. slerp, inverseDepthProjection and
 * standardDeviation stand alone and share no state.
 */
#include "util/filter_pose.h"

#include <Eigen/Dense>
#include <cmath>
#include <limits>

#include "util/transform.h"

namespace util {

Eigen::Matrix4d poseMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
  // R~(q) takes world into body, so its transpose takes body into world.
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = quaternionToRotationMatrix(q).transpose();
  pose.block<3, 1>(0, 3) = p;
  return pose;
}

Eigen::Matrix4d cameraToWorldMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
                                    const Eigen::Matrix4d &x) {
  // x.inverse() first takes camera coordinates back into the body frame, then the pose carries
  // them into the world.
  return poseMatrix(p, q) * x.inverse();
}

Eigen::Matrix4d worldToCameraMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
                                    const Eigen::Matrix4d &x) {
  // The exact comparison catches only an orientation that was never set, and it returns before X
  // is used; a merely tiny quaternion still goes through the full path.
  if (q.squaredNorm() == 0) return Eigen::Matrix4d::Identity();
  const Eigen::Matrix3d r = quaternionToRotationMatrix(q);
  Eigen::Matrix4d worldToBody = Eigen::Matrix4d::Identity();
  worldToBody.topLeftCorner<3, 3>() = r;
  // Inverting [Rᵀ, p] as a rigid transform gives [R, −R·p] without a general 4x4 inverse; this
  // matches poseMatrix's inverse only while R is orthonormal.
  worldToBody.block<3, 1>(0, 3) = -r * p;
  return x * worldToBody;
}

void relativePose(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b, Eigen::Vector3d &p,
                  Eigen::Vector4d &q) {
  // a⁻¹·b expresses b in a's frame; with a = b it is the identity, giving p = 0 and q = (1, 0, 0,
  // 0).
  const Eigen::Matrix4d m = a.inverse() * b;
  p = m.block<3, 1>(0, 3);
  // The filter quaternion's R~ is the world-to-body rotation, the transpose
  // of the pose's rotation block.
  q = detail::quaternionOfRotationBlock(m.topLeftCorner<3, 3>().transpose());
}

Eigen::Vector4d removeYawOffset(const Eigen::Vector4d &qa, const Eigen::Vector4d &qb) {
  const Eigen::Matrix3d rb = quaternionToRotationMatrix(qb);
  const Eigen::Matrix3d c = quaternionToRotationMatrix(qa).transpose() * rb;
  const Eigen::Matrix3d yaw = projectToYawRotation(c);
  return rotationMatrixToQuaternion(rb * yaw.transpose());
}

Eigen::Vector4d rotationMatrixToQuaternion(const Eigen::Matrix3d &m) {
  return detail::quaternionOfRotationBlock(m);
}

Eigen::Vector4d slerp(const Eigen::Vector4d &q1, const Eigen::Vector4d &q2, double t) {
  const double d = q1.dot(q2);
  const double a = std::abs(d);
  double s1 = 1 - t;
  double s2 = t;
  // Nearly parallel quaternions: sin θ vanishes, linear weights are exact
  // enough and avoid dividing by it.
  if (a < 1 - std::numeric_limits<double>::epsilon()) {
    // Taking the angle of |d| picks the shorter arc, and the sign flip below keeps the weights on
    // that arc. At t = 0, s1 = sin θ / sin θ = 1 and s2 = 0, which returns q1.
    const double theta = std::acos(a);
    const double sinTheta = std::sin(theta);
    s1 = std::sin((1 - t) * theta) / sinTheta;
    s2 = std::sin(t * theta) / sinTheta;
  }
  if (d < 0) s2 = -s2;  // q and −q are one rotation: go the shorter way.
  return s1 * q1 + s2 * q2;
}

Eigen::Vector3d inverseDepthProjection(const Eigen::Vector3d &point, Eigen::Matrix3d &jacobian,
                                       std::array<Eigen::Matrix3d, 3> *jacobianDerivatives) {
  const double x = point.x(), y = point.y(), z = point.z();
  const double iz = 1 / z;
  const double iz2 = iz * iz;
  const double iz3 = iz2 * iz;
  // Rows are the gradients of x/z, y/z and 1/z; for example (0.4, −0.2, 2) gives a third column of
  // (−0.1, 0.05, −0.25).
  jacobian << iz, 0, -x * iz2,  //
      0, iz, -y * iz2,          //
      0, 0, -iz2;
  if (jacobianDerivatives != nullptr) {
    std::array<Eigen::Matrix3d, 3> &d = *jacobianDerivatives;
    // d[k] is ∂J/∂(coordinate k). x appears only in −x/z² and y only in −y/z², so their
    // derivatives each touch one entry; the z derivative takes 1/z → −1/z² and −x/z² → 2x/z³.
    d[0] << 0, 0, -iz2,  //
        0, 0, 0,         //
        0, 0, 0;
    d[1] << 0, 0, 0,  //
        0, 0, -iz2,   //
        0, 0, 0;
    d[2] << -iz2, 0, 2 * x * iz3,  //
        0, -iz2, 2 * y * iz3,      //
        0, 0, 2 * iz3;
  }
  return Eigen::Vector3d(x * iz, y * iz, iz);
}

double standardDeviation(const std::vector<double> &values) {
  // One value (or none) has no spread; the n − 1 divisor would give 0/0.
  if (values.size() < 2) return 0;
  double mean = 0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(values.size());
  double sum = 0;
  for (double v : values) sum += (v - mean) * (v - mean);
  // Example {1, 2, 3, 4}: mean 2.5, squared deviations 2.25 + 0.25 + 0.25 + 2.25 = 5, then √(5/3).
  return std::sqrt(sum / static_cast<double>(values.size() - 1));
}

}  // namespace util
