#ifndef ORVANDEL_UTIL_ABSOLUTE_POSE_ESTIMATOR_H_
#define ORVANDEL_UTIL_ABSOLUTE_POSE_ESTIMATOR_H_

// Absolute pose of a calibrated camera by sample consensus, keeping the
// sample consensus, its sampler, quality measure and scratch lists alive
// between calls so that a caller estimating pose after pose rebuilds nothing.

#include <memory>
#include <vector>

#include "util/sample_consensus/calibrated_absolute_pose_estimator.h"
#include "util/sample_consensus/ransac_parameters.h"

namespace theia {

// Sampler codes of `ReusableCalibratedAbsolutePoseEstimator::create`; any
// other code selects plain RANSAC.
enum SamplerCode : int {
  kRansacSampler = 0,
  kProsacSampler = 1,
  kExhaustiveSampler = 3,
};

class ReusableCalibratedAbsolutePoseEstimator {
 public:
  // `parameters` is referred to and must outlive the estimator. Sampler code
  // 1 gives PROSAC (match order is the quality ranking, best first), 3 the
  // exhaustive loop, anything else RANSAC. When the sample consensus cannot be
  // initialised a line says so on standard output and the estimator is
  // returned all the same.
  static std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> create(
      const RansacParameters &parameters, int samplerCode);
  // A temporary parameter block would not outlive the estimator.
  static std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> create(
      const RansacParameters &&parameters, int samplerCode) = delete;

  virtual ~ReusableCalibratedAbsolutePoseEstimator() = default;

  // True when a pose with at least one inlier was found; see
  // SampleConsensusEstimator::estimate.
  virtual bool estimate(const std::vector<FeatureCorrespondence2D3D> &matches,
                        CalibratedAbsolutePose *pose, RansacSummary *summary) = 0;
};

}  // namespace theia

#endif  // ORVANDEL_UTIL_ABSOLUTE_POSE_ESTIMATOR_H_
