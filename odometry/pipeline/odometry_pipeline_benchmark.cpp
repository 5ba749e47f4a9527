// The whole odometry pipeline on rendered EuRoC motion.
//
// EurocSequence/<name>: the full length of each EuRoC-motion sequence
// (752x480 stereo at 20 Hz, 200 Hz IMU with EuRoC-level noise, 2 grey levels
// of image noise), stereo and mono from the same rendering. Prints per run
// the ATE and the RPE over 1 m and 10 m after a yaw + translation alignment,
// in metres and as % of the path, the resident memory at each quarter of
// the run (flat when nothing accumulates), and writes the estimated and true
// trajectories as TUM text files into $ORVANDEL_BENCHMARK_OUTPUT (default:
// the working directory), <name>_{stereo,mono,truth}.tum. Rendering dominates
// the wall time: several minutes per sequence.
//
// StereoFrameSet640: time per stereo frame set through the whole pipeline on
// the caller's thread (tracking, visual update, IMU prediction between
// frames, output), at 640x480, on 300 pre-rendered frame sets of
// V1_01_easy; the counters split it by stage.
//
//   build/odometry/pipeline/odometry_pipeline_odometry_pipeline_benchmark
//       --benchmark_filter=StereoFrameSet640

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "odometry/pipeline/vio_run_test_helpers.h"
#include "testing/camera_rig.h"
#include "util/timing_holders.h"

