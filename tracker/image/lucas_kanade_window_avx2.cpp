#include "tracker/image/lucas_kanade_window_avx2.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)
#define ORVANDEL_AVX2 __attribute__((target("avx2")))

namespace {

constexpr int kAvx2WeightBits = 14;
// Sampled values keep 5 fraction bits, as in the SSE2 kernel.
constexpr int kAvx2ValueShift = kAvx2WeightBits - 5;
constexpr float kAvx2SumScale = 1.f / (1 << 20);
constexpr int kAvx2Block = 8;

// Two 16-bit weights repeated for a multiply-add with pixel pairs.
ORVANDEL_AVX2 inline __m256i weightPairAvx2(int first, int second) {
  return _mm256_set1_epi32(static_cast<int>((static_cast<unsigned>(second) << 16) |
                                            (static_cast<unsigned>(first) & 0xffffu)));
}

ORVANDEL_AVX2 inline __m128i loadEightBytes(const std::uint8_t *p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

ORVANDEL_AVX2 inline __m128i loadEight(const std::int16_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

ORVANDEL_AVX2 inline __m256i loadSixteen(const std::int16_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Pixel pairs (p, p + 1) of the 8 pixels from `a` (lane 0) and the 8 from
// `b` (lane 1) as 16-bit: pixels 0-3 in `low`, 4-7 in `high`. Reads a[8] and
// b[8] as the SSE2 kernel does, nothing further.
struct PixelPairs {
  __m256i low, high;
};

ORVANDEL_AVX2 inline PixelPairs pixelPairsAvx2(const std::uint8_t *a, const std::uint8_t *b) {
  const __m128i pairsA = _mm_unpacklo_epi8(loadEightBytes(a), loadEightBytes(a + 1));
  const __m128i pairsB = _mm_unpacklo_epi8(loadEightBytes(b), loadEightBytes(b + 1));
  const __m256i pairs = _mm256_inserti128_si256(_mm256_castsi128_si256(pairsA), pairsB, 1);
  const __m256i zero = _mm256_setzero_si256();
  return {_mm256_unpacklo_epi8(pairs, zero), _mm256_unpackhi_epi8(pairs, zero)};
}

// The bilinear samples of two 8-pixel blocks in 32 bits with 5 fraction
// bits from the pixel pairs of their row (`upper`) and the row below:
// `low` pixels 0-3 of the first block (lane 0) and of the second (lane 1),
// `high` pixels 4-7.
ORVANDEL_AVX2 inline void valuesFromPairs(const PixelPairs &upper, const PixelPairs &lower,
                                          __m256i top, __m256i bottom, __m256i &low,
                                          __m256i &high) {
  const __m256i round = _mm256_set1_epi32(1 << (kAvx2ValueShift - 1));
  low = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(upper.low, top), round),
                         _mm256_madd_epi16(lower.low, bottom));
  high = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(upper.high, top), round),
                          _mm256_madd_epi16(lower.high, bottom));
  low = _mm256_srai_epi32(low, kAvx2ValueShift);
  high = _mm256_srai_epi32(high, kAvx2ValueShift);
}

// The same for blocks `a` and `b` of one row.
ORVANDEL_AVX2 inline void sampleValuesAvx2(const std::uint8_t *a, const std::uint8_t *b,
                                           std::ptrdiff_t step, __m256i top, __m256i bottom,
                                           __m256i &low, __m256i &high) {
  valuesFromPairs(pixelPairsAvx2(a, b), pixelPairsAvx2(a + step, b + step), top, bottom, low, high);
}

// Each lane's 8 values in 16 bits in the order 0 4 1 5 2 6 3 7, in which one
// multiply-add pairs columns c and c + 4.
ORVANDEL_AVX2 inline __m256i pairedOrderAvx2(__m256i low, __m256i high) {
  return _mm256_packs_epi32(_mm256_unpacklo_epi32(low, high), _mm256_unpackhi_epi32(low, high));
}

ORVANDEL_AVX2 inline __m128i laneOf(__m256i v, int lane) {
  return lane == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1);
}

// Gradient pairs (p, p + 1) of the 8 pixels from `grad`: lane 0 holds
// pixels 0-3, lane 1 pixels 4-7; `low` gets pixels 0-1 and 4-5, `high` 2-3
// and 6-7, each as x y x y.
struct GradientPairs {
  __m256i low, high;
};

ORVANDEL_AVX2 inline GradientPairs gradientPairsAvx2(const std::int16_t *grad) {
  const __m256i here = loadSixteen(grad), right = loadSixteen(grad + 2);
  return {_mm256_unpacklo_epi16(here, right), _mm256_unpackhi_epi16(here, right)};
}

