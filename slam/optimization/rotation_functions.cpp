#include "slam/optimization/rotation_functions.h"

#include <cmath>

#include "util/transform.h"

namespace slam {
namespace optimization {

Eigen::Matrix3d rotationAndDerivatives(const Eigen::Vector4d &q,
                                       std::array<Eigen::Matrix3d, 4> &derivatives) {
  // The shared helper takes (w, x, y, z) and returns the w derivative first.
  std::array<Eigen::Matrix3d, 4> wFirst;
  const Eigen::Matrix3d r =
      util::rotationMatrixWithDerivatives(Eigen::Vector4d(q(3), q(0), q(1), q(2)), wFirst);
  derivatives[0] = wFirst[1];
  derivatives[1] = wFirst[2];
  derivatives[2] = wFirst[3];
  derivatives[3] = wFirst[0];
  return r;
}

Eigen::Matrix3d rotation(const Eigen::Vector4d &q) {
  return util::quaternionToRotationMatrix(Eigen::Vector4d(q(3), q(0), q(1), q(2)));
}

Eigen::Vector3d quaternionLog(const Eigen::Vector4d &q, Matrix34d *jacobian) {
  const double w = q(3);
  const double s = w < 0 ? -1.0 : 1.0;
  double c = 2 * s;
  double dcdw = 0;
  // Below the threshold the angle is large enough for acos/√ to be accurate;
  // above it c is within a relative 3.3e-6 of its limit 2s, taken as is.
  if (s * w < 0.99999) {
    const double oneMinusW2 = 1 - w * w;
    const double angle = std::acos(s * w);
    c = 2 * s * angle / std::sqrt(oneMinusW2);
    dcdw = -2 / oneMinusW2 + 2 * s * w * angle * std::pow(oneMinusW2, -1.5);
  }
  const Eigen::Vector3d v = q.head<3>();
  if (jacobian != nullptr) {
    jacobian->leftCols<3>() = c * Eigen::Matrix3d::Identity();
    jacobian->col(3) = dcdw * v;
  }
  return c * v;
}

Eigen::Vector3d halfRotationError(const Eigen::Vector4d &a, const Eigen::Vector4d &b,
                                  Matrix34d *jacobian) {
  const Eigen::Vector4d bInverse = conjugate(b);
  const Eigen::Vector4d p = quaternionProduct(bInverse, a);
  if (jacobian == nullptr) return 0.5 * quaternionLog(p);
  Matrix34d logJacobian;
  const Eigen::Vector3d result = 0.5 * quaternionLog(p, &logJacobian);
  *jacobian = 0.5 * logJacobian * leftProductMatrix(bInverse);
  return result;
}

Eigen::Matrix4d leftProductMatrix(const Eigen::Vector4d &q) {
  const double x = q(0), y = q(1), z = q(2), w = q(3);
  Eigen::Matrix4d l;
  l << w, -z, y, x,  //
      z, w, -x, y,   //
      -y, x, w, z,   //
      -x, -y, -z, w;
  return l;
}

Eigen::Matrix4d rightProductMatrix(const Eigen::Vector4d &q) {
  const double x = q(0), y = q(1), z = q(2), w = q(3);
  Eigen::Matrix4d m;
  m << w, z, -y, x,  //
      -z, w, x, y,   //
      y, -x, w, z,   //
      -x, -y, -z, w;
  return m;
}

Eigen::Vector4d quaternionProduct(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
  return leftProductMatrix(a) * b;
}

Eigen::Vector4d conjugate(const Eigen::Vector4d &q) {
  return Eigen::Vector4d(-q(0), -q(1), -q(2), q(3));
}

Eigen::Matrix4d conjugationMatrix() { return Eigen::Vector4d(-1, -1, -1, 1).asDiagonal(); }

}  // namespace optimization
}  // namespace slam
