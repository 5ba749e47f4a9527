// The odometry pipeline with and without mapping, on rendered EuRoC motion.
//
// EurocMapping/<name>: the full length of each EuRoC-motion sequence
// (752x480 stereo at 20 Hz, 200 Hz IMU with EuRoC-level noise, 2 grey levels
// of image noise), each frame rendered once and fed to six runs: stereo and
// mono, each with mapping off, with the default mapping settings
// (`useSlam` only) and with the `offline-mapping` parameter set. Prints per
// run the output ATE and the RPE over 1 m and 10 m after a yaw + translation
// alignment (m and % of the path); for the mapping runs also the final
// map's key frames' ATE against the odometry's (the run without mapping) at
// the same times, the loops closed and how they moved their key frames
// against the truth (each in the frame of the key frame the loop
// recognised), the mapping step's time per key frame (mean and 95th
// percentile: wall time, and the worker's CPU time, which is the step's own
// cost while the runs and the renderer share the cores), the engine's CPU
// time per frame set (the odometry on the feeding thread plus the mapping
// step on its worker) and how many times the outputs adopted a new alignment
// to the map; then the process's resident memory at each quarter
// and its peak (all runs and the renderer together). Rendering dominates
// the wall time: several minutes per sequence.
//
// Run it on one core (`taskset -c N`): OpenCV then runs its parallel loops on
// the calling thread, where the CPU clocks above count them; on more cores
// the time of OpenCV's pool threads is missing from the CPU figures.
//
// Environment: ORVANDEL_MAPPING_SECONDS cuts each sequence to that many
// seconds of its motion (the room is then made around the shorter path);
// ORVANDEL_MAPPING_SEED seeds the room, noise and IMU (default 1);
// ORVANDEL_MAPPING_IMU_NOISE multiplies the IMU's noise densities, bias
// random walks and start biases (the runs declare the densities they get);
// ORVANDEL_MAPPING_SPEED plays the motion that many times as fast;
// ORVANDEL_MAPPING_CAMERAS is "stereo" or "mono" for one kind of run only;
// ORVANDEL_MAPPING_LOOPS set prints every audited loop;
// ORVANDEL_MAPPING_PROBE set follows every sparse loop closure through the
// step (slam/engine/loop_probe_test_helper.h) and prints, per loop and as
// medians, how the matched old map points and the new key frame stand
// against the true scene at each stage;
// ORVANDEL_MAPPING_ERRORS names a folder for each run's output errors over
// time. With
// ORVANDEL_MAPPING_INLINE set, the step runs on the feeding thread instead
// of its worker, so that a run is repeatable. With ORVANDEL_BENCHMARK_OUTPUT
// set to a folder, each mapping run writes there
// <name>_<stereo|mono>_<defaults|offline>.txt: every output pose and, per
// step, the poses of the result's key frames and a digest of its map points,
// all in hexadecimal floating point, and a digest of the debug map output,
// to compare two builds bit for bit.
//
//   build/slam/engine/slam_engine_mapping_pipeline_benchmark
//       --benchmark_filter=EurocMapping/V1_01_easy

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "odometry/pipeline/control.h"
#include "odometry/pipeline/coordinate_transformer.h"
#include "odometry/pipeline/vio_run_test_helpers.h"
#include "odometry/visual_update/debug_api.h"
#include "parameters/parameter_parser.h"
#include "slam/engine/loop_audit_test_helper.h"
#include "slam/engine/loop_probe_test_helper.h"
#include "slam/engine/slam_driver.h"
#include "slam/engine/slam_handler.h"
#include "slam/files/binary_map.h"
#include "slam/map/debug_publisher.h"
#include "slam/map/map.h"
#include "testing/temporary_directory.h"
#include "util/sample_consensus/random.h"

