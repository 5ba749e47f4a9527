/*
 * Checks WindowGradients::around against the gradient image that scharrGradients makes for the
 * same level, for window origins from wholly past an edge to well inside. Both kernels are run,
 * and the results are compared entry for entry and, through WindowSampler, bit for bit in the
 * sampled matrices and mismatches. Each level is a region of a larger noisy image, so a read of
 * any pixel outside the level shows up as a difference. The last test checks the inputs that
 * around refuses.
 */
#include "tracker/image/window_gradients.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tracker/image/image_test_helpers.h"
#include "tracker/image/scharr_gradients.h"

namespace tracker {
namespace {

// Black and white make the level uniform, and the checker puts every pixel at 0 or 255; random
// keeps the noise from randomImage.
enum class Fill { kRandom, kBlack, kWhite, kChecker };

// A cols x rows level that is a region of a caller's larger image with
// `border` pixels of random noise all around it (real pixels, which the
// gradients must not take in), with the gradient image the pyramid makes of
// it: the level's Scharr gradients inside, zero in a border of `border`.
struct Level {
  // The border is set to the window in the tests, so the image holds the `window`-pixel border
  // around() needs for origins down to -window.
  Level(int cols, int rows, int border, Fill fill, std::uint64_t seed) {
    image = test::randomImage(cols + 2 * border, rows + 2 * border, seed);
    cv::Mat region = image(cv::Rect(border, border, cols, rows));
    if (fill == Fill::kBlack || fill == Fill::kWhite) {
      region.setTo(cv::Scalar::all(fill == Fill::kBlack ? 0 : 255));
    } else if (fill == Fill::kChecker) {
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) region.at<std::uint8_t>(y, x) = (x + y) % 2 ? 255 : 0;
    }
    // The gradient image starts as zeros over the border as well, so windows reaching past the
    // level are expected to read zero there, as around() writes.
    gradients = cv::Mat::zeros(rows + 2 * border, cols + 2 * border, CV_16SC2);
    cv::Mat inside = gradients(cv::Rect(border, border, cols, rows));
    std::vector<std::int16_t> scratch;
    scharrGradients(region, inside, scratch);
    view.image = region.ptr<std::uint8_t>();
    view.imageStep = static_cast<std::ptrdiff_t>(image.step[0]);
    view.gradients = inside.ptr<std::int16_t>();
    // gradientStep counts 16-bit entries, while cv::Mat step[0] is in bytes, so it is divided by
    // sizeof(int16_t).
    view.gradientStep = static_cast<std::ptrdiff_t>(gradients.step[0] / sizeof(std::int16_t));
    view.cols = cols;
    view.rows = rows;
  }
  cv::Mat image, gradients;
  LevelView view;  // with the gradient image
};

// Window origins along one axis of `length` pixels: wholly and partly past
// either edge, on them, next to them (the last origins without a mirrored
// neighbour) and inside.
std::vector<int> origins(int length, int window) {
  // size is the window plus the extra column and row that around() computes. For example, window 7
  // on length 23 gives size 8 and the origins -7, -6, -4, -2, -1, 0, 1, 2, 7, 13, 14, 15, 16, 21,
  // 22.
  const int size = window + 1;
  std::vector<int> all = {-window,
                          -window + 1,
                          -size / 2,
                          -2,
                          -1,
                          0,
                          1,
                          2,
                          length / 2 - size / 2,
                          length - size - 2,
                          length - size - 1,
                          length - size,
                          length - size + 1,
                          length - 2,
                          length - 1};
  std::vector<int> valid;
  // This keeps only the range around() accepts, [-window, length). For length 1 and window 3 it
  // keeps -3, -2, -2, -2, -1, 0, -2, -3, -2, -1, 0; duplicates are simply tested again.
  for (const int p : all) {
    if (p >= -window && p < length) valid.push_back(p);
  }
  return valid;
}

struct LevelCase {
  int cols, rows;
  Fill fill;
};

// The levels of 1x1, 2x3 and 5x4 are smaller than every window, so every window spills past both
// edges. The 201-column level spans many 16-column vector steps, so inside windows can take the
// AVX2 path.
const LevelCase kLevels[] = {
    {23, 19, Fill::kRandom},  {64, 48, Fill::kRandom}, {201, 75, Fill::kRandom},
    {37, 41, Fill::kBlack},   {37, 41, Fill::kWhite},  {52, 33, Fill::kChecker},
    {5, 4, Fill::kRandom},    {1, 1, Fill::kWhite},    {2, 3, Fill::kChecker},
    {18, 17, Fill::kChecker},
};
// These sizes straddle kScharrSquareStep: windows 15 and 16 give 16 and 17 gradient columns, which
// are one whole step and just over one.
const int kWindows[] = {3, 7, 8, 11, 15, 16, 21, 31};

std::string describe(const LevelCase &c, int window, int x, int y) {
  return std::to_string(c.cols) + "x" + std::to_string(c.rows) + " fill " +
         std::to_string(static_cast<int>(c.fill)) + ", window " + std::to_string(window) + " at " +
         std::to_string(x) + ", " + std::to_string(y);
}

// Each window's computed gradients, from both kernels, against the gradient
// image's entries under it, entry for entry.
TEST(WindowGradients, EqualTheGradientImage) {
  // The seed advances per level, so each level and window pair gets different noise.
  std::uint64_t seed = 5;
  for (const LevelCase &c : kLevels)
    for (const int window : kWindows) {
      const Level level(c.cols, c.rows, window, c.fill, seed++);
      // With gradients nulled, around() can only work from the image.
      LevelView noGradients = level.view;
      noGradients.gradients = nullptr;
      for (const auto kernel :
           {WindowGradients::Kernel::kPortable, WindowGradients::Kernel::kFastest}) {
        WindowGradients squares(kernel);
        for (const int y : origins(c.rows, window))
          for (const int x : origins(c.cols, window)) {
            const LevelView got = squares.around(noGradients, x, y, window);
            ASSERT_EQ(got.cols, window + 1);
            // The view's image must start at level pixel (x, y) even for negative origins; the
            // border keeps that address inside the allocation.
            ASSERT_EQ(got.image, level.view.image + y * level.view.imageStep + x);
            for (int j = 0; j <= window; ++j) {
              const std::int16_t *expected =
                  level.view.gradients + (y + j) * level.view.gradientStep + 2 * x;
              // Each row compares window + 1 pixels of two 16-bit entries each.
              ASSERT_EQ(std::memcmp(got.gradients + j * got.gradientStep, expected,
                                    2 * sizeof(std::int16_t) * (window + 1)),
                        0)
                  << describe(c, window, x, y) << ", row " << j
                  << (kernel == WindowGradients::Kernel::kPortable ? " portable" : " fastest");
            }
          }
      }
    }
}

template <typename T>
bool sameBits(const T &a, const T &b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Every sampler kernel on a window with computed gradients against the same
// kernel on the gradient image: the gradient matrix and the sampled window
// (through the mismatch of a next window against it) bit for bit.
TEST(WindowGradients, SampleAsTheGradientImage) {
  std::uint64_t seed = 77;
  for (const LevelCase &c : kLevels)
    for (const int window : kWindows) {
      const Level level(c.cols, c.rows, window, c.fill, seed++);
      const Level next(c.cols, c.rows, window, Fill::kRandom, seed++);
      LevelView noGradients = level.view;
      noGradients.gradients = nullptr;
      WindowGradients squares;
      for (const WindowKernel kernel :
           {WindowKernel::kPortable, WindowKernel::kSse2, WindowKernel::kFastest}) {
        WindowBuffers fromImageBuffers, computedBuffers;
        WindowSampler fromImage(kernel, window, fromImageBuffers);
        WindowSampler computed(kernel, window, computedBuffers);
        cv::RNG rng(seed++);
        for (const int y : origins(c.rows, window))
          for (const int x : origins(c.cols, window)) {
            const std::string label = describe(c, window, x, y);
            const BilinearWeights w = bilinearWeights(rng.uniform(0.f, 1.f), rng.uniform(0.f, 1.f));
            const GradientMatrix expected = fromImage.samplePrevious(level.view, x, y, w);
            const GradientMatrix actual =
                computed.samplePrevious(squares.around(noGradients, x, y, window), 0, 0, w);
            ASSERT_TRUE(sameBits(actual.xx, expected.xx) && sameBits(actual.xy, expected.xy) &&
                        sameBits(actual.yy, expected.yy))
                << label << " kernel " << static_cast<int>(kernel);
            // The next window is shifted one column right and one row up, clamped to stay within
            // the origins used above.
            const int nx = std::min(x + 1, c.cols - 1), ny = std::max(y - 1, -window);
            const BilinearWeights v = bilinearWeights(rng.uniform(0.f, 1.f), rng.uniform(0.f, 1.f));
            const Mismatch m = fromImage.mismatch(next.view, nx, ny, v);
            const Mismatch n = computed.mismatch(next.view, nx, ny, v);
            ASSERT_TRUE(sameBits(m.x, n.x) && sameBits(m.y, n.y))
                << label << " kernel " << static_cast<int>(kernel);
          }
      }
    }
}

TEST(WindowGradients, RefusesWhatItCannotCompute) {
  const Level level(30, 20, 11, Fill::kRandom, 3);
  LevelView noImage = level.view;
  noImage.image = nullptr;
  WindowGradients squares;
  struct Refused {
    const char *what;
    const LevelView *view;
    int x, y, window;
  };
  for (const Refused &r :
       {Refused{"window of 2", &level.view, 0, 0, 2}, Refused{"no image", &noImage, 0, 0, 11},
        Refused{"past the left border", &level.view, -12, 0, 11},
        Refused{"past the bottom edge", &level.view, 0, 20, 11},
        Refused{"a window no level border could hold", &level.view, 0, 0, 2147483647}}) {
    EXPECT_THROW(squares.around(*r.view, r.x, r.y, r.window), std::invalid_argument) << r.what;
  }
}

}  // namespace
}  // namespace tracker
