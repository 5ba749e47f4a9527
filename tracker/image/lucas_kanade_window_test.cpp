#include "tracker/image/lucas_kanade_window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <string>

#include "tracker/image/image_test_helpers.h"
#include "tracker/image/lucas_kanade_window_avx2.h"

namespace tracker {
namespace {

// A level of random pixels and random gradients over the whole 16-bit range
// (beyond any the Scharr filter gives, so that saturation and wrapping take
// the same paths), with a border of `window` all around as the tracker asks.
struct RandomLevel {
  RandomLevel(int cols, int rows, int window, std::uint64_t seed) {
    image = test::randomImage(cols + 2 * window, rows + 2 * window, seed);
    gradients.create(rows + 2 * window, cols + 2 * window, CV_16SC2);
    cv::RNG rng(seed);
    rng.fill(gradients, cv::RNG::UNIFORM, -32768, 32768);
    view.image = image.ptr<std::uint8_t>(window) + window;
    view.imageStep = static_cast<std::ptrdiff_t>(image.step[0]);
    view.gradients = gradients.ptr<std::int16_t>(window) + 2 * window;
    view.gradientStep = static_cast<std::ptrdiff_t>(gradients.step[0] / sizeof(std::int16_t));
    view.cols = cols;
    view.rows = rows;
  }
  cv::Mat image, gradients;
  LevelView view;
};

template <typename T>
bool sameBits(const T &a, const T &b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The AVX2 kernel against the SSE2 one on windows of every shape of blocks
// (one whole block, whole blocks and an edge block, whole blocks only), at
// origins from the far left and top border to the far right and bottom one,
// with weights from corners of the unit square and random ones.
TEST(WindowSamplerKernels, Avx2GivesTheSse2KernelsBits) {
  if (!util::cpuHasAvx2()) GTEST_SKIP() << "this processor has no AVX2";
  const int cols = 23, rows = 19;
  std::uint64_t seed = 3;
  for (const int window : {8, 9, 11, 15, 16, 17, 21, 24, 31}) {
    const RandomLevel previous(cols, rows, window, seed++), next(cols, rows, window, seed++);
    WindowBuffers sse2Buffers, avx2Buffers;
    WindowSampler sse2(WindowKernel::kSse2, window, sse2Buffers);
    WindowSampler avx2(WindowKernel::kAvx2, window, avx2Buffers);
    cv::RNG rng(seed++);
    for (int trial = 0; trial < 60; ++trial) {
      const int x = trial == 0 ? -window : trial == 1 ? cols - 1 : rng.uniform(-window, cols);
      const int y = trial == 0 ? -window : trial == 1 ? rows - 1 : rng.uniform(-window, rows);
      const float a = trial < 4 ? 0.f : rng.uniform(0.f, 1.f);
      const float b = trial < 2 ? 0.f : trial < 4 ? 0.999f : rng.uniform(0.f, 1.f);
      const std::string label = "window " + std::to_string(window) + " at " + std::to_string(x) +
                                ", " + std::to_string(y);
      const BilinearWeights weights = bilinearWeights(a, b);
      const GradientMatrix expected = sse2.samplePrevious(previous.view, x, y, weights);
      const GradientMatrix actual = avx2.samplePrevious(previous.view, x, y, weights);
      ASSERT_TRUE(sameBits(actual.xx, expected.xx) && sameBits(actual.xy, expected.xy) &&
                  sameBits(actual.yy, expected.yy))
          << label;
      // The next window anywhere, on the same level or another.
      for (const RandomLevel *level : {&previous, &next}) {
        const int nx = rng.uniform(-window, cols), ny = rng.uniform(-window, rows);
        const BilinearWeights w = bilinearWeights(rng.uniform(0.f, 1.f), rng.uniform(0.f, 1.f));
        const Mismatch m = sse2.mismatch(level->view, nx, ny, w);
        const Mismatch n = avx2.mismatch(level->view, nx, ny, w);
        ASSERT_TRUE(sameBits(m.x, n.x) && sameBits(m.y, n.y))
            << label << ", next at " << nx << ", " << ny;
      }
    }
  }
}

}  // namespace
}  // namespace tracker
