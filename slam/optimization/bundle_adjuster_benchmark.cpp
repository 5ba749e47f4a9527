// Bundle adjustment on corridor maps: the local run after a new key frame
// (window of 10 key frames, 300 observations each) and the global run.

#include <benchmark/benchmark.h>

#include "parameters/parameters.h"
#include "slam/optimization/bundle_adjuster.h"
#include "slam/optimization/corridor_map.h"

namespace slam {
namespace {

using testing_support::disturb;
using testing_support::makeCorridorMap;
using testing_support::SyntheticMap;

// Adds up the map-point list of each key frame, so a point seen by three key frames counts three
// times. The total is only reported as a counter.
std::size_t observationCount(const Map &map) {
  std::size_t count = 0;
  for (const KeyFrame &k : map.keyFrames()) count += map.keyFrameMapPoints(k.id).size();
  return count;
}

// Each iteration builds a fresh corridor map of 40 key frames and disturbs it. Only the local run
// is timed; building, counting and freeing the map happen with timing paused.
void BM_LocalBundleAdjustment(benchmark::State &state) {
  odometry::Parameters parameters;
  parameters.slam.localBundleAdjustment = true;
  parameters.slam.localBaWindow = 10;
  auto adjuster = BundleAdjuster::create(parameters);
  const int keyFrames = 40;
  unsigned seed = 1;
  std::size_t sliceKeyFrames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto scene = std::make_unique<SyntheticMap>(makeCorridorMap(keyFrames, 300, seed));
    // The seed advances every iteration, so each iteration solves a differently disturbed map.
    disturb(*scene->map, keyFrames - 10, seed++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(adjuster->localBundleAdjustment(*scene->map, -1, {}));
    state.PauseTiming();
    sliceKeyFrames = 0;
    // isKeyFrameInSlice returns a bool, which adds 0 or 1. Only the count from the last iteration
    // reaches the counter.
    for (int k = 0; k < keyFrames; ++k) sliceKeyFrames += adjuster->isKeyFrameInSlice(k);
    scene.reset();
    state.ResumeTiming();
  }
  state.counters["sliceKeyFrames"] = static_cast<double>(sliceKeyFrames);
}
BENCHMARK(BM_LocalBundleAdjustment)->Unit(benchmark::kMillisecond);

// The number of key frames comes from the benchmark argument, 100 or 500. Each size runs exactly
// two iterations.
void BM_GlobalBundleAdjustment(benchmark::State &state) {
  odometry::Parameters parameters;
  auto adjuster = BundleAdjuster::create(parameters);
  const int keyFrames = static_cast<int>(state.range(0));
  unsigned seed = 1;
  std::size_t observations = 0, points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto scene = std::make_unique<SyntheticMap>(makeCorridorMap(keyFrames, 300, seed));
    disturb(*scene->map, 1, seed++);
    // Counted before the run, because the global run may remove observations and map points.
    observations = observationCount(*scene->map);
    points = scene->map->mapPointCount();
    state.ResumeTiming();
    benchmark::DoNotOptimize(adjuster->globalBundleAdjustment(*scene->map));
    state.PauseTiming();
    scene.reset();
    state.ResumeTiming();
  }
  state.counters["observations"] = static_cast<double>(observations);
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_GlobalBundleAdjustment)
    ->Arg(100)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
}  // namespace slam
