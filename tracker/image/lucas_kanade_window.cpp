/*
 * Samples a square window of an 8-bit image and its interleaved x/y gradient image at a sub-pixel
 * position with fixed-point bilinear weights, for Lucas–Kanade style tracking. samplePrevious
 * stores the window's values and gradients in previous_ and returns the summed products gx², gx·gy
 * and gy². mismatch then samples the image at a new position and sums the difference from the
 * stored values times the stored gradients. The constructor fixes one kernel (portable, SSE2 or
 * AVX2), and each kernel reads previous_ in the layout it wrote. The portable code copies the
 * vector lane assignment, saturation, 32-bit wrap and fold order, so its sums are formed the same
 * way.
 */
#include "tracker/image/lucas_kanade_window.h"

#include <cmath>

#include "tracker/image/lucas_kanade_window_avx2.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tracker {
namespace {

// Weights carry 14 fraction bits. descale(..., kWeightBits) brings a weighted gradient sum back to
// the gradient's own scale, and the value shift keeps 5 of those bits.
constexpr int kWeightBits = 14;
// Sampled values keep 5 fraction bits (a value range of 0 to 8160).
constexpr int kValueShift = kWeightBits - 5;
// Every kernel multiplies its float sums by 2^-20 before returning, so all kernels report on one
// scale.
constexpr float kSumScale = 1.f / (1 << 20);
// Eight 16-bit values fill one 128-bit register; with four float lanes, pixels 0-3 and 4-7 of a
// block land in the same four lanes.
constexpr int kBlock = 8;  // pixels per vector block
constexpr int kLanes = 4;  // float lanes

// Rounding right shift: half of 2^bits is added before an arithmetic shift, as _mm_srai_epi32
// does. descale(100, 3) = 104 >> 3 = 13, so 12.5 rounds up; descale(-100, 3) = -96 >> 3 = -12, so
// halves round toward positive infinity. bits must be at least 1.
inline int descale(int value, int bits) { return (value + (1 << (bits - 1))) >> bits; }

// How the vector loops fold their four lanes into one sum.
inline float foldLanes(const float lanes[kLanes]) {
  // foldInto also uses this pairing, so portable and vector kernels add their lanes in the same
  // order and round alike.
  return (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
}

// Clamps to the int16 range, as _mm_packs_epi32 and _mm_subs_epi16 do: 40000 gives 32767 and
// -40000 gives -32768.
inline int saturate16(int value) { return value < -32768 ? -32768 : value > 32767 ? 32767 : value; }

// A sum of two 16-bit products as the vector multiply-add forms it: modulo
// 2^32 (it can only wrap for -32768 squared twice).
inline std::int32_t pairSum(int a0, int b0, int a1, int b1) {
  // In the one wrapping case, 2^30 + 2^30 = 2^31 comes back as -2147483648.
  const std::int64_t sum = static_cast<std::int64_t>(a0) * b0 + static_cast<std::int64_t>(a1) * b1;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(sum));
}

}  // namespace

// Both vectors only grow, so one WindowBuffers can serve windows of several sizes. tailNext_ holds
// one 8-value block per row; window 21 needs 168. A resize may move the storage, so pointers taken
// from data() before it are no longer valid.
void WindowBuffers::reserve(int window) {
  const std::size_t size = WindowLayout(window).size;
  if (previous_.size() < size) previous_.resize(size);
  const std::size_t tail = static_cast<std::size_t>(window) * kBlock;
  if (tailNext_.size() < tail) tailNext_.resize(tail);
}

