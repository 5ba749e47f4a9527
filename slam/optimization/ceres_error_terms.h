#ifndef ORVANDEL_SLAM_OPTIMIZATION_CERES_ERROR_TERMS_H_
#define ORVANDEL_SLAM_OPTIMIZATION_CERES_ERROR_TERMS_H_

// Fixed-size cost functions wrapping the residual records: each holds a copy
// of its record and hands the solver's arrays to the record's analytic
// evaluate function.

#include <ceres/sized_cost_function.h>

#include <algorithm>

#include "slam/optimization/inertial_residuals.h"
#include "slam/optimization/pose_residuals.h"
#include "slam/optimization/problem_adapter.h"
#include "slam/optimization/reprojection_residuals.h"

namespace slam {
namespace optimization {

template <typename Block, int... BlockSizes>
class GenericCeresErrorTerm final
    : public ceres::SizedCostFunction<Block::kResidualCount, BlockSizes...> {
 public:
  explicit GenericCeresErrorTerm(const Block &block) : block(block) {}

  // Takes the values of another record of the same kind (a pooled cost
  // function refilled for the next problem).
  void assign(const Block &other) { block = other; }

  bool Evaluate(const double *const *parameters, double *residuals,
                double **jacobians) const override {
    return evaluate(block, parameters, residuals, jacobians);
  }

 private:
  Block block;
};

// As GenericCeresErrorTerm for a two-row record, with a third residual that
// is always zero (and zero Jacobian rows).
template <typename Block, int... BlockSizes>
class PaddedCeresErrorTerm final : public ceres::SizedCostFunction<3, BlockSizes...> {
  static_assert(Block::kResidualCount == 2, "pads two-row records");

 public:
  explicit PaddedCeresErrorTerm(const Block &block) : block(block) {}

  void assign(const Block &other) { block = other; }

  bool Evaluate(const double *const *parameters, double *residuals,
                double **jacobians) const override {
    // The Jacobians are row major: the record's two rows fill the start of
    // each three-row block.
    if (!evaluate(block, parameters, residuals, jacobians)) return false;
    residuals[2] = 0.0;
    if (jacobians != nullptr) {
      constexpr int sizes[] = {BlockSizes...};
      for (std::size_t i = 0; i < sizeof...(BlockSizes); ++i) {
        if (jacobians[i] != nullptr) {
          std::fill(jacobians[i] + 2 * sizes[i], jacobians[i] + 3 * sizes[i], 0.0);
        }
      }
    }
    return true;
  }

 private:
  Block block;
};

// As GenericCeresErrorTerm, for records that also read the adapter's noise
// parameters (which must outlive the problem).
template <typename Block, int... BlockSizes>
class GenericCeresErrorTermWithNoiseParameters final
    : public ceres::SizedCostFunction<Block::kResidualCount, BlockSizes...> {
 public:
  GenericCeresErrorTermWithNoiseParameters(const Block &block,
                                           const ProblemAdapter::NoiseParameters *noise)
      : block(block), noise(noise) {}

  void assign(const Block &other) { block = other; }

  bool Evaluate(const double *const *parameters, double *residuals,
                double **jacobians) const override {
    return evaluate(block, *noise, parameters, residuals, jacobians);
  }

 private:
  Block block;
  const ProblemAdapter::NoiseParameters *noise;
};

}  // namespace optimization
}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_CERES_ERROR_TERMS_H_
