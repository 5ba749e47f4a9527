/*
 * Tests the reusable absolute-pose estimator on generated scenes with known pose. The cases cover
 * exact recovery with and without MLE for RANSAC and PROSAC, exact inlier sets when half the
 * matches are wrong, and PROSAC succeeding in one draw with ranked matches. They also cover
 * failure on degenerate input, reuse across calls of different sizes, and bit-for-bit
 * repeatability for a fixed seed, including on another thread.
 */
#include "util/absolute_pose_estimator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/absolute_pose_scene.h"

namespace theia {
namespace {

using testing_support::AbsolutePoseScene;
using testing_support::AbsolutePoseSceneOptions;
using testing_support::makeAbsolutePoseScene;

// The engine's defaults for absolute pose.
RansacParameters defaultParameters(unsigned seed) {
  RansacParameters parameters;
  parameters.rng = std::make_shared<RandomNumberGenerator>(seed);
  parameters.errorThreshold = 0.0001;
  parameters.failureProbability = 0.0001;
  parameters.minInlierRatio = 0.1;
  parameters.minIterations = 50;
  parameters.maxIterations = 500;
  parameters.useMle = true;
  return parameters;
}

struct Outcome {
  bool success = false;
  CalibratedAbsolutePose pose;
  RansacSummary summary;
};

Outcome estimateOnce(const AbsolutePoseScene &scene, const RansacParameters &parameters,
                     int samplerCode) {
  // A new estimator and a new parameter block per call mean each outcome starts its random stream
  // at the seed.
  auto estimator = ReusableCalibratedAbsolutePoseEstimator::create(parameters, samplerCode);
  Outcome outcome;
  outcome.success = estimator->estimate(scene.matches, &outcome.pose, &outcome.summary);
  return outcome;
}

TEST(AbsolutePoseEstimator, NoiseFreeMatchesGiveThePoseAndAllInliers) {
  for (int samplerCode : {kRansacSampler, kProsacSampler}) {
    for (bool useMle : {true, false}) {
      for (std::uint64_t seed : {1u, 2u, 3u}) {
        AbsolutePoseSceneOptions options;
        options.seed = seed;
        const AbsolutePoseScene scene = makeAbsolutePoseScene(options);
        RansacParameters parameters = defaultParameters(4649u);
        parameters.useMle = useMle;
        const Outcome outcome = estimateOnce(scene, parameters, samplerCode);
        SCOPED_TRACE(testing::Message()
                     << "sampler " << samplerCode << " mle " << useMle << " scene " << seed);
        ASSERT_TRUE(outcome.success);
        EXPECT_LT((outcome.pose.rotation - scene.rotation).cwiseAbs().maxCoeff(), 1e-9);
        EXPECT_LT((outcome.pose.position - scene.position).cwiseAbs().maxCoeff(), 1e-9);
        EXPECT_EQ(outcome.summary.inliers.size(), scene.matches.size());
        // The scene's default match count is 100.
        EXPECT_EQ(outcome.summary.numInputDataPoints, 100);
        // All inliers: the bound drops to the minimum iterations at once.
        EXPECT_EQ(outcome.summary.numIterations, 50);
        // With every match an inlier, the reported confidence is exactly 1.
        EXPECT_DOUBLE_EQ(outcome.summary.confidence, 1.0);
      }
    }
  }
}

TEST(AbsolutePoseEstimator, HalfWrongMatchesLeaveExactlyTheCleanOnesAsInliers) {
  for (int samplerCode : {kRansacSampler, kProsacSampler}) {
    for (std::uint64_t seed : {11u, 12u, 13u}) {
      AbsolutePoseSceneOptions options;
      options.count = 200;
      options.wrongFraction = 0.5;
      options.featureNoise = 1e-4;  // about a tenth of a pixel at 600 px focal length
      options.seed = seed;
      const AbsolutePoseScene scene = makeAbsolutePoseScene(options);
      const Outcome outcome = estimateOnce(scene, defaultParameters(4649u), samplerCode);
      SCOPED_TRACE(testing::Message() << "sampler " << samplerCode << " scene " << seed);
      ASSERT_TRUE(outcome.success);
      // The inlier list must equal the clean indices element for element, in order.
      EXPECT_EQ(outcome.summary.inliers, scene.cleanIndices());
      // Half inliers bound the loop at trunc(log(1e-4) / log(1 - 0.5^3)) = 68.
      EXPECT_LE(outcome.summary.numIterations, 68);
      EXPECT_LT((outcome.pose.position - scene.position).norm(), 0.05);
    }
  }
}

TEST(AbsolutePoseEstimator, ProsacWithGoodMatchesFirstSucceedsAtOnce) {
  AbsolutePoseSceneOptions options;
  options.count = 200;
  options.wrongFraction = 0.5;
  options.seed = 21;
  AbsolutePoseScene scene = makeAbsolutePoseScene(options);
  testing_support::putCleanMatchesFirst(&scene);
  RansacParameters parameters = defaultParameters(4649u);
  // Only one sample is allowed. With clean matches ranked first, PROSAC's first sample comes from
  // the top of the ranking and is all clean.
  parameters.maxIterations = 1;
  const Outcome prosac = estimateOnce(scene, parameters, kProsacSampler);
  ASSERT_TRUE(prosac.success);
  EXPECT_EQ(prosac.summary.numIterations, 1);
  EXPECT_EQ(prosac.summary.inliers, scene.cleanIndices());
  // The noise is left at the scene default, and the pose is expected within 1e-9.
  EXPECT_LT((prosac.pose.position - scene.position).norm(), 1e-9);
}

TEST(AbsolutePoseEstimator, MaxIterationsOneDrawsOneSample) {
  AbsolutePoseSceneOptions options;
  options.wrongFraction = 0.5;
  const AbsolutePoseScene scene = makeAbsolutePoseScene(options);
  RansacParameters parameters = defaultParameters(4649u);
  parameters.maxIterations = 1;
  const Outcome outcome = estimateOnce(scene, parameters, kRansacSampler);
  // The loop stops at maxIterations even though the failure bound with half wrong matches asks for
  // more.
  EXPECT_EQ(outcome.summary.numIterations, 1);
}

TEST(AbsolutePoseEstimator, NoPoseIsFailure) {
  AbsolutePoseSceneOptions options;
  options.count = 20;
  AbsolutePoseScene scene = makeAbsolutePoseScene(options);
  // All world points on one spot: no sample has a pose.
  for (auto &match : scene.matches) match.worldPoint = Eigen::Vector3d(1.0, 2.0, 3.0);
  const RansacParameters parameters = defaultParameters(1u);
  auto estimator = ReusableCalibratedAbsolutePoseEstimator::create(parameters, 0);
  CalibratedAbsolutePose pose;
  pose.position = Eigen::Vector3d(7.0, 7.0, 7.0);
  RansacSummary summary;
  // On failure the inliers are empty and the caller's pose keeps the values it had before the
  // call.
  EXPECT_FALSE(estimator->estimate(scene.matches, &pose, &summary));
  EXPECT_TRUE(summary.inliers.empty());
  EXPECT_EQ(pose.position, Eigen::Vector3d(7.0, 7.0, 7.0));
  // Fewer than three matches cannot be sampled.
  scene.matches.resize(2);
  EXPECT_FALSE(estimator->estimate(scene.matches, &pose, &summary));
  // With fewer points than a sample needs, the loop does not run at all.
  EXPECT_EQ(summary.numIterations, 0);
}

TEST(AbsolutePoseEstimator, ReusedEstimatorServesCallAfterCall) {
  RansacParameters parameters = defaultParameters(4649u);
  auto estimator = ReusableCalibratedAbsolutePoseEstimator::create(parameters, kRansacSampler);
  for (std::uint64_t seed : {31u, 32u, 33u}) {
    AbsolutePoseSceneOptions options;
    // The three scenes have 61, 62 and 63 matches, so one estimator must handle a different input
    // size on each call.
    options.count = 30 + static_cast<int>(seed);
    options.wrongFraction = 0.3;
    options.seed = seed;
    const AbsolutePoseScene scene = makeAbsolutePoseScene(options);
    CalibratedAbsolutePose pose;
    RansacSummary summary;
    ASSERT_TRUE(estimator->estimate(scene.matches, &pose, &summary));
    EXPECT_EQ(summary.inliers, scene.cleanIndices());
    EXPECT_EQ(summary.numInputDataPoints, options.count);
  }
}

TEST(AbsolutePoseEstimator, SameSeedRepeatsAndAnotherThreadIsIndependent) {
  AbsolutePoseSceneOptions options;
  options.count = 120;
  options.wrongFraction = 0.6;
  options.featureNoise = 3e-4;
  const AbsolutePoseScene scene = makeAbsolutePoseScene(options);
  // Each call builds fresh parameters seeded with 4649, so every run starts the same random
  // stream.
  const auto run = [&] { return estimateOnce(scene, defaultParameters(4649u), kRansacSampler); };
  const Outcome first = run();
  const Outcome second = run();
  ASSERT_TRUE(first.success);
  EXPECT_EQ(first.pose.rotation, second.pose.rotation);  // bit for bit
  EXPECT_EQ(first.pose.position, second.pose.position);
  EXPECT_EQ(first.summary.inliers, second.summary.inliers);
  EXPECT_EQ(first.summary.numIterations, second.summary.numIterations);
  // A different seed samples differently (the noisy scene shows it).
  const Outcome other = estimateOnce(scene, defaultParameters(17u), kRansacSampler);
  EXPECT_NE(other.pose.position, first.pose.position);

  // The same run on a second thread, while a third keeps reseeding and
  // drawing from its own engine, gives the same result.
  Outcome onThread;
  std::atomic<bool> stop{false};
  // This thread only makes and draws from its own generators. The worker must still reproduce the
  // first run exactly, so its sampling depends only on its own seeded generator.
  std::thread noise([&] {
    while (!stop) {
      RandomNumberGenerator generator(5u);
      for (int i = 0; i < 100; ++i) generator.next();
    }
  });
  std::thread worker([&] { onThread = run(); });
  worker.join();
  // stop is set only after the worker has joined, so the noise thread runs for the worker's whole
  // estimate.
  stop = true;
  noise.join();
  EXPECT_EQ(onThread.pose.position, first.pose.position);
  EXPECT_EQ(onThread.summary.inliers, first.summary.inliers);
}

}  // namespace
}  // namespace theia