namespace {

// The kernel that runs for `requested` on this build and processor.
WindowKernel availableKernel(WindowKernel requested, int window) {
  // The vector kernels handle the last partial block as a whole block
  // ending at the window's edge, so they need at least one whole block.
  if (requested == WindowKernel::kPortable || window < kBlock) return WindowKernel::kPortable;
#if defined(__x86_64__)
  // Any request other than SSE2 becomes AVX2 when the processor reports it. A request for AVX2 on
  // a processor without it falls through to SSE2.
  if (requested != WindowKernel::kSse2 && util::cpuHasAvx2()) return WindowKernel::kAvx2;
#endif
#if defined(__SSE2__)
  return WindowKernel::kSse2;
#else
  // A build without SSE2 ends on the portable kernel unless AVX2 was taken above.
  return WindowKernel::kPortable;
#endif
}

}  // namespace

// The kernel is fixed for the sampler's lifetime. blockEnd_ rounds the window down to whole
// 8-pixel blocks: window 21 gives 16, leaving a 5-pixel tail.
WindowSampler::WindowSampler(WindowKernel kernel, int window, WindowBuffers &buffers)
    : kernel_(availableKernel(kernel, window)),
      window_(window),
      blockEnd_(window / kBlock * kBlock),
      layout_(window),
      buffers_(buffers) {
  // previous_ is read only after reserve, because a resize inside it may reallocate the shared
  // buffer.
  buffers_.reserve(window_);
  previous_ = buffers_.previous_.data();
}

// A null pointer returns to the shared buffer. Any other storage is used by the kernels at the
// same offsets, so it needs WindowLayout(window).size entries; it stays owned by the caller.
void WindowSampler::usePrevious(std::int16_t *window) {
  previous_ = window ? window : buffers_.previous_.data();
}

// Must run before mismatch on the same previous_, since it writes the samples mismatch compares
// against. Both dispatch on kernel_, so within one sampler the writing and reading layouts match.
GradientMatrix WindowSampler::samplePrevious(const LevelView &level, int x, int y,
                                             const BilinearWeights &weights) {
  switch (kernel_) {
    case WindowKernel::kAvx2:
      return sampleAvx2(level, x, y, weights);
    case WindowKernel::kSse2:
      return sampleSse2(level, x, y, weights);
    default:
      return samplePortable(level, x, y, weights);
  }
}

// Samples the image only. The old values and gradients come from previous_ as samplePrevious left
// them.
Mismatch WindowSampler::mismatch(const LevelView &level, int x, int y,
                                 const BilinearWeights &weights) {
  switch (kernel_) {
    case WindowKernel::kAvx2:
      return mismatchAvx2(level, x, y, weights);
    case WindowKernel::kSse2:
      return mismatchSse2(level, x, y, weights);
    default:
      return mismatchPortable(level, x, y, weights);
  }
}

