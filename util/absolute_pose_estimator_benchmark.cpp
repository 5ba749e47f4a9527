// Time per absolute-pose estimate from 200 matches of which half are wrong,
// with the engine's default settings, for the RANSAC and PROSAC samplers.

#include <benchmark/benchmark.h>

#include "testing/absolute_pose_scene.h"
#include "util/absolute_pose_estimator.h"

namespace {

// The scene is built once per benchmark: 200 matches, half of them wrong, with fixed noise and
// seed. cleanFirst moves the clean matches to the front, the order PROSAC takes as best first.
void estimatePose(benchmark::State &state, int samplerCode, bool cleanFirst) {
  testing_support::AbsolutePoseSceneOptions options;
  options.count = 200;
  options.wrongFraction = 0.5;
  options.featureNoise = 1e-4;
  options.seed = 3;
  testing_support::AbsolutePoseScene scene = testing_support::makeAbsolutePoseScene(options);
  if (cleanFirst) testing_support::putCleanMatchesFirst(&scene);

  theia::RansacParameters parameters;
  // One seeded generator serves every timed estimate, so each estimate draws new samples while the
  // whole run stays repeatable.
  parameters.rng = std::make_shared<theia::RandomNumberGenerator>(4649u);
  parameters.errorThreshold = 0.0001;
  parameters.failureProbability = 0.0001;
  parameters.minInlierRatio = 0.1;
  parameters.minIterations = 50;
  parameters.maxIterations = 500;
  parameters.useMle = true;
  // parameters is a local that lives until the function returns, which meets create's rule that it
  // outlive the estimator.
  auto estimator = theia::ReusableCalibratedAbsolutePoseEstimator::create(parameters, samplerCode);

  theia::CalibratedAbsolutePose pose;
  theia::RansacSummary summary;
  double iterations = 0.0, inliers = 0.0;
  for (auto _ : state) {
    const bool found = estimator->estimate(scene.matches, &pose, &summary);
    benchmark::DoNotOptimize(found);
    iterations += summary.numIterations;
    inliers += static_cast<double>(summary.inliers.size());
  }
  // kAvgIterations divides the summed counts by the number of timed runs, giving the mean RANSAC
  // iterations and the mean inlier count per estimate.
  state.counters["iterations"] = benchmark::Counter(iterations, benchmark::Counter::kAvgIterations);
  state.counters["inliers"] = benchmark::Counter(inliers, benchmark::Counter::kAvgIterations);
}

void ransac(benchmark::State &state) { estimatePose(state, theia::kRansacSampler, false); }
void prosac(benchmark::State &state) { estimatePose(state, theia::kProsacSampler, false); }
void prosacGoodMatchesFirst(benchmark::State &state) {
  estimatePose(state, theia::kProsacSampler, true);
}

BENCHMARK(ransac)->Unit(benchmark::kMicrosecond);
BENCHMARK(prosac)->Unit(benchmark::kMicrosecond);
BENCHMARK(prosacGoodMatchesFirst)->Unit(benchmark::kMicrosecond);

}  // namespace