// The bilinear gradient samples of 8 pixels in 32 bits from the gradient
// pairs of their row (`upper`) and the row below, x and y apart, in pixel
// order.
ORVANDEL_AVX2 inline void gradientsFromPairs(const GradientPairs &upper, const GradientPairs &lower,
                                             __m256i top, __m256i bottom, __m256i &x, __m256i &y) {
  const __m256i round = _mm256_set1_epi32(1 << (kAvx2WeightBits - 1));
  __m256i low = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(upper.low, top), round),
                                 _mm256_madd_epi16(lower.low, bottom));
  __m256i high = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(upper.high, top), round),
                                  _mm256_madd_epi16(lower.high, bottom));
  low = _mm256_srai_epi32(low, kAvx2WeightBits);
  high = _mm256_srai_epi32(high, kAvx2WeightBits);
  const __m256 lowFloats = _mm256_castsi256_ps(low), highFloats = _mm256_castsi256_ps(high);
  x = _mm256_castps_si256(_mm256_shuffle_ps(lowFloats, highFloats, _MM_SHUFFLE(2, 0, 2, 0)));
  y = _mm256_castps_si256(_mm256_shuffle_ps(lowFloats, highFloats, _MM_SHUFFLE(3, 1, 3, 1)));
}

// The same for the 8 pixels from `grad`.
ORVANDEL_AVX2 inline void sampleGradientsAvx2(const std::int16_t *grad, std::ptrdiff_t step,
                                              __m256i top, __m256i bottom, __m256i &x, __m256i &y) {
  gradientsFromPairs(gradientPairsAvx2(grad), gradientPairsAvx2(grad + step), top, bottom, x, y);
}

// Two x and y vectors of 8 pixels saturated to 16 bits: x in lane 0, y in
// lane 1.
ORVANDEL_AVX2 inline __m256i packPair(__m256i x, __m256i y) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(x, y), _MM_SHUFFLE(3, 1, 2, 0));
}

// The lanes summed as the SSE2 kernel folds them: (l0 + l2) + (l1 + l3).
ORVANDEL_AVX2 inline float foldLanesAvx2(__m128 lanes) {
  alignas(16) float stored[4];
  _mm_store_ps(stored, lanes);
  return (stored[0] + stored[2]) + (stored[1] + stored[3]);
}

// A float sum of integer terms, added one by one, rounds only once a partial
// sum leaves the integers that floats hold exactly (up to 2^24). While the
// magnitudes of all its terms add up to at most this limit, no partial sum
// in any order can, so the sum can be taken in integers and converted once,
// with the same bits.
constexpr std::int32_t kExactLimit = 1 << 24;

// `bound` plus the non-negative `magnitudes` (each below 2^30), stopped at
// kExactLimit + 1 so that it cannot overflow: a lane that got there stays
// there and marks its sum as one that may round.
ORVANDEL_AVX2 inline __m256i addBounded(__m256i bound, __m256i magnitudes) {
  return _mm256_min_epi32(_mm256_add_epi32(bound, magnitudes), _mm256_set1_epi32(kExactLimit + 1));
}

// The totals of lanes 0-3 and 4-7 of `a`, then of `b`.
ORVANDEL_AVX2 inline __m128i halfTotals(__m256i a, __m256i b) {
  // a01 a23 b01 b23 | a45 a67 b45 b67, then a0-3 b0-3 a0-3 b0-3 | a4-7 ...
  const __m256i pairs = _mm256_hadd_epi32(a, b);
  const __m256i quads = _mm256_hadd_epi32(pairs, pairs);
  return _mm_unpacklo_epi32(_mm256_castsi256_si128(quads), _mm256_extracti128_si256(quads, 1));
}

// All ones in the 16-bit entries of the edge block's last `tail` columns,
// for the 8 columns of x (lane 0) and of y (lane 1).
ORVANDEL_AVX2 inline __m256i edgeColumns(int tail) {
  return _mm256_cmpgt_epi16(_mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7),
                            _mm256_set1_epi16(static_cast<short>(kAvx2Block - 1 - tail)));
}

// Sums of the window's gradient products: whole blocks in 4 float lanes, in
// the SSE2 kernel's order; the edge columns in integers, as sums of column
// pairs: `edgeSquares` the xx terms in lanes 0-3 and the yy terms in 4-7,
// `edgeXY` the xy terms (twice), `bound` the magnitudes of the xx and yy
// terms (those of the xy terms add up to no more than the larger of the two:
// sum |x y| <= sqrt(sum x^2 sum y^2)).
struct GradientSums {
  __m128 lanesXX, lanesXY, lanesYY;
  __m256i edgeSquares, edgeXY, bound;
};