namespace slam {
namespace {

using odometry::test::VioRun;

double threadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Resident and peak resident set size in MB (Linux).
double memoryMegabytes(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1e3;
  }
  return 0.0;
}

enum class Mapping { kOff, kDefaults, kOffline };

const char *mappingName(Mapping mapping) {
  switch (mapping) {
    case Mapping::kOff:
      return "off";
    case Mapping::kDefaults:
      return "defaults";
    case Mapping::kOffline:
      return "offline";
  }
  return "";
}

// A factor from the environment, or 1.
double environmentFactor(const char *name) {
  const char *text = std::getenv(name);
  return text ? std::atof(text) : 1.0;
}

// The odometry's settings for the rendered motion, with the IMU densities
// the simulator was given, and the mapping settings on top: the defaults with
// `useSlam`, or the offline-mapping set, as a user configures them.
odometry::Parameters runSettings(bool stereo, Mapping mapping) {
  odometry::Parameters p = odometry::test::eurocRunParameters(stereo);
  const double noise = environmentFactor("ORVANDEL_MAPPING_IMU_NOISE");
  p.odometry.gyroNoiseStd *= noise;
  p.odometry.accNoiseStd *= noise;
  p.odometry.gyroBiasRandomWalk *= noise;
  p.odometry.accBiasRandomWalk *= noise;
  if (mapping == Mapping::kOff) return p;
  ParameterParser parser;
  std::istringstream yaml(mapping == Mapping::kOffline
                              ? "parameterSets: [offline-mapping]\nuseSlam: true\n"
                              : "useSlam: true\n");
  parser.parseYaml(yaml);
  p.setFromParser(parser);
  return p;
}

using engine_testing::LoopAuditApi;

// The engine's step, timed per call (wall clock and the worker's CPU clock).
class TimedStep : public SyncSlam {
 public:
  TimedStep(std::unique_ptr<SyncSlam> step, std::vector<double> &wall, std::vector<double> &cpu,
            std::vector<std::string> &results, engine_testing::LoopProbe *probe)
      : step_(std::move(step)), wall_(wall), cpu_(cpu), results_(results), probe_(probe) {
    if (probe_) probe_->attach(*step_);
  }
  bool process(const Slam::Input &input, Slam::Result &result) override {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = threadCpuSeconds();
    const bool ok = step_->process(input, result);
    if (probe_) probe_->stepDone();
    cpu_.push_back(threadCpuSeconds() - cpu);
    wall_.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (std::getenv("ORVANDEL_BENCHMARK_OUTPUT")) results_.push_back(describe(result));
    return ok;
  }

 private:
  // The result's key-frame poses in full and a digest of its map points.
  static std::string describe(const Slam::Result &result) {
    std::string text = "step " + std::to_string(result.localized) + " " +
                       std::to_string(result.icpApplied) + " " +
                       std::to_string(result.mapPoints.size()) + "\n";
    char buffer[64];
    for (const Slam::Result::KeyFrame &k : result.keyFrames) {
      std::snprintf(buffer, sizeof(buffer), "kf %d %a", k.frameNumber, k.time);
      text += buffer;
      for (int i = 0; i < 12; ++i) {
        std::snprintf(buffer, sizeof(buffer), " %a", k.worldToCamera(i % 3, i / 3));
        text += buffer;
      }
      text += " " + std::to_string(k.observations.size()) + "\n";
    }
    std::uint64_t digest = 1469598103934665603ull;
    auto mix = [&digest](const void *data, std::size_t size) {
      const unsigned char *bytes = static_cast<const unsigned char *>(data);
      for (std::size_t i = 0; i < size; ++i) digest = (digest ^ bytes[i]) * 1099511628211ull;
    };
    for (const Slam::Result::MapPoint &m : result.mapPoints) {
      mix(&m.id, sizeof(m.id));
      mix(&m.trackId, sizeof(m.trackId));
      mix(m.position.data(), 3 * sizeof(double));
      for (const auto &o : m.observations) mix(&o, sizeof(o));
    }
    for (const Slam::Result::KeyFrame &k : result.keyFrames) {
      for (const Slam::Result::Observation &o : k.observations) {
        mix(&o.mapPointIndex, sizeof(o.mapPointIndex));
        mix(&o.x, sizeof(o.x));
        mix(&o.y, sizeof(o.y));
      }
    }
    std::snprintf(buffer, sizeof(buffer), "points %016llx\n",
                  static_cast<unsigned long long>(digest));
    return text + buffer;
  }

