// The loop-closure optimiser spreading the drift of a loop of 100 and 500
// key frames, closed by a registration.

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include "parameters/parameters.h"
#include "slam/optimization/loop_closure_optimizer.h"
#include "slam/optimization/synthetic_map.h"

namespace slam {
namespace {

// A circle of upright key frames whose odometry turns a little too far at
// every step; the newest one is being built.
std::unique_ptr<Map> driftingLoop(int keyFrames, std::vector<util::SE3> &truth) {
  auto map = Map::create();
  testing_support::addNormalizedCamera(*map);
  truth.clear();
  // The step between key frames is 0.3 m, so the circle's circumference is keyFrames × 0.3: with
  // 100 key frames, 30 m and a radius of about 4.77 m.
  const double radius = keyFrames * 0.3 / (2 * M_PI);
  for (int k = 0; k < keyFrames; ++k) {
    const double angle = 2 * M_PI * k / keyFrames;
    // Key frame 0 sits at the origin with heading 0, and the circle is centred at (0, radius).
    truth.emplace_back(Eigen::Vector3d(radius * std::sin(angle), radius * (1 - std::cos(angle)), 0),
                       Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ())));
  }
  // Each odometry step turns 1 milliradian too far, so over 100 steps the heading drifts by 0.1
  // rad.
  const Eigen::Quaterniond bias(Eigen::AngleAxisd(1e-3, Eigen::Vector3d::UnitZ()));
  util::SE3 odometry = truth[0];
  for (int k = 0; k < keyFrames; ++k) {
    if (k > 0) {
      util::SE3 relative = truth[k - 1].inverse() * truth[k];
      relative.orientation = relative.orientation * bias;
      odometry = odometry * relative;
    }
    // The last key frame is begun rather than added, so it becomes the map's staging key frame
    // that closeLoop takes as current.
    KeyFrame &keyFrame = k == keyFrames - 1 ? *map->beginKeyFrame(k) : map->addKeyFrame(k);
    keyFrame.time = k;
    keyFrame.mapPose = odometry;
    keyFrame.odometryPose = odometry;
    if (k > 0) testing_support::linkKeyFrames(*map, k - 1, k);
  }
  return map;
}

void BM_LoopClosureOptimizer(benchmark::State &state) {
  const int keyFrames = static_cast<int>(state.range(0));
  odometry::Parameters parameters;
  auto deduplicator = Deduplicator::create();
  auto optimizer = LoopClosureOptimizer::create(parameters, deduplicator.get(), nullptr);
  LoopClosureOptimizer::Stats stats;
  std::vector<util::SE3> truth;
  bool closed = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto map = driftingLoop(keyFrames, truth);
    const util::SE3 registered = truth.back();
    state.ResumeTiming();
    // With key frame 0 as the candidate and a span of 0, the chain reaches back over every key
    // frame; apply puts the write-back in the timing.
    closed = optimizer->closeLoop(*map, *map->stagingKeyFrame(), map->keyFrame(0, false),
                                  &registered, {}, true, 0, stats);
    state.PauseTiming();
    map.reset();
    state.ResumeTiming();
  }
  // Shows whether the last timed closure passed its checks, so that a refused loop is not mistaken
  // for a fast one.
  state.counters["closed"] = closed;
}
BENCHMARK(BM_LoopClosureOptimizer)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace slam
