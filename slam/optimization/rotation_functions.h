#ifndef ORVANDEL_SLAM_OPTIMIZATION_ROTATION_FUNCTIONS_H_
#define ORVANDEL_SLAM_OPTIMIZATION_ROTATION_FUNCTIONS_H_

// Quaternion helpers shared by every residual block of the map optimisation.
//
// Quaternions are stored x, y, z, w (Hamilton); matrices are column-major
// doubles. Nothing here normalises its input: the residual blocks take the
// stored components as they are, so that their analytic Jacobians are the
// derivatives with respect to all four stored numbers, and the solver's
// quaternion manifold keeps the blocks on the unit sphere.

#include <Eigen/Core>
#include <array>

#include "util/transform.h"

namespace slam {
namespace optimization {

using Matrix34d = Eigen::Matrix<double, 3, 4>;

// R(q) in its homogeneous quadratic form (R00 = w²+x²−y²−z², ...) and its
// partial derivatives with respect to x, y, z and w, in that order. For a
// unit quaternion R(q) is the rotation matrix of q.
Eigen::Matrix3d rotationAndDerivatives(const Eigen::Vector4d &q,
                                       std::array<Eigen::Matrix3d, 4> &derivatives);

// R(q) alone, the same homogeneous form: util's for the x, y, z, w order.
inline Eigen::Matrix3d rotation(const Eigen::Vector4d &q) {
  return util::quaternionToRotationMatrix(Eigen::Vector4d(q(3), q(0), q(1), q(2)));
}

// The 3×4 matrices whose column k (k = x, y, z, w) is (∂R/∂q_k)·v and
// (∂R/∂q_k)ᵀ·v, for the homogeneous R(q) above: the derivatives of R(q)·v
// and R(q)ᵀ·v with respect to the stored components, written out directly
// instead of through the four 3×3 derivative matrices.
Matrix34d rotationDerivativesTimes(const Eigen::Vector4d &q, const Eigen::Vector3d &v);
Matrix34d transposedRotationDerivativesTimes(const Eigen::Vector4d &q, const Eigen::Vector3d &v);

// Rotation vector of q: c·vec(q) with c = 2s·acos(s·w)/√(1 − w²), s the sign
// of w, so q and −q give the same vector; near the identity (s·w ≥ 0.99999)
// c = 2s. The optional Jacobian (3×4) is [c·I | dc/dw · vec(q)], the
// derivative of that expression with respect to the stored components.
Eigen::Vector3d quaternionLog(const Eigen::Vector4d &q, Matrix34d *jacobian = nullptr);

// ½·quaternionLog(b⁻¹⊗a), the half rotation taking b to a. The optional
// Jacobian is taken with respect to the components of a.
Eigen::Vector3d halfRotationError(const Eigen::Vector4d &a, const Eigen::Vector4d &b,
                                  Matrix34d *jacobian = nullptr);

// L with q⊗r = L·r, and M with r⊗q = M·r.
Eigen::Matrix4d leftProductMatrix(const Eigen::Vector4d &q);
Eigen::Matrix4d rightProductMatrix(const Eigen::Vector4d &q);

// Hamilton product a⊗b and the conjugate (−x, −y, −z, w).
Eigen::Vector4d quaternionProduct(const Eigen::Vector4d &a, const Eigen::Vector4d &b);
Eigen::Vector4d conjugate(const Eigen::Vector4d &q);

// d(conjugate(q))/dq = diag(−1, −1, −1, 1).
Eigen::Matrix4d conjugationMatrix();

}  // namespace optimization
}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_ROTATION_FUNCTIONS_H_
