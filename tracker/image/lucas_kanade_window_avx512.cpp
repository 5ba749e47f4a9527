#include "tracker/image/lucas_kanade_window_avx512.h"

#include <cstddef>
#include <cstdint>

#include "util/cpu_features.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start many results from a self-initialised
// "undefined" vector, which its uninitialised-value checks report wherever
// they are inlined; the checks stay on for this file's own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)  // a warning group clang does not know
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace tracker {

#if defined(__x86_64__)
#define ORVANDEL_AVX512 __attribute__((target("avx512bw,avx512vl")))

// Named apart from the AVX2 kernel's helpers (the files may be compiled as
// one).
namespace avx512 {
namespace {

constexpr int kBlock = 8;
// Sampled values keep 5 fraction bits of the 14 of the weights.
constexpr int kWeightBits = 14;
constexpr int kValueShift = kWeightBits - 5;
constexpr int kNarrowest = kBlock, kWidest = 2 * kBlock - 1;
// Past this, a float sum of integer terms may round (see the AVX2 kernel).
constexpr std::int32_t kExactLimit = 1 << 24;

// 256 bits of the first window in the lower half, of the second in the
// upper.
ORVANDEL_AVX512 inline __m512i halves(__m256i first, __m256i second) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(first), second, 1);
}

ORVANDEL_AVX512 inline __m256i load256(const std::int16_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

ORVANDEL_AVX512 inline __m128i load128(const std::int16_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// 8 values from `first` in 128-bit lanes 0 and 1, 8 from `second` in 2 and 3.
ORVANDEL_AVX512 inline __m512i eightEach(const std::int16_t *first, const std::int16_t *second) {
  return _mm512_mask_broadcast_i32x4(_mm512_broadcast_i32x4(load128(first)), 0xff00,
                                     load128(second));
}

// The first window's 8 pixels from `p` in bytes 0-7 and its 8 from
// p + lastPiece in bytes 8-15.
ORVANDEL_AVX512 inline __m128i twoPieces(const std::uint8_t *p, int lastPiece) {
  const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
  return _mm_castpd_si128(
      _mm_loadh_pd(_mm_castsi128_pd(first), reinterpret_cast<const double *>(p + lastPiece)));
}

// The pixel pairs of both windows' rows from `first` and `second`: pixels
// 0-3 of each block in `low`, 4-7 in `high`; 128-bit lanes 0 and 1 the first
// window's whole and edge block, 2 and 3 the second's.
struct PixelPairs {
  __m512i low, high;
};

struct RowWalk {
  ORVANDEL_AVX512 explicit RowWalk(int window) : lastPiece(window - 7) {
    const PairOrders &orders = packedPairOrdersAvx2(window);
    low = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(orders.low)));
    high =
        _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(orders.high)));
  }
  int lastPiece;
  __m512i low, high;  // PairOrders in both halves
};

ORVANDEL_AVX512 inline PixelPairs pixelPairs(const RowWalk &walk, const std::uint8_t *first,
                                             const std::uint8_t *second) {
  const __m512i pieces =
      _mm512_shuffle_i64x2(_mm512_castsi128_si512(twoPieces(first, walk.lastPiece)),
                           _mm512_castsi128_si512(twoPieces(second, walk.lastPiece)), 0);
  return {_mm512_shuffle_epi8(pieces, walk.low), _mm512_shuffle_epi8(pieces, walk.high)};
}

// Both windows' weights as pairs for a multiply-add with pixel pairs.
ORVANDEL_AVX512 inline __m512i weightPairs(int firstLeft, int firstRight, int secondLeft,
                                           int secondRight) {
  const auto pair = [](int left, int right) {
    return static_cast<int>((static_cast<unsigned>(right) << 16) |
                            (static_cast<unsigned>(left) & 0xffffu));
  };
  return halves(_mm256_set1_epi32(pair(firstLeft, firstRight)),
                _mm256_set1_epi32(pair(secondLeft, secondRight)));
}

ORVANDEL_AVX512 inline __m512i topWeights(const BilinearWeights &a, const BilinearWeights &b) {
  return weightPairs(a.topLeft, a.topRight, b.topLeft, b.topRight);
}

