// Recording throughput. A 200 Hz IMU gives 400 lines a second (accelerometer
// and gyroscope); a 30 Hz stereo camera gives 30 stereo frames a second.
// Each iteration records a batch and then destroys the recorder, so the time
// includes writing every line and finishing every video.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "parameters/parameters.h"
#include "recorder/recorder.h"
#include "recorder/recording_test_helpers.h"
#include "testing/temporary_directory.h"

namespace recorder {
namespace {

using orvandel::ColorFormat;

void BM_ImuLines(benchmark::State &state) {
  testing_support::TemporaryDirectory tmp;
  odometry::Parameters parameters;
  parameters.odometry.recordRawFrames = true;
  const int samples = 20000;
  for (auto _ : state) {
    auto recorder = Recorder::create(tmp.path(), parameters);
    for (int i = 0; i < samples; ++i) {
      const double t = i * 0.005;
      recorder->recordAcc(t, {0.01 * i, -9.81, 0.25});
      recorder->recordGyro(t + 0.0001, {0.001, -0.002 * i, 0.003});
    }
    recorder.reset();
  }
  state.SetItemsProcessed(state.iterations() * samples * 2);
  state.SetLabel("items = lines");
}
BENCHMARK(BM_ImuLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// Only the caller's side: copying the arguments and queueing the job.
void BM_ImuLinesCallerSide(benchmark::State &state) {
  testing_support::TemporaryDirectory tmp;
  odometry::Parameters parameters;
  parameters.odometry.recordRawFrames = true;
  auto recorder = Recorder::create(tmp.path(), parameters);
  double t = 0;
  for (auto _ : state) {
    recorder->recordGyro(t, {0.001, -0.002, 0.003});
    t += 0.005;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImuLinesCallerSide)->Iterations(200000);

// A camera-like picture: smooth shading that moves from frame to frame, plus
// two bits of sensor noise. (Pure noise, which no lossless coder can shrink,
// encodes about three times slower.)
std::vector<std::uint8_t> cameraImage(int width, int height, int frame) {
  std::vector<std::uint8_t> image(static_cast<std::size_t>(width) * height);
  std::uint32_t state = 12345u + frame;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      const double shade =
          128 + 60 * std::sin(x / 17.0 + frame * 0.1) + 50 * std::cos(y / 23.0 - frame * 0.05);
      image[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(std::lround(shade) + (state >> 30));
    }
  }
  return image;
}

void BM_StereoFramesFfv1(benchmark::State &state) {
  constexpr int kWidth = 752, kHeight = 480, kFrames = 150;
  testing_support::TemporaryDirectory tmp;
  odometry::Parameters parameters;
  parameters.odometry.videoEncoderArguments = "ffv1";
  std::vector<std::vector<std::uint8_t>> images;
  for (int i = 0; i < 8; ++i) images.push_back(cameraImage(kWidth, kHeight, i));
  for (auto _ : state) {
    auto recorder = Recorder::create(tmp.path(), parameters);
    for (int i = 0; i < kFrames; ++i) {
      recorder->recordStereoFrame(i / 30.0, kWidth, kHeight, images[i % 8].data(),
                                  images[(i + 3) % 8].data(), nullptr, nullptr, ColorFormat::GRAY,
                                  30);
    }
    recorder.reset();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetLabel("items = stereo frames");
}
BENCHMARK(BM_StereoFramesFfv1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace recorder
