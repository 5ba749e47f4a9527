#include "tracker/image/subpixel_patch_avx2.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)
#define ORVANDEL_AVX2 __attribute__((target("avx2")))

namespace {

// Eight pixels from p as floats.
ORVANDEL_AVX2 inline __m256 eightPixels(const std::uint8_t *p) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}

}  // namespace

// Per row: the left pair's share of the first sample, then each sample its
// right pair's share plus the left share carried from the sample before
// (the right share times the carry factor in double, rounded to float).
ORVANDEL_AVX2 void samplePatchAvx2(const std::uint8_t *source, std::ptrdiff_t step, int rows,
                                   int cols, const SubpixelShares &shares, float *out,
                                   std::ptrdiff_t outStep) {
  const __m256 topRights = _mm256_set1_ps(shares.topRight);
  const __m256 bottomRights = _mm256_set1_ps(shares.bottomRight);
  const __m256d carries = _mm256_set1_pd(shares.carry);
  // Moves each lane one up, lane 7 to lane 0.
  const __m256i rotate = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
  for (int y = 0; y < rows; ++y, source += step, out += outStep) {
    float previous = shares.left * (shares.top * source[0] + shares.bottom * source[step]);
    int x = 0;
    for (; x + 8 <= cols; x += 8) {
      const __m256 right =
          _mm256_add_ps(_mm256_mul_ps(topRights, eightPixels(source + x + 1)),
                        _mm256_mul_ps(bottomRights, eightPixels(source + x + 1 + step)));
      const __m128 low =
          _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(right)), carries));
      const __m128 high =
          _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(right, 1)), carries));
      const __m256 carried = _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
      const __m256 moved = _mm256_permutevar8x32_ps(carried, rotate);
      const __m256 lefts = _mm256_blend_ps(moved, _mm256_set1_ps(previous), 1);
      _mm256_storeu_ps(out + x, _mm256_add_ps(lefts, right));
      previous = _mm_cvtss_f32(_mm_shuffle_ps(high, high, _MM_SHUFFLE(3, 3, 3, 3)));
    }
    for (; x < cols; ++x) {
      const float right =
          shares.topRight * source[x + 1] + shares.bottomRight * source[x + 1 + step];
      out[x] = previous + right;
      previous = static_cast<float>(right * shares.carry);
    }
  }
}

#endif

}  // namespace tracker
