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
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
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
constexpr int kValueShift = 14 - 5;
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

// The mismatch parts of both windows (see Avx2MismatchParts); `Edge` when
// the window has columns past its whole block.
template <bool Edge>
ORVANDEL_AVX512 void walkPair(const LevelView &level, const PairedWindow &first,
                              const PairedWindow &second, Avx2MismatchParts &firstParts,
                              Avx2MismatchParts &secondParts) {
  const int window = first.buffers->window;
  const PairOrders &orders = packedPairOrdersAvx2(window);
  const RowWalk walk{
      window - 7,
      _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(orders.low))),
      _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(orders.high)))};
  const BilinearWeights &a = first.weights, &b = second.weights;
  const __m512i top = weightPairs(a.topLeft, a.topRight, b.topLeft, b.topRight);
  const __m512i bottom = weightPairs(a.bottomLeft, a.bottomRight, b.bottomLeft, b.bottomRight);
  // A whole block's values go to the paired order 0 4 1 5 2 6 3 7, the edge
  // block's stay in pixel order.
  const __m512i order = _mm512_broadcast_i64x4(
      Edge ? _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 2, 3, 4,
                              5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)
           : _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2,
                              3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
  const __m512i round = _mm512_set1_epi32(1 << (kValueShift - 1));
  const __m512i limit = _mm512_set1_epi32(kExactLimit + 1);
  const __m512i zero = _mm512_setzero_si512();
  const Avx2WindowBuffers &p = *first.buffers, &q = *second.buffers;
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
    __m512i low = _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(upper.low, top), round),
                                   _mm512_madd_epi16(lower.low, bottom));
    __m512i high = _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(upper.high, top), round),
                                    _mm512_madd_epi16(lower.high, bottom));
    upper = lower;
    low = _mm512_srai_epi32(low, kValueShift);
    high = _mm512_srai_epi32(high, kValueShift);
    const __m512i values = _mm512_shuffle_epi8(_mm512_packs_epi32(low, high), order);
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
  const auto storeHalves = [](__m512i v, std::int32_t *low, std::int32_t *high) ORVANDEL_AVX512 {
    _mm256_store_si256(reinterpret_cast<__m256i *>(low), _mm512_castsi512_si256(v));
    _mm256_store_si256(reinterpret_cast<__m256i *>(high), _mm512_extracti64x4_epi64(v, 1));
  };
  storeHalves(edgeSums, firstParts.edgeSums, secondParts.edgeSums);
  storeHalves(halfBound, firstParts.halfBound, secondParts.halfBound);
}

}  // namespace
}  // namespace avx512

bool mismatchPairAvx512Fits(int window) {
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

#endif

}  // namespace tracker
