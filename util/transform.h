#ifndef ORVANDEL_UTIL_TRANSFORM_H_
#define ORVANDEL_UTIL_TRANSFORM_H_

// Rigid transforms and the rotation conventions shared by the filter, the
// visual update, the outputs and the map.
//
// Two quaternion layouts live side by side, both Hamilton:
// - transform layout: the orientation inside `SE3` / `Transformf` is an
//   Eigen quaternion, stored x, y, z, w;
// - filter layout: the Kalman filter and the free rotation functions below
//   take a plain Eigen::Vector4d stored w, x, y, z.
//
// 4x4 matrices are Eigen's default column-major: element (r, c) sits at
// storage index 4c + r, so the translation occupies storage 12..14.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>

namespace util {

namespace detail {

// Hamilton quaternion (w, x, y, z) of a 3x3 rotation block, by the
// trace-based conversion: the largest of w, x, y, z is found through the
// diagonal so that the square root is taken of a well-conditioned value.
// No normalisation. With a positive trace, w is positive.
Eigen::Vector4d quaternionOfRotationBlock(const Eigen::Matrix3d &a);

}  // namespace detail

// Carries a transform in single precision; widened to double before any
// arithmetic.
struct Transformf {
  Eigen::Vector3f position = Eigen::Vector3f::Zero();
  Eigen::Quaternionf orientation = Eigen::Quaternionf::Identity();

  Transformf() = default;
  Transformf(const Eigen::Vector3f &position, const Eigen::Quaternionf &orientation)
      : position(position), orientation(orientation) {}
};

// Rigid transform mapping p to R(orientation) * p + position. The
// quaternion is taken as stored: no operation normalises it unless it says so.
template <typename PositionScalar, typename OrientationScalar>
struct SE3Base {
  using Vector3 = Eigen::Matrix<PositionScalar, 3, 1>;
  using Quaternion = Eigen::Quaternion<OrientationScalar>;
  using Matrix3 = Eigen::Matrix<PositionScalar, 3, 3>;
  using Matrix4 = Eigen::Matrix<PositionScalar, 4, 4>;

  Vector3 position = Vector3::Zero();
  Quaternion orientation = Quaternion::Identity();

  SE3Base() = default;
  SE3Base(const Vector3 &position, const Quaternion &orientation)
      : position(position), orientation(orientation) {}

  static SE3Base identity() { return SE3Base(); }

  // Rotates v by the quaternion as stored: with u = (x, y, z) and
  // t = 2 (u x v), the result is v + w t + u x t. Equals R(q) v for unit q.
  static Vector3 rotate(const Quaternion &q, const Vector3 &v) {
    const Vector3 u = q.vec().template cast<PositionScalar>();
    const Vector3 t = PositionScalar(2) * u.cross(v);
    return v + PositionScalar(q.w()) * t + u.cross(t);
  }

  // The product this * other: other is applied first. Not normalised.
  SE3Base compose(const SE3Base &other) const {
    return SE3Base(position + rotate(orientation, other.position), orientation * other.orientation);
  }
  SE3Base operator*(const SE3Base &other) const { return compose(other); }

  // a * b with b widened component by component first.
  static SE3Base composeWithFloat(const SE3Base &a, const Transformf &b) {
    return a.compose(SE3Base(b.position.cast<PositionScalar>(),
                             b.orientation.template cast<OrientationScalar>()));
  }

  // Applies the transform to a point of any scalar type; the point is
  // widened to the transform's precision first.
  template <typename Derived>
  Vector3 operator*(const Eigen::MatrixBase<Derived> &point) const {
    static_assert(Derived::RowsAtCompileTime == 3 && Derived::ColsAtCompileTime == 1,
                  "a 3-vector is expected");
    const Vector3 widened = point.template cast<PositionScalar>();
    return rotate(orientation, widened) + position;
  }

  // Conjugate orientation (not divided by the norm), so this is the exact
  // inverse only for a unit quaternion.
  SE3Base inverse() const {
    const Quaternion conjugate = orientation.conjugate();
    return SE3Base(-rotate(conjugate, position), conjugate);
  }

  SE3Base normalized() const {
    SE3Base result = *this;
    if (orientation.squaredNorm() > 0) result.orientation.coeffs() /= orientation.norm();
    return result;
  }

  // The unit-quaternion formula applied to the stored quaternion; not
  // orthonormal when the quaternion's norm has drifted from 1.
  Matrix3 rotationMatrix() const {
    const PositionScalar x = orientation.x(), y = orientation.y(), z = orientation.z(),
                         w = orientation.w();
    Matrix3 r;
    r << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),  //
        2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),   //
        2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
    return r;
  }

  // Homogeneous matrix with the rotation of the normalised quaternion, so
  // the block is a proper rotation even after drift.
  Matrix4 toMatrix() const {
    Matrix4 m = Matrix4::Identity();
    m.template topLeftCorner<3, 3>() = normalized().rotationMatrix();
    m.template block<3, 1>(0, 3) = position;
    return m;
  }

  // From a 4x4 (or 3x4) matrix: the last column's top three entries give the
  // position, the upper-left block a normalised quaternion; the bottom row of
  // a 4x4 matrix is ignored.
  template <typename Derived>
  static SE3Base fromMatrix(const Eigen::MatrixBase<Derived> &m) {
    static_assert(Derived::ColsAtCompileTime == 4, "a 3x4 or 4x4 matrix is expected");
    const Eigen::Matrix3d block = m.template block<3, 3>(0, 0).template cast<double>();
    const Eigen::Vector4d q = detail::quaternionOfRotationBlock(block);
    SE3Base result(m.template block<3, 1>(0, 3).template cast<PositionScalar>(),
                   Quaternion(OrientationScalar(q(0)), OrientationScalar(q(1)),
                              OrientationScalar(q(2)), OrientationScalar(q(3))));
    return result.normalized();
  }
};

// The double-precision transform used throughout the system.
using SE3 = SE3Base<double, double>;
using Transform = SE3;

// R~(q) for a filter quaternion q = (w, x, y, z), the quadratic form
// [[w²+x²−y²−z², 2(xy−wz), 2(xz+wy)], ...], not normalised: for any q it
// equals |q|² R(q / |q|), which the filter's Jacobians rely on. Inline: the
// least-squares residuals form several per evaluation.
inline Eigen::Matrix3d quaternionToRotationMatrix(const Eigen::Vector4d &q) {
  const double w = q(0), x = q(1), y = q(2), z = q(3);
  Eigen::Matrix3d r;
  r << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y),  //
      2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),   //
      2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z;
  return r;
}

// R~(q) as above, and its partial derivatives with respect to w, x, y and z,
// in that order.
Eigen::Matrix3d rotationMatrixWithDerivatives(const Eigen::Vector4d &q,
                                              std::array<Eigen::Matrix3d, 4> &derivatives);

// Angular velocity (radians per unit of dt) taking filter orientation q2 to
// q1 over dt; zero when dt <= 0. The shorter of the two equivalent rotations
// is used, so the sign of either quaternion does not matter.
Eigen::Vector3d angularVelocity(const Eigen::Vector4d &q1, const Eigen::Vector4d &q2, double dt);

// The rotation about the z axis closest to r (maximises trace(Yᵀ r)).
Eigen::Matrix3d projectToYawRotation(const Eigen::Matrix3d &r);

}  // namespace util

#endif  // ORVANDEL_UTIL_TRANSFORM_H_
