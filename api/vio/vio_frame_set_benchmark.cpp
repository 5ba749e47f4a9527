// CPU time per frame set of the whole engine through the public interface,
// with one thread for everything: the odometry runs inside the input calls
// (no "vio" worker) and the image library uses one thread. A full
// EuRoC-motion sequence (752x480, 20 Hz, stereo and mono from the same
// rendering) is rendered once into a frame file and replayed from it, so
// that rendering stays out of the figures.
//
// Each frame set's time is the calling thread's CPU time from the return of
// the previous frame call to the return of its own: its IMU samples, its
// frames and whatever the odometry did meanwhile. Two passes per run: the
// first measures the totals and counts heap allocations (malloc and friends,
// all of the process's threads and the calling thread alone); the second
// installs a stage profile and splits the same time by stage (its markers
// read the thread clock a few hundred times per frame set, so its totals are
// slightly higher). The Vio's output thread converts and delivers outputs; it
// is not the calling thread and is not in the figures.
//
//   ORVANDEL_BENCHMARK_SEQUENCE=V1_01_easy   (default; any EuRoC name)
//   ORVANDEL_BENCHMARK_CACHE=<folder>        (frame files; default ".")
//   ORVANDEL_BENCHMARK_OUTPUT=<folder>       (if set: every output pose of the
//       plain passes, <name>_{stereo,mono}.tum, to compare builds line by line)
//   build/api/vio/api_vio_vio_frame_set_benchmark
//
// The first run renders the sequence (minutes); later runs read the file.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvandel/output.h"
#include "orvandel/vio.h"
#include "testing/imu_simulator.h"
#include "testing/scene_sequence.h"
#include "testing/synthetic_recording.h"
#include "util/stage_profile.h"

// The counting allocator: every malloc-family call of the process is
// counted (new, OpenCV and Eigen all end up here), then served by the C
// library's own allocator.
extern "C" {
void *__libc_malloc(std::size_t);
void __libc_free(void *);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
}

namespace {
std::atomic<std::int64_t> processAllocations{0};
thread_local std::int64_t threadAllocations = 0;

inline void countAllocation() {
  processAllocations.fetch_add(1, std::memory_order_relaxed);
  ++threadAllocations;
}
}  // namespace

extern "C" {
void *malloc(std::size_t size) {
  countAllocation();
  return __libc_malloc(size);
}
void free(void *p) { __libc_free(p); }
void *calloc(std::size_t count, std::size_t size) {
  countAllocation();
  return __libc_calloc(count, size);
}
void *realloc(void *p, std::size_t size) {
  countAllocation();
  return __libc_realloc(p, size);
}
void *memalign(std::size_t alignment, std::size_t size) {
  countAllocation();
  return __libc_memalign(alignment, size);
}
void *aligned_alloc(std::size_t alignment, std::size_t size) {
  countAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void **result, std::size_t alignment, std::size_t size) {
  countAllocation();
  *result = __libc_memalign(alignment, size);
  return *result ? 0 : ENOMEM;
}
}

namespace api {
namespace {

std::string environment(const char *name, const char *fallback) {
  const char *value = std::getenv(name);
  return value && *value ? value : fallback;
}

// The rendered sequence's frames in a raw file: a header of five 32-bit
// integers (magic, width, height, cameras, frame sets), then the grey
// pixels of every frame set, camera by camera. The file is ours, written by
// this program; it is still read with every size checked.
class FrameFile {
 public:
  static constexpr std::int32_t kMagic = 0x4f524631;  // "ORF1"

  FrameFile(const testing_support::SyntheticSequence &sequence, const std::string &path)
      : path_(path) {
    const testing_support::RigCamera &camera = sequence.rig().cameras.at(0);
    camera.camera->getImageSize(width_, height_);
    cameras_ = static_cast<int>(sequence.rig().cameras.size());
    count_ = sequence.frameCount();
    if (!readable()) write(sequence);
    if (!readable()) throw std::runtime_error("cannot read the frame file " + path_);
    stream_.open(path_, std::ios::binary);
  }

