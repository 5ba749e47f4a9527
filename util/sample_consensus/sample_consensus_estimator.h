#ifndef ORVANDEL_UTIL_SAMPLE_CONSENSUS_SAMPLE_CONSENSUS_ESTIMATOR_H_
#define ORVANDEL_UTIL_SAMPLE_CONSENSUS_SAMPLE_CONSENSUS_ESTIMATOR_H_

// The sample-consensus loop, generic over the model estimator (see
// estimator.h). The variants differ only in their sampler: `Ransac` samples
// uniformly, `Prosac` progressively from the best-ranked data, and
// `ExhaustiveRansac` enumerates every combination in order.
//
// The loop draws a minimal sample, solves it, scores every candidate on all
// data (a candidate stops being scored once its cost cannot beat the best)
// and keeps a candidate only when its cost is strictly lower than the best so
// far, so among equal costs the first candidate found stays. Each
// better model lowers the iteration bound to the number of samples needed to
// have drawn one all-inlier sample with the configured confidence.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "util/sample_consensus/estimator.h"
#include "util/sample_consensus/quality_measurement.h"
#include "util/sample_consensus/ransac_parameters.h"
#include "util/sample_consensus/sampler.h"

namespace theia {

// Iteration bound N(w) for inlier ratio w, sample size s (plus one with local
// optimisation) and failure probability p:
//   N(1) = minIterations, otherwise
//   N(w) = trunc(max(minIterations, min(log(p) / (log(1 - w^s) - eps), maxIterations)))
// with eps the double machine epsilon, which keeps the division finite at w = 0.
int computeMaxIterations(const RansacParameters &parameters, int sampleSize, double inlierRatio);

template <class ModelEstimator>
class SampleConsensusEstimator {
 public:
  using Datum = typename ModelEstimator::Datum;
  using Model = typename ModelEstimator::Model;

  // Both arguments are referred to, not copied: they must outlive this object.
  SampleConsensusEstimator(const RansacParameters &parameters, const ModelEstimator &estimator)
      : parameters_(parameters), estimator_(estimator) {}
  SampleConsensusEstimator(const RansacParameters &&, const ModelEstimator &) = delete;
  SampleConsensusEstimator(const RansacParameters &, const ModelEstimator &&) = delete;
  virtual ~SampleConsensusEstimator() = default;

  // Creates the sampler and the quality measure; false when either fails.
  virtual bool initialize() = 0;

  // Runs the loop on `data`. True when a model with at least one inlier was
  // found; it is then written to `bestModel`. When no sample yields a model,
  // or the best model has no inlier, the result is false, `bestModel` is left
  // alone and the summary lists no inliers.
  bool estimate(const std::vector<Datum> &data, Model *bestModel, RansacSummary *summary);

 protected:
  bool initializeWith(std::unique_ptr<Sampler> sampler) {
    sampler_ = std::move(sampler);
    if (parameters_.useMle) {
      qualityMeasurement_ = std::make_unique<MLEQualityMeasurement>(parameters_.errorThreshold);
    } else {
      qualityMeasurement_ = std::make_unique<InlierSupport>(parameters_.errorThreshold);
    }
    return qualityMeasurement_->initialize();
  }

  const RansacParameters &parameters_;
  const ModelEstimator &estimator_;
  std::unique_ptr<Sampler> sampler_;
  std::unique_ptr<QualityMeasurement> qualityMeasurement_;

 private:
  // The cost of a candidate and its number of inliers, scored block by block
  // of data. Once the partial cost is no lower than `bound` the rest is not
  // scored: the full cost could not be lower either (no term is negative),
  // and the candidate is dropped just the same.
  double candidateCost(const std::vector<Datum> &data, const Model &candidate, double bound,
                       int *inlierCount) const {
    // An estimator that sums its residuals into the maximum-likelihood cost
    // as they come stops within a few data of the bound.
    double cost = 0.0;
    if (parameters_.useMle && estimator_.truncatedCost(data, candidate, parameters_.errorThreshold,
                                                       bound, &cost, inlierCount)) {
      return cost;
    }
    // Otherwise a block of 32 lets a losing candidate (most are) stop after
    // fewer residuals than a larger one, while the set-up of each block's
    // residuals (the model's entries broadcast to vectors) stays small beside
    // them.
    constexpr std::size_t kBlock = 32;
    double residuals[kBlock];
    *inlierCount = 0;
    for (std::size_t begin = 0; begin < data.size(); begin += kBlock) {
      const std::size_t end = std::min(data.size(), begin + kBlock);
      estimator_.residualsOfRange(data, candidate, begin, end, residuals);
      cost = qualityMeasurement_->addCost(residuals, end - begin, cost, inlierCount);
      if (!(cost < bound)) break;
    }
    return cost;
  }

