#ifndef ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_WINDOW_H_
#define ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_WINDOW_H_

// The inner loops of Lucas-Kanade tracking: sampling the window around a
// point of the previous image (values and gradients, and their gradient
// matrix) and the mismatch of the next image against it at a sub-pixel
// position. Sampling is bilinear in 14-bit fixed point; sums are float, added
// in the exact order of the image library's 4-lane vector loops (each lane
// over the window's 8-pixel blocks row by row, then the lanes folded, plus the
// columns past the last whole block added one by one), so that results match
// it to the last bit. An AVX2 kernel, an SSE2 one and a portable one give
// equal results.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tracker {

// A pyramid level as the loops read it. Pointers are to pixel (0, 0) of a
// region with a border all around that windows may reach into.
struct LevelView {
  const std::uint8_t *image = nullptr;
  std::ptrdiff_t imageStep = 0;             // bytes per row
  const std::int16_t *gradients = nullptr;  // x, y per pixel
  std::ptrdiff_t gradientStep = 0;          // int16 values per row
  int cols = 0;
  int rows = 0;
};

// Fixed-point weights of the four pixels around a sub-pixel position (top
// left, top right, bottom left, bottom right), summing to 1 << 14.
struct BilinearWeights {
  int topLeft = 0, topRight = 0, bottomLeft = 0, bottomRight = 0;
};

// Weights for the fractional offsets `a` (x) and `b` (y), both in [0, 1).
// Inline, as the tracker takes them once per iteration: each weight is its
// product of shares in 14 fraction bits rounded to nearest (ties to even, as
// the vector conversion in the default rounding mode), the last one what the
// other three leave of 1 << 14.
inline BilinearWeights bilinearWeights(float a, float b) {
  constexpr int kBits = 14;
  constexpr float kOne = 1 << kBits;
  const auto round = [](float value) {
#if defined(__SSE2__)
    return _mm_cvtss_si32(_mm_set_ss(value));
#else
    return static_cast<int>(std::nearbyint(value));
#endif
  };
  BilinearWeights w;
  w.topLeft = round((1.f - a) * (1.f - b) * kOne);
  w.topRight = round(a * (1.f - b) * kOne);
  w.bottomLeft = round((1.f - a) * b * kOne);
  w.bottomRight = (1 << kBits) - w.topLeft - w.topRight - w.bottomLeft;
  return w;
}

// Sums of products of the window's gradients, scaled to gradient units of
// 1/32 pixel value squared.
struct GradientMatrix {
  float xx = 0, xy = 0, yy = 0;
};

// Sums of the window's value differences times its gradients, same scale.
struct Mismatch {
  float x = 0, y = 0;
};

enum class WindowKernel {
  kPortable,  // plain C++, any architecture
  kSse2,      // x86-64 only, else kPortable
  kFastest,   // kAvx2 where the processor has it (the tracker pairing windows with
              // AVX-512 where it can), else kSse2
  kAvx2,      // x86-64 processors with AVX2 only, else kSse2
};

// Where a sampled previous window keeps its parts, in 16-bit entries from
// its start, the same for every kernel: the values (window x window), the
// gradients (twice as many), then per row the values (8) and gradients (16)
// of the block ending at the window's edge. What the parts hold depends on
// the kernel that filled them (the portable and SSE2 kernels keep all x
// gradients, then all y; the AVX2 kernel keeps each block's as 8 x then 8 y
// and those of the edge block only in its tail).
struct WindowLayout {
  explicit WindowLayout(int window)
      : area(static_cast<std::size_t>(window) * static_cast<std::size_t>(window)),
        tailValues(3 * area),
        tailGradients(tailValues + 8 * static_cast<std::size_t>(window)),
        size(tailGradients + 16 * static_cast<std::size_t>(window)) {}
  std::size_t area, tailValues, tailGradients, size;
};

// The sampler's own previous window (see WindowLayout) and its scratch for
// the next window's edge block, kept from call to call.
class WindowBuffers {
 public:
  void reserve(int window);

 private:
  friend class WindowSampler;
  std::vector<std::int16_t> previous_, tailNext_;
};

struct Avx2WindowBuffers;

// Samples windows of one size with one kernel.
class WindowSampler {
 public:
  WindowSampler(WindowKernel kernel, int window, WindowBuffers &buffers);

  // Makes `window` (WindowLayout(window).size entries) the previous window
  // that samplePrevious fills and mismatch compares with; null makes it the
  // buffers' own again. A window filled by one sampler is only read by one
  // of the same kernel and window size.
  void usePrevious(std::int16_t *window);

  // Samples the previous level's window whose top-left pixel is (x, y) into
  // the previous window and returns its gradient matrix.
  GradientMatrix samplePrevious(const LevelView &level, int x, int y,
                                const BilinearWeights &weights);

  // The mismatch of the next level's window at top-left (x, y) against the
  // sampled previous window.
  Mismatch mismatch(const LevelView &level, int x, int y, const BilinearWeights &weights);

  // The kernel that runs: kPortable, kSse2 or kAvx2. With kAvx2 a caller may
  // call the AVX2 kernels directly on avx2Buffers(), the same work as above
  // without its dispatch (x86-64 only).
  WindowKernel kernel() const { return kernel_; }
  Avx2WindowBuffers avx2Buffers() const;

 private:
  GradientMatrix samplePortable(const LevelView &level, int x, int y,
                                const BilinearWeights &weights);
  Mismatch mismatchPortable(const LevelView &level, int x, int y, const BilinearWeights &weights);
  GradientMatrix sampleSse2(const LevelView &level, int x, int y, const BilinearWeights &weights);
  Mismatch mismatchSse2(const LevelView &level, int x, int y, const BilinearWeights &weights);
  GradientMatrix sampleAvx2(const LevelView &level, int x, int y, const BilinearWeights &weights);
  Mismatch mismatchAvx2(const LevelView &level, int x, int y, const BilinearWeights &weights);
  WindowKernel kernel_;  // kPortable, kSse2 or kAvx2
  int window_;
  int blockEnd_;  // columns before it are summed in 8-pixel blocks
  WindowLayout layout_;
  WindowBuffers &buffers_;
  std::int16_t *previous_;  // the previous window: the buffers' own or a caller's
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_WINDOW_H_
