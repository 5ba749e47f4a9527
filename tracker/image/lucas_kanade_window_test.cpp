#include "tracker/image/lucas_kanade_window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "tracker/image/image_test_helpers.h"
#include "tracker/image/lucas_kanade_window_avx2.h"
#include "tracker/image/lucas_kanade_window_avx512.h"

namespace tracker {
namespace {

// The view of a cols x rows level inside images with a border of `window`.
LevelView levelInside(cv::Mat &image, cv::Mat &gradients, int window, int cols, int rows) {
  LevelView view;
  view.image = image.ptr<std::uint8_t>(window) + window;
  view.imageStep = static_cast<std::ptrdiff_t>(image.step[0]);
  view.gradients = gradients.ptr<std::int16_t>(window) + 2 * window;
  view.gradientStep = static_cast<std::ptrdiff_t>(gradients.step[0] / sizeof(std::int16_t));
  view.cols = cols;
  view.rows = rows;
  return view;
}

// A level of random pixels and random gradients within +-`gradientLimit`, up
// to the whole 16-bit range (beyond any the Scharr filter gives, so that
// saturation and wrapping take the same paths), with a border of `window`
// all around as the tracker asks.
struct RandomLevel {
  RandomLevel(int cols, int rows, int window, int gradientLimit, std::uint64_t seed) {
    image = test::randomImage(cols + 2 * window, rows + 2 * window, seed);
    gradients.create(rows + 2 * window, cols + 2 * window, CV_16SC2);
    cv::RNG rng(seed);
    rng.fill(gradients, cv::RNG::UNIFORM, -gradientLimit, gradientLimit + 1);
    view = levelInside(image, gradients, window, cols, rows);
  }
  cv::Mat image, gradients;
  LevelView view;
};

template <typename T>
bool sameBits(const T &a, const T &b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

bool sameBits(const Mismatch &a, const Mismatch &b) {
  return sameBits(a.x, b.x) && sameBits(a.y, b.y);
}

// Where a window of a pair is compared: its sampler's previous window, the
// next window's top-left pixel and weights.
struct MismatchAt {
  WindowSampler *sampler;
  int x, y;
  BilinearWeights weights;
};

// Both mismatches of a pair taken in one walk against each taken alone by
// the AVX2 kernel, where the processor and the window size let the pair
// kernel run.
void expectPairGivesTheBitsOfSingles(const LevelView &level, const MismatchAt &first,
                                     const MismatchAt &second, const std::string &label) {
#if defined(__x86_64__)
  if (!pairAvx512Fits(first.sampler->avx2Buffers().window)) return;
  const Mismatch firstAlone = first.sampler->mismatch(level, first.x, first.y, first.weights);
  const Mismatch secondAlone = second.sampler->mismatch(level, second.x, second.y, second.weights);
  const Avx2WindowBuffers firstBuffers = first.sampler->avx2Buffers(),
                          secondBuffers = second.sampler->avx2Buffers();
  Mismatch firstPaired, secondPaired;
  mismatchPairAvx512(level, {first.x, first.y, first.weights, &firstBuffers},
                     {second.x, second.y, second.weights, &secondBuffers}, firstPaired,
                     secondPaired);
  EXPECT_TRUE(sameBits(firstPaired, firstAlone))
      << label << ": first " << firstPaired.x << " " << firstPaired.y << " against " << firstAlone.x
      << " " << firstAlone.y;
  EXPECT_TRUE(sameBits(secondPaired, secondAlone))
      << label << ": second " << secondPaired.x << " " << secondPaired.y << " against "
      << secondAlone.x << " " << secondAlone.y;
#else
  (void)level, (void)first, (void)second, (void)label;
#endif
}

// A window's top-left pixel and weights.
struct WindowAt {
  int x, y;
  BilinearWeights weights;
};

// Two previous windows of `window` columns sampled in one walk against each
// sampled alone by the AVX2 kernel, matrices and all they keep, where the
// processor and the window size let the pair kernel run.
void expectPairSampleGivesTheBitsOfSingles(const LevelView &level, int window,
                                           const WindowAt &first, const WindowAt &second,
                                           const std::string &label) {
#if defined(__x86_64__)
  if (!pairAvx512Fits(window)) return;
  WindowBuffers buffers[4];
  WindowSampler firstAlone(WindowKernel::kAvx2, window, buffers[0]),
      secondAlone(WindowKernel::kAvx2, window, buffers[1]),
      firstPaired(WindowKernel::kAvx2, window, buffers[2]),
      secondPaired(WindowKernel::kAvx2, window, buffers[3]);
  const GradientMatrix expected[2] = {
      firstAlone.samplePrevious(level, first.x, first.y, first.weights),
      secondAlone.samplePrevious(level, second.x, second.y, second.weights)};
  const Avx2WindowBuffers paired[2] = {firstPaired.avx2Buffers(), secondPaired.avx2Buffers()};
  GradientMatrix actual[2];
  samplePairAvx512(level, {first.x, first.y, first.weights, &paired[0]},
                   {second.x, second.y, second.weights, &paired[1]}, actual[0], actual[1]);
  const Avx2WindowBuffers alone[2] = {firstAlone.avx2Buffers(), secondAlone.avx2Buffers()};
  const std::size_t size = WindowLayout(window).size * sizeof(std::int16_t);
  for (int k = 0; k < 2; ++k) {
    const std::string which = label + (k == 0 ? ": first" : ": second");
    EXPECT_TRUE(sameBits(actual[k].xx, expected[k].xx) && sameBits(actual[k].xy, expected[k].xy) &&
                sameBits(actual[k].yy, expected[k].yy))
        << which << " " << actual[k].xx << " " << actual[k].xy << " " << actual[k].yy << " against "
        << expected[k].xx << " " << expected[k].xy << " " << expected[k].yy;
    EXPECT_EQ(std::memcmp(paired[k].values, alone[k].values, size), 0)
        << which << ": the kept window differs";
  }
#else
  (void)level, (void)window, (void)first, (void)second, (void)label;
#endif
}

// The AVX2 kernel against the SSE2 one on windows of 8 to 31 columns, every
// shape of blocks (one whole block, whole blocks and an edge block, whole
// blocks only; one vector step a row or more), at origins from the far left
// and top border to the far right and bottom one, with weights from corners
// of the unit square and random ones. The gradient ranges put the sums of
// the edge columns from far beyond the bound under which the AVX2 kernel
// adds them in integers (the whole 16-bit range) to well within it (small
// gradients), with real ones in between. Where the pair kernels take the
// window, each previous window is also sampled paired with another one, and
// each mismatch taken paired with one of another previous window, against
// both alone.
TEST(WindowSamplerKernels, Avx2GivesTheSse2KernelsBits) {
  if (!util::cpuHasAvx2()) GTEST_SKIP() << "this processor has no AVX2";
  const int cols = 23, rows = 19;
  std::uint64_t seed = 3;
  for (const int gradientLimit : {32768, 4080, 600, 40})
    for (int window = 8; window <= 31; ++window) {
      const RandomLevel previous(cols, rows, window, gradientLimit, seed++),
          next(cols, rows, window, gradientLimit, seed++);
      WindowBuffers sse2Buffers, avx2Buffers, otherBuffers;
      WindowSampler sse2(WindowKernel::kSse2, window, sse2Buffers);
      WindowSampler avx2(WindowKernel::kAvx2, window, avx2Buffers);
      WindowSampler other(WindowKernel::kAvx2, window, otherBuffers);
      cv::RNG rng(seed++), otherRng(seed + 1000);
      for (int trial = 0; trial < 60; ++trial) {
        const int x = trial == 0 ? -window : trial == 1 ? cols - 1 : rng.uniform(-window, cols);
        const int y = trial == 0 ? -window : trial == 1 ? rows - 1 : rng.uniform(-window, rows);
        const float a = trial < 4 ? 0.f : rng.uniform(0.f, 1.f);
        const float b = trial < 2 ? 0.f : trial < 4 ? 0.999f : rng.uniform(0.f, 1.f);
        const std::string label = "gradients to " + std::to_string(gradientLimit) + ", window " +
                                  std::to_string(window) + " at " + std::to_string(x) + ", " +
                                  std::to_string(y);
        const BilinearWeights weights = bilinearWeights(a, b);
        const GradientMatrix expected = sse2.samplePrevious(previous.view, x, y, weights);
        const GradientMatrix actual = avx2.samplePrevious(previous.view, x, y, weights);
        ASSERT_TRUE(sameBits(actual.xx, expected.xx) && sameBits(actual.xy, expected.xy) &&
                    sameBits(actual.yy, expected.yy))
            << label;
        const WindowAt otherAt{
            otherRng.uniform(-window, cols), otherRng.uniform(-window, rows),
            bilinearWeights(otherRng.uniform(0.f, 1.f), otherRng.uniform(0.f, 1.f))};
        other.samplePrevious(previous.view, otherAt.x, otherAt.y, otherAt.weights);
        expectPairSampleGivesTheBitsOfSingles(previous.view, window, {x, y, weights}, otherAt,
                                              label);
        // The next window anywhere, on the same level or another.
        for (const RandomLevel *level : {&previous, &next}) {
          const int nx = rng.uniform(-window, cols), ny = rng.uniform(-window, rows);
          const BilinearWeights w = bilinearWeights(rng.uniform(0.f, 1.f), rng.uniform(0.f, 1.f));
          const Mismatch m = sse2.mismatch(level->view, nx, ny, w);
          const Mismatch n = avx2.mismatch(level->view, nx, ny, w);
          ASSERT_TRUE(sameBits(m, n)) << label << ", next at " << nx << ", " << ny;
          const MismatchAt second{
              &other, otherRng.uniform(-window, cols), otherRng.uniform(-window, rows),
              bilinearWeights(otherRng.uniform(0.f, 1.f), otherRng.uniform(0.f, 1.f))};
          expectPairGivesTheBitsOfSingles(
              level->view, {&avx2, nx, ny, w}, second,
              label + ", next at " + std::to_string(nx) + ", " + std::to_string(ny));
        }
      }
    }
}

// A level of zero pixels and gradients but for a few, which place the terms
// of the edge columns' sums one by one, with a border of `window`.
struct SparseLevel {
  SparseLevel(int cols, int rows, int window)
      : image(cv::Mat::zeros(rows + 2 * window, cols + 2 * window, CV_8UC1)),
        gradients(cv::Mat::zeros(rows + 2 * window, cols + 2 * window, CV_16SC2)) {
    view = levelInside(image, gradients, window, cols, rows);
  }
  cv::Mat image, gradients;
  LevelView view;
};

struct PixelAt {
  int x, y, value;
};
struct GradientAt {
  int x, y, gx, gy;
};

// The edge columns' sums right at and just past 2^24, where the AVX2 kernel
// must leave its integer sums for the sums in order. The previous window is
// sampled at (0, 0) with whole-pixel weights, so values are 32 times the
// pixels (all zero) and gradients the level's; the next one with weights
// 31/32 and 1/32 across, so that a difference is 31 times a pixel plus its
// right neighbour. Terms of the whole blocks are zero. `inOrder` is the sum
// `watched` (0-3: xx, yy, x, y) as floats added in order give it, in window
// units: where the integer sum differs from it, an integer sum past the
// bound gives other bits. The pair kernels, where they take the window,
// give the same bits with the case's window in either half.
TEST(WindowSamplerKernels, Avx2LeavesItsIntegerSumsWhereFloatSumsRound) {
  if (!util::cpuHasAvx2()) GTEST_SKIP() << "this processor has no AVX2";
  struct Case {
    const char *name;
    int window;
    std::vector<GradientAt> gradients;
    std::vector<PixelAt> nextPixels;
    int watched;
    double inOrder;
  };
  const double kTwo24 = 16777216.0, kTwo32 = 4294967296.0;
  const std::vector<Case> cases = {
      // 4095^2 + 90^2 + 9^2 + 3^2 + 1 = 2^24.
      {"xx at the bound",
       11,
       {{8, 0, 4095, 0}, {9, 0, 90, 0}, {10, 0, 9, 0}, {8, 1, 3, 0}, {9, 1, 1, 0}},
       {},
       0,
       kTwo24},
      // 2^24 + 1 + 1: each 1 rounds away (ties to even).
      {"xx past the bound", 11, {{8, 0, 4096, 0}, {9, 0, 1, 0}, {10, 0, 1, 0}}, {}, 0, kTwo24},
      {"yy past the bound", 11, {{10, 0, 0, 4096}, {8, 1, 0, 1}, {9, 1, 0, 1}}, {}, 1, kTwo24},
      // Four 2^30 terms in one lane and a 1: their magnitudes wrap 32 bits to 1.
      {"xx whose magnitudes wrap 32 bits",
       11,
       {{8, 0, -32768, 0}, {8, 1, -32768, 0}, {8, 2, -32768, 0}, {8, 3, -32768, 0}, {8, 4, 1, 0}},
       {},
       0,
       kTwo32},
      // Differences 1024 (pixels 32, 32), 1 (0, 1) and 1 (0, 1) times gradients
      // 16383 and 1024: 2^24 - 1024 + 1024. The mismatch's bound, from
      // gradients halved and rounded up, is looser than the sum and sends it
      // to the ordered sums; both give these bits.
      {"x at the bound",
       11,
       {{10, 0, 16383, 0}, {8, 1, 1024, 0}},
       {{10, 0, 32}, {11, 0, 32}, {9, 1, 1}, {11, 1, 1}},
       2,
       kTwo24},
      // 1024 * 16384 + 1 + 1.
      {"x past the bound",
       11,
       {{10, 0, 16384, 0}, {8, 1, 1, 0}, {10, 1, 1, 0}},
       {{10, 0, 32}, {11, 0, 32}, {9, 1, 1}, {11, 1, 1}},
       2,
       kTwo24},
      {"y past the bound",
       11,
       {{10, 0, 0, 16384}, {8, 1, 0, 1}, {10, 1, 0, 1}},
       {{10, 0, 32}, {11, 0, 32}, {9, 1, 1}, {11, 1, 1}},
       3,
       kTwo24},
      // Window 17's one edge column: 16 differences of 8160 (pixels 255, 255)
      // times -32768, then 673 (21, 22) times 24929 = 2^24 + 1: magnitudes of
      // 2^32 + 1, which wrap to 1.
      {"x whose magnitudes wrap 32 bits", 17,
       [] {
         std::vector<GradientAt> g;
         for (int y = 0; y < 16; ++y) g.push_back({16, y, -32768, 0});
         g.push_back({16, 16, 24929, 0});
         return g;
       }(),
       [] {
         std::vector<PixelAt> p;
         for (int y = 0; y < 16; ++y) p.insert(p.end(), {{16, y, 255}, {17, y, 255}});
         p.insert(p.end(), {{16, 16, 21}, {17, 16, 22}});
         return p;
       }(),
       2, -4064.0 * 1048576.0},
  };
  BilinearWeights nextWeights;
  nextWeights.topLeft = (1 << 14) - 512;
  nextWeights.topRight = 512;
  for (const Case &c : cases) {
    SparseLevel previous(c.window + 2, c.window + 2, c.window),
        next(c.window + 2, c.window + 2, c.window);
    for (const GradientAt &g : c.gradients) {
      previous.gradients.at<cv::Vec2s>(c.window + g.y, c.window + g.x) =
          cv::Vec2s(static_cast<short>(g.gx), static_cast<short>(g.gy));
    }
    for (const PixelAt &p : c.nextPixels) {
      next.image.at<std::uint8_t>(c.window + p.y, c.window + p.x) =
          static_cast<std::uint8_t>(p.value);
    }
    WindowBuffers sse2Buffers, avx2Buffers;
    WindowSampler sse2(WindowKernel::kSse2, c.window, sse2Buffers);
    WindowSampler avx2(WindowKernel::kAvx2, c.window, avx2Buffers);
    const BilinearWeights whole = bilinearWeights(0.f, 0.f);
    const GradientMatrix expected = sse2.samplePrevious(previous.view, 0, 0, whole);
    const GradientMatrix actual = avx2.samplePrevious(previous.view, 0, 0, whole);
    const Mismatch m = sse2.mismatch(next.view, 0, 0, nextWeights);
    const Mismatch n = avx2.mismatch(next.view, 0, 0, nextWeights);
    const float watched[] = {expected.xx, expected.yy, m.x, m.y};
    EXPECT_EQ(watched[c.watched], static_cast<float>(c.inOrder / 1048576.0)) << c.name;
    EXPECT_TRUE(sameBits(actual.xx, expected.xx) && sameBits(actual.xy, expected.xy) &&
                sameBits(actual.yy, expected.yy))
        << c.name << ": " << actual.xx << " " << actual.xy << " " << actual.yy << " against "
        << expected.xx << " " << expected.xy << " " << expected.yy;
    EXPECT_TRUE(sameBits(m.x, n.x) && sameBits(m.y, n.y))
        << c.name << ": " << n.x << " " << n.y << " against " << m.x << " " << m.y;
    WindowBuffers otherBuffers;
    WindowSampler other(WindowKernel::kAvx2, c.window, otherBuffers);
    other.samplePrevious(previous.view, 1, 0, bilinearWeights(0.5f, 0.25f));
    expectPairSampleGivesTheBitsOfSingles(previous.view, c.window, {0, 0, whole},
                                          {1, 0, bilinearWeights(0.5f, 0.25f)}, c.name);
    expectPairSampleGivesTheBitsOfSingles(
        previous.view, c.window, {1, 0, bilinearWeights(0.5f, 0.25f)}, {0, 0, whole}, c.name);
    const MismatchAt watchedAt{&avx2, 0, 0, nextWeights}, otherAt{&other, 1, 1, whole};
    expectPairGivesTheBitsOfSingles(next.view, watchedAt, otherAt, c.name);
    expectPairGivesTheBitsOfSingles(next.view, otherAt, watchedAt, c.name);
  }
}

}  // namespace
}  // namespace tracker
