#ifndef ORVANDEL_UTIL_SAMPLE_CONSENSUS_RANSAC_PARAMETERS_H_
#define ORVANDEL_UTIL_SAMPLE_CONSENSUS_RANSAC_PARAMETERS_H_

// Settings of one sample-consensus estimation and the summary it writes.

#include <limits>
#include <memory>
#include <vector>

#include "util/sample_consensus/random.h"

namespace theia {

struct RansacParameters {
  // Source of all random draws. When empty, the sampler makes its own
  // generator, seeded from the clock.
  std::shared_ptr<RandomNumberGenerator> rng;
  // A datum is an inlier when its residual is below this value.
  double errorThreshold = -1.0;
  // Accepted probability that the loop stops without having drawn a sample
  // made of inliers only.
  double failureProbability = 0.01;
  // Inlier ratio assumed for the first iteration bound; 0 disables that bound.
  double minInlierRatio = 0.0;
  // Lower limit of the adaptive iteration bound.
  int minIterations = 100;
  // Upper limit of the iteration count.
  int maxIterations = std::numeric_limits<int>::max();
  // Score by the truncated residual sum instead of the outlier count.
  bool useMle = false;
  // Counts one extra datum in the sample size of the iteration bound.
  bool useLocalOptimization = false;
};

struct RansacSummary {
  // Indices of the inliers of the returned model, ascending.
  std::vector<int> inliers;
  int numInputDataPoints = 0;
  int numIterations = 0;
  // 1 - (1 - w^s)^iterations for the inlier ratio w and sample size s.
  double confidence = 0.0;
};

}  // namespace theia

#endif  // ORVANDEL_UTIL_SAMPLE_CONSENSUS_RANSAC_PARAMETERS_H_
