#include "tracker/image/pyramid_down_rows.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)
namespace {

// halvedSums for the 16 columns from p + 2: the even ones (0-6 in lane 0,
// 8-14 in lane 1) kept in 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i halvedSumsAvx2(const std::uint16_t *p) {
  const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
  const __m256i p2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 2));
  const __m256i p3 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 3));
  const __m256i p4 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 4));
  const __m256i outer = _mm256_add_epi16(p0, p4);
  const __m256i inner = _mm256_slli_epi16(_mm256_add_epi16(p1, p3), 2);
  const __m256i centre = _mm256_mullo_epi16(p2, _mm256_set1_epi16(6));
  const __m256i total = _mm256_add_epi16(_mm256_add_epi16(outer, inner), centre);
  return _mm256_and_si256(_mm256_srli_epi16(_mm256_add_epi16(total, _mm256_set1_epi16(128)), 8),
                          _mm256_set1_epi32(0xffff));
}

}  // namespace

__attribute__((target("avx2"))) void halveRowAvx2(const std::uint8_t *const rows[5], int width,
                                                  std::uint16_t *padded, int outputs,
                                                  std::uint8_t *out) {
  blurColumns(rows, width, padded);
  int x = 0;
  // A step reads up to padded[2x + 35], inside the row's width + 4 entries
  // when 2x + 32 <= width: true while x + 16 < outputs, as 2 outputs <= width
  // + 1.
  for (; x + 16 < outputs; x += 16) {
    const std::uint16_t *p = padded + 2 * x;
    // Outputs 0-3 and 8-11 in lane 0, 4-7 and 12-15 in lane 1; the 64-bit
    // swap puts them in order.
    const __m256i kept = _mm256_permute4x64_epi64(
        _mm256_packs_epi32(halvedSumsAvx2(p), halvedSumsAvx2(p + 16)), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(
        reinterpret_cast<__m128i *>(out + x),
        _mm_packus_epi16(_mm256_castsi256_si128(kept), _mm256_extracti128_si256(kept, 1)));
  }
  halveColumns(padded, x, outputs, out);
}
#endif

}  // namespace tracker
