// The pose optimiser placing a new key frame from 300 map-point observations.

#include <benchmark/benchmark.h>

#include "parameters/parameters.h"
#include "slam/optimization/corridor_map.h"
#include "slam/optimization/pose_optimizer.h"

namespace slam {
namespace {

void BM_PoseOptimizer(benchmark::State &state) {
  const int keyFrames = 20;
  testing_support::SyntheticMap scene = testing_support::makeCorridorMap(keyFrames + 1, 300);
  Map &map = *scene.map;
  // The newest key frame becomes the one being built.
  const int id = keyFrames;
  // The constraint to the previous key frame goes first, then the key frame itself, which is
  // reopened as a staging key frame and linked again below.
  map.removeVioConstraint(id - 1, id);
  map.removeKeyFrame(id, false);
  KeyFrame &staging = *map.beginKeyFrame(id);
  staging.mapPose = scene.keyFrameTruth[id];
  staging.odometryPose = staging.mapPose;
  testing_support::linkKeyFrames(map, id - 1, id);
  testing_support::SyntheticMapOptions options;
  options.maxObservationsPerKeyFrame = 300;
  std::mt19937 random(3);
  testing_support::observePoints(map, id, staging.mapPose, scene.pointTruth, options, random);
  // Map points that the new observations refer to but the map lacks are added at their true
  // positions.
  for (const std::int32_t p : map.keyFrameMapPoints(id)) {
    if (!map.hasMapPoint(p, true)) map.addNewMapPoint(p).position = scene.pointTruth[p];
  }
  const util::SE3 start = testing_support::perturb(staging.mapPose, 0.05, 1.0, random);

  odometry::Parameters parameters;
  auto optimizer = PoseOptimizer::create(parameters);
  bool placed = false;
  for (auto _ : state) {
    // Each iteration starts from the same perturbed pose. Outlier observations removed by earlier
    // iterations stay removed, so the counters read after the loop describe the map as the last
    // iteration left it.
    staging.mapPose = start;
    placed = optimizer->optimize(map, staging, false);
    benchmark::DoNotOptimize(placed);
  }
  state.counters["observations"] = static_cast<double>(map.keyFrameMapPoints(id).size());
  state.counters["placed"] = placed;
}
BENCHMARK(BM_PoseOptimizer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace slam
