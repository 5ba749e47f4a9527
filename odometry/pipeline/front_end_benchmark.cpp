// Latency of the low-latency front end from an IMU sample to its output: each
// iteration adds one 200 Hz sample, asks for an output at its time and pops
// the answer. Back-end outputs come every `frame` samples and arrive `lag`
// samples late, so each one re-anchors the propagation and integrates the
// lagged samples again; the figure is the mean over all iterations, re-anchors
// included. A second benchmark times one re-anchor alone.

#include <benchmark/benchmark.h>

#include <deque>

#include "odometry/pipeline/front_end.h"
#include "parameters/parameters.h"
#include "testing/imu_simulator.h"
#include "testing/trajectory.h"

namespace odometry {
namespace {

constexpr double kRate = 200.0;

struct Stream {
  Stream() {
    testing_support::HandheldTrajectoryOptions motion;
    motion.restDuration = 0.0;
    trajectory = testing_support::makeHandheldTrajectory(motion);
    testing_support::ImuSimulatorOptions options;
    options.rate = kRate;
    for (const auto &s : testing_support::simulateImu(*trajectory, options, 0.0, 60.0)) {
      ImuSample sample;
      sample.time = sample.accelerometerTime = s.time;
      sample.gyroscope = s.gyroscope;
      sample.accelerometer = s.accelerometer;
      samples.push_back(sample);
    }
  }

  Output backEndOutput(double t) const {
    const testing_support::TrajectoryState s = trajectory->at(t);
    Output out;
    out.time = t;
    out.statusLabel = 2;
    out.currentPose.position = s.position;
    out.currentPose.orientation = s.filterQuaternion();
    out.velocity = s.velocity;
    return out;
  }

  std::unique_ptr<testing_support::Trajectory> trajectory;
  std::vector<ImuSample> samples;
};

const Stream &stream() {
  static const Stream instance;
  return instance;
}

void BM_ImuSampleToOutput(benchmark::State &state) {
  const Stream &s = stream();
  const int frame = static_cast<int>(state.range(0));
  const int lag = static_cast<int>(state.range(1));
  Parameters parameters;
  parameters.odometry.frontEndTimeBlend = true;
  std::unique_ptr<FrontEnd> frontEnd;
  std::size_t k = 0;
  Output out;
  std::int64_t answered = 0;
  for (auto _ : state) {
    if (!frontEnd || k == s.samples.size()) {
      state.PauseTiming();
      frontEnd = FrontEnd::create(parameters);
      k = 0;
      // Warm up until the first back-end output is in.
      for (; k <= static_cast<std::size_t>(lag); ++k) frontEnd->addImu(s.samples[k]);
      frontEnd->addBackEndOutput(s.backEndOutput(s.samples[0].time), true);
      state.ResumeTiming();
    }
    const double t = s.samples[k].time;
    frontEnd->addImu(s.samples[k]);
    if (k % frame == 0) {
      frontEnd->addBackEndOutput(s.backEndOutput(s.samples[k - lag].time), true);
    }
    frontEnd->addTrigger(t, static_cast<int>(k));
    while (frontEnd->popOutput(out)) ++answered;
    ++k;
  }
  state.counters["answered"] = benchmark::Counter(static_cast<double>(answered));
}
BENCHMARK(BM_ImuSampleToOutput)
    ->ArgNames({"frame", "lag"})
    ->Args({20, 20})
    ->Args({20, 60})
    ->Unit(benchmark::kMicrosecond);

// One re-anchor that integrates `lag` samples again.
void BM_Reanchor(benchmark::State &state) {
  const Stream &s = stream();
  const int lag = static_cast<int>(state.range(0));
  Parameters parameters;
  std::size_t k = 0;
  std::unique_ptr<FrontEnd> frontEnd;
  Output out;
  for (auto _ : state) {
    state.PauseTiming();
    if (!frontEnd || k + 2 * lag + 2 >= s.samples.size()) {
      frontEnd = FrontEnd::create(parameters);
      k = 0;
      frontEnd->addImu(s.samples[k++]);
      frontEnd->addImu(s.samples[k++]);
      frontEnd->addBackEndOutput(s.backEndOutput(s.samples[0].time), true);
    }
    const std::size_t anchor = k;
    for (int i = 0; i < lag; ++i) frontEnd->addImu(s.samples[k++]);
    frontEnd->addTrigger(s.samples[k - 1].time, 0);
    while (frontEnd->popOutput(out)) {
    }
    state.ResumeTiming();
    frontEnd->addBackEndOutput(s.backEndOutput(s.samples[anchor].time), true);
  }
}
BENCHMARK(BM_Reanchor)->ArgName("lag")->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace odometry
