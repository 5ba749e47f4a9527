#include "util/sample_consensus/sample_consensus_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>

namespace theia {
namespace {

// A model that is just a value with a tag telling candidates apart.
struct Level {
  double value = 0.0;
  int tag = -1;
};

// Fits a constant level to one datum. Configurable so the loop's rules can be
// watched: how often it was asked, extra candidates per sample, failure.
class LevelEstimator : public Estimator<double, Level> {
 public:
  int sampleSize() const override { return 1; }
  bool estimateModel(const std::vector<double> &data, std::vector<Level> *models) const override {
    ++calls;
    models->clear();
    if (fail) return false;
    for (int copy = 0; copy < candidatesPerSample; ++copy) {
      models->push_back({data[0] + offset, nextTag++});
    }
    return true;
  }
  double error(const double &datum, const Level &model) const override {
    return std::abs(datum - model.value);
  }

  mutable int calls = 0;
  mutable int nextTag = 0;
  int candidatesPerSample = 1;
  double offset = 0.0;
  bool fail = false;
};

RansacParameters levelParameters() {
  RansacParameters parameters;
  parameters.rng = std::make_shared<RandomNumberGenerator>(42u);
  parameters.errorThreshold = 0.5;
  parameters.failureProbability = 0.01;
  parameters.minIterations = 5;
  parameters.maxIterations = 1000;
  return parameters;
}

// 30 data near 10 and 70 outliers spread far from it.
std::vector<double> levelData() {
  std::vector<double> data;
  for (int i = 0; i < 100; ++i) data.push_back(i % 10 < 3 ? 10.0 + 0.001 * i : 100.0 + 7.0 * i);
  return data;
}

TEST(IterationBound, FollowsTheFormula) {
  RansacParameters parameters;
  parameters.failureProbability = 0.0001;
  parameters.minIterations = 50;
  parameters.maxIterations = 10000;
  // log(1e-4) / (log(1 - 0.1^2) - eps) = 916.4...
  EXPECT_EQ(computeMaxIterations(parameters, 2, 0.1), 916);
  // log(1e-4) / log(1 - 0.5^3) = 68.97...
  EXPECT_EQ(computeMaxIterations(parameters, 3, 0.5), 68);
  EXPECT_EQ(computeMaxIterations(parameters, 3, 1.0), 50);
  EXPECT_EQ(computeMaxIterations(parameters, 3, 0.99), 50);  // formula below the minimum
  EXPECT_EQ(computeMaxIterations(parameters, 3, 0.0), 10000);
  parameters.maxIterations = 500;
  EXPECT_EQ(computeMaxIterations(parameters, 3, 0.1), 500);
  // Local optimisation counts one more datum: 0.5^4 needs more samples.
  parameters.useLocalOptimization = true;
  const double expected =
      std::log(0.0001) / (std::log(1.0 - std::pow(0.5, 4)) - 2.220446049250313e-16);
  EXPECT_EQ(computeMaxIterations(parameters, 3, 0.5), static_cast<int>(expected));
}

TEST(SampleConsensus, FindsTheLevelAndStopsAtTheAdaptiveBound) {
  for (bool useMle : {false, true}) {
    RansacParameters parameters = levelParameters();
    parameters.useMle = useMle;
    LevelEstimator estimator;
    Ransac<LevelEstimator> ransac(parameters, estimator);
    ASSERT_TRUE(ransac.initialize());
    Level level;
    RansacSummary summary;
    ASSERT_TRUE(ransac.estimate(levelData(), &level, &summary)) << useMle;
    EXPECT_NEAR(level.value, 10.05, 0.05);
    EXPECT_EQ(summary.inliers.size(), 30u);
    EXPECT_TRUE(std::is_sorted(summary.inliers.begin(), summary.inliers.end()));
    EXPECT_EQ(summary.numInputDataPoints, 100);
    // With 30 % inliers and p = 0.01 the bound falls to trunc(12.9) = 12.
    EXPECT_EQ(summary.numIterations, 12);
    EXPECT_EQ(estimator.calls, 12);
    EXPECT_NEAR(summary.confidence, 1.0 - std::pow(0.7, 12), 1e-12);
  }
}

// Candidates are scored block by block and dropped once their partial cost
// reaches the best cost: the model found is still the first of the lowest
// full cost among all candidates, and the losing ones were not scored to the
// end.
TEST(SampleConsensus, StoppingALosingCandidateEarlyKeepsTheBestModel) {
  // Records every candidate and counts the residuals computed.
  class RecordingEstimator : public LevelEstimator {
   public:
    bool estimateModel(const std::vector<double> &data, std::vector<Level> *models) const override {
      const bool found = LevelEstimator::estimateModel(data, models);
      candidates.insert(candidates.end(), models->begin(), models->end());
      return found;
    }
    double error(const double &datum, const Level &model) const override {
      ++scored;
      return LevelEstimator::error(datum, model);
    }
    mutable std::vector<Level> candidates;
    mutable long scored = 0;
  };
  std::vector<double> data;  // 1000 data, 16 blocks: 30 % near 10
  for (int i = 0; i < 1000; ++i) data.push_back(i % 10 < 3 ? 10.0 + 1e-4 * i : 100.0 + 7.0 * i);
  for (bool useMle : {false, true}) {
    RansacParameters parameters = levelParameters();
    parameters.useMle = useMle;
    RecordingEstimator estimator;
    estimator.candidatesPerSample = 2;
    Ransac<RecordingEstimator> ransac(parameters, estimator);
    ASSERT_TRUE(ransac.initialize());
    Level level;
    RansacSummary summary;
    ASSERT_TRUE(ransac.estimate(data, &level, &summary));
    // The first candidate of the lowest full cost, scored datum by datum.
    std::unique_ptr<QualityMeasurement> measurement;
    if (useMle) {
      measurement = std::make_unique<MLEQualityMeasurement>(parameters.errorThreshold);
    } else {
      measurement = std::make_unique<InlierSupport>(parameters.errorThreshold);
    }
    double bestCost = std::numeric_limits<double>::max();
    int bestTag = -1;
    std::vector<double> residuals(data.size());
    std::vector<int> inliers;
    for (const Level &candidate : estimator.candidates) {
      for (std::size_t i = 0; i < data.size(); ++i) {
        residuals[i] = std::abs(data[i] - candidate.value);
      }
      const double cost = measurement->computeCost(residuals, &inliers);
      if (cost < bestCost) {
        bestCost = cost;
        bestTag = candidate.tag;
      }
    }
    EXPECT_EQ(level.tag, bestTag) << useMle;
    EXPECT_EQ(summary.inliers.size(), 300u) << useMle;
    // Every candidate fully scored, plus the final pass, would be more.
    const long full = static_cast<long>((estimator.candidates.size() + 1) * data.size());
    EXPECT_LT(estimator.scored, full) << useMle;
  }
}

TEST(SampleConsensus, MinInlierRatioSetsTheFirstBound) {
  RansacParameters parameters = levelParameters();
  parameters.minInlierRatio = 0.5;  // bound trunc(6.6) = 6 from the start
  LevelEstimator estimator;
  estimator.fail = true;
  Ransac<LevelEstimator> ransac(parameters, estimator);
  ASSERT_TRUE(ransac.initialize());
  Level level;
  RansacSummary summary;
  EXPECT_FALSE(ransac.estimate(levelData(), &level, &summary));
  EXPECT_EQ(summary.numIterations, 6);
}

TEST(SampleConsensus, MaxIterationsOneDrawsExactlyOneSample) {
  RansacParameters parameters = levelParameters();
  parameters.maxIterations = 1;
  LevelEstimator estimator;
  Ransac<LevelEstimator> ransac(parameters, estimator);
  ASSERT_TRUE(ransac.initialize());
  Level level;
  RansacSummary summary;
  ransac.estimate(levelData(), &level, &summary);
  EXPECT_EQ(estimator.calls, 1);
  EXPECT_EQ(summary.numIterations, 1);
}

TEST(SampleConsensus, EqualCostKeepsTheFirstModel) {
  // Every sample gives three candidates of exactly the same cost: the very
  // first candidate of the first sample with that cost must be returned.
  RansacParameters parameters = levelParameters();
  parameters.useMle = true;
  std::vector<double> data(20, 3.0);
  LevelEstimator estimator;
  estimator.candidatesPerSample = 3;
  ExhaustiveRansac<LevelEstimator> ransac(parameters, estimator);
  ASSERT_TRUE(ransac.initialize());
  Level level;
  RansacSummary summary;
  ASSERT_TRUE(ransac.estimate(data, &level, &summary));
  EXPECT_EQ(level.tag, 0);
  EXPECT_EQ(summary.inliers.size(), 20u);
}

TEST(SampleConsensus, NoModelOrNoInlierIsFailure) {
  struct Case {
    const char *name;
    bool fail;
    double offset;
  };
  for (const Case &c : {Case{"no model", true, 0.0}, Case{"no inlier", false, 1000.0}}) {
    RansacParameters parameters = levelParameters();
    parameters.maxIterations = 20;
    LevelEstimator estimator;
    estimator.fail = c.fail;
    estimator.offset = c.offset;
    Ransac<LevelEstimator> ransac(parameters, estimator);
    ASSERT_TRUE(ransac.initialize());
    Level level{-7.0, 99};
    RansacSummary summary;
    summary.inliers = {1, 2, 3};
    EXPECT_FALSE(ransac.estimate(levelData(), &level, &summary)) << c.name;
    EXPECT_TRUE(summary.inliers.empty()) << c.name;
    EXPECT_GE(summary.inliers.capacity(), 3u) << c.name;  // the list is reused, not replaced
    EXPECT_EQ(summary.numIterations, 20) << c.name;
    EXPECT_EQ(level.tag, 99) << c.name;  // output left alone
  }
}

TEST(SampleConsensus, TooFewDataOrNotInitialisedIsFailure) {
  RansacParameters parameters = levelParameters();
  LevelEstimator estimator;
  Ransac<LevelEstimator> ransac(parameters, estimator);
  Level level;
  RansacSummary summary;
  EXPECT_FALSE(ransac.estimate(levelData(), &level, &summary));  // not initialised
  ASSERT_TRUE(ransac.initialize());
  EXPECT_FALSE(ransac.estimate({}, &level, &summary));
  EXPECT_EQ(estimator.calls, 0);
}

TEST(SampleConsensus, NotANumberResidualIsNeverAnInlier) {
  std::vector<double> residuals = {0.1, std::nan(""), 0.2, 5.0};
  std::vector<int> inliers;
  MLEQualityMeasurement mle(1.0);
  EXPECT_DOUBLE_EQ(mle.computeCost(residuals, &inliers), 0.1 + 1.0 + 0.2 + 1.0);
  EXPECT_EQ(inliers, (std::vector<int>{0, 2}));
  InlierSupport support(1.0);
  EXPECT_DOUBLE_EQ(support.computeCost(residuals, &inliers), 2.0);
  EXPECT_EQ(inliers, (std::vector<int>{0, 2}));
  // Summed block by block (1 + 3 residuals): the same cost and count.
  for (QualityMeasurement *measurement :
       {static_cast<QualityMeasurement *>(&mle), static_cast<QualityMeasurement *>(&support)}) {
    int count = 0;
    double cost = measurement->addCost(residuals.data(), 1, 0.0, &count);
    cost = measurement->addCost(residuals.data() + 1, 3, cost, &count);
    EXPECT_EQ(cost, measurement->computeCost(residuals, &inliers));
    EXPECT_EQ(count, 2);
  }
}

TEST(Samplers, RandomSamplesAreDistinctAndCoverTheData) {
  RandomSampler sampler(std::make_shared<RandomNumberGenerator>(5u), 3);
  EXPECT_FALSE(sampler.initialize(2));
  ASSERT_TRUE(sampler.initialize(10));
  std::set<int> seen;
  std::vector<int> indices;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(sampler.sample(&indices));
    ASSERT_EQ(indices.size(), 3u);
    EXPECT_EQ(std::set<int>(indices.begin(), indices.end()).size(), 3u);
    for (int index : indices) {
      ASSERT_GE(index, 0);
      ASSERT_LT(index, 10);
      seen.insert(index);
    }
  }
  EXPECT_EQ(seen.size(), 10u);
}

TEST(Samplers, ProsacStartsWithTheBestAndGrowsItsPool) {
  const int n = 50;
  ProsacSampler sampler(std::make_shared<RandomNumberGenerator>(5u), 3);
  EXPECT_FALSE(sampler.initialize(2));
  ASSERT_TRUE(sampler.initialize(n));
  std::vector<int> indices;
  ASSERT_TRUE(sampler.sample(&indices));
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(indices, (std::vector<int>{0, 1, 2}));
  // The pool grows one datum at a time; nothing beyond it is ever drawn.
  int largest = 2;
  std::set<int> seen;
  for (int t = 2; t <= 30000; ++t) {
    ASSERT_TRUE(sampler.sample(&indices));
    ASSERT_EQ(std::set<int>(indices.begin(), indices.end()).size(), 3u);
    const int top = *std::max_element(indices.begin(), indices.end());
    ASSERT_LE(top, largest + 1) << t;
    largest = std::max(largest, top);
    ASSERT_LT(top, n);
    if (t == 2) {
      EXPECT_EQ(top, 3);  // the pool has grown to the four best
    }
    seen.insert(indices.begin(), indices.end());
  }
  // After T_N = 20000 samples the pool is the whole data set.
  EXPECT_EQ(static_cast<int>(seen.size()), n);
  // Re-initialising starts over from the best data.
  ASSERT_TRUE(sampler.initialize(n));
  ASSERT_TRUE(sampler.sample(&indices));
  EXPECT_EQ(*std::max_element(indices.begin(), indices.end()), 2);
}

TEST(Samplers, ExhaustiveEnumeratesCombinationsInOrderAndWraps) {
  ExhaustiveSampler pairs(nullptr, 2);
  ASSERT_TRUE(pairs.initialize(4));
  std::vector<std::vector<int>> got;
  std::vector<int> indices;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(pairs.sample(&indices));
    got.push_back(indices);
  }
  const std::vector<std::vector<int>> expected = {{0, 1}, {0, 2}, {0, 3}, {1, 2},
                                                  {1, 3}, {2, 3}, {0, 1}};
  EXPECT_EQ(got, expected);

  ExhaustiveSampler triples(nullptr, 3);
  ASSERT_TRUE(triples.initialize(5));
  int count = 0;
  do {
    ASSERT_TRUE(triples.sample(&indices));
    ++count;
  } while (indices != std::vector<int>{2, 3, 4});
  EXPECT_EQ(count, 10);  // 5 choose 3
}

}  // namespace
}  // namespace theia