ORVANDEL_AVX512 inline __m512i bottomWeights(const BilinearWeights &a, const BilinearWeights &b) {
  return weightPairs(a.bottomLeft, a.bottomRight, b.bottomLeft, b.bottomRight);
}

// The byte shuffle that takes a row's packed values of a whole block to the
// paired order 0 4 1 5 2 6 3 7 and leaves the edge block's in pixel order.
ORVANDEL_AVX512 inline __m512i valueOrder(bool edge) {
  return _mm512_broadcast_i64x4(
      edge ? _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 2, 3, 4,
                              5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)
           : _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2,
                              3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
}

// The bilinear samples of a row's blocks from its pixel pairs (`upper`)
// and those of the row below, with 5 fraction bits, in 16 bits, each
// 128-bit lane in its block's order.
ORVANDEL_AVX512 inline __m512i rowValues(const PixelPairs &upper, const PixelPairs &lower,
                                         __m512i top, __m512i bottom, __m512i order) {
  const __m512i round = _mm512_set1_epi32(1 << (kValueShift - 1));
  __m512i low = _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(upper.low, top), round),
                                 _mm512_madd_epi16(lower.low, bottom));
  __m512i high = _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(upper.high, top), round),
                                  _mm512_madd_epi16(lower.high, bottom));
  low = _mm512_srai_epi32(low, kValueShift);
  high = _mm512_srai_epi32(high, kValueShift);
  return _mm512_shuffle_epi8(_mm512_packs_epi32(low, high), order);
}

// Gradient pairs (p, p + 1) of the 8 pixels of a block of each window, from
// `first` and `second`: per 128-bit lane as the AVX2 kernel takes them
// (lanes 0 and 1 the first window's pixels 0-3 and 4-7, 2 and 3 the
// second's), `low` pixels 0-1 and 4-5 of each, `high` 2-3 and 6-7.
struct GradientPairs {
  __m512i low, high;
};

ORVANDEL_AVX512 inline GradientPairs gradientPairs(const std::int16_t *first,
                                                   const std::int16_t *second) {
  const __m512i here = halves(load256(first), load256(second));
  const __m512i right = halves(load256(first + 2), load256(second + 2));
  return {_mm512_unpacklo_epi16(here, right), _mm512_unpackhi_epi16(here, right)};
}

// The bilinear gradient samples of both blocks in 32 bits, x and y apart,
// each half in pixel order.
ORVANDEL_AVX512 inline void rowGradients(const GradientPairs &upper, const GradientPairs &lower,
                                         __m512i top, __m512i bottom, __m512i &x, __m512i &y) {
  const __m512i round = _mm512_set1_epi32(1 << (kWeightBits - 1));
  __m512i low = _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(upper.low, top), round),
                                 _mm512_madd_epi16(lower.low, bottom));
  __m512i high = _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(upper.high, top), round),
                                  _mm512_madd_epi16(lower.high, bottom));
  low = _mm512_srai_epi32(low, kWeightBits);
  high = _mm512_srai_epi32(high, kWeightBits);
  const __m512 lowFloats = _mm512_castsi512_ps(low), highFloats = _mm512_castsi512_ps(high);
  x = _mm512_castps_si512(_mm512_shuffle_ps(lowFloats, highFloats, _MM_SHUFFLE(2, 0, 2, 0)));
  y = _mm512_castps_si512(_mm512_shuffle_ps(lowFloats, highFloats, _MM_SHUFFLE(3, 1, 3, 1)));
}

// x and y of each half saturated to 16 bits: 8 x then 8 y.
ORVANDEL_AVX512 inline __m512i packHalves(__m512i x, __m512i y) {
  return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 1, 3, 4, 6, 5, 7),
                                  _mm512_packs_epi32(x, y));
}

// The 256-bit halves of `v` stored at `first` and `second`.
ORVANDEL_AVX512 inline void storeHalves(__m512i v, std::int16_t *first, std::int16_t *second) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(first), _mm512_castsi512_si256(v));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(second), _mm512_extracti64x4_epi64(v, 1));
}