// Portable: values and gradients in row order. Columns of whole blocks go to
// lane (column mod 4); the rest to one running sum.
GradientMatrix WindowSampler::samplePortable(const LevelView &level, int x0, int y0,
                                             const BilinearWeights &w) {
  // Whole-block columns go to the four lane sums; tail columns go to the plain sums.
  float lanesXX[kLanes] = {}, lanesXY[kLanes] = {}, lanesYY[kLanes] = {};
  float xx = 0, xy = 0, yy = 0;
  for (int y = 0; y < window_; ++y) {
    // Each sample also reads column x + 1 and the row below, so the level needs window + 1 rows
    // and columns from (x0, y0). Gradients interleave x and y per pixel, hence the 2 * x0 offset,
    // and gradientStep counts int16 elements.
    const std::uint8_t *src = level.image + (y0 + y) * level.imageStep + x0;
    const std::int16_t *grad = level.gradients + (y0 + y) * level.gradientStep + 2 * x0;
    const std::uint8_t *srcBelow = src + level.imageStep;
    const std::int16_t *gradBelow = grad + level.gradientStep;
    for (int x = 0; x < window_; ++x) {
      const int value = descale(src[x] * w.topLeft + src[x + 1] * w.topRight +
                                    srcBelow[x] * w.bottomLeft + srcBelow[x + 1] * w.bottomRight,
                                kValueShift);
      int g[2];
      for (int c = 0; c < 2; ++c) {
        g[c] = descale(grad[2 * x + c] * w.topLeft + grad[2 * x + 2 + c] * w.topRight +
                           gradBelow[2 * x + c] * w.bottomLeft +
                           gradBelow[2 * x + 2 + c] * w.bottomRight,
                       kWeightBits);
      }
      // Clamped like the vector packs, so stored and summed gradients agree with the SSE2 stores.
      const int gx = saturate16(g[0]), gy = saturate16(g[1]);
      // previous_ holds values, then x gradients from area, then y gradients from 2 * area, each
      // row-major with stride window_.
      const std::size_t at = static_cast<std::size_t>(y) * window_ + x;
      previous_[at] = static_cast<std::int16_t>(saturate16(value));
      previous_[layout_.area + at] = static_cast<std::int16_t>(gx);
      previous_[2 * layout_.area + at] = static_cast<std::int16_t>(gy);
      // A vector block puts pixels 0-3 and then 4-7 into lanes 0-3, so column 13 (pixel 5 of the
      // block at 8) lands in lane 1. Tail columns are added row by row, in the order of the SSE2
      // tail loop.
      if (x < blockEnd_) {
        const int lane = x % kLanes;
        const float fx = static_cast<float>(gx), fy = static_cast<float>(gy);
        lanesXX[lane] += fx * fx;
        lanesXY[lane] += fx * fy;
        lanesYY[lane] += fy * fy;
      } else {
        xx += static_cast<float>(gx * gx);
        xy += static_cast<float>(gx * gy);
        yy += static_cast<float>(gy * gy);
      }
    }
  }
  // The tail sum is taken first and the folded lanes are added after, as foldInto does.
  xx += foldLanes(lanesXX);
  xy += foldLanes(lanesXY);
  yy += foldLanes(lanesYY);
  return {xx * kSumScale, xy * kSumScale, yy * kSumScale};
}

// Portable: in whole blocks, columns c and c + 4 form one integer sum that
// goes to lane c (the vector multiply-add pairs them so).
Mismatch WindowSampler::mismatchPortable(const LevelView &level, int x0, int y0,
                                         const BilinearWeights &w) {
  float lanesX[kLanes] = {}, lanesY[kLanes] = {};
  float sumX = 0, sumY = 0;
  int differences[kBlock];
  for (int y = 0; y < window_; ++y) {
    const std::uint8_t *src = level.image + (y0 + y) * level.imageStep + x0;
    const std::uint8_t *srcBelow = src + level.imageStep;
    const std::size_t row = static_cast<std::size_t>(y) * window_;
    const std::int16_t *values = previous_ + row;
    const std::int16_t *gx = previous_ + layout_.area + row;
    const std::int16_t *gy = previous_ + 2 * layout_.area + row;
    auto sample = [&](int x) {
      return descale(src[x] * w.topLeft + src[x + 1] * w.topRight + srcBelow[x] * w.bottomLeft +
                         srcBelow[x + 1] * w.bottomRight,
                     kValueShift);
    };
    for (int block = 0; block < blockEnd_; block += kBlock) {
      for (int k = 0; k < kBlock; ++k) {
        // The inner clamp matches the 32-to-16-bit pack and the outer one the saturating 16-bit
        // subtract.
        differences[k] = saturate16(saturate16(sample(block + k)) - values[block + k]);
      }
      // Lane c takes columns c and c + 4 of the block; in the block at 8, lane 1 pairs columns 9
      // and 13.
      for (int lane = 0; lane < kLanes; ++lane) {
        const int a = block + lane, b = a + kLanes;
        lanesX[lane] += static_cast<float>(
            pairSum(differences[lane], gx[a], differences[lane + kLanes], gx[b]));
        lanesY[lane] += static_cast<float>(
            pairSum(differences[lane], gy[a], differences[lane + kLanes], gy[b]));
      }
    }
    for (int x = blockEnd_; x < window_; ++x) {
      // Tail columns add one product each to the plain sums, row by row, like the SSE2 tail loop.
      const int difference = sample(x) - values[x];
      sumX += static_cast<float>(difference * gx[x]);
      sumY += static_cast<float>(difference * gy[x]);
    }
  }
  sumX += foldLanes(lanesX);
  sumY += foldLanes(lanesY);
  // Sums of the difference times gx and times gy, on the shared scale.
  return {sumX * kSumScale, sumY * kSumScale};
}

