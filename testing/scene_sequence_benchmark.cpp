// Cost of making EuRoC-motion sequences: building one (trajectory fit, room
// around the path, IMU samples), rendering a 752x480 stereo frame set with
// 1, 2 or 4 threads, and the image noise alone.

#include <benchmark/benchmark.h>

#include "testing/image_noise.h"
#include "testing/scene_sequence.h"

namespace testing_support {
namespace {

void BM_BuildEurocSequence(benchmark::State &state) {
  const char *name = state.range(0) == 0 ? "MH_01_easy" : "V1_01_easy";
  for (auto _ : state) {
    const SyntheticSequence sequence(eurocSequenceOptions(name, 50.0, 30.0));
    benchmark::DoNotOptimize(sequence.imu().size());
  }
  state.SetLabel(name);
}
BENCHMARK(BM_BuildEurocSequence)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RenderEurocStereoFrameSet(benchmark::State &state) {
  SequenceOptions options = eurocSequenceOptions("MH_01_easy", 50.0, 30.0);
  options.render.threads = static_cast<int>(state.range(0));
  const SyntheticSequence sequence(options);
  int index = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sequence.frameSet(index).frames[1].image.data);
    index = (index + 7) % sequence.frameCount();
  }
}
BENCHMARK(BM_RenderEurocStereoFrameSet)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_ImageNoise(benchmark::State &state) {
  cv::Mat image(480, 752, CV_8UC1, cv::Scalar(128));
  std::uint64_t seed = 1;
  for (auto _ : state) {
    addImageNoise(image, 2.0, ++seed);
    benchmark::DoNotOptimize(image.data);
  }
}
BENCHMARK(BM_ImageNoise)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace testing_support
