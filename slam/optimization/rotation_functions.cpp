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

// Every entry of R(q) is a quadratic form in q, so each derivative is
// linear: with u = (x, y, z), both products share u·v (the entries that the
// diagonal of ∂R/∂x, ∂R/∂y, ∂R/∂z carries) and w·v ± u × v (the w column).
Matrix34d rotationDerivativesTimes(const Eigen::Vector4d &q, const Eigen::Vector3d &v) {
  const double x = q(0), y = q(1), z = q(2), w = q(3);
  const double v0 = v(0), v1 = v(1), v2 = v(2);
  const double uv = x * v0 + y * v1 + z * v2;
  Matrix34d d;
  d << uv, -y * v0 + x * v1 + w * v2, -z * v0 - w * v1 + x * v2, w * v0 - z * v1 + y * v2,  //
      y * v0 - x * v1 - w * v2, uv, w * v0 - z * v1 + y * v2, z * v0 + w * v1 - x * v2,     //
      z * v0 + w * v1 - x * v2, -w * v0 + z * v1 - y * v2, uv, -y * v0 + x * v1 + w * v2;
  return 2 * d;
}

Matrix34d transposedRotationDerivativesTimes(const Eigen::Vector4d &q, const Eigen::Vector3d &v) {
  const double x = q(0), y = q(1), z = q(2), w = q(3);
  const double v0 = v(0), v1 = v(1), v2 = v(2);
  const double uv = x * v0 + y * v1 + z * v2;
  Matrix34d d;
  d << uv, -y * v0 + x * v1 - w * v2, -z * v0 + w * v1 + x * v2, w * v0 + z * v1 - y * v2,  //
      y * v0 - x * v1 + w * v2, uv, -w * v0 - z * v1 + y * v2, -z * v0 + w * v1 + x * v2,   //
      z * v0 - w * v1 - x * v2, w * v0 + z * v1 - y * v2, uv, y * v0 - x * v1 + w * v2;
  return 2 * d;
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