#if defined(__SSE2__)
namespace {

// Two 16-bit weights repeated for a multiply-add with pixel pairs.
inline __m128i weightPair(int first, int second) {
  // weightPair(3, 5) puts 0x00050003 in each 32-bit lane, so a multiply-add with the pixel pair
  // (p, q) gives 3p + 5q. Each weight is read as signed 16-bit.
  return _mm_set1_epi32(static_cast<int>((static_cast<unsigned>(second) << 16) |
                                         (static_cast<unsigned>(first) & 0xffffu)));
}

struct VectorWeights {
  explicit VectorWeights(const BilinearWeights &w)
      : top(weightPair(w.topLeft, w.topRight)), bottom(weightPair(w.bottomLeft, w.bottomRight)) {}
  __m128i top, bottom;
};

// Pixel pairs (p, p + 1) of 8 8-bit pixels from `p`, as 16-bit: pixels 0-3
// in `low`, 4-7 in `high`.
struct PixelPairs {
  explicit PixelPairs(const std::uint8_t *p) {
    const __m128i zero = _mm_setzero_si128();
    // Together the two loads read 9 bytes, p[0] to p[8].
    const __m128i here = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    const __m128i right = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + 1));
    // Interleaving gives p0 p1 p1 p2 ... p7 p8. Zero-extending splits it into low = p0 p1 p1 p2 p2
    // p3 p3 p4 and high = p4 p5 ... p7 p8.
    const __m128i pairs = _mm_unpacklo_epi8(here, right);
    low = _mm_unpacklo_epi8(pairs, zero);
    high = _mm_unpackhi_epi8(pairs, zero);
  }
  __m128i low, high;
};

// The bilinear samples of 8 image pixels in 32 bits, shifted to 5 fraction
// bits: pixels 0-3 in `first`, 4-7 in `second`.
inline void sampleValues(const std::uint8_t *src, std::ptrdiff_t step, const VectorWeights &w,
                         __m128i &first, __m128i &second) {
  // Half of 2^9 is added before the arithmetic shift, so each lane equals the portable descale
  // result.
  const __m128i round = _mm_set1_epi32(1 << (kValueShift - 1));
  const PixelPairs top(src), bottom(src + step);
  first = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(top.low, w.top), round),
                        _mm_madd_epi16(bottom.low, w.bottom));
  second = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(top.high, w.top), round),
                         _mm_madd_epi16(bottom.high, w.bottom));
  first = _mm_srai_epi32(first, kValueShift);
  second = _mm_srai_epi32(second, kValueShift);
}

// 16-bit values of pixels 0-3 (`first`) and 4-7 (`second`) in the order
// 0 4 1 5 2 6 3 7, in which one multiply-add pairs columns c and c + 4.
inline __m128i pairedOrder(__m128i first, __m128i second) {
  // With first = a0..a3 and second = b0..b3 the result is a0 b0 a1 b1 a2 b2 a3 b3, clamped as by
  // saturate16.
  return _mm_packs_epi32(_mm_unpacklo_epi32(first, second), _mm_unpackhi_epi32(first, second));
}

