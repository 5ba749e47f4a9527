/*
 * Computes the adaptive iteration bound that the sample-consensus loop lowers as better models are
 * found.
 */
#include "util/sample_consensus/sample_consensus_estimator.h"

#include <algorithm>
#include <cmath>

namespace theia {

int computeMaxIterations(const RansacParameters &parameters, int sampleSize, double inlierRatio) {
  // At w = 1, log(1 - w^s) would be log(0) = -inf, so this case returns the minimum directly.
  if (inlierRatio == 1.0) return parameters.minIterations;
  const int s = sampleSize + (parameters.useLocalOptimization ? 1 : 0);
  const double epsilon = 2.220446049250313e-16;
  const double needed = std::log(parameters.failureProbability) /
                        (std::log(1.0 - std::pow(inlierRatio, s)) - epsilon);
  const double bounded = std::max(static_cast<double>(parameters.minIterations),
                                  std::min(needed, static_cast<double>(parameters.maxIterations)));
  // The cast truncates, so 916.4 gives 916.
  return static_cast<int>(bounded);
}

}  // namespace theia
