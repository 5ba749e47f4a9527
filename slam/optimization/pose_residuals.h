#ifndef ORVANDEL_SLAM_OPTIMIZATION_POSE_RESIDUALS_H_
#define ORVANDEL_SLAM_OPTIMIZATION_POSE_RESIDUALS_H_

// Residuals on key-frame poses alone: priors on a pose, its position or its
// tilt, the gauge fix of the heading, and pose-graph constraints between two
// key frames.
//
// Every evaluate function follows the solver's contract: `parameters` holds
// one pointer per parameter block in the record's order, `residuals` the
// block's residual count, and `jacobians` is null or one row-major
// residuals × block-size matrix per block, each null when not wanted.
// Orientation Jacobians are derivatives with respect to the four stored
// quaternion components; rotations use the homogeneous form of R(q), which
// is the rotation matrix for a unit quaternion. None of these fail.

#include "slam/optimization/problem_adapter.h"

namespace slam {
namespace optimization {

// W·(p + R(q)·offset − position): the world position of a body-frame point
// against a measured one. Blocks: position, orientation.
bool evaluate(const ProblemAdapter::ResidualBlock::AbsolutePositionPrior &block,
              const double *const *parameters, double *residuals, double **jacobians);

// W·P·R(q)ᵀ·direction with P the two projection rows: with direction the
// world vertical and P orthogonal to the odometry's body vertical, it
// vanishes when the tilt of q equals the odometry's, whatever the heading.
// Block: orientation.
bool evaluate(const ProblemAdapter::ResidualBlock::GravityPrior &block,
              const double *const *parameters, double *residuals, double **jacobians);

// gaugeWeight · (q⊗g⁻¹)_z, the heading of q relative to the reference g
// about the world vertical. Block: orientation.
bool evaluate(const ProblemAdapter::ResidualBlock::GaugeFixConstraint &block,
              const ProblemAdapter::NoiseParameters &noise, const double *const *parameters,
              double *residuals, double **jacobians);

// W·(R(m_q)ᵀ·(p − m_p), 2·vec(m_q⁻¹⊗q)). Blocks: position, orientation.
bool evaluate(const ProblemAdapter::ResidualBlock::PosePrior &block,
              const double *const *parameters, double *residuals, double **jacobians);

// The pose of A seen from B, (R(q_B)ᵀ·(p_A − p_B), q_B⁻¹⊗q_A), against the
// measured relative pose m: W·(R(m_q)ᵀ·(R(q_B)ᵀ·(p_A − p_B) − m_p),
// 2·vec(m_q⁻¹⊗q_B⁻¹⊗q_A)). Blocks: position A, orientation A, position B,
// orientation B.
bool evaluate(const ProblemAdapter::ResidualBlock::PoseGraphConstraint &block,
              const double *const *parameters, double *residuals, double **jacobians);

// The pose-graph residual times the switch weight s (fifth block, bounded to
// [0, 1]) plus a seventh residual (1 − s)·λ, so that a constraint that
// contradicts the rest can be switched off at the price λ.
bool evaluate(const ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint &block,
              const double *const *parameters, double *residuals, double **jacobians);

}  // namespace optimization
}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_POSE_RESIDUALS_H_