// Stores the gradients of a whole block in the paired order, 8 x then 8 y,
// and adds their products to the lanes, pixels 0-3 before 4-7, as the SSE2
// kernel does.
ORVANDEL_AVX2 inline void keepBlockGradients(__m256i x, __m256i y, std::int16_t *out,
                                             GradientSums &sums) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  _mm256_storeu_si256(
      reinterpret_cast<__m256i *>(out),
      packPair(_mm256_permutevar8x32_epi32(x, order), _mm256_permutevar8x32_epi32(y, order)));
  // Gradients sampled with weights summing to 1 stay within 16 bits, so the
  // products are of the stored values.
  const __m256 fx = _mm256_cvtepi32_ps(x), fy = _mm256_cvtepi32_ps(y);
  const __m256 xx = _mm256_mul_ps(fx, fx), xy = _mm256_mul_ps(fx, fy), yy = _mm256_mul_ps(fy, fy);
  sums.lanesYY = _mm_add_ps(_mm256_castps256_ps128(yy), sums.lanesYY);
  sums.lanesXY = _mm_add_ps(_mm256_castps256_ps128(xy), sums.lanesXY);
  sums.lanesXX = _mm_add_ps(_mm256_castps256_ps128(xx), sums.lanesXX);
  sums.lanesYY = _mm_add_ps(_mm256_extractf128_ps(yy, 1), sums.lanesYY);
  sums.lanesXY = _mm_add_ps(_mm256_extractf128_ps(xy, 1), sums.lanesXY);
  sums.lanesXX = _mm_add_ps(_mm256_extractf128_ps(xx, 1), sums.lanesXX);
}

// Stores the gradients of the block ending at the window's edge saturated to
// 16 bits (8 x, then 8 y), zero in the columns before the `columns` that
// count, and adds their integer products to the edge sums.
ORVANDEL_AVX2 inline void keepTailGradients(__m256i x, __m256i y, __m256i columns,
                                            std::int16_t *out, GradientSums &sums) {
  const __m256i g = _mm256_and_si256(packPair(x, y), columns);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), g);
  // A pair of -32768 squared wraps these sums, but such terms break the
  // bound, which is taken from magnitudes (unsigned, so 32768 too) clamped
  // to 4097: any beyond 4096 alone has a square past the limit, and the
  // clamped pairs stay far from overflowing.
  sums.edgeSquares = _mm256_add_epi32(sums.edgeSquares, _mm256_madd_epi16(g, g));
  sums.edgeXY =
      _mm256_add_epi32(sums.edgeXY, _mm256_madd_epi16(g, _mm256_permute2x128_si256(g, g, 1)));
  const __m256i clamped = _mm256_min_epu16(_mm256_abs_epi16(g), _mm256_set1_epi16(4097));
  sums.bound = addBounded(sums.bound, _mm256_madd_epi16(clamped, clamped));
}

// The edge columns' sums of gradient products. When the magnitudes bound
// them, the integer sums; otherwise the stored gradients' products added one
// by one, row by row, as the SSE2 kernel adds them.
ORVANDEL_AVX2 inline void edgeGradientSums(const GradientSums &sums,
                                           const Avx2WindowBuffers &buffers, int tail, float &xx,
                                           float &xy, float &yy) {
  const __m128i bounds = halfTotals(sums.bound, sums.edgeXY);
  if (_mm_cvtsi128_si32(bounds) <= kExactLimit && _mm_extract_epi32(bounds, 1) <= kExactLimit) {
    const __m128i squares = halfTotals(sums.edgeSquares, sums.edgeSquares);
    xx = static_cast<float>(_mm_cvtsi128_si32(squares));
    yy = static_cast<float>(_mm_extract_epi32(squares, 1));
    xy = static_cast<float>(_mm_extract_epi32(bounds, 2));
    return;
  }
  xx = xy = yy = 0.f;
  for (int y = 0; y < buffers.window; ++y) {
    const std::int16_t *g = buffers.tailGradients + static_cast<std::size_t>(y) * 2 * kAvx2Block;
    for (int k = kAvx2Block - tail; k < kAvx2Block; ++k) {
      const int gx = g[k], gy = g[kAvx2Block + k];
      xx += static_cast<float>(gx * gx);
      xy += static_cast<float>(gx * gy);
      yy += static_cast<float>(gy * gy);
    }
  }
}

// The window's gradient matrix: the edge columns' sums, then the folded
// lanes, added in the SSE2 kernel's order and scaled to window units.
ORVANDEL_AVX2 inline GradientMatrix finishGradientMatrix(const GradientSums &sums,
                                                         const Avx2WindowBuffers &buffers,
                                                         int tail) {
  float xx, xy, yy;
  edgeGradientSums(sums, buffers, tail, xx, xy, yy);
  xx += foldLanesAvx2(sums.lanesXX);
  xy += foldLanesAvx2(sums.lanesXY);
  yy += foldLanesAvx2(sums.lanesYY);
  return {xx * kAvx2SumScale, xy * kAvx2SumScale, yy * kAvx2SumScale};
}

