/*
 * Supplies the factory behind ReusableCalibratedAbsolutePoseEstimator. A hidden class owns one
 * absolute-pose estimator plus one sample consensus built around it for the chosen sampler. Every
 * estimate call goes to that same sample consensus, so the state it keeps carries over from call
 * to call.
 */
#include "util/absolute_pose_estimator.h"

#include <iostream>

#include "util/sample_consensus/sample_consensus_estimator.h"

namespace theia {
namespace {

class ReusableCalibratedAbsolutePoseEstimatorImpl : public ReusableCalibratedAbsolutePoseEstimator {
 public:
  ReusableCalibratedAbsolutePoseEstimatorImpl(const RansacParameters &parameters, int samplerCode) {
    // Only codes 1 and 3 pick a special sampler. Every other value, including 0, falls through to
    // plain RANSAC.
    switch (samplerCode) {
      case kProsacSampler:
        sampleConsensus =
            std::make_unique<Prosac<CalibratedAbsolutePoseEstimator>>(parameters, poseEstimator);
        break;
      case kExhaustiveSampler:
        sampleConsensus = std::make_unique<ExhaustiveRansac<CalibratedAbsolutePoseEstimator>>(
            parameters, poseEstimator);
        break;
      default:
        sampleConsensus =
            std::make_unique<Ransac<CalibratedAbsolutePoseEstimator>>(parameters, poseEstimator);
        break;
    }
    // A failed initialisation is only reported on standard output, and construction still
    // completes.
    if (!sampleConsensus->initialize()) {
      std::cout << "Could not initialize ransac estimator for estimating two view reconstructions"
                << std::endl;
    }
  }

  bool estimate(const std::vector<FeatureCorrespondence2D3D> &matches, CalibratedAbsolutePose *pose,
                RansacSummary *summary) override {
    return sampleConsensus->estimate(matches, pose, summary);
  }

 private:
  // This member is declared before sampleConsensus, which is built around it, so it is constructed
  // first and destroyed last.
  CalibratedAbsolutePoseEstimator poseEstimator;
  std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> sampleConsensus;
};

}  // namespace

std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator>
ReusableCalibratedAbsolutePoseEstimator::create(const RansacParameters &parameters,
                                                int samplerCode) {
  return std::make_unique<ReusableCalibratedAbsolutePoseEstimatorImpl>(parameters, samplerCode);
}

}  // namespace theia