  std::unique_ptr<SyncSlam> step_;
  std::vector<double> &wall_;
  std::vector<double> &cpu_;
  std::vector<std::string> &results_;
  engine_testing::LoopProbe *probe_;
};

// The thread's random engine exchanged with `engine` while in scope.
class EngineSwap {
 public:
  explicit EngineSwap(std::mt19937 &engine) : engine_(engine) { theia::swapThreadEngine(engine_); }
  ~EngineSwap() { theia::swapThreadEngine(engine_); }
  EngineSwap(const EngineSwap &) = delete;
  EngineSwap &operator=(const EngineSwap &) = delete;

 private:
  std::mt19937 &engine_;
};

// One odometry, with or without mapping; the CPU time of the calls that
// feed it (the odometry runs inside them) is added up. All runs are fed on
// one thread, whose random engine the odometry samples from: each run swaps
// in its own engine for its calls, so that its draws do not depend on which
// other runs share the thread and mapping off and on are compared on the
// same sampling.
class Run {
 public:
  Run(const testing_support::SyntheticSequence &sequence, bool stereo, Mapping mapping,
      const std::string &mapPath)
      : stereo_(stereo),
        mapping_(mapping),
        sequence_(sequence),
        mapPath_(mapPath),
        debug_([this](double time) { return trueCameraToWorld(time); }) {
    const EngineSwap swap(engine_);
    const odometry::Parameters p = runSettings(stereo, Mapping::kOff);
    run_ = std::make_unique<VioRun>(p, sequence.rig(),
                                    stereo ? std::vector<int>{0, 1} : std::vector<int>{0});
    if (mapping == Mapping::kOff) return;
    run_->parameters = runSettings(stereo, mapping);
    run_->parameters.slam.mapSavePath = mapPath;
    if (std::getenv("ORVANDEL_MAPPING_INLINE")) run_->parameters.slam.slamThread = false;
    if (std::getenv("ORVANDEL_MAPPING_PROBE")) {
      probe_ = std::make_unique<engine_testing::LoopProbe>(sequence);
      debug_.audit.onRecognised = [this] { probe_->recognised(); };
      debug_.audit.onLoopFound = [this] { probe_->found(); };
    }
    run_->control = odometry::Control::create(
        run_->parameters, [this](const odometry::Output &o) { record(o); }, nullptr,
        [this](odometry::SessionResources &resources, odometry::CoordinateTransformer &transformer,
               odometry::PointCloudHandler &clouds) {
          transformer_ = &transformer;
          const odometry::Parameters &parameters = run_->parameters;
          return createSlamHandler(
              resources, transformer, clouds,
              createSlam(parameters,
                         [this, &parameters](const Slam::Input &first, DebugPublisher *publisher) {
                           return std::make_unique<TimedStep>(
                               SyncSlam::create(parameters, first, nullptr, publisher), stepWall_,
                               stepCpu_, stepResults_, probe_.get());
                         }));
        });
    debugSlot_ = &debug_;
    run_->control->connectDebugAPI(&debugSlot_);
  }

  void addImu(const testing_support::ImuSample &s) {
    const double cpu = threadCpuSeconds();
    const EngineSwap swap(engine_);
    run_->addImu(s);
    feedCpu_ += threadCpuSeconds() - cpu;
    countAdoption();
  }
  void addFrame(const testing_support::SyntheticFrameSet &set) {
    const double cpu = threadCpuSeconds();
    std::vector<cv::Mat> images = {set.frames[0].image};
    if (stereo_) images.push_back(set.frames[1].image);
    {
      const EngineSwap swap(engine_);
      run_->addFrame(set.index, set.time, images);
    }
    feedCpu_ += threadCpuSeconds() - cpu;
    ++frames_;
    countAdoption();
  }
  void finish() {
    const EngineSwap swap(engine_);
    run_->finish();
  }