// The bilinear gradient samples (x, y) of 4 pixels from `grad` in 32 bits:
// pixels 0-1 in `first`, 2-3 in `second`, each x y x y.
inline void sampleGradients(const std::int16_t *grad, std::ptrdiff_t step, const VectorWeights &w,
                            __m128i &first, __m128i &second) {
  const __m128i round = _mm_set1_epi32(1 << (kWeightBits - 1));
  // Each row reads 10 int16 (pixels 0-4) with unaligned loads.
  const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i *>(grad));
  const __m128i topRight = _mm_loadu_si128(reinterpret_cast<const __m128i *>(grad + 2));
  const __m128i bottom = _mm_loadu_si128(reinterpret_cast<const __m128i *>(grad + step));
  const __m128i bottomRight = _mm_loadu_si128(reinterpret_cast<const __m128i *>(grad + step + 2));
  first =
      _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(top, topRight), w.top), round),
                    _mm_madd_epi16(_mm_unpacklo_epi16(bottom, bottomRight), w.bottom));
  second =
      _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(top, topRight), w.top), round),
                    _mm_madd_epi16(_mm_unpackhi_epi16(bottom, bottomRight), w.bottom));
  first = _mm_srai_epi32(first, kWeightBits);
  second = _mm_srai_epi32(second, kWeightBits);
}

// x and y of 4 pixels from two x y x y vectors.
inline __m128i evenLanes(__m128i a, __m128i b) {
  // Takes lanes 0 and 2 of a, then of b: x0 y0 x1 y1 and x2 y2 x3 y3 give x0 x1 x2 x3. The casts
  // reinterpret bits only.
  return _mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}
// Takes lanes 1 and 3, giving y0 y1 y2 y3.
inline __m128i oddLanes(__m128i a, __m128i b) {
  return _mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}

inline void foldInto(__m128 lanes, float &sum) {
  float stored[kLanes];
  _mm_storeu_ps(stored, lanes);
  // sum already holds the tail, so the lanes are added last, as in the portable kernels.
  sum += foldLanes(stored);
}

}  // namespace