  int count() const { return count_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Frame set `index` into `images` (one per camera, reused).
  void read(int index, std::vector<cv::Mat> &images) {
    images.resize(static_cast<std::size_t>(cameras_));
    const std::size_t bytes = frameBytes();
    stream_.seekg(static_cast<std::streamoff>(kHeaderBytes + bytes * cameras_ * index));
    for (cv::Mat &image : images) {
      image.create(height_, width_, CV_8UC1);
      stream_.read(reinterpret_cast<char *>(image.data), static_cast<std::streamsize>(bytes));
      if (!stream_) throw std::runtime_error("short frame file " + path_);
    }
  }

 private:
  static constexpr std::size_t kHeaderBytes = 5 * sizeof(std::int32_t);

  std::size_t frameBytes() const {
    return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  }

  bool readable() const {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    const std::streamoff expected = static_cast<std::streamoff>(
        kHeaderBytes + frameBytes() * static_cast<std::size_t>(cameras_) * count_);
    if (size != expected) return false;
    in.seekg(0);
    std::int32_t header[5];
    in.read(reinterpret_cast<char *>(header), sizeof(header));
    return in && header[0] == kMagic && header[1] == width_ && header[2] == height_ &&
           header[3] == cameras_ && header[4] == count_;
  }

  void write(const testing_support::SyntheticSequence &sequence) {
    std::printf("Rendering %d frame sets into %s\n", count_, path_.c_str());
    const std::string partial = path_ + ".partial";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    const std::int32_t header[5] = {kMagic, width_, height_, cameras_, count_};
    out.write(reinterpret_cast<const char *>(header), sizeof(header));
    for (int i = 0; i < count_; ++i) {
      const testing_support::SyntheticFrameSet set = sequence.frameSet(i);
      for (const testing_support::SyntheticFrame &frame : set.frames) {
        cv::Mat grey = frame.image.isContinuous() ? frame.image : frame.image.clone();
        if (grey.type() != CV_8UC1 || grey.cols != width_ || grey.rows != height_) {
          throw std::runtime_error("rendered frames are not 8-bit grey of the camera size");
        }
        out.write(reinterpret_cast<const char *>(grey.data),
                  static_cast<std::streamsize>(frameBytes()));
      }
    }
    out.close();
    if (!out || std::rename(partial.c_str(), path_.c_str()) != 0) {
      throw std::runtime_error("cannot write the frame file " + path_);
    }
  }

  std::string path_;
  int width_ = 0, height_ = 0, cameras_ = 0, count_ = 0;
  std::ifstream stream_;
};

struct Recording {
  Recording()
      : name(environment("ORVANDEL_BENCHMARK_SEQUENCE", "V1_01_easy")),
        sequence([this] {
          testing_support::SequenceOptions options =
              testing_support::eurocSequenceOptions(name, 0.0, 0.0, true);
          options.render.threads = 3;
          return options;
        }()),
        frames(sequence, environment("ORVANDEL_BENCHMARK_CACHE", ".") + "/" + name + "_" +
                             std::to_string(752) + "x" + std::to_string(480) + ".frames") {}
  std::string name;
  testing_support::SyntheticSequence sequence;
  FrameFile frames;
};

Recording &recording() {
  static Recording instance;
  return instance;
}

// What one pass measured per frame set.
struct Pass {
  std::vector<double> total;                                        // CPU s
  std::vector<std::array<double, util::kStageCount>> stages;        // CPU s, profiled pass
  std::vector<std::int64_t> threadAllocations, processAllocations;  // per frame set
  int outputs = 0;
  std::vector<orvandel::Pose> poses;  // every output's pose, if asked for
  // The sum of every output position's coordinates: equal sums (to the last
  // digit) tell that two builds produced the same outputs.
  double positionSum = 0.0;
};

Pass runPass(bool stereo, bool profiled, bool keepPoses) {
  Recording &r = recording();
  const testing_support::ImuNoiseDensities imu;
  char configuration[512];
  std::snprintf(configuration, sizeof(configuration),
                "useStereo: %s\nframeRate: 20\nvioThread: false\n"
                "gyroNoiseStd: %.9g\naccNoiseStd: %.9g\n"
                "gyroBiasRandomWalk: %.9g\naccBiasRandomWalk: %.9g\n",
                stereo ? "true" : "false", imu.gyroscopeNoise, imu.accelerometerNoise,
                imu.gyroscopeBiasRandomWalk, 0.1 * imu.accelerometerBiasRandomWalk);
  cv::setNumThreads(1);
  Pass pass;
  std::atomic<int> outputs{0};
  double positionSum = 0.0;  // written by the output thread only
  // Reserved, so that keeping them adds no allocation to the counts.
  if (keepPoses) pass.poses.reserve(2 * static_cast<std::size_t>(r.frames.count()) + 16);
  std::vector<cv::Mat> images;
  util::StageProfile profile;
  {
    std::unique_ptr<orvandel::Vio> vio =
        orvandel::Vio::builder()
            .setCalibrationJSON(testing_support::calibrationJsonOf(r.sequence))
            .setConfigurationYAML(configuration)
            .build();
    vio->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput> output) {
      ++outputs;
      const orvandel::Vector3d &p = output->pose.position;
      positionSum += p.x + p.y + p.z;
      if (keepPoses && pass.poses.size() < pass.poses.capacity()) {
        pass.poses.push_back(output->pose);
      }
    });
    if (profiled) util::installStageProfile(&profile);
    std::array<double, util::kStageCount> stagesBefore = profile.allSeconds();
    double before = util::threadCpuSeconds();
    std::int64_t threadBefore = threadAllocations;
    std::int64_t processBefore = processAllocations.load();
    int next = 0;
    for (const testing_support::ImuSample &s : r.sequence.imu()) {
      vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
      vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
      while (next < r.frames.count() && r.sequence.frameTime(next) <= s.time + 1e-9) {
        // Reading the file is not the engine's work: the clocks skip it.
        const double paused = util::threadCpuSeconds();
        const std::int64_t threadPaused = threadAllocations;
        const std::int64_t processPaused = processAllocations.load();
        r.frames.read(next, images);
        before += util::threadCpuSeconds() - paused;
        threadBefore += threadAllocations - threadPaused;
        processBefore += processAllocations.load() - processPaused;
        if (profiled) profile.restartClock();
        const double time = r.sequence.frameTime(next);
        if (stereo) {
          vio->addStereoFrames(time, r.frames.width(), r.frames.height(), images[0].data,
                               images[1].data, orvandel::ColorFormat::GRAY, next);
        } else {
          vio->addMonoFrame(time, r.frames.width(), r.frames.height(), images[0].data,
                            orvandel::ColorFormat::GRAY, next);
        }
        const double now = util::threadCpuSeconds();
        pass.total.push_back(now - before);
        pass.threadAllocations.push_back(threadAllocations - threadBefore);
        pass.processAllocations.push_back(processAllocations.load() - processBefore);
        if (profiled) {
          profile.flush();
          std::array<double, util::kStageCount> split = profile.allSeconds();
          for (std::size_t k = 0; k < split.size(); ++k) {
            const double s = split[k];
            split[k] -= stagesBefore[k];
            stagesBefore[k] = s;
          }
          pass.stages.push_back(split);
        }
        before = util::threadCpuSeconds();
        threadBefore = threadAllocations;
        processBefore = processAllocations.load();
        ++next;
      }
    }
    util::installStageProfile(nullptr);
  }  // delivers the last outputs
  pass.outputs = outputs.load();
  pass.positionSum = positionSum;
  return pass;
}

struct Summary {
  double mean = 0, p50 = 0, p95 = 0, max = 0;
};

Summary summarize(std::vector<double> values) {
  Summary s;
  if (values.empty()) return s;
  for (double v : values) s.mean += v;
  s.mean /= static_cast<double>(values.size());
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
  };
  s.p50 = at(0.5);
  s.p95 = at(0.95);
  s.max = values.back();
  return s;
}

