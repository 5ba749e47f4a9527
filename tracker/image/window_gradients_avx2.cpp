#include "tracker/image/window_gradients_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)
#define ORVANDEL_AVX2 __attribute__((target("avx2")))

namespace {

struct SquareRowTerms {
  __m256i h, q;
};

// The 16 bytes from p, widened to 16 bits.
ORVANDEL_AVX2 inline __m256i widenSquareRow(const std::uint8_t *p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// h and q of the 16 columns from p, read from p - 1 to p + 16. Each is at
// most 16 x 255 in size: it fits 16 bits.
ORVANDEL_AVX2 inline SquareRowTerms squareRowTerms(const std::uint8_t *p, __m256i three,
                                                   __m256i ten) {
  const __m256i left = widenSquareRow(p - 1), centre = widenSquareRow(p),
                right = widenSquareRow(p + 1);
  return {_mm256_sub_epi16(right, left),
          _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(left, right), three),
                           _mm256_mullo_epi16(centre, ten))};
}

}  // namespace

// Column steps one after the other, each down the rows with the terms of
// the rows above, at and below the output row kept in registers.
ORVANDEL_AVX2 void scharrSquareAvx2(const std::uint8_t *image, std::ptrdiff_t imageStep, int size,
                                    std::int16_t *out, std::ptrdiff_t outStep) {
  const __m256i three = _mm256_set1_epi16(3), ten = _mm256_set1_epi16(10);
  for (int c = 0; c < size; c += kScharrSquareStep) {
    const std::uint8_t *row = image - imageStep + c;
    SquareRowTerms above = squareRowTerms(row, three, ten);
    row += imageStep;
    SquareRowTerms centre = squareRowTerms(row, three, ten);
    std::int16_t *pixels = out + 2 * c;
    for (int y = 0; y < size; ++y) {
      row += imageStep;
      const SquareRowTerms below = squareRowTerms(row, three, ten);
      const __m256i gx =
          _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(above.h, below.h), three),
                           _mm256_mullo_epi16(centre.h, ten));
      const __m256i gy = _mm256_sub_epi16(below.q, above.q);
      // Per 128-bit lane, `low` holds pixels 0-3 (8-11) interleaved and
      // `high` 4-7 (12-15); the lane permutes put them in order.
      const __m256i low = _mm256_unpacklo_epi16(gx, gy), high = _mm256_unpackhi_epi16(gx, gy);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(pixels),
                          _mm256_permute2x128_si256(low, high, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(pixels + 16),
                          _mm256_permute2x128_si256(low, high, 0x31));
      above = centre;
      centre = below;
      pixels += outStep;
    }
  }
}

#endif

}  // namespace tracker