// SSE2: values and gradients of whole blocks stored in the paired order
// (0 4 1 5 2 6 3 7); the columns past the last whole block are taken from a
// block ending at the window's edge, stored per row in natural order.
GradientMatrix WindowSampler::sampleSse2(const LevelView &level, int x0, int y0,
                                         const BilinearWeights &weights) {
  const VectorWeights w(weights);
  __m128 lanesXX = _mm_setzero_ps(), lanesXY = _mm_setzero_ps(), lanesYY = _mm_setzero_ps();
  const int tail = window_ - blockEnd_;
  // For window 21: tail 5 and tailStart 13, so the edge block covers columns 13 to 20 and overlaps
  // the last whole block.
  const int tailStart = window_ - kBlock;
  for (int y = 0; y < window_; ++y) {
    const std::uint8_t *src = level.image + (y0 + y) * level.imageStep + x0;
    const std::int16_t *grad = level.gradients + (y0 + y) * level.gradientStep + 2 * x0;
    const std::size_t row = static_cast<std::size_t>(y) * window_;
    for (int block = 0; block < blockEnd_; block += kBlock) {
      __m128i first, second;
      sampleValues(src + block, level.imageStep, w, first, second);
      // Stored in paired order so that mismatch can multiply-add the stored vectors directly.
      _mm_storeu_si128(reinterpret_cast<__m128i *>(previous_ + row + block),
                       pairedOrder(first, second));
      __m128i g0, g1, g2, g3;
      sampleGradients(grad + 2 * block, level.gradientStep, w, g0, g1);
      // Eight int16 further on are pixels 4-7 of the block.
      sampleGradients(grad + 2 * block + 8, level.gradientStep, w, g2, g3);
      const __m128i xLow = evenLanes(g0, g1), yLow = oddLanes(g0, g1);
      const __m128i xHigh = evenLanes(g2, g3), yHigh = oddLanes(g2, g3);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(previous_ + layout_.area + row + block),
                       pairedOrder(xLow, xHigh));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(previous_ + 2 * layout_.area + row + block),
                       pairedOrder(yLow, yHigh));
      // Gradients of a 16-bit image sampled with weights summing to 1 stay
      // within 16 bits, so these equal the stored values.
      for (const auto &[gx, gy] : {std::pair{xLow, yLow}, std::pair{xHigh, yHigh}}) {
        const __m128 fx = _mm_cvtepi32_ps(gx), fy = _mm_cvtepi32_ps(gy);
        lanesYY = _mm_add_ps(_mm_mul_ps(fy, fy), lanesYY);
        lanesXY = _mm_add_ps(_mm_mul_ps(fx, fy), lanesXY);
        lanesXX = _mm_add_ps(_mm_mul_ps(fx, fx), lanesXX);
      }
    }
    // The edge block is stored in natural order: 8 values per row at tailValues and 16 interleaved
    // x y gradients per row at tailGradients.
    if (tail > 0) {
      const std::size_t tailRow = static_cast<std::size_t>(y) * kBlock;
      __m128i first, second;
      sampleValues(src + tailStart, level.imageStep, w, first, second);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(previous_ + layout_.tailValues + tailRow),
                       _mm_packs_epi32(first, second));
      __m128i g0, g1, g2, g3;
      sampleGradients(grad + 2 * tailStart, level.gradientStep, w, g0, g1);
      sampleGradients(grad + 2 * tailStart + 8, level.gradientStep, w, g2, g3);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(previous_ + layout_.tailGradients + 2 * tailRow),
                       _mm_packs_epi32(g0, g1));
      _mm_storeu_si128(
          reinterpret_cast<__m128i *>(previous_ + layout_.tailGradients + 2 * tailRow + 8),
          _mm_packs_epi32(g2, g3));
    }
  }
  float xx = 0, xy = 0, yy = 0;
  const int tailRows = tail > 0 ? window_ : 0;
  for (int y = 0; y < tailRows; ++y) {
    const std::int16_t *g =
        previous_ + layout_.tailGradients + static_cast<std::size_t>(y) * 2 * kBlock;
    // The first 8 - tail entries repeat whole-block columns and are skipped. For window 21, k runs
    // 3 to 7, which are columns 16 to 20.
    for (int k = kBlock - tail; k < kBlock; ++k) {
      const int gx = g[2 * k], gy = g[2 * k + 1];
      xx += static_cast<float>(gx * gx);
      xy += static_cast<float>(gx * gy);
      yy += static_cast<float>(gy * gy);
    }
  }
  foldInto(lanesXX, xx);
  foldInto(lanesXY, xy);
  foldInto(lanesYY, yy);
  return {xx * kSumScale, xy * kSumScale, yy * kSumScale};
}

