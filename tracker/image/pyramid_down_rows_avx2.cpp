#include "tracker/image/pyramid_down_rows.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)
#define ORVANDEL_AVX2 __attribute__((target("avx2")))

namespace {

// The vertical 1-4-6-4-1 sum of the five rows at column x.
inline std::uint16_t columnSum(const std::uint8_t *const rows[5], int x) {
  return static_cast<std::uint16_t>(rows[0][x] + rows[4][x] + 4 * (rows[1][x] + rows[3][x]) +
                                    6 * rows[2][x]);
}

// The 1-4-6-4-1 weighted sum of five vectors of 16-bit lanes.
ORVANDEL_AVX2 inline __m256i weightedSum(const __m256i *r) {
  const __m256i outer = _mm256_add_epi16(r[0], r[4]);
  const __m256i inner = _mm256_slli_epi16(_mm256_add_epi16(r[1], r[3]), 2);
  const __m256i centre = _mm256_mullo_epi16(r[2], _mm256_set1_epi16(6));
  return _mm256_add_epi16(_mm256_add_epi16(outer, inner), centre);
}

ORVANDEL_AVX2 inline __m256i loadWords(const std::uint16_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// The vertical sums of the 32 columns from x (even, to keep the columns'
// parity) into even[1 + x / 2 ..] and odd[1 + x / 2 ..], 16 each.
ORVANDEL_AVX2 inline void blurBlock(const std::uint8_t *const rows[5], int x, std::uint16_t *even,
                                    std::uint16_t *odd) {
  const __m256i low = _mm256_set1_epi16(0xff);
  __m256i evens[5], odds[5];
  for (int k = 0; k < 5; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[k] + x));
    evens[k] = _mm256_and_si256(v, low);
    odds[k] = _mm256_srli_epi16(v, 8);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(even + 1 + x / 2), weightedSum(evens));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(odd + 1 + x / 2), weightedSum(odds));
}

// Outputs o .. o + 15 from the split sums.
ORVANDEL_AVX2 inline void halveBlock(const std::uint16_t *even, const std::uint16_t *odd, int o,
                                     std::uint8_t *out) {
  const __m256i taps[5] = {loadWords(even + o), loadWords(odd + o), loadWords(even + o + 1),
                           loadWords(odd + o + 1), loadWords(even + o + 2)};
  const __m256i total = weightedSum(taps);
  // At most 256 x 255 + 128: the rounded shift fits a byte.
  const __m256i shifted = _mm256_srli_epi16(_mm256_add_epi16(total, _mm256_set1_epi16(128)), 8);
  _mm_storeu_si128(
      reinterpret_cast<__m128i *>(out + o),
      _mm_packus_epi16(_mm256_castsi256_si128(shifted), _mm256_extracti128_si256(shifted, 1)));
}

}  // namespace

// The row is blurred vertically into its even and odd columns apart: even[i]
// holds column 2i - 2 and odd[i] column 2i - 1 (mirrored at the edges), so
// that output x, centred on column 2x, is
//   even[x] + even[x + 2] + 4 (odd[x] + odd[x + 1]) + 6 even[x + 1]
// with no column summed that is not kept. A 32-byte load of a source row
// splits into its even and odd bytes as 16-bit lanes by a mask and a shift.
// The sums are those of halveRow, in integers, so the results are equal.
ORVANDEL_AVX2 void halveRowAvx2(const std::uint8_t *const rows[5], int width, std::uint16_t *padded,
                                int outputs, std::uint8_t *out) {
  // even: outputs + 2 entries, odd: outputs + 1, together at most width + 4.
  std::uint16_t *even = padded, *odd = padded + outputs + 2;
  int x = 0;
  for (; x + 32 <= width; x += 32) blurBlock(rows, x, even, odd);
  // The rest as one more block that reaches back over columns done already
  // (they get the same sums again), at an even start; an odd width leaves
  // its last column to the scalar loop.
  if (x < width && width >= 33) {
    x = (width - 32) & ~1;
    blurBlock(rows, x, even, odd);
    x += 32;
  }
  for (; x < width; ++x) (x % 2 == 0 ? even : odd)[1 + x / 2] = columnSum(rows, x);
  // Columns -2, -1 and those from width on that the outputs reach, mirrored.
  const auto blurred = [&](int column) {
    const int c = mirrorIndex(column, width);
    return (c % 2 == 0 ? even : odd)[1 + c / 2];
  };
  even[0] = blurred(-2);
  odd[0] = blurred(-1);
  if (2 * outputs - 1 >= width) odd[outputs] = blurred(2 * outputs - 1);
  even[outputs + 1] = blurred(2 * outputs);

  int o = 0;
  for (; o + 16 <= outputs; o += 16) halveBlock(even, odd, o, out);
  // The rest as one more block reaching back over outputs written already.
  if (o < outputs && outputs >= 16) {
    halveBlock(even, odd, outputs - 16, out);
    o = outputs;
  }
  for (; o < outputs; ++o) {
    const std::uint32_t sum = static_cast<std::uint32_t>(even[o]) + even[o + 2] +
                              4u * (odd[o] + odd[o + 1]) + 6u * even[o + 1];
    out[o] = static_cast<std::uint8_t>((sum + 128u) >> 8);
  }
}
#endif

}  // namespace tracker
