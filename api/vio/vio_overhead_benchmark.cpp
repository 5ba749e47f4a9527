// What the public interface adds to the odometry: the same rendered stereo
// run fed once through a Vio (frames copied into frame sets, outputs
// converted and delivered on the output thread) and once straight into the
// odometry control with frame sets made by hand. Both run the odometry on
// the feeding thread; the difference of the per-frame times is the
// interface's overhead. The cost of one output conversion alone is in
// output_converter_benchmark.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "odometry/pipeline/control.h"
#include "orvandel/output.h"
#include "orvandel/vio.h"
#include "parameters/parameters.h"
#include "testing/imu_simulator.h"
#include "testing/scene_sequence.h"
#include "testing/synthetic_recording.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_set_config.h"
#include "util/bitmap.h"

namespace api {
namespace {

// 2 s at rest, 1 s ramp and 5 s of motion at 752 x 480, rendered once.
struct Run {
  Run() : sequence(testing_support::eurocSequenceOptions("V1_01_easy", 10.0, 5.0, true)) {
    for (int i = 0; i < sequence.frameCount(); ++i) frames.push_back(sequence.frameSet(i));
  }
  testing_support::SyntheticSequence sequence;
  std::vector<testing_support::SyntheticFrameSet> frames;
};

const Run &run() {
  static const Run instance;
  return instance;
}

template <class OnImu, class OnFrame>
void feed(OnImu onImu, OnFrame onFrame) {
  const Run &r = run();
  std::size_t next = 0;
  for (const testing_support::ImuSample &s : r.sequence.imu()) {
    onImu(s);
    while (next < r.frames.size() && r.frames[next].time <= s.time + 1e-9) {
      onFrame(r.frames[next++]);
    }
  }
}

void report(benchmark::State &state, double seconds, int outputs) {
  const double frames = static_cast<double>(run().frames.size());
  state.counters["ms_per_frame"] = 1e3 * seconds / frames;
  state.counters["outputs"] = outputs;
}

void BM_ThroughVio(benchmark::State &state) {
  const Run &r = run();
  for (auto _ : state) {
    int outputs = 0;
    const auto start = std::chrono::steady_clock::now();
    {
      std::unique_ptr<orvandel::Vio> vio =
          orvandel::Vio::builder()
              .setCalibrationJSON(testing_support::calibrationJsonOf(r.sequence))
              .setConfigurationYAML("useStereo: true\nframeRate: 20\nvioThread: false\n")
              .build();
      vio->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput>) { ++outputs; });
      feed(
          [&](const testing_support::ImuSample &s) {
            vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
          },
          [&](const testing_support::SyntheticFrameSet &f) {
            vio->addStereoFrames(f.time, f.frames[0].image.cols, f.frames[0].image.rows,
                                 f.frames[0].image.data, f.frames[1].image.data,
                                 orvandel::ColorFormat::GRAY, f.index);
          });
    }  // delivers the last outputs
    report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
           outputs);
  }
}

void BM_ThroughControl(benchmark::State &state) {
  const Run &r = run();
  for (auto _ : state) {
    int outputs = 0;
    const auto start = std::chrono::steady_clock::now();
    {
      odometry::Parameters parameters;
      parameters.tracker.useStereo = true;
      parameters.tracker.frameRate = 20.0;
      parameters.odometry.vioThread = false;
      std::unique_ptr<odometry::Control> control = odometry::Control::create(
          parameters, [&](const odometry::Output &) { ++outputs; }, nullptr);
      std::shared_ptr<const tracker::FrameSetConfig> config;
      feed(
          [&](const testing_support::ImuSample &s) {
            control->addGyro(s.time, s.gyroscope);
            control->addAcc(s.time, s.accelerometer);
          },
          [&](const testing_support::SyntheticFrameSet &f) {
            auto frameSet = std::make_shared<tracker::FrameSet>();
            frameSet->resizeFrames(2);
            frameSet->time = f.time;
            frameSet->index = f.index;
            std::vector<Eigen::Matrix4d> imuToCameras;
            for (int c = 0; c < 2; ++c) {
              const testing_support::RigCamera &camera = r.sequence.rig().cameras.at(c);
              tracker::Frame &frame = *frameSet->frames[c];
              frame.camera = camera.camera;
              // A header over the rendered pixels, which the run keeps.
              cv::Mat image = f.frames[c].image;
              frame.image = util::Bitmap::createReference(image);
              imuToCameras.push_back(camera.imuToCamera);
            }
            config =
                tracker::FrameSetConfig::update(config, *frameSet, imuToCameras, {}, parameters);
            control->addFrameSet(std::move(frameSet));
          });
    }
    report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
           outputs);
  }
}

BENCHMARK(BM_ThroughVio)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ThroughControl)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace api
