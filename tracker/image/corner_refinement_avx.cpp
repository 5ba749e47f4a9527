#include "tracker/image/corner_refinement_avx.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)

// The one-point loop's terms per pixel (gradients as float differences
// widened to double, each product then times the weight, the moments as
// gxx px + gxy py and gxy px + gyy py) and the running sums, one lane per
// point.
__attribute__((target("avx"))) void cornerSumsAvx(const float *patches, const double *weights,
                                                  int half, CornerSums sums[kCornerLanes]) {
  const int side = 2 * half + 1;
  const int stride = (side + 2) * kCornerLanes;  // floats per patch row
  __m256d xx = _mm256_setzero_pd(), xy = _mm256_setzero_pd(), yy = _mm256_setzero_pd();
  __m256d towardsX = _mm256_setzero_pd(), towardsY = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  for (int i = 0; i < side; ++i) {
    const __m256d py = _mm256_set1_pd(static_cast<double>(i - half));
    const float *row = patches + (i + 1) * stride + kCornerLanes;
    const double *weight = weights + static_cast<std::ptrdiff_t>(i) * side;
    // j - half, counted up in double: whole numbers, exact.
    __m256d px = _mm256_set1_pd(static_cast<double>(-half));
    for (int j = 0; j < side; ++j, px = _mm256_add_pd(px, one)) {
      const float *p = row + j * kCornerLanes;
      const __m256d m = _mm256_broadcast_sd(weight + j);
      const __m256d gx = _mm256_cvtps_pd(
          _mm_sub_ps(_mm_loadu_ps(p + kCornerLanes), _mm_loadu_ps(p - kCornerLanes)));
      const __m256d gy =
          _mm256_cvtps_pd(_mm_sub_ps(_mm_loadu_ps(p + stride), _mm_loadu_ps(p - stride)));
      const __m256d gxx = _mm256_mul_pd(_mm256_mul_pd(gx, gx), m);
      const __m256d gxy = _mm256_mul_pd(_mm256_mul_pd(gx, gy), m);
      const __m256d gyy = _mm256_mul_pd(_mm256_mul_pd(gy, gy), m);
      xx = _mm256_add_pd(xx, gxx);
      xy = _mm256_add_pd(xy, gxy);
      yy = _mm256_add_pd(yy, gyy);
      towardsX =
          _mm256_add_pd(towardsX, _mm256_add_pd(_mm256_mul_pd(gxx, px), _mm256_mul_pd(gxy, py)));
      towardsY =
          _mm256_add_pd(towardsY, _mm256_add_pd(_mm256_mul_pd(gxy, px), _mm256_mul_pd(gyy, py)));
    }
  }
  double lanes[5][kCornerLanes];
  _mm256_storeu_pd(lanes[0], xx);
  _mm256_storeu_pd(lanes[1], xy);
  _mm256_storeu_pd(lanes[2], yy);
  _mm256_storeu_pd(lanes[3], towardsX);
  _mm256_storeu_pd(lanes[4], towardsY);
  for (int l = 0; l < kCornerLanes; ++l) {
    sums[l] = {lanes[0][l], lanes[1][l], lanes[2][l], lanes[3][l], lanes[4][l]};
  }
}

#endif

}  // namespace tracker
