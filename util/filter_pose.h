#ifndef ORVANDEL_UTIL_FILTER_POSE_H_
#define ORVANDEL_UTIL_FILTER_POSE_H_

// Conversions between the filter's pose (position p and orientation q stored
// w, x, y, z, with R~(q) rotating world coordinates into the body frame) and
// column-major 4x4 homogeneous matrices, plus small helpers used beside them.

#include <Eigen/Core>
#include <array>
#include <vector>

namespace util {

// Body-to-world pose [R~(q)ᵀ, p; 0 0 0 1]. q is not normalised.
Eigen::Matrix4d poseMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q);

// P(p, q) · X⁻¹, where X maps the body frame into another device-fixed frame
// (a camera, the output frame). X is inverted as a general 4x4 matrix.
Eigen::Matrix4d cameraToWorldMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
                                    const Eigen::Matrix4d &x);

// X · P(p, q)⁻¹ = X · [R~(q), −R~(q)·p; 0 0 0 1]; the identity when q is all
// zeros (an orientation that was never set).
Eigen::Matrix4d worldToCameraMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
                                    const Eigen::Matrix4d &x);

// p and q with P(p, q) = A⁻¹·B.
void relativePose(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b, Eigen::Vector3d &p,
                  Eigen::Vector4d &q);

// qb with the yaw difference to qa removed: the filter quaternion of
// R~(qb)·Yᵀ, Y being the yaw part of R~(qa)ᵀ·R~(qb).
Eigen::Vector4d removeYawOffset(const Eigen::Vector4d &qa, const Eigen::Vector4d &qb);

// Filter quaternion q with R~(q) = m (trace-based, not normalised).
Eigen::Vector4d rotationMatrixToQuaternion(const Eigen::Matrix3d &m);

// Spherical interpolation from q1 (t = 0) towards q2 (t = 1) along the
// shorter arc; the result is not normalised.
Eigen::Vector4d slerp(const Eigen::Vector4d &q1, const Eigen::Vector4d &q2, double t);

// f = (x/z, y/z, 1/z) of a point; writes J = ∂f/∂(x, y, z) and, when given,
// ∂J/∂x, ∂J/∂y, ∂J/∂z. z = 0 is not checked.
Eigen::Vector3d inverseDepthProjection(
    const Eigen::Vector3d &point, Eigen::Matrix3d &jacobian,
    std::array<Eigen::Matrix3d, 3> *jacobianDerivatives = nullptr);

// Sample standard deviation (divisor n − 1); 0 for a single value.
double standardDeviation(const std::vector<double> &values);

}  // namespace util

#endif  // ORVANDEL_UTIL_FILTER_POSE_H_
