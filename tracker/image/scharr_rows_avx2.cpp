#include "tracker/image/scharr_rows.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)
namespace {

__attribute__((target("avx2"))) inline __m256i loadScharrEntries(const std::int16_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// The 16 bytes from p, widened to 16 bits.
__attribute__((target("avx2"))) inline __m256i widenScharrBytes(const std::uint8_t *p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

}  // namespace

__attribute__((target("avx2"))) void scharrRowAvx2(const std::uint8_t *above,
                                                   const std::uint8_t *centre,
                                                   const std::uint8_t *below, int width,
                                                   std::int16_t *smooth, std::int16_t *difference,
                                                   std::int16_t *out) {
  int x = 0;
  // The vertical passes 16 pixels a step (see scharrColumnsFrom).
  for (; x + 16 <= width; x += 16) {
    const __m256i a = widenScharrBytes(above + x), c = widenScharrBytes(centre + x),
                  b = widenScharrBytes(below + x);
    const __m256i sum =
        _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(a, b), _mm256_set1_epi16(3)),
                         _mm256_mullo_epi16(c, _mm256_set1_epi16(10)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(smooth + x), sum);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(difference + x), _mm256_sub_epi16(b, a));
  }
  scharrColumnsFrom(above, centre, below, x, width, smooth, difference);
  x = 0;
  // 16 pixels a step (see scharrPixels8); a step reads up to entry x + 16, at
  // most the mirrored entry `width`.
  for (; x + 16 <= width; x += 16) {
    const __m256i gx =
        _mm256_sub_epi16(loadScharrEntries(smooth + x + 1), loadScharrEntries(smooth + x - 1));
    const __m256i outer = _mm256_add_epi16(loadScharrEntries(difference + x - 1),
                                           loadScharrEntries(difference + x + 1));
    const __m256i gy = _mm256_add_epi16(
        _mm256_mullo_epi16(outer, _mm256_set1_epi16(3)),
        _mm256_mullo_epi16(loadScharrEntries(difference + x), _mm256_set1_epi16(10)));
    // Pixels 0-3 and 8-11 interleaved in `low`, 4-7 and 12-15 in `high`; the
    // lane swaps put them in order.
    const __m256i low = _mm256_unpacklo_epi16(gx, gy), high = _mm256_unpackhi_epi16(gx, gy);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * x),
                        _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * x + 16),
                        _mm256_permute2x128_si256(low, high, 0x31));
  }
  scharrRest(smooth, difference, x, width, out);
}
#endif

}  // namespace tracker
