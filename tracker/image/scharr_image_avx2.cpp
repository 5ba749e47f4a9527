#include "tracker/image/scharr_image_avx2.h"

#include "tracker/image/scharr_image_walk.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)
#define ORVANDEL_AVX2 __attribute__((target("avx2")))

namespace {

// h and q (see scharr_image_avx2.h) of the 16 columns of one row from `p`.
struct ScharrRowTerms {
  __m256i h, q;
};

// The filter weights 3 and 10 in every lane, hidden from the compiler: it
// would otherwise turn each multiplication into two or three shifts and
// adds, more instructions for the same lanes.
struct ScharrWeights {
  __m256i three, ten;
};

ORVANDEL_AVX2 inline ScharrWeights scharrWeights() {
  ScharrWeights weights{_mm256_set1_epi16(3), _mm256_set1_epi16(10)};
  __asm__("" : "+x"(weights.three), "+x"(weights.ten));
  return weights;
}

ORVANDEL_AVX2 inline __m256i loadScharrTerms(const std::int16_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// The 16 bytes from p, widened to 16 bits.
ORVANDEL_AVX2 inline __m256i widenScharrRow(const std::uint8_t *p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Reads the columns from p - 1 to p + 16. Every term is at most 16 x 255 in
// size: it fits 16 bits.
ORVANDEL_AVX2 inline ScharrRowTerms scharrRowTerms(const std::uint8_t *p, const ScharrWeights &w) {
  const __m256i left = widenScharrRow(p - 1), centre = widenScharrRow(p),
                right = widenScharrRow(p + 1);
  return {_mm256_sub_epi16(right, left),
          _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(left, right), w.three),
                           _mm256_mullo_epi16(centre, w.ten))};
}

// The gradients of 16 pixels from the terms of the rows above, at and below
// them (of the row at them only h counts), stored interleaved x, y.
ORVANDEL_AVX2 inline void storeScharrGradients(const ScharrRowTerms &above, __m256i centreH,
                                               const ScharrRowTerms &below, const ScharrWeights &w,
                                               std::int16_t *out) {
  const __m256i gx =
      _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(above.h, below.h), w.three),
                       _mm256_mullo_epi16(centreH, w.ten));
  const __m256i gy = _mm256_sub_epi16(below.q, above.q);
  // Pixels 0-3 and 8-11 interleaved in `low`, 4-7 and 12-15 in `high`; the
  // lane swaps put them in order.
  const __m256i low = _mm256_unpacklo_epi16(gx, gy), high = _mm256_unpackhi_epi16(gx, gy);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permute2x128_si256(low, high, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 16),
                      _mm256_permute2x128_si256(low, high, 0x31));
}

// The terms of one row at columns 1 .. width - 2, 16 a step, the last step
// ending at column width - 2 and overlapping the one before (its columns get
// the same values again).
ORVANDEL_AVX2 void storeScharrRowTerms(const std::uint8_t *row, int width, std::int16_t *h,
                                       std::int16_t *q) {
  const ScharrWeights w = scharrWeights();
  const auto columns = [&](int x) ORVANDEL_AVX2 {
    const ScharrRowTerms t = scharrRowTerms(row + x, w);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(h + x), t.h);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + x), t.q);
  };
  const int lastStep = width - 17;
  for (int x = 1; x < lastStep; x += 16) columns(x);
  columns(lastStep);
}

// Output row y at columns 1 .. width - 2, in the same steps: the terms of
// the row below are made here and kept for the next two output rows, those
// of the rows above and at y read back from where the rows before kept them.
ORVANDEL_AVX2 void scharrOutputRow(const std::uint8_t *below, int width, const std::int16_t *hAbove,
                                   const std::int16_t *qAbove, const std::int16_t *hCentre,
                                   std::int16_t *hBelow, std::int16_t *qBelow, std::int16_t *out) {
  const ScharrWeights w = scharrWeights();
  const auto columns = [&](int x) ORVANDEL_AVX2 {
    const ScharrRowTerms t = scharrRowTerms(below + x, w);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(hBelow + x), t.h);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(qBelow + x), t.q);
    storeScharrGradients({loadScharrTerms(hAbove + x), loadScharrTerms(qAbove + x)},
                         loadScharrTerms(hCentre + x), t, w, out + 2 * x);
  };
  const int lastStep = width - 17;
  for (int x = 1; x < lastStep; x += 16) columns(x);
  columns(lastStep);
}

}  // namespace

void scharrImageAvx2(const std::uint8_t *pixels, std::size_t step, int width, int height,
                     std::int16_t *gradients, std::size_t gradientStep, std::int16_t *terms) {
  walkScharrImage(pixels, step, width, height, gradients, gradientStep, terms, storeScharrRowTerms,
                  scharrOutputRow);
}
#endif

}  // namespace tracker