Mismatch WindowSampler::mismatchSse2(const LevelView &level, int x0, int y0,
                                     const BilinearWeights &weights) {
  const VectorWeights w(weights);
  __m128 lanesX = _mm_setzero_ps(), lanesY = _mm_setzero_ps();
  const int tail = window_ - blockEnd_;
  const int tailStart = window_ - kBlock;
  for (int y = 0; y < window_; ++y) {
    const std::uint8_t *src = level.image + (y0 + y) * level.imageStep + x0;
    const std::size_t row = static_cast<std::size_t>(y) * window_;
    for (int block = 0; block < blockEnd_; block += kBlock) {
      __m128i first, second;
      sampleValues(src + block, level.imageStep, w, first, second);
      const __m128i previous =
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(previous_ + row + block));
      // The pack and the saturating subtract clamp just as the portable double saturate16 does.
      const __m128i difference = _mm_subs_epi16(pairedOrder(first, second), previous);
      const __m128i gx = _mm_loadu_si128(
          reinterpret_cast<const __m128i *>(previous_ + layout_.area + row + block));
      const __m128i gy = _mm_loadu_si128(
          reinterpret_cast<const __m128i *>(previous_ + 2 * layout_.area + row + block));
      // On paired order, lane c gets d[c]g[c] + d[c+4]g[c+4], wrapping modulo 2^32 like pairSum.
      lanesX = _mm_add_ps(lanesX, _mm_cvtepi32_ps(_mm_madd_epi16(difference, gx)));
      lanesY = _mm_add_ps(lanesY, _mm_cvtepi32_ps(_mm_madd_epi16(difference, gy)));
    }
    if (tail > 0) {
      __m128i first, second;
      sampleValues(src + tailStart, level.imageStep, w, first, second);
      // New edge samples go to tailNext_, scratch that each call overwrites, and leave the stored
      // edge values unchanged.
      _mm_storeu_si128(reinterpret_cast<__m128i *>(buffers_.tailNext_.data() +
                                                   static_cast<std::size_t>(y) * kBlock),
                       _mm_packs_epi32(first, second));
    }
  }
  float sumX = 0, sumY = 0;
  const int tailRows = tail > 0 ? window_ : 0;
  for (int y = 0; y < tailRows; ++y) {
    const std::size_t tailRow = static_cast<std::size_t>(y) * kBlock;
    const std::int16_t *next = buffers_.tailNext_.data() + tailRow;
    const std::int16_t *previous = previous_ + layout_.tailValues + tailRow;
    const std::int16_t *g = previous_ + layout_.tailGradients + 2 * tailRow;
    for (int k = kBlock - tail; k < kBlock; ++k) {
      // Same k range as in sampleSse2, so only columns past the last whole block count.
      const int difference = next[k] - previous[k];
      sumX += static_cast<float>(difference * g[2 * k]);
      sumY += static_cast<float>(difference * g[2 * k + 1]);
    }
  }
  foldInto(lanesX, sumX);
  foldInto(lanesY, sumY);
  return {sumX * kSumScale, sumY * kSumScale};
}

#endif

#if defined(__x86_64__)

// Hands the AVX2 kernel the window size and the regions of previous_ and tailNext_ that the SSE2
// kernel uses, all sized by reserve.
Avx2WindowBuffers WindowSampler::avx2Buffers() const {
  return {window_,
          previous_,
          previous_ + layout_.area,
          previous_ + layout_.tailValues,
          previous_ + layout_.tailGradients,
          buffers_.tailNext_.data()};
}

// AVX2: the SSE2 layout, except for the edge block's gradients (see the
// kernel's header); only chosen where the processor runs it.
GradientMatrix WindowSampler::sampleAvx2(const LevelView &level, int x, int y,
                                         const BilinearWeights &weights) {
  return sampleWindowAvx2(level, x, y, weights, avx2Buffers());
}

Mismatch WindowSampler::mismatchAvx2(const LevelView &level, int x, int y,
                                     const BilinearWeights &weights) {
  return mismatchWindowAvx2(level, x, y, weights, avx2Buffers());
}

#else

// availableKernel returns kAvx2 only under __x86_64__, so kernel_ never selects these; they keep
// the dispatch complete.
GradientMatrix WindowSampler::sampleAvx2(const LevelView &level, int x, int y,
                                         const BilinearWeights &weights) {
  return sampleSse2(level, x, y, weights);
}

Mismatch WindowSampler::mismatchAvx2(const LevelView &level, int x, int y,
                                     const BilinearWeights &weights) {
  return mismatchSse2(level, x, y, weights);
}

#endif

#if !defined(__SSE2__)

// availableKernel returns kSse2 only when __SSE2__ is defined, so kernel_ never selects these.
GradientMatrix WindowSampler::sampleSse2(const LevelView &level, int x, int y,
                                         const BilinearWeights &weights) {
  return samplePortable(level, x, y, weights);
}

Mismatch WindowSampler::mismatchSse2(const LevelView &level, int x, int y,
                                     const BilinearWeights &weights) {
  return mismatchPortable(level, x, y, weights);
}

#endif

}  // namespace tracker