// Where a row's 8-pixel blocks go, for one window size: the whole blocks
// from column 0, then, when the window is not a whole number of blocks, the
// block ending at the window's edge, of which the last `tail` columns count.
struct RowShape {
  explicit RowShape(int size)
      : window(size),
        blockEnd(size / kAvx2Block * kAvx2Block),
        tail(size - blockEnd),
        tailStart(size - kAvx2Block) {}
  int window, blockEnd, tail, tailStart;
};

// A whole block of the previous window at `at`, its values sampled into
// lane `lane` of `paired` and its gradients `gx`, `gy`: both stored, its
// gradient products added to the lanes.
ORVANDEL_AVX2 inline void keepWholeBlock(__m256i paired, int lane, __m256i gx, __m256i gy,
                                         const Avx2WindowBuffers &buffers, std::size_t at,
                                         GradientSums &sums) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(buffers.values + at), laneOf(paired, lane));
  keepBlockGradients(gx, gy, buffers.blockGradients + 2 * at, sums);
}

// The same for the block ending at the window's edge, its values in lane
// `lane` of `natural` (pixel order), for row `tailRow` / 8.
ORVANDEL_AVX2 inline void keepEdgeBlock(__m256i natural, int lane, __m256i gx, __m256i gy,
                                        const Avx2WindowBuffers &buffers, std::size_t tailRow,
                                        __m256i columns, GradientSums &sums) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(buffers.tailValues + tailRow),
                   laneOf(natural, lane));
  keepTailGradients(gx, gy, columns, buffers.tailGradients + 2 * tailRow, sums);
}

// keepWholeBlock and keepEdgeBlock with the gradients sampled from `grad`.
ORVANDEL_AVX2 inline void sampleWholeBlock(__m256i paired, int lane, const std::int16_t *grad,
                                           std::ptrdiff_t gradientStep, __m256i top, __m256i bottom,
                                           const Avx2WindowBuffers &buffers, std::size_t at,
                                           GradientSums &sums) {
  __m256i gx, gy;
  sampleGradientsAvx2(grad, gradientStep, top, bottom, gx, gy);
  keepWholeBlock(paired, lane, gx, gy, buffers, at, sums);
}

ORVANDEL_AVX2 inline void sampleEdgeBlock(__m256i natural, int lane, const std::int16_t *grad,
                                          std::ptrdiff_t gradientStep, __m256i top, __m256i bottom,
                                          const Avx2WindowBuffers &buffers, std::size_t tailRow,
                                          __m256i columns, GradientSums &sums) {
  __m256i gx, gy;
  sampleGradientsAvx2(grad, gradientStep, top, bottom, gx, gy);
  keepEdgeBlock(natural, lane, gx, gy, buffers, tailRow, columns, sums);
}

// Both halves of a vector `v`.
ORVANDEL_AVX2 inline __m256i twice(__m128i v) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(v), v, 1);
}

// The mismatch of a whole block of the next window, sampled into lane `lane`
// of `paired`, against the previous window's at `at`: one multiply-add
// pairs columns c and c + 4 into lane c, of x in `lanes` 0-3 and of y in
// lanes 4-7 (each lane's sum as the SSE2 kernel's).
ORVANDEL_AVX2 inline void addWholeBlock(__m256i paired, int lane, const Avx2WindowBuffers &buffers,
                                        std::size_t at, __m256 &lanes) {
  const __m128i difference = _mm_subs_epi16(laneOf(paired, lane), loadEight(buffers.values + at));
  lanes =
      _mm256_add_ps(lanes, _mm256_cvtepi32_ps(_mm256_madd_epi16(
                               twice(difference), loadSixteen(buffers.blockGradients + 2 * at))));
}

// Integer sums of the edge columns' mismatch terms, as sums of column pairs
// (x in lanes 0-3, y in 4-7), and of a bound on their magnitudes, halved.
struct EdgeMismatch {
  __m256i sums, halfBound;
};

