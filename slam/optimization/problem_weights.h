#ifndef ORVANDEL_SLAM_OPTIMIZATION_PROBLEM_WEIGHTS_H_
#define ORVANDEL_SLAM_OPTIMIZATION_PROBLEM_WEIGHTS_H_

// The weights and frames the map optimiser derives from the map's
// measurements before it fills a residual record.

#include <Eigen/Core>
#include <array>
#include <optional>
#include <utility>

namespace slam {
namespace optimization {

// Square-root information (6×6, column-major, upper triangular) of a pose
// residual from 18 uncertainty values: the orientation group (values 0–8)
// and the position group (values 9–17). The covariance C has the position
// group, read column by column, divided by a² in its upper-left block and
// ‖orientation group‖ / b² times the identity in its lower-right block; the
// result S is the transpose of the lower Cholesky factor of C⁻¹, so SᵀS =
// C⁻¹. Its first three rows weigh the position error, the last three the
// orientation error. An infinite orientation group leaves the orientation
// rows zero. Empty when the values give no finite weight: a NaN among them,
// or C (its position block alone when the orientation group is infinite)
// singular, as a zero position group or a zero orientation group make it.
// Such a residual has nothing to enter a solve with: NaN weights would fail
// the whole solve.
std::optional<std::array<float, 36>> weightFactor(const std::array<float, 18> &uncertainty, float a,
                                                  float b);

// The rotation R (3×3, column-major) that carries the viewing ray of the
// normalised point n onto the optical axis (the identity when the ray is
// within 0.001 rad of it), and the inverse depth 1/max(depth, 0.001). The
// depth must be finite (a NaN would pass through to the inverse depth):
// callers leave out observations whose depth is not.
struct RayAlignment {
  std::array<float, 9> rotation{};
  float inverseDepth = 0;
};
RayAlignment rayAlignment(const Eigen::Vector2f &normalizedPoint, float depth);

// Two directions u, w orthogonal to g (w = g × u), built from the coordinate
// axis along which g is smallest.
std::pair<Eigen::Vector3f, Eigen::Vector3f> orthogonalPair(const Eigen::Vector3f &g);

}  // namespace optimization
}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_PROBLEM_WEIGHTS_H_
