#ifndef ORVANDEL_SLAM_OPTIMIZATION_REPROJECTION_RESIDUALS_H_
#define ORVANDEL_SLAM_OPTIMIZATION_REPROJECTION_RESIDUALS_H_

// Reprojection residuals: one per key point of a map-point observation.
//
// With key-frame pose (p, q), map point X and camera extrinsic (c, r), the
// point in the camera frame is y = R(r)·R(q)ᵀ·(X − p) + c and its normalised
// image point n = (y₁/y₃, y₂/y₃). The depth is not tested: a point behind
// the camera projects through its negative depth. Conventions of the
// evaluate functions as in pose_residuals.h.

#include <ceres/sized_cost_function.h>

#include <Eigen/Core>

#include "slam/optimization/problem_adapter.h"

namespace slam {
namespace optimization {

// W·(n − observation), the observation in normalised image coordinates.
// Blocks: key-frame position, orientation, map point, camera position,
// camera orientation.
bool evaluate(const ProblemAdapter::ResidualBlock::ReprojectionError &block,
              const double *const *parameters, double *residuals, double **jacobians);

// The observed ray is carried onto the optical axis by A = rayRotation;
// with z = A·y (the extrinsic being constant here) the residual is
// W·(z₁/d, z₂/d, 1/d − ρ), d = z₃ clamped below at 0.001: the tangent of the
// angular error about the observed ray and the inverse-depth error. Where
// the clamp holds, d is constant and the Jacobian follows it, so it stays
// finite. Blocks: key-frame position, orientation, map point.
bool evaluate(const ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth &block,
              const double *const *parameters, double *residuals, double **jacobians);

// The constants of a record with depth in double precision: the widened
// matrices and the extrinsic's rotation matrix. The solver evaluates each
// residual many times; made once per record, they spare every evaluation
// the same conversions and the same rotation, with the same bits.
struct DepthReprojectionConstants {
  Eigen::Matrix3d rayRotation;
  Eigen::Matrix3d sqrtInformation;
  Eigen::Matrix3d extrinsicRotation;
  Eigen::Vector3d extrinsicPosition;
  double inverseDepth = 0;
  // Row-major copies of the three matrices, for the vector Jacobian.
  Eigen::Matrix<double, 3, 3, Eigen::RowMajor> rayRotationRows;
  Eigen::Matrix<double, 3, 3, Eigen::RowMajor> sqrtInformationRows;
  Eigen::Matrix<double, 3, 3, Eigen::RowMajor> extrinsicRotationRows;
};
DepthReprojectionConstants depthReprojectionConstants(
    const ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth &block);
// As the record's evaluate, from its constants. The Jacobian products run
// on AVX2 where the processor has it and `vectorJacobian` is set, with the
// same bits either way.
bool evaluate(const DepthReprojectionConstants &constants, const double *const *parameters,
              double *residuals, double **jacobians, bool vectorJacobian = true);

// The cost function of a reprojection residual with depth, holding the
// record's constants.
class ReprojectionErrorWithDepthTerm final : public ceres::SizedCostFunction<3, 3, 4, 3> {
 public:
  explicit ReprojectionErrorWithDepthTerm(
      const ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth &block)
      : constants(depthReprojectionConstants(block)) {}

  void assign(const ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth &block) {
    constants = depthReprojectionConstants(block);
  }

  bool Evaluate(const double *const *parameters, double *residuals,
                double **jacobians) const override {
    return evaluate(constants, parameters, residuals, jacobians);
  }

 private:
  DepthReprojectionConstants constants;
};

// W·(f(n, k) − observation) with the camera projection f and intrinsics k
// (the sixth block, `intrinsicCount` doubles); fails when f fails. Blocks as
// ReprojectionError, then the intrinsics.
bool evaluateWithCamera(const std::array<float, 2> &observation,
                        const std::array<float, 4> &sqrtInformation, int intrinsicCount,
                        const CameraProjectionFunction &projection, const double *const *parameters,
                        double *residuals, double **jacobians);

// The cost function of a reprojection residual whose camera intrinsics (N =
// 3 or 4 of them) are optimised.
template <int N>
class ReprojectionErrorWithVariableCamera final
    : public ceres::SizedCostFunction<2, 3, 4, 3, 3, 4, N> {
 public:
  static_assert(N == 3 || N == 4, "cameras have 3 or 4 intrinsics");

  explicit ReprojectionErrorWithVariableCamera(
      const ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera &block)
      : observation(block.observation),
        sqrtInformation(block.sqrtInformation),
        cameraProjection(block.cameraProjection) {}

  void assign(const ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera &block) {
    observation = block.observation;
    sqrtInformation = block.sqrtInformation;
    cameraProjection = block.cameraProjection;
  }

  bool Evaluate(const double *const *parameters, double *residuals,
                double **jacobians) const override {
    return evaluateWithCamera(observation, sqrtInformation, N, *cameraProjection, parameters,
                              residuals, jacobians);
  }

 private:
  std::array<float, 2> observation;
  std::array<float, 4> sqrtInformation;
  const CameraProjectionFunction *cameraProjection;
};

}  // namespace optimization
}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_REPROJECTION_RESIDUALS_H_