// The same for the block ending at the window's edge (lane `lane` of
// `natural`), its terms added in integers (those of the columns that do not
// count are zero: so are their stored gradients); its values are kept for
// the ordered sums. The differences are not saturated, as in the SSE2
// kernel's column-by-column sums; values are within [0, 8160], so they fit
// 16 bits. The bound multiplies the differences' magnitudes by halves of the
// gradients' rounded up (the magnitude of -32768 is no positive 16-bit
// value), so twice it is at least the sum of the terms' magnitudes.
ORVANDEL_AVX2 inline void addEdgeBlock(__m256i natural, int lane, const Avx2WindowBuffers &buffers,
                                       std::size_t tailRow, EdgeMismatch &edge) {
  const __m128i next = laneOf(natural, lane);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(buffers.tailNext + tailRow), next);
  const __m128i difference = _mm_sub_epi16(next, loadEight(buffers.tailValues + tailRow));
  const __m256i differences = twice(difference);
  const __m256i g = loadSixteen(buffers.tailGradients + 2 * tailRow);
  edge.sums = _mm256_add_epi32(edge.sums, _mm256_madd_epi16(differences, g));
  const __m256i halfMagnitudes = _mm256_avg_epu16(_mm256_abs_epi16(g), _mm256_setzero_si256());
  edge.halfBound =
      addBounded(edge.halfBound, _mm256_madd_epi16(_mm256_abs_epi16(differences), halfMagnitudes));
}

// The edge columns' mismatch sums: the integer ones when the magnitudes
// bound them, otherwise the kept values' terms added one by one, row by row,
// as the SSE2 kernel adds them.
ORVANDEL_AVX2 inline void edgeMismatchSums(const EdgeMismatch &edge,
                                           const Avx2WindowBuffers &buffers, int tail, float &sumX,
                                           float &sumY) {
  const __m128i totals = halfTotals(edge.halfBound, edge.sums);
  if (_mm_cvtsi128_si32(totals) <= kExactLimit / 2 &&
      _mm_extract_epi32(totals, 1) <= kExactLimit / 2) {
    sumX = static_cast<float>(_mm_extract_epi32(totals, 2));
    sumY = static_cast<float>(_mm_extract_epi32(totals, 3));
    return;
  }
  sumX = sumY = 0.f;
  for (int y = 0; y < buffers.window; ++y) {
    const std::size_t tailRow = static_cast<std::size_t>(y) * kAvx2Block;
    const std::int16_t *next = buffers.tailNext + tailRow;
    const std::int16_t *previous = buffers.tailValues + tailRow;
    const std::int16_t *g = buffers.tailGradients + 2 * tailRow;
    for (int k = kAvx2Block - tail; k < kAvx2Block; ++k) {
      const int difference = next[k] - previous[k];
      sumX += static_cast<float>(difference * g[k]);
      sumY += static_cast<float>(difference * g[kAvx2Block + k]);
    }
  }
}

// The window's mismatch: the edge columns' sums, then the folded lanes (x in
// the lower half, y in the upper), scaled to window units.
ORVANDEL_AVX2 inline Mismatch finishMismatch(__m256 lanes, const EdgeMismatch &edgeSums,
                                             const Avx2WindowBuffers &buffers, int tail) {
  float sumX, sumY;
  edgeMismatchSums(edgeSums, buffers, tail, sumX, sumY);
  sumX += foldLanesAvx2(_mm256_castps256_ps128(lanes));
  sumY += foldLanesAvx2(_mm256_extractf128_ps(lanes, 1));
  return {sumX * kAvx2SumScale, sumY * kAvx2SumScale};
}

// Byte shuffles that spread two 8-byte pieces of a row, the window's first
// 8 pixels in each lane's bytes 0-7 and its last 8 (to the pixel right of
// the window, which bilinear samples take in) in bytes 8-15, into the 16-bit
// pixel pairs (p, p + 1) of a step's two blocks, as pixelPairsAvx2 gives
// them: `low` then `high`, 32 bytes each, for windows of 8 to 15 columns
// (beyond, a step's pairs reach 17 pixels). A byte of 0x80 clears its
// destination: the upper byte of each 16-bit entry.
constexpr int kNarrowestStep = kAvx2Block, kWidestPackedStep = 2 * kAvx2Block - 1;

constexpr PairOrders pairOrders(int window) {
  PairOrders orders{};
  // Blocks at column 0 and at the second block's start (see OneStep).
  const int starts[2] = {0, window > kAvx2Block ? window - kAvx2Block : 0};
  for (int lane = 0; lane < 2; ++lane) {
    for (int entry = 0; entry < 8; ++entry) {
      for (int half = 0; half < 2; ++half) {
        // Entry e of `low` is pixel e / 2 + e % 2 of the block, of `high`
        // the same 4 pixels on.
        const int column = starts[lane] + entry / 2 + entry % 2 + 4 * half;
        // Columns 0-7 come from the first piece, the rest from the second,
        // which starts at column window - 7.
        const int byte = column < 8 ? column : 8 + column - (window - 7);
        signed char *order = half == 0 ? orders.low : orders.high;
        order[16 * lane + 2 * entry] = static_cast<signed char>(byte);
        order[16 * lane + 2 * entry + 1] = static_cast<signed char>(0x80);
      }
    }
  }
  return orders;
}