// The 256-bit halves of integer sums stored at `first` and `second`.
ORVANDEL_AVX512 inline void storeSums(__m512i v, std::int32_t *first, std::int32_t *second) {
  _mm256_store_si256(reinterpret_cast<__m256i *>(first), _mm512_castsi512_si256(v));
  _mm256_store_si256(reinterpret_cast<__m256i *>(second), _mm512_extracti64x4_epi64(v, 1));
}

// 128-bit lane `Lane` of `v` stored at `p`.
template <int Lane>
ORVANDEL_AVX512 inline void storeLane(__m512i v, std::int16_t *p) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm512_extracti32x4_epi32(v, Lane));
}

// Float lanes of both windows' sums of one gradient product: lanes 0-3 the
// first window's, 8-11 the second's (the others add up what is not read).
// Pixels 0-3 of a block are added before 4-7, as in the AVX2 kernel.
ORVANDEL_AVX512 inline __m512 addProducts(__m512 sums, __m512 products) {
  sums = _mm512_add_ps(products, sums);
  return _mm512_add_ps(_mm512_shuffle_f32x4(products, products, _MM_SHUFFLE(3, 3, 1, 1)), sums);
}

// The gradient matrix parts of both windows (see Avx2GradientParts),
// sampled into their previous windows; `Edge` when the window has columns
// past its whole block.
template <bool Edge>
ORVANDEL_AVX512 void samplePair(const LevelView &level, const PairedWindow &first,
                                const PairedWindow &second, Avx2GradientParts &firstParts,
                                Avx2GradientParts &secondParts) {
  const int window = first.buffers->window;
  const RowWalk walk(window);
  const __m512i top = topWeights(first.weights, second.weights);
  const __m512i bottom = bottomWeights(first.weights, second.weights);
  const __m512i order = valueOrder(Edge);
  const __m512i gradientOrder =
      _mm512_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  // All ones in the edge block's last `tail` columns, of x and of y.
  const int tail = window % kBlock;
  const __m512i columns = _mm512_broadcast_i64x4(
      _mm256_cmpgt_epi16(_mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7),
                         _mm256_set1_epi16(static_cast<short>(kBlock - 1 - tail))));
  const __m512i limit = _mm512_set1_epi32(kExactLimit + 1);
  const __m512i zero = _mm512_setzero_si512();
  // Copies, which the stores cannot change, so their pointers stay in registers.
  const Avx2WindowBuffers p = *first.buffers, q = *second.buffers;
  const int edgeStart = window - kBlock;
  const std::ptrdiff_t step = level.imageStep, gradientStep = level.gradientStep;
  const std::uint8_t *srcA = level.image + first.y * step + first.x;
  const std::uint8_t *srcB = level.image + second.y * step + second.x;
  const std::int16_t *gradA = level.gradients + first.y * gradientStep + 2 * first.x;
  const std::int16_t *gradB = level.gradients + second.y * gradientStep + 2 * second.x;
  __m512 xx = _mm512_setzero_ps(), xy = _mm512_setzero_ps(), yy = _mm512_setzero_ps();
  __m512i edgeSquares = zero, edgeXY = zero, bound = zero;
  PixelPairs upper = pixelPairs(walk, srcA, srcB);
  GradientPairs upperWhole = gradientPairs(gradA, gradB);
  GradientPairs upperEdge = gradientPairs(gradA + 2 * edgeStart, gradB + 2 * edgeStart);
  for (int y = 0; y < window; ++y) {
    srcA += step;
    srcB += step;
    gradA += gradientStep;
    gradB += gradientStep;
    const PixelPairs lower = pixelPairs(walk, srcA, srcB);
    const __m512i values = rowValues(upper, lower, top, bottom, order);
    upper = lower;
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(window);
    // The whole block: values and gradients in the paired order, the
    // gradient products added to the lanes.
    const GradientPairs lowerWhole = gradientPairs(gradA, gradB);
    __m512i gx, gy;
    rowGradients(upperWhole, lowerWhole, top, bottom, gx, gy);
    upperWhole = lowerWhole;
    storeLane<0>(values, p.values + row);
    storeLane<2>(values, q.values + row);
    storeHalves(packHalves(_mm512_permutexvar_epi32(gradientOrder, gx),
                           _mm512_permutexvar_epi32(gradientOrder, gy)),
                p.blockGradients + 2 * row, q.blockGradients + 2 * row);
    const __m512 fx = _mm512_cvtepi32_ps(gx), fy = _mm512_cvtepi32_ps(gy);
    yy = addProducts(yy, _mm512_mul_ps(fy, fy));
    xy = addProducts(xy, _mm512_mul_ps(fx, fy));
    xx = addProducts(xx, _mm512_mul_ps(fx, fx));
    if (Edge) {
      // The edge block: its values and gradients kept, its products summed
      // in integers with the bound on their magnitudes (see the AVX2 kernel).
      const std::size_t tailRow = static_cast<std::size_t>(y) * kBlock;
      const GradientPairs lowerEdge = gradientPairs(gradA + 2 * edgeStart, gradB + 2 * edgeStart);
      rowGradients(upperEdge, lowerEdge, top, bottom, gx, gy);
      upperEdge = lowerEdge;
      storeLane<1>(values, p.tailValues + tailRow);
      storeLane<3>(values, q.tailValues + tailRow);
      const __m512i g = _mm512_and_si512(packHalves(gx, gy), columns);
      storeHalves(g, p.tailGradients + 2 * tailRow, q.tailGradients + 2 * tailRow);
      edgeSquares = _mm512_add_epi32(edgeSquares, _mm512_madd_epi16(g, g));
      edgeXY = _mm512_add_epi32(
          edgeXY, _mm512_madd_epi16(g, _mm512_shuffle_i64x2(g, g, _MM_SHUFFLE(2, 3, 0, 1))));
      const __m512i clamped = _mm512_min_epu16(_mm512_abs_epi16(g), _mm512_set1_epi16(4097));
      bound = _mm512_min_epi32(_mm512_add_epi32(bound, _mm512_madd_epi16(clamped, clamped)), limit);
    }
  }
  const auto storeLanes = [](__m512 v, float *first, float *second) ORVANDEL_AVX512 {
    _mm_store_ps(first, _mm512_castps512_ps128(v));
    _mm_store_ps(second, _mm512_extractf32x4_ps(v, 2));
  };
  storeLanes(xx, firstParts.xx, secondParts.xx);
  storeLanes(xy, firstParts.xy, secondParts.xy);
  storeLanes(yy, firstParts.yy, secondParts.yy);
  storeSums(edgeSquares, firstParts.edgeSquares, secondParts.edgeSquares);
  storeSums(edgeXY, firstParts.edgeXY, secondParts.edgeXY);
  storeSums(bound, firstParts.bound, secondParts.bound);
}