  std::vector<odometry::test::OutputRecord> outputs() const {
    return mapping_ == Mapping::kOff ? run_->frameOutputs() : outputs_;
  }

  // `odometry`: the run of the same cameras without mapping.
  void print(const std::string &name, const Run &odometry) {
    const std::vector<odometry::test::OutputRecord> outputs = this->outputs();
    std::vector<testing_support::PoseSample> e, g;
    for (const odometry::test::OutputRecord &r : outputs) {
      e.push_back(odometry::test::estimatedPose(r));
      g.push_back(testing_support::poseSampleOf(sequence_.trajectory().at(r.time)));
    }
    testing_support::EvaluationOptions options;
    options.rpeTimes.clear();
    const testing_support::TrajectoryErrors errors =
        testing_support::evaluateTrajectory(e, g, options);
    writeErrors(name, e, g, errors.alignment);
    std::printf("%-16s %-6s %-8s ATE %.4f m %.4f %%", name.c_str(), stereo_ ? "stereo" : "mono",
                mappingName(mapping_), errors.ateRmse, errors.atePercent);
    for (const testing_support::RelativePoseError &r : errors.relative) {
      std::printf("  RPE %.0f m %.4f m %.3f %%", r.delta, r.translationRmse, r.translationPercent);
    }
    const Spread wall = spreadOf(stepWall_), cpu = spreadOf(stepCpu_);
    const double cpuPerFrame = 1e3 * (feedCpu_ + cpu.total) / std::max(1, frames_);
    if (mapping_ != Mapping::kOff) {
      printFinalMap(odometry);
      const auto [before, after] = debug_.audit.meanErrors();
      std::printf("  loops %d (moved key frames' error, mean over loops: %.1f -> %.1f mm)",
                  debug_.audit.loops, 1e3 * before, 1e3 * after);
      std::printf("  adoptions %d", adoptions_);
      std::printf("  step %zu x wall mean %.1f ms p95 %.1f ms, CPU mean %.1f ms p95 %.1f ms",
                  stepWall_.size(), 1e3 * wall.mean, 1e3 * wall.p95, 1e3 * cpu.mean, 1e3 * cpu.p95);
    }
    std::printf("  CPU %.1f ms/frame set\n", cpuPerFrame);
    if (mapping_ != Mapping::kOff) {
      if (std::getenv("ORVANDEL_MAPPING_LOOPS")) {
        debug_.audit.print(
            (name + (stereo_ ? " stereo " : " mono ") + mappingName(mapping_)).c_str());
      }
      if (probe_) {
        const std::string label = name + (stereo_ ? " stereo " : " mono ") + mappingName(mapping_);
        probe_->print(label);
        probe_->printSummary(label);
      }
      write(name, outputs);
    }
  }

 private:
  struct Spread {
    double total = 0.0, mean = 0.0, p95 = 0.0;
  };
  static Spread spreadOf(std::vector<double> values) {
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    for (double v : values) s.total += v;
    s.mean = s.total / static_cast<double>(values.size());
    s.p95 = values[std::size_t(0.95 * static_cast<double>(values.size() - 1))];
    return s;
  }

  // The odometry runs on the feeding thread: after each call the outputs'
  // map alignment is as the handler left it.
  void countAdoption() {
    if (!transformer_ || transformer_->poseTransform == adopted_) return;
    adopted_ = transformer_->poseTransform;
    ++adoptions_;
  }

  Eigen::Matrix4d trueCameraToWorld(double time) const {
    return sequence_.trajectory().at(time).cameraToWorld(sequence_.rig().cameras[0].imuToCamera);
  }