constexpr PairOrders kPairOrders[kWidestPackedStep - kNarrowestStep + 1] = {
    pairOrders(8),  pairOrders(9),  pairOrders(10), pairOrders(11),
    pairOrders(12), pairOrders(13), pairOrders(14), pairOrders(15)};

// Windows of 8 to 16 columns take one vector step per row: the blocks at
// column 0 (lane 0) and at `second` (lane 1), which is 8 for two whole
// blocks, the edge block's start for a whole and an edge block, and 0 (lane
// 1 unused) for one whole block. Each row's lower pixel and gradient pairs
// are the next row's upper ones, so that each row is read and unpacked once.
// `order` moves the 16-bit values of each lane from pixel order to the
// paired order of a whole block, or leaves the edge block's as they are.
// Up to 15 columns, a row's pixel pairs come from two 8-byte loads spread by
// `low` and `high` (see PairOrders): fewer loads and shuffles than
// pixelPairsAvx2, the same pairs.
struct OneStep {
  ORVANDEL_AVX2 explicit OneStep(const RowShape &shape)
      : second(shape.tail > 0 ? shape.tailStart : shape.blockEnd - kAvx2Block),
        lastPiece(shape.window - 7),
        twoWhole(shape.blockEnd == 2 * kAvx2Block),
        edge(shape.tail > 0),
        packed(shape.window <= kWidestPackedStep),
        order(edge ? _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 2,
                                      3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)
                   : _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8,
                                      9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15)) {
    if (packed) {
      const PairOrders &orders = kPairOrders[shape.window - kNarrowestStep];
      low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(orders.low));
      high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(orders.high));
    }
  }
  int second, lastPiece;
  bool twoWhole, edge, packed;
  __m256i order, low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
};

// 8 bytes from `p` in each 64-bit entry.
ORVANDEL_AVX2 inline __m256i broadcastEightBytes(const std::uint8_t *p) {
  long long bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  return _mm256_set1_epi64x(bytes);
}

// The pixel pairs of a step's blocks in the row from `src`, the packed way
// when `Packed` (one.packed must be set).
template <bool Packed>
ORVANDEL_AVX2 inline PixelPairs stepPairs(const OneStep &one, const std::uint8_t *src) {
  if (!Packed) return pixelPairsAvx2(src, src + one.second);
  const __m256i pieces =
      _mm256_blend_epi32(broadcastEightBytes(src), broadcastEightBytes(src + one.lastPiece), 0xcc);
  return {_mm256_shuffle_epi8(pieces, one.low), _mm256_shuffle_epi8(pieces, one.high)};
}

// A step's values in 16 bits, each lane in its block's order.
ORVANDEL_AVX2 inline __m256i stepValues(const OneStep &one, __m256i low, __m256i high) {
  return _mm256_shuffle_epi8(_mm256_packs_epi32(low, high), one.order);
}

ORVANDEL_AVX2 inline bool takesOneStep(const RowShape &shape) {
  return shape.window <= 2 * kAvx2Block;
}

// sampleWindowAvx2 for windows that take one step per row.
template <bool Packed>
ORVANDEL_AVX2 GradientMatrix sampleOneStep(const LevelView &level, int x0, int y0, __m256i top,
                                           __m256i bottom, const RowShape &shape,
                                           const Avx2WindowBuffers &buffers) {
  const OneStep one(shape);
  const __m256i columns = edgeColumns(shape.tail);
  const __m256i zero = _mm256_setzero_si256();
  GradientSums sums{_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), zero, zero, zero};
  const std::uint8_t *src = level.image + y0 * level.imageStep + x0;
  const std::int16_t *grad = level.gradients + y0 * level.gradientStep + 2 * x0;
  PixelPairs upper = stepPairs<Packed>(one, src);
  GradientPairs upperFirst = gradientPairsAvx2(grad);
  GradientPairs upperSecond = gradientPairsAvx2(grad + 2 * one.second);
  for (int y = 0; y < shape.window; ++y) {
    src += level.imageStep;
    grad += level.gradientStep;
    const PixelPairs lower = stepPairs<Packed>(one, src);
    __m256i low, high;
    valuesFromPairs(upper, lower, top, bottom, low, high);
    upper = lower;
    const std::size_t row = static_cast<std::size_t>(y) * shape.window;
    const GradientPairs lowerFirst = gradientPairsAvx2(grad);
    __m256i gx, gy;
    gradientsFromPairs(upperFirst, lowerFirst, top, bottom, gx, gy);
    upperFirst = lowerFirst;
    const __m256i values = stepValues(one, low, high);
    keepWholeBlock(values, 0, gx, gy, buffers, row, sums);
    if (one.twoWhole || one.edge) {
      const GradientPairs lowerSecond = gradientPairsAvx2(grad + 2 * one.second);
      gradientsFromPairs(upperSecond, lowerSecond, top, bottom, gx, gy);
      upperSecond = lowerSecond;
      if (one.twoWhole) {
        keepWholeBlock(values, 1, gx, gy, buffers, row + kAvx2Block, sums);
      } else {
        keepEdgeBlock(values, 1, gx, gy, buffers, static_cast<std::size_t>(y) * kAvx2Block, columns,
                      sums);
      }
    }
  }
  return finishGradientMatrix(sums, buffers, shape.tail);
}