// The mismatch parts of both windows (see Avx2MismatchParts); `Edge` when
// the window has columns past its whole block.
template <bool Edge>
ORVANDEL_AVX512 void walkPair(const LevelView &level, const PairedWindow &first,
                              const PairedWindow &second, Avx2MismatchParts &firstParts,
                              Avx2MismatchParts &secondParts) {
  const int window = first.buffers->window;
  const RowWalk walk(window);
  const __m512i top = topWeights(first.weights, second.weights);
  const __m512i bottom = bottomWeights(first.weights, second.weights);
  const __m512i order = valueOrder(Edge);
  const __m512i limit = _mm512_set1_epi32(kExactLimit + 1);
  const __m512i zero = _mm512_setzero_si512();
  // Copies, which the stores cannot change, so their pointers stay in registers.
  const Avx2WindowBuffers p = *first.buffers, q = *second.buffers;
  const std::ptrdiff_t step = level.imageStep;
  const std::uint8_t *srcA = level.image + first.y * step + first.x;
  const std::uint8_t *srcB = level.image + second.y * step + second.x;
  __m512 lanes = _mm512_setzero_ps();
  __m512i edgeSums = zero, halfBound = zero;
  PixelPairs upper = pixelPairs(walk, srcA, srcB);
  for (int y = 0; y < window; ++y) {
    srcA += step;
    srcB += step;
    const PixelPairs lower = pixelPairs(walk, srcA, srcB);
    const __m512i values = rowValues(upper, lower, top, bottom, order);
    upper = lower;
    // The whole block: each window's difference in both 128-bit lanes of its
    // half, against its 8 x then 8 y gradients, x sums in float lanes 0-3 and
    // y sums in 4-7 of each half.
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(window);
    const __m512i whole = _mm512_shuffle_i64x2(values, values, _MM_SHUFFLE(2, 2, 0, 0));
    const __m512i difference = _mm512_subs_epi16(whole, eightEach(p.values + row, q.values + row));
    const __m512i gradients =
        halves(load256(p.blockGradients + 2 * row), load256(q.blockGradients + 2 * row));
    lanes = _mm512_add_ps(lanes, _mm512_cvtepi32_ps(_mm512_madd_epi16(difference, gradients)));
    if (Edge) {
      // The edge block in integers, as the AVX2 kernel takes it.
      const std::size_t tailRow = static_cast<std::size_t>(y) * kBlock;
      _mm_storeu_si128(reinterpret_cast<__m128i *>(p.tailNext + tailRow),
                       _mm512_extracti32x4_epi32(values, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(q.tailNext + tailRow),
                       _mm512_extracti32x4_epi32(values, 3));
      const __m512i next = _mm512_shuffle_i64x2(values, values, _MM_SHUFFLE(3, 3, 1, 1));
      const __m512i differences =
          _mm512_sub_epi16(next, eightEach(p.tailValues + tailRow, q.tailValues + tailRow));
      const __m512i g =
          halves(load256(p.tailGradients + 2 * tailRow), load256(q.tailGradients + 2 * tailRow));
      edgeSums = _mm512_add_epi32(edgeSums, _mm512_madd_epi16(differences, g));
      const __m512i halfMagnitudes = _mm512_avg_epu16(_mm512_abs_epi16(g), zero);
      halfBound = _mm512_min_epi32(
          _mm512_add_epi32(halfBound,
                           _mm512_madd_epi16(_mm512_abs_epi16(differences), halfMagnitudes)),
          limit);
    }
  }
  _mm256_store_ps(firstParts.lanes, _mm512_castps512_ps256(lanes));
  _mm256_store_ps(secondParts.lanes,
                  _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(lanes), 1)));
  storeSums(edgeSums, firstParts.edgeSums, secondParts.edgeSums);
  storeSums(halfBound, firstParts.halfBound, secondParts.halfBound);
}

}  // namespace
}  // namespace avx512