  // The saved final map's key frames (their IMU poses) against the truth, and
  // the odometry's outputs at the same times.
  void printFinalMap(const Run &odometry) const {
    std::unique_ptr<Map> map = Map::create();
    try {
      loadMap(*map, mapPath_);
    } catch (const std::exception &e) {
      std::printf("  final map: %s", e.what());
      return;
    }
    std::map<double, odometry::test::OutputRecord> odometryAt;
    for (const odometry::test::OutputRecord &r : odometry.outputs()) odometryAt[r.time] = r;
    const Eigen::Matrix4d cameraToImu = sequence_.rig().cameras[0].imuToCamera;
    std::vector<testing_support::PoseSample> keyFrames, odometryPoses, truth;
    for (const KeyFrame &k : map->keyFrames()) {
      const auto found = odometryAt.find(k.time);
      if (found == odometryAt.end()) continue;
      const Eigen::Matrix4d imuToWorld = k.mapPose.toMatrix() * cameraToImu;
      testing_support::PoseSample pose;
      pose.time = k.time;
      pose.position = imuToWorld.block<3, 1>(0, 3);
      pose.orientation = Eigen::Quaterniond(Eigen::Matrix3d(imuToWorld.topLeftCorner<3, 3>()));
      keyFrames.push_back(pose);
      odometryPoses.push_back(odometry::test::estimatedPose(found->second));
      truth.push_back(testing_support::poseSampleOf(sequence_.trajectory().at(k.time)));
    }
    if (keyFrames.size() < 2) {
      std::printf("  final map: %zu key frames", keyFrames.size());
      return;
    }
    testing_support::EvaluationOptions options;
    options.rpeTimes.clear();
    options.rpeDistances.clear();
    const double mapAte = testing_support::evaluateTrajectory(keyFrames, truth, options).ateRmse;
    const double odometryAte =
        testing_support::evaluateTrajectory(odometryPoses, truth, options).ateRmse;
    std::printf("  final map %zu key frames ATE %.4f m, odometry there %.4f m (%.0f %%)",
                keyFrames.size(), mapAte, odometryAte, 100.0 * mapAte / odometryAte);
  }

  // With ORVANDEL_MAPPING_ERRORS set to a folder: per output its time and
  // position error after the trajectory's alignment, for plots.
  void writeErrors(const std::string &name, const std::vector<testing_support::PoseSample> &e,
                   const std::vector<testing_support::PoseSample> &g,
                   const testing_support::RigidAlignment &alignment) const {
    const char *folder = std::getenv("ORVANDEL_MAPPING_ERRORS");
    if (!folder) return;
    const std::string path = std::string(folder) + "/" + name + (stereo_ ? "_stereo_" : "_mono_") +
                             mappingName(mapping_) + "_errors.txt";
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) return;
    for (std::size_t i = 0; i < e.size(); ++i) {
      const Eigen::Vector3d d = alignment.apply(e[i].position) - g[i].position;
      std::fprintf(f, "%.3f %.4f %.4f %.4f %.4f\n", e[i].time, d.norm(), d.x(), d.y(), d.z());
    }
    std::fclose(f);
  }

  void write(const std::string &name, const std::vector<odometry::test::OutputRecord> &outputs) {
    const char *folder = std::getenv("ORVANDEL_BENCHMARK_OUTPUT");
    if (!folder) return;
    const std::string path = std::string(folder) + "/" + name + (stereo_ ? "_stereo_" : "_mono_") +
                             mappingName(mapping_) + ".txt";
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
      std::printf("cannot write %s\n", path.c_str());
      return;
    }
    for (const odometry::test::OutputRecord &r : outputs) {
      std::fprintf(f, "%a %d %d %a %a %a %a %a %a %a\n", r.time, r.tag, r.statusLabel,
                   r.position.x(), r.position.y(), r.position.z(), r.orientation.x(),
                   r.orientation.y(), r.orientation.z(), r.orientation.w());
    }
    for (const std::string &text : stepResults_) std::fputs(text.c_str(), f);
    std::fprintf(f, "debug digest %016llx\n", static_cast<unsigned long long>(debug_.audit.digest));
    std::fclose(f);
  }

  void record(const odometry::Output &o) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (o.tag < odometry::test::kTriggerTagBase) outputs_.push_back(odometry::test::recordOf(o));
  }

  const bool stereo_;
  const Mapping mapping_;
  const testing_support::SyntheticSequence &sequence_;
  const std::string mapPath_;
  // A fresh thread's engine (the standard default seed).
  std::mt19937 engine_;
  std::unique_ptr<VioRun> run_;
  LoopAuditApi debug_;
  std::unique_ptr<engine_testing::LoopProbe> probe_;
  odometry::DebugAPI *debugSlot_ = nullptr;
  std::mutex mutex_;
  std::vector<odometry::test::OutputRecord> outputs_;
  std::vector<double> stepWall_;
  std::vector<double> stepCpu_;
  std::vector<std::string> stepResults_;
  double feedCpu_ = 0.0;
  int frames_ = 0;
  const odometry::CoordinateTransformer *transformer_ = nullptr;
  Eigen::Matrix4d adopted_ = Eigen::Matrix4d::Identity();
  int adoptions_ = 0;
};