// mismatchWindowAvx2 for windows that take one step per row.
template <bool Packed>
ORVANDEL_AVX2 Mismatch mismatchOneStep(const LevelView &level, int x0, int y0, __m256i top,
                                       __m256i bottom, const RowShape &shape,
                                       const Avx2WindowBuffers &buffers) {
  const OneStep one(shape);
  __m256 lanes = _mm256_setzero_ps();
  const __m256i zero = _mm256_setzero_si256();
  EdgeMismatch edgeSums{zero, zero};
  const std::uint8_t *src = level.image + y0 * level.imageStep + x0;
  PixelPairs upper = stepPairs<Packed>(one, src);
  for (int y = 0; y < shape.window; ++y) {
    src += level.imageStep;
    const PixelPairs lower = stepPairs<Packed>(one, src);
    __m256i low, high;
    valuesFromPairs(upper, lower, top, bottom, low, high);
    upper = lower;
    const std::size_t row = static_cast<std::size_t>(y) * shape.window;
    const __m256i values = stepValues(one, low, high);
    addWholeBlock(values, 0, buffers, row, lanes);
    if (one.twoWhole) {
      addWholeBlock(values, 1, buffers, row + kAvx2Block, lanes);
    } else if (one.edge) {
      addEdgeBlock(values, 1, buffers, static_cast<std::size_t>(y) * kAvx2Block, edgeSums);
    }
  }
  return finishMismatch(lanes, edgeSums, buffers, shape.tail);
}

}  // namespace

const PairOrders &packedPairOrdersAvx2(int window) { return kPairOrders[window - kNarrowestStep]; }

ORVANDEL_AVX2 Mismatch finishMismatchAvx2(const Avx2MismatchParts &parts,
                                          const Avx2WindowBuffers &buffers) {
  const EdgeMismatch edge{_mm256_load_si256(reinterpret_cast<const __m256i *>(parts.edgeSums)),
                          _mm256_load_si256(reinterpret_cast<const __m256i *>(parts.halfBound))};
  return finishMismatch(_mm256_load_ps(parts.lanes), edge, buffers, buffers.window % kAvx2Block);
}

ORVANDEL_AVX2 GradientMatrix finishGradientMatrixAvx2(const Avx2GradientParts &parts,
                                                      const Avx2WindowBuffers &buffers) {
  const GradientSums sums{_mm_load_ps(parts.xx),
                          _mm_load_ps(parts.xy),
                          _mm_load_ps(parts.yy),
                          _mm256_load_si256(reinterpret_cast<const __m256i *>(parts.edgeSquares)),
                          _mm256_load_si256(reinterpret_cast<const __m256i *>(parts.edgeXY)),
                          _mm256_load_si256(reinterpret_cast<const __m256i *>(parts.bound))};
  return finishGradientMatrix(sums, buffers, buffers.window % kAvx2Block);
}

