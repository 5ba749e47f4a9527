#include "tracker/image/feature_detector_mask_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)
#define ORVANDEL_AVX2 __attribute__((target("avx2")))

ORVANDEL_AVX2 int addToCountsAvx2(std::uint16_t *counts, int column0, int column1, int delta) {
  const __m256i step = _mm256_set1_epi16(static_cast<short>(delta));
  int c = column0;
  for (; c + 16 <= column1; c += 16) {
    __m256i *p = reinterpret_cast<__m256i *>(counts + c);
    _mm256_storeu_si256(p, _mm256_add_epi16(_mm256_loadu_si256(p), step));
  }
  return c;
}

ORVANDEL_AVX2 int maskedRowAvx2(const unsigned char *base, const std::uint16_t *counts, int width,
                                unsigned char *row) {
  const __m256i zero = _mm256_setzero_si256();
  int c = 0;
  for (; c + 32 <= width; c += 32) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(counts + c));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(counts + c + 16));
    // All ones where the count is 0. The packing keeps 0 and -1 as they are
    // but works within 128-bit halves, giving the quarters in the order
    // low 0-7, high 0-7, low 8-15, high 8-15; the permutation restores the
    // column order.
    const __m256i packed =
        _mm256_packs_epi16(_mm256_cmpeq_epi16(low, zero), _mm256_cmpeq_epi16(high, zero));
    const __m256i open = _mm256_permute4x64_epi64(packed, 0xd8);
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base + c));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(row + c), _mm256_and_si256(pixels, open));
  }
  return c;
}

#endif

}  // namespace tracker
