// The mapping step alone, timed per key frame on the worker's CPU clock.
//
// SlamStep/V2_01_stretch: stereo odometry with mapping on (the end-to-end
// mapping tests' settings) over 60 s of the V2_01_easy motion that returns to
// places seen before, in the room made around the whole flight. The step runs
// inline on the feeding thread, so that the run is repeatable. Prints the
// number of steps, their CPU time per key frame (mean, median, 95th
// percentile, maximum), the loops closed and the ATE of the outputs. With
// ORVANDEL_STEP_OUTPUTS set to a file name, every output pose is written
// there in hexadecimal floating point, to compare two builds bit for bit.
//
//   build/slam/engine/slam_engine_slam_step_benchmark

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "odometry/pipeline/control.h"
#include "odometry/pipeline/vio_run_test_helpers.h"
#include "odometry/visual_update/debug_api.h"
#include "slam/engine/loop_counter_test_helper.h"
#include "slam/engine/slam_driver.h"
#include "slam/engine/slam_handler.h"

// Under callgrind (--instr-atstart=no) only the step is instrumented.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

namespace slam {
namespace {

double threadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The wrapped step, with the CPU time of each call.
class TimedStep : public SyncSlam {
 public:
  TimedStep(std::unique_ptr<SyncSlam> step, std::vector<double> &cpu)
      : step_(std::move(step)), cpu_(cpu) {}
  bool process(const Slam::Input &input, Slam::Result &result) override {
    const double start = threadCpuSeconds();
    CALLGRIND_START_INSTRUMENTATION;
    const bool ok = step_->process(input, result);
    CALLGRIND_STOP_INSTRUMENTATION;
    cpu_.push_back(threadCpuSeconds() - start);
    return ok;
  }

 private:
  std::unique_ptr<SyncSlam> step_;
  std::vector<double> &cpu_;
};

// 60 s, or the seconds in ORVANDEL_STEP_SECONDS (a shorter run for a
// profiler).
testing_support::SyntheticSequence stretch() {
  const char *seconds = std::getenv("ORVANDEL_STEP_SECONDS");
  testing_support::SequenceOptions options = testing_support::eurocSequenceOptions(
      "V2_01_easy", 5.0, seconds ? std::atof(seconds) : 60.0, true);
  testing_support::FittedTrajectoryOptions room;
  room.startTime = 0.0;
  room.duration = 110.0;
  options.roomSegment = room;
  options.render.threads = 2;
  return testing_support::SyntheticSequence(options);
}

void slamStep(benchmark::State &state) {
  for (auto _ : state) {
    const testing_support::SyntheticSequence sequence = stretch();
    // The run is made without mapping, then its control is replaced by one
    // with mapping and the timed step.
    odometry::test::VioRun run(odometry::test::eurocRunParameters(true), sequence.rig(), {0, 1});
    odometry::Parameters &p = run.parameters;
    p.slam.useSlam = true;
    p.slam.slamThread = false;
    p.slam.localBundleAdjustment = true;
    p.odometry.mapTransformMinChange = 0.01;
    p.slam.reRecognitionMinInliers = 30;
    p.slam.reRecognitionMinMatches = 30;

    std::vector<double> cpu;
    std::mutex mutex;
    std::vector<odometry::test::OutputRecord> outputs;
    run.control = odometry::Control::create(
        run.parameters,
        [&](const odometry::Output &o) {
          std::lock_guard<std::mutex> lock(mutex);
          if (o.tag < odometry::test::kTriggerTagBase)
            outputs.push_back(odometry::test::recordOf(o));
        },
        nullptr,
        [&](odometry::SessionResources &resources, odometry::CoordinateTransformer &transformer,
            odometry::PointCloudHandler &clouds) {
          const odometry::Parameters &parameters = run.parameters;
          return createSlamHandler(
              resources, transformer, clouds,
              createSlam(parameters, [&](const Slam::Input &first, DebugPublisher *publisher) {
                return std::make_unique<TimedStep>(
                    SyncSlam::create(parameters, first, nullptr, publisher), cpu);
              }));
        });
    engine_testing::LoopCounterApi debug;
    odometry::DebugAPI *slot = &debug;
    run.control->connectDebugAPI(&slot);
    odometry::test::feedInTimeOrder(
        sequence, sequence.options().duration,
        [&](const testing_support::ImuSample &s) { run.addImu(s); },
        [&](int i) {
          const testing_support::SyntheticFrameSet set = sequence.frameSet(i);
          run.addFrame(set.index, set.time, {set.frames[0].image, set.frames[1].image});
        });
    run.finish();

    std::vector<double> sorted = cpu;
    std::sort(sorted.begin(), sorted.end());
    double mean = 0.0;
    for (double s : sorted) mean += s / static_cast<double>(sorted.size());
    auto at = [&](double q) {
      return sorted.empty() ? 0.0 : sorted[std::size_t(q * double(sorted.size() - 1))];
    };
    std::vector<testing_support::PoseSample> e, g;
    for (const odometry::test::OutputRecord &r : outputs) {
      e.push_back(odometry::test::estimatedPose(r));
      g.push_back(testing_support::poseSampleOf(sequence.trajectory().at(r.time)));
    }
    testing_support::EvaluationOptions options;
    options.rpeTimes.clear();
    const testing_support::TrajectoryErrors errors =
        testing_support::evaluateTrajectory(e, g, options);
    std::printf(
        "steps %zu  CPU per key frame: mean %.1f ms median %.1f ms p95 %.1f ms max %.1f ms  "
        "loops %d  outputs %zu  ATE %.5f m\n",
        sorted.size(), 1e3 * mean, 1e3 * at(0.5), 1e3 * at(0.95), 1e3 * at(1.0),
        debug.counter.loops, outputs.size(), errors.ateRmse);
    if (const char *path = std::getenv("ORVANDEL_STEP_OUTPUTS")) {
      if (FILE *f = std::fopen(path, "w")) {
        for (const odometry::test::OutputRecord &r : outputs) {
          std::fprintf(f, "%a %d %d %a %a %a %a %a %a %a\n", r.time, r.tag, r.statusLabel,
                       r.position.x(), r.position.y(), r.position.z(), r.orientation.x(),
                       r.orientation.y(), r.orientation.z(), r.orientation.w());
        }
        std::fclose(f);
      }
    }
  }
}

BENCHMARK(slamStep)->Name("SlamStep/V2_01_stretch")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace slam