// Per row, blocks two at a time: pairs of whole blocks, then the last whole
// block with the edge block, or either alone (windows of up to 16 columns:
// one step a row, see above).
ORVANDEL_AVX2 GradientMatrix sampleWindowAvx2(const LevelView &level, int x0, int y0,
                                              const BilinearWeights &weights,
                                              const Avx2WindowBuffers &buffers) {
  const __m256i top = weightPairAvx2(weights.topLeft, weights.topRight);
  const __m256i bottom = weightPairAvx2(weights.bottomLeft, weights.bottomRight);
  const RowShape shape(buffers.window);
  if (takesOneStep(shape)) {
    if (shape.window <= kWidestPackedStep) {
      return sampleOneStep<true>(level, x0, y0, top, bottom, shape, buffers);
    }
    return sampleOneStep<false>(level, x0, y0, top, bottom, shape, buffers);
  }
  const std::ptrdiff_t step = level.gradientStep;
  const __m256i columns = edgeColumns(shape.tail);
  const __m256i zero = _mm256_setzero_si256();
  GradientSums sums{_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), zero, zero, zero};
  for (int y = 0; y < shape.window; ++y) {
    const std::uint8_t *src = level.image + (y0 + y) * level.imageStep + x0;
    const std::int16_t *grad = level.gradients + (y0 + y) * step + 2 * x0;
    const std::size_t row = static_cast<std::size_t>(y) * shape.window;
    const std::size_t tailRow = static_cast<std::size_t>(y) * kAvx2Block;
    __m256i low, high;
    int c = 0;
    for (; c + 2 * kAvx2Block <= shape.blockEnd; c += 2 * kAvx2Block) {
      sampleValuesAvx2(src + c, src + c + kAvx2Block, level.imageStep, top, bottom, low, high);
      const __m256i paired = pairedOrderAvx2(low, high);
      sampleWholeBlock(paired, 0, grad + 2 * c, step, top, bottom, buffers, row + c, sums);
      sampleWholeBlock(paired, 1, grad + 2 * (c + kAvx2Block), step, top, bottom, buffers,
                       row + c + kAvx2Block, sums);
    }
    const int edge = shape.tailStart;
    if (c < shape.blockEnd) {
      sampleValuesAvx2(src + c, src + (shape.tail > 0 ? edge : c), level.imageStep, top, bottom,
                       low, high);
      sampleWholeBlock(pairedOrderAvx2(low, high), 0, grad + 2 * c, step, top, bottom, buffers,
                       row + c, sums);
      if (shape.tail > 0) {
        sampleEdgeBlock(_mm256_packs_epi32(low, high), 1, grad + 2 * edge, step, top, bottom,
                        buffers, tailRow, columns, sums);
      }
    } else if (shape.tail > 0) {
      sampleValuesAvx2(src + edge, src + edge, level.imageStep, top, bottom, low, high);
      sampleEdgeBlock(_mm256_packs_epi32(low, high), 0, grad + 2 * edge, step, top, bottom, buffers,
                      tailRow, columns, sums);
    }
  }
  return finishGradientMatrix(sums, buffers, shape.tail);
}

ORVANDEL_AVX2 Mismatch mismatchWindowAvx2(const LevelView &level, int x0, int y0,
                                          const BilinearWeights &weights,
                                          const Avx2WindowBuffers &buffers) {
  const __m256i top = weightPairAvx2(weights.topLeft, weights.topRight);
  const __m256i bottom = weightPairAvx2(weights.bottomLeft, weights.bottomRight);
  const RowShape shape(buffers.window);
  if (takesOneStep(shape)) {
    if (shape.window <= kWidestPackedStep) {
      return mismatchOneStep<true>(level, x0, y0, top, bottom, shape, buffers);
    }
    return mismatchOneStep<false>(level, x0, y0, top, bottom, shape, buffers);
  }
  __m256 lanes = _mm256_setzero_ps();
  const __m256i zero = _mm256_setzero_si256();
  EdgeMismatch edgeSums{zero, zero};
  for (int y = 0; y < shape.window; ++y) {
    const std::uint8_t *src = level.image + (y0 + y) * level.imageStep + x0;
    const std::size_t row = static_cast<std::size_t>(y) * shape.window;
    const std::size_t tailRow = static_cast<std::size_t>(y) * kAvx2Block;
    __m256i low, high;
    int c = 0;
    for (; c + 2 * kAvx2Block <= shape.blockEnd; c += 2 * kAvx2Block) {
      sampleValuesAvx2(src + c, src + c + kAvx2Block, level.imageStep, top, bottom, low, high);
      const __m256i paired = pairedOrderAvx2(low, high);
      addWholeBlock(paired, 0, buffers, row + c, lanes);
      addWholeBlock(paired, 1, buffers, row + c + kAvx2Block, lanes);
    }
    const int edge = shape.tailStart;
    if (c < shape.blockEnd) {
      sampleValuesAvx2(src + c, src + (shape.tail > 0 ? edge : c), level.imageStep, top, bottom,
                       low, high);
      addWholeBlock(pairedOrderAvx2(low, high), 0, buffers, row + c, lanes);
      if (shape.tail > 0) {
        addEdgeBlock(_mm256_packs_epi32(low, high), 1, buffers, tailRow, edgeSums);
      }
    } else if (shape.tail > 0) {
      sampleValuesAvx2(src + edge, src + edge, level.imageStep, top, bottom, low, high);
      addEdgeBlock(_mm256_packs_epi32(low, high), 0, buffers, tailRow, edgeSums);
    }
  }
  return finishMismatch(lanes, edgeSums, buffers, shape.tail);
}

#endif

}  // namespace tracker
