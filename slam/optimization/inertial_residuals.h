#ifndef ORVANDEL_SLAM_OPTIMIZATION_INERTIAL_RESIDUALS_H_
#define ORVANDEL_SLAM_OPTIMIZATION_INERTIAL_RESIDUALS_H_

// Residuals between two consecutive inertial states, each a pose (position,
// orientation) and a velocity-and-biases block (velocity, gyroscope bias,
// accelerometer bias). Blocks, in order: p₁, q₁, (v₁, b_g1, b_a1), p₂, q₂,
// (v₂, b_g2, b_a2); R₁ = R(q₁). Conventions of the evaluate functions as in
// pose_residuals.h. None of these fail.
//
// The two affine factors evaluate linearMap·x + offset on a relative-state
// vector x built from the blocks, with d = R₁ᵀ·(0, 0, −1) the downward
// direction in the first body frame, G·d its two projections on the rows of
// gravityProjection, and h = halfRotationError(q₁⁻¹⊗q₂, referenceRotation):
//
//   entries  ImuBlock (23)               VioFactor (26)
//   1–2      G·d                         G·d
//   3–5      h                           R₁ᵀ·(p₂ − p₁)
//   6–8      R₁ᵀ·(p₂ − p₁ − dt·v₁)        R₁ᵀ·(v₂ − v₁)
//   9–11     R₁ᵀ·(v₂ − v₁)                R₁ᵀ·v₁
//   12–14    b_g1                        h
//   15–17    b_a1                        b_g1
//   18–20    b_g2                        b_a1
//   21–23    b_a2                        b_g2
//   24–26    —                           b_a2

#include "slam/optimization/problem_adapter.h"

namespace slam {
namespace optimization {

// One inertial sample (ω, a) over dt, with the weights of `noise`:
//   a_w = R(q₂)·(a − b_a1) − (0, 0, gravity)
//   (positionWeight/dt)·(p₂ − p₁ − dt·v₁)
//   velocityWeight·((v₂ − v₁)/dt − a_w)
//   (rotationWeight/dt)·(quaternionLog(q₁⁻¹⊗q₂) − (ω − b_g1)·dt)
//   (b_a2 − b_a1)/accelerometerBiasNoise
//   (b_g2 − b_g1)/gyroscopeBiasNoise
bool evaluate(const ProblemAdapter::ResidualBlock::ImuFactor &block,
              const ProblemAdapter::NoiseParameters &noise, const double *const *parameters,
              double *residuals, double **jacobians);

bool evaluate(const ImuBlock<nextGen::NonLinearRecoveredImuFactor> &block,
              const double *const *parameters, double *residuals, double **jacobians);

bool evaluate(const ProblemAdapter::ResidualBlock::VioFactor &block,
              const double *const *parameters, double *residuals, double **jacobians);

}  // namespace optimization
}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_INERTIAL_RESIDUALS_H_
