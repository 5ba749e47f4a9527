#include "tracker/image/scharr_image_avx512.h"

#include "tracker/image/scharr_image_walk.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)
// With the write-intent prefetch, which claims a line for the stores to
// come (processors with AVX-512 have it).
#define ORVANDEL_AVX512_PREFETCHW __attribute__((target("avx512bw,prfchw")))

// Named apart from the AVX2 kernel's helpers, which share these names (the
// two files may be compiled as one).
namespace avx512 {
namespace {

struct ScharrRowTerms {
  __m512i h, q;
};

// The filter weights 3 and 10 in every lane, hidden from the compiler: it
// would otherwise turn each multiplication into two or three shifts and
// adds, more instructions for the same lanes.
struct ScharrWeights {
  __m512i three, ten;
};

ORVANDEL_AVX512_PREFETCHW inline ScharrWeights scharrWeights() {
  ScharrWeights weights{_mm512_set1_epi16(3), _mm512_set1_epi16(10)};
  __asm__("" : "+v"(weights.three), "+v"(weights.ten));
  return weights;
}

// The 32 bytes from p, widened to 16 bits.
ORVANDEL_AVX512_PREFETCHW inline __m512i widenScharrRow(const std::uint8_t *p) {
  return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

// h and q of the 32 columns from p, read from p - 1 to p + 32. Every term
// is at most 16 x 255 in size: it fits 16 bits.
ORVANDEL_AVX512_PREFETCHW inline ScharrRowTerms scharrRowTerms(const std::uint8_t *p,
                                                               const ScharrWeights &w) {
  const __m512i left = widenScharrRow(p - 1), centre = widenScharrRow(p),
                right = widenScharrRow(p + 1);
  return {_mm512_sub_epi16(right, left),
          _mm512_add_epi16(_mm512_mullo_epi16(_mm512_add_epi16(left, right), w.three),
                           _mm512_mullo_epi16(centre, w.ten))};
}

// How far ahead of its stores an output row claims its cache lines. The
// gradient rows are far larger than the ring and usually out of the cache,
// and a store waits in order for its line: without the claim the stores'
// misses queue up one after the other. 16 lines (a few steps' worth) cover
// the latency; past the row's end the claims fall on the next row's start.
constexpr std::size_t kClaimAheadBytes = 1024;

// The gradients of 32 pixels from the terms of the rows above, at and below
// them (of the row at them only h counts), stored interleaved x, y.
ORVANDEL_AVX512_PREFETCHW inline void storeScharrGradients(const ScharrRowTerms &above,
                                                           __m512i centreH,
                                                           const ScharrRowTerms &below,
                                                           const ScharrWeights &w,
                                                           std::int16_t *out) {
  const __m512i gx =
      _mm512_add_epi16(_mm512_mullo_epi16(_mm512_add_epi16(above.h, below.h), w.three),
                       _mm512_mullo_epi16(centreH, w.ten));
  const __m512i gy = _mm512_sub_epi16(below.q, above.q);
  // Per 128-bit lane k, `low` holds pixels 8k to 8k + 3 interleaved and
  // `high` 8k + 4 to 8k + 7; the two-source permutes put the lanes in order.
  const __m512i low = _mm512_unpacklo_epi16(gx, gy), high = _mm512_unpackhi_epi16(gx, gy);
  const __m512i first = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
  const __m512i second = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
  const auto claim = [out](std::size_t offset) {
    const std::uintptr_t address =
        reinterpret_cast<std::uintptr_t>(out) + kClaimAheadBytes + offset;
    _mm_prefetch(reinterpret_cast<const char *>(address), _MM_HINT_ET0);
  };
  claim(0);
  claim(64);
  _mm512_storeu_si512(out, _mm512_permutex2var_epi64(low, first, high));
  _mm512_storeu_si512(out + 32, _mm512_permutex2var_epi64(low, second, high));
}

// The terms of one row at columns 1 .. width - 2, 32 a step, the last step
// ending at column width - 2 and overlapping the one before (its columns get
// the same values again).
ORVANDEL_AVX512_PREFETCHW void storeScharrRowTerms(const std::uint8_t *row, int width,
                                                   std::int16_t *h, std::int16_t *q) {
  const ScharrWeights w = scharrWeights();
  const auto columns = [&](int x) ORVANDEL_AVX512_PREFETCHW {
    const ScharrRowTerms t = scharrRowTerms(row + x, w);
    _mm512_storeu_si512(h + x, t.h);
    _mm512_storeu_si512(q + x, t.q);
  };
  const int lastStep = width - 33;
  for (int x = 1; x < lastStep; x += 32) columns(x);
  columns(lastStep);
}

// Output row y at columns 1 .. width - 2, in the same steps: the terms of
// the row below are made here and kept for the next two output rows, those
// of the rows above and at y read back from where the rows before kept them.
ORVANDEL_AVX512_PREFETCHW void scharrOutputRow(const std::uint8_t *below, int width,
                                               const std::int16_t *hAbove,
                                               const std::int16_t *qAbove,
                                               const std::int16_t *hCentre, std::int16_t *hBelow,
                                               std::int16_t *qBelow, std::int16_t *out) {
  const ScharrWeights w = scharrWeights();
  const auto columns = [&](int x) ORVANDEL_AVX512_PREFETCHW {
    const ScharrRowTerms t = scharrRowTerms(below + x, w);
    _mm512_storeu_si512(hBelow + x, t.h);
    _mm512_storeu_si512(qBelow + x, t.q);
    storeScharrGradients({_mm512_loadu_si512(hAbove + x), _mm512_loadu_si512(qAbove + x)},
                         _mm512_loadu_si512(hCentre + x), t, w, out + 2 * x);
  };
  const int lastStep = width - 33;
  for (int x = 1; x < lastStep; x += 32) columns(x);
  columns(lastStep);
}

}  // namespace
}  // namespace avx512

void scharrImageAvx512(const std::uint8_t *pixels, std::size_t step, int width, int height,
                       std::int16_t *gradients, std::size_t gradientStep, std::int16_t *terms) {
  walkScharrImage(pixels, step, width, height, gradients, gradientStep, terms,
                  avx512::storeScharrRowTerms, avx512::scharrOutputRow);
}
#endif

}  // namespace tracker