void printRow(const char *label, const Summary &s) {
  std::printf("  %-20s %8.3f %8.3f %8.3f %8.3f\n", label, 1e3 * s.mean, 1e3 * s.p50, 1e3 * s.p95,
              1e3 * s.max);
}

double meanOf(const std::vector<std::int64_t> &values, std::size_t from) {
  if (values.size() <= from) return 0.0;
  double sum = 0.0;
  for (std::size_t i = from; i < values.size(); ++i) sum += static_cast<double>(values[i]);
  return sum / static_cast<double>(values.size() - from);
}

// The poses as a TUM trajectory (time x y z qx qy qz qw), every digit kept.
void writePoses(const std::vector<orvandel::Pose> &poses, const std::string &path) {
  std::FILE *file = std::fopen(path.c_str(), "w");
  if (!file) throw std::runtime_error("cannot write " + path);
  for (const orvandel::Pose &p : poses) {
    std::fprintf(file, "%.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", p.time, p.position.x,
                 p.position.y, p.position.z, p.orientation.x, p.orientation.y, p.orientation.z,
                 p.orientation.w);
  }
  if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path);
}

void frameSets(benchmark::State &state, bool stereo) {
  Recording &r = recording();
  const std::string output = environment("ORVANDEL_BENCHMARK_OUTPUT", "");
  for (auto _ : state) {
    const Pass plain = runPass(stereo, false, !output.empty());
    const Pass profiled = runPass(stereo, true, false);
    if (!output.empty()) {
      writePoses(plain.poses, output + "/" + r.name + (stereo ? "_stereo" : "_mono") + ".tum");
    }
    const std::size_t n = plain.total.size();
    std::printf(
        "\n%s %s %dx%d, %zu frame sets, %d outputs (position sum %.17g): CPU ms per frame set\n",
        r.name.c_str(), stereo ? "stereo" : "mono", r.frames.width(), r.frames.height(), n,
        plain.outputs, plain.positionSum);
    std::printf("  %-20s %8s %8s %8s %8s\n", "", "mean", "p50", "p95", "max");
    const Summary total = summarize(plain.total);
    printRow("total", total);
    printRow("total (profiled)", summarize(profiled.total));
    for (std::size_t k = 0; k < util::kStageCount; ++k) {
      std::vector<double> values;
      for (const auto &split : profiled.stages) values.push_back(split[k]);
      printRow(util::stageName(static_cast<util::Stage>(k)), summarize(values));
    }
    // Steady state: the second half, long after the start and the pools'
    // first growth.
    std::printf(
        "  heap allocations per frame set: calling thread %.1f (second half %.1f), "
        "all threads %.1f (second half %.1f)\n",
        meanOf(plain.threadAllocations, 0), meanOf(plain.threadAllocations, n / 2),
        meanOf(plain.processAllocations, 0), meanOf(plain.processAllocations, n / 2));
    state.counters["ms_mean"] = 1e3 * total.mean;
    state.counters["ms_p95"] = 1e3 * total.p95;
    state.counters["allocations"] = meanOf(plain.threadAllocations, n / 2);
  }
}

[[maybe_unused]] const int registered = [] {
  benchmark::RegisterBenchmark("VioFrameSets/stereo",
                               [](benchmark::State &state) { frameSets(state, true); })
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("VioFrameSets/mono",
                               [](benchmark::State &state) { frameSets(state, false); })
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  return 0;
}();

}  // namespace
}  // namespace api