bool pairAvx512Fits(int window) {
  return window >= avx512::kNarrowest && window <= avx512::kWidest && util::cpuHasAvx512Bw() &&
         util::cpuHasAvx512Vl();
}

void mismatchPairAvx512(const LevelView &level, const PairedWindow &first,
                        const PairedWindow &second, Mismatch &firstMismatch,
                        Mismatch &secondMismatch) {
  Avx2MismatchParts firstParts, secondParts;
  if (first.buffers->window % avx512::kBlock != 0) {
    avx512::walkPair<true>(level, first, second, firstParts, secondParts);
  } else {
    avx512::walkPair<false>(level, first, second, firstParts, secondParts);
  }
  firstMismatch = finishMismatchAvx2(firstParts, *first.buffers);
  secondMismatch = finishMismatchAvx2(secondParts, *second.buffers);
}

void samplePairAvx512(const LevelView &level, const PairedWindow &first, const PairedWindow &second,
                      GradientMatrix &firstMatrix, GradientMatrix &secondMatrix) {
  Avx2GradientParts firstParts, secondParts;
  if (first.buffers->window % avx512::kBlock != 0) {
    avx512::samplePair<true>(level, first, second, firstParts, secondParts);
  } else {
    avx512::samplePair<false>(level, first, second, firstParts, secondParts);
  }
  firstMatrix = finishGradientMatrixAvx2(firstParts, *first.buffers);
  secondMatrix = finishGradientMatrixAvx2(secondParts, *second.buffers);
}

#endif

}  // namespace tracker