namespace odometry {
namespace {

// Resident set size in MB (Linux).
double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / 1e6;
}

std::string outputFolder() {
  const char *folder = std::getenv("ORVANDEL_BENCHMARK_OUTPUT");
  return folder ? folder : ".";
}

testing_support::TrajectoryErrors evaluateRun(const testing_support::SyntheticSequence &sequence,
                                              const test::VioRun &run, const std::string &path,
                                              std::vector<testing_support::PoseSample> *truth) {
  testing_support::EvaluationOptions options;
  options.rpeTimes.clear();
  std::vector<testing_support::PoseSample> e, g;
  for (const test::OutputRecord &r : run.frameOutputs()) {
    e.push_back(test::estimatedPose(r));
    g.push_back(testing_support::poseSampleOf(sequence.trajectory().at(r.time)));
  }
  testing_support::writeTumFile(path, e);
  if (truth) *truth = g;
  return testing_support::evaluateTrajectory(e, g, options);
}

void printRow(const std::string &name, const char *kind,
              const testing_support::TrajectoryErrors &e) {
  std::printf("%-16s %-6s path %7.1f m  ATE %.4f m %.3f %%", name.c_str(), kind, e.pathLength,
              e.ateRmse, e.atePercent);
  for (const testing_support::RelativePoseError &r : e.relative) {
    std::printf("  RPE %.0f m: %.4f m %.3f %%", r.delta, r.translationRmse, r.translationPercent);
  }
  std::printf("\n");
}

void eurocSequence(benchmark::State &state, const std::string &name) {
  for (auto _ : state) {
    testing_support::SequenceOptions options =
        testing_support::eurocSequenceOptions(name, 0.0, 0.0, true);
    options.render.threads = 4;
    testing_support::SyntheticSequence sequence(options);
    test::VioRun stereo(test::eurocRunParameters(true), sequence.rig(), {0, 1});
    test::VioRun mono(test::eurocRunParameters(false), sequence.rig(), {0});
    const int frames = sequence.frameCount();
    std::vector<double> memory;
    test::feedInTimeOrder(
        sequence, sequence.options().duration,
        [&](const testing_support::ImuSample &s) {
          stereo.addImu(s);
          mono.addImu(s);
        },
        [&](int i) {
          const testing_support::SyntheticFrameSet set = sequence.frameSet(i);
          stereo.addFrame(i, set.time, {set.frames[0].image, set.frames[1].image});
          mono.addFrame(i, set.time, {set.frames[0].image});
          if ((i + 1) % (frames / 4) == 0) memory.push_back(residentMegabytes());
        });
    stereo.finish();
    mono.finish();
    std::vector<testing_support::PoseSample> truth;
    const std::string base = outputFolder() + "/" + name;
    const auto s = evaluateRun(sequence, stereo, base + "_stereo.tum", &truth);
    testing_support::writeTumFile(base + "_truth.tum", truth);
    const auto m = evaluateRun(sequence, mono, base + "_mono.tum", nullptr);
    printRow(name, "stereo", s);
    printRow(name, "mono", m);
    std::printf("%-16s memory MB at each quarter:", name.c_str());
    for (double mb : memory) std::printf(" %.0f", mb);
    std::printf("\n");
    state.counters["stereo_ATE_pct"] = s.atePercent;
    state.counters["mono_ATE_pct"] = m.atePercent;
    state.counters["path_m"] = s.pathLength;
  }
}

[[maybe_unused]] const int registered = [] {
  for (const std::string &name : testing_support::eurocSequenceNames()) {
    benchmark::RegisterBenchmark(("EurocSequence/" + name).c_str(),
                                 [name](benchmark::State &state) { eurocSequence(state, name); })
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  return 0;
}();

// 300 rendered 640x480 stereo frame sets of V1_01_easy (after the rest), with
// their IMU samples, kept in memory.
struct Recording {
  Recording() {
    options = testing_support::eurocSequenceOptions("V1_01_easy", 10.0, 13.0, true);
    tracker::CameraModelDefinition camera = testing_support::pinholeDefinition(640, 480);
    camera.focalLengthX = camera.focalLengthY = 458.0;
    options.rig.definition = camera;
    options.rig.width = 640;
    options.rig.height = 480;
    options.render.threads = 4;
    sequence = std::make_unique<testing_support::SyntheticSequence>(options);
    for (int i = 0; i < sequence->frameCount(); ++i) {
      const testing_support::SyntheticFrameSet set = sequence->frameSet(i);
      images.push_back({set.frames[0].image, set.frames[1].image});
    }
  }
  testing_support::SequenceOptions options;
  std::unique_ptr<testing_support::SyntheticSequence> sequence;
  std::vector<std::vector<cv::Mat>> images;
};

void BM_StereoFrameSet640(benchmark::State &state) {
  static Recording recording;
  const testing_support::SyntheticSequence &sequence = *recording.sequence;
  for (auto _ : state) {
    util::setTimingStatistics(util::TimingSlot::VioFunctions,
                              std::make_unique<util::TimingStatistics>("VIO functions", false));
    util::setTimingStatistics(util::TimingSlot::VioTotal,
                              std::make_unique<util::TimingStatistics>("VIO total", false));
    test::VioRun run(test::eurocRunParameters(true), sequence.rig(), {0, 1});
    const auto start = std::chrono::steady_clock::now();
    test::feedInTimeOrder(
        sequence, sequence.options().duration,
        [&](const testing_support::ImuSample &s) { run.addImu(s); },
        [&](int i) { run.addFrame(i, sequence.frameTime(i), recording.images[i]); });
    run.finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double frames = sequence.frameCount();
    const util::TimingStatistics::Data profile =
        util::timingStatistics(util::TimingSlot::VioFunctions)->snapshot();
    state.counters["ms_per_frame_set"] = 1e3 * seconds / frames;
    for (const auto &entry : profile.totals) {
      state.counters["ms_" + entry.first] = 1e3 * entry.second.first / frames;
    }
    const auto errors = test::evaluate(sequence.trajectory(), run.frameOutputs());
    state.counters["ATE_pct"] = errors.atePercent;
    util::setTimingStatistics(util::TimingSlot::VioFunctions, nullptr);
    util::setTimingStatistics(util::TimingSlot::VioTotal, nullptr);
  }
}
BENCHMARK(BM_StereoFrameSet640)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace odometry
