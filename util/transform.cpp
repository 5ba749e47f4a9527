#include "util/transform.h"

#include <cmath>

namespace util {

namespace detail {

Eigen::Vector4d quaternionOfRotationBlock(const Eigen::Matrix3d &a) {
  Eigen::Vector4d q;  // w, x, y, z
  const double trace = a(0, 0) + a(1, 1) + a(2, 2);
  if (trace > 0) {
    const double t = std::sqrt(trace + 1);
    const double s = 0.5 / t;
    q << t / 2, (a(2, 1) - a(1, 2)) * s, (a(0, 2) - a(2, 0)) * s, (a(1, 0) - a(0, 1)) * s;
    return q;
  }
  // Start from the largest diagonal entry: its component is the largest of
  // x, y, z and the square root below stays away from zero.
  int i = 0;
  if (a(1, 1) > a(0, 0)) i = 1;
  if (a(2, 2) > a(i, i)) i = 2;
  const int j = (i + 1) % 3;
  const int k = (j + 1) % 3;
  const double t = std::sqrt(a(i, i) - a(j, j) - a(k, k) + 1);
  const double s = 0.5 / t;
  q(0) = (a(k, j) - a(j, k)) * s;
  q(1 + i) = t / 2;
  q(1 + j) = (a(j, i) + a(i, j)) * s;
  q(1 + k) = (a(k, i) + a(i, k)) * s;
  return q;
}

}  // namespace detail

Eigen::Matrix3d rotationMatrixWithDerivatives(const Eigen::Vector4d &q,
                                              std::array<Eigen::Matrix3d, 4> &derivatives) {
  const double w = q(0), x = q(1), y = q(2), z = q(3);
  // Every entry of R~ is quadratic in (w, x, y, z), so each partial
  // derivative entry is ±2 times a single component.
  derivatives[0] << w, -z, y,  //
      z, w, -x,                //
      -y, x, w;
  derivatives[1] << x, y, z,  //
      y, -x, -w,              //
      z, w, -x;
  derivatives[2] << -y, x, w,  //
      x, y, z,                 //
      -w, z, -y;
  derivatives[3] << -z, -w, x,  //
      w, -z, y,                 //
      x, y, z;
  for (Eigen::Matrix3d &d : derivatives) d *= 2;
  return quaternionToRotationMatrix(q);
}

Eigen::Vector3d angularVelocity(const Eigen::Vector4d &q1, const Eigen::Vector4d &q2, double dt) {
  if (dt <= 0) return Eigen::Vector3d::Zero();
  // r = conj(q2) ⊗ q1, the rotation from q2 to q1.
  const double w1 = q1(0), x1 = q1(1), y1 = q1(2), z1 = q1(3);
  const double w2 = q2(0), x2 = -q2(1), y2 = -q2(2), z2 = -q2(3);
  Eigen::Vector4d r;
  r << w2 * w1 - x2 * x1 - y2 * y1 - z2 * z1,  //
      w2 * x1 + x2 * w1 + y2 * z1 - z2 * y1,   //
      w2 * y1 - x2 * z1 + y2 * w1 + z2 * x1,   //
      w2 * z1 + x2 * y1 - y2 * x1 + z2 * w1;
  if (r(0) < 0) r = -r;  // q and −q are the same rotation: take the shorter way.
  const double theta = 2 * std::acos(r(0));
  // The axis-angle vector is θ·axis and (x, y, z) = sin(θ/2)·axis; the factor
  // tends to 2 as θ → 0. acos gives NaN when rounding pushes |w| above 1.
  double factor = 2;
  if (theta > 1e-6) factor = theta / std::sin(theta / 2);
  return factor * r.tail<3>() / dt;
}

Eigen::Matrix3d projectToYawRotation(const Eigen::Matrix3d &r) {
  const double yaw = std::atan2(r(1, 0) - r(0, 1), r(0, 0) + r(1, 1));
  return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

}  // namespace util
