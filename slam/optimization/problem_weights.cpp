#include "slam/optimization/problem_weights.h"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>

namespace slam {
namespace optimization {

std::optional<std::array<float, 36>> weightFactor(const std::array<float, 18> &uncertainty, float a,
                                                  float b) {
  using Matrix6f = Eigen::Matrix<float, 6, 6>;
  for (const float u : uncertainty) {
    if (std::isnan(u)) return std::nullopt;
  }
  const Eigen::Map<const Eigen::Matrix3f> position(uncertainty.data() + 9);
  const Eigen::Map<const Eigen::Matrix3f> orientation(uncertainty.data());
  // The orientation group is trusted only as a size: an isotropic block.
  const float orientationVariance = orientation.norm() / (b * b);
  Matrix6f covariance = Matrix6f::Zero();
  covariance.topLeftCorner<3, 3>() = position / (a * a);
  covariance.bottomRightCorner<3, 3>() = orientationVariance * Eigen::Matrix3f::Identity();
  Matrix6f s = Matrix6f::Zero();
  if (std::isfinite(orientationVariance)) {
    const Matrix6f information = covariance.partialPivLu().inverse();
    s = Eigen::LLT<Matrix6f>(information).matrixU();
  } else {
    // No orientation information (a prior without orientation has infinite
    // variance there): weigh the position alone and leave the orientation
    // rows zero, where the full inverse would be all NaN.
    const Eigen::Matrix3f information = covariance.topLeftCorner<3, 3>().partialPivLu().inverse();
    s.topLeftCorner<3, 3>() = Eigen::LLT<Eigen::Matrix3f>(information).matrixU();
  }
  // A zero or singular covariance (or one too close to singular for single
  // precision) has no finite inverse.
  if (!s.allFinite()) return std::nullopt;
  std::array<float, 36> result;
  Eigen::Map<Matrix6f>(result.data()) = s;
  return result;
}

RayAlignment rayAlignment(const Eigen::Vector2f &normalizedPoint, float depth) {
  RayAlignment result;
  result.inverseDepth = static_cast<float>(1.0 / std::max(static_cast<double>(depth), 0.001));
  const Eigen::Vector3f ray =
      Eigen::Vector3f(normalizedPoint(0), normalizedPoint(1), 1).normalized();
  // e_z × r: the axis about which r turns away from the optical axis.
  Eigen::Vector3f axis(-ray(1), ray(0), 0);
  const float angle = std::asin(std::min(axis.norm(), 1.0f));
  if (axis.squaredNorm() > 0) axis.normalize();
  Eigen::Matrix3f r = Eigen::Matrix3f::Identity();
  if (std::abs(angle) > 0.001f) {
    // Rodrigues' formula for the rotation by −angle about the axis.
    Eigen::Matrix3f k;
    k << 0, -axis(2), axis(1), axis(2), 0, -axis(0), -axis(1), axis(0), 0;
    r += std::sin(-angle) * k + (1 - std::cos(-angle)) * k * k;
  }
  Eigen::Map<Eigen::Matrix3f>(result.rotation.data()) = r;
  return result;
}

std::pair<Eigen::Vector3f, Eigen::Vector3f> orthogonalPair(const Eigen::Vector3f &g) {
  const Eigen::Vector3f magnitude = g.cwiseAbs();
  Eigen::Vector3f e = Eigen::Vector3f::UnitZ();
  if (magnitude(1) >= magnitude(0) && magnitude(2) >= magnitude(0)) {
    e = Eigen::Vector3f::UnitX();
  } else if (magnitude(0) >= magnitude(1) && magnitude(2) >= magnitude(1)) {
    e = Eigen::Vector3f::UnitY();
  }
  Eigen::Vector3f u = g.cross(e);
  if (u.squaredNorm() > 0) u.normalize();
  return {u, g.cross(u)};
}

}  // namespace optimization
}  // namespace slam