  // Scratch kept between calls.
  std::vector<int> sampleIndices_;
  std::vector<Datum> sample_;
  std::vector<Model> candidates_;
  std::vector<double> residuals_;
};

template <class ModelEstimator>
class Ransac : public SampleConsensusEstimator<ModelEstimator> {
 public:
  using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
  bool initialize() override {
    return this->initializeWith(
        std::make_unique<RandomSampler>(this->parameters_.rng, this->estimator_.sampleSize()));
  }
};

template <class ModelEstimator>
class Prosac : public SampleConsensusEstimator<ModelEstimator> {
 public:
  using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
  bool initialize() override {
    return this->initializeWith(
        std::make_unique<ProsacSampler>(this->parameters_.rng, this->estimator_.sampleSize()));
  }
};

template <class ModelEstimator>
class ExhaustiveRansac : public SampleConsensusEstimator<ModelEstimator> {
 public:
  using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
  bool initialize() override {
    return this->initializeWith(
        std::make_unique<ExhaustiveSampler>(this->parameters_.rng, this->estimator_.sampleSize()));
  }
};

template <class ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::estimate(const std::vector<Datum> &data,
                                                        Model *bestModel, RansacSummary *summary) {
  // Field by field, so that a reused summary keeps its inlier list's capacity.
  summary->inliers.clear();
  summary->numInputDataPoints = 0;
  summary->numIterations = 0;
  summary->confidence = 0.0;
  if (!sampler_ || !qualityMeasurement_) return false;
  const int n = static_cast<int>(data.size());
  if (!sampler_->initialize(n)) return false;
  summary->numInputDataPoints = n;
  estimator_.prepareData(data);

  const int sampleSize = estimator_.sampleSize();
  int bound = parameters_.maxIterations;
  if (parameters_.minInlierRatio > 0.0) {
    bound =
        std::min(bound, computeMaxIterations(parameters_, sampleSize, parameters_.minInlierRatio));
  }

  double bestCost = std::numeric_limits<double>::max();
  bool haveModel = false;
  Model best{};
  int iterations = 0;
  for (; iterations < bound; ++iterations) {
    if (!sampler_->sample(&sampleIndices_)) continue;
    sample_.clear();
    for (int index : sampleIndices_) sample_.push_back(data[index]);
    candidates_.clear();
    if (!estimator_.estimateModel(sample_, &candidates_)) continue;
    for (const Model &candidate : candidates_) {
      if (!estimator_.validModel(candidate)) continue;
      int inlierCount = 0;
      const double cost = candidateCost(data, candidate, bestCost, &inlierCount);
      if (!(cost < bestCost)) continue;
      best = candidate;
      bestCost = cost;
      haveModel = true;
      // A lower cost need not mean more inliers (MLE scoring), so the bound
      // only ever shrinks. Ratios below that of a bare sample say nothing.
      const double inlierRatio = static_cast<double>(inlierCount) / n;
      if (inlierRatio < static_cast<double>(sampleSize) / n) continue;
      bound = std::min(bound, computeMaxIterations(parameters_, sampleSize, inlierRatio));
    }
  }
  summary->numIterations = iterations;
  if (!haveModel) return false;

  estimator_.residuals(data, best, &residuals_);
  qualityMeasurement_->computeCost(residuals_, &summary->inliers);
  if (summary->inliers.empty()) return false;
  const double inlierRatio = static_cast<double>(summary->inliers.size()) / n;
  summary->confidence = 1.0 - std::pow(1.0 - std::pow(inlierRatio, sampleSize), iterations);
  *bestModel = best;
  return true;
}

}  // namespace theia

#endif  // ORVANDEL_UTIL_SAMPLE_CONSENSUS_SAMPLE_CONSENSUS_ESTIMATOR_H_