void eurocMapping(benchmark::State &state, const std::string &name) {
  for (auto _ : state) {
    const char *seconds = std::getenv("ORVANDEL_MAPPING_SECONDS");
    testing_support::SequenceOptions options =
        testing_support::eurocSequenceOptions(name, 0.0, seconds ? std::atof(seconds) : 0.0, true);
    options.render.threads = 2;
    if (const char *seed = std::getenv("ORVANDEL_MAPPING_SEED")) options.seed = std::stoull(seed);
    options.euroc->fit.speed = environmentFactor("ORVANDEL_MAPPING_SPEED");
    const double noise = environmentFactor("ORVANDEL_MAPPING_IMU_NOISE");
    testing_support::ImuSimulatorOptions &imu = options.imu;
    imu.gyroscopeNoise *= noise;
    imu.accelerometerNoise *= noise;
    imu.gyroscopeBiasRandomWalk *= noise;
    imu.accelerometerBiasRandomWalk *= noise;
    imu.gyroscopeBias *= noise;
    imu.accelerometerBias *= noise;
    const testing_support::SyntheticSequence sequence(options);
    const testing_support::TemporaryDirectory folder;
    const char *cameras = std::getenv("ORVANDEL_MAPPING_CAMERAS");
    std::vector<std::unique_ptr<Run>> runs;
    for (const bool stereo : {true, false}) {
      if (cameras && std::string(cameras) != (stereo ? "stereo" : "mono")) continue;
      for (const Mapping mapping : {Mapping::kOff, Mapping::kDefaults, Mapping::kOffline}) {
        const std::string map = folder.path() + "/" + std::to_string(runs.size()) + ".bin";
        runs.push_back(std::make_unique<Run>(sequence, stereo, mapping, map));
      }
    }
    const int frames = sequence.frameCount();
    std::vector<double> memory;
    odometry::test::feedInTimeOrder(
        sequence, sequence.options().duration,
        [&](const testing_support::ImuSample &s) {
          for (auto &r : runs) r->addImu(s);
        },
        [&](int i) {
          const testing_support::SyntheticFrameSet set = sequence.frameSet(i);
          for (auto &r : runs) r->addFrame(set);
          if ((i + 1) % std::max(1, frames / 4) == 0) memory.push_back(memoryMegabytes("VmRSS:"));
        });
    for (auto &r : runs) r->finish();
    // Each camera kind's three runs: off first.
    for (std::size_t i = 0; i < runs.size(); ++i) runs[i]->print(name, *runs[i - i % 3]);
    std::printf("%-16s memory MB at each quarter:", name.c_str());
    for (double mb : memory) std::printf(" %.0f", mb);
    std::printf("; peak %.0f\n", memoryMegabytes("VmHWM:"));
    std::fflush(stdout);
  }
}

[[maybe_unused]] const int registered = [] {
  for (const std::string &name : testing_support::eurocSequenceNames()) {
    benchmark::RegisterBenchmark(("EurocMapping/" + name).c_str(),
                                 [name](benchmark::State &state) { eurocMapping(state, name); })
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  return 0;
}();

}  // namespace
}  // namespace slam
