// The AVX path of reprojectionResiduals. Built with -ffp-contract=off (see
// CMakeLists.txt): every product is rounded before it is added, as on the
// portable path. Each lane scores one match with that path's operations.

#include <immintrin.h>

#include "util/sample_consensus/reprojection_residuals.h"

namespace theia {
namespace avx {

namespace {

// ((r0 x + r1 y) + r2 z) - o, four matches at once: the first two rows of
// R X.
__attribute__((target("avx"))) inline __m256d cameraCoordinate(__m256d r0, __m256d r1, __m256d r2,
                                                               __m256d o, __m256d x, __m256d y,
                                                               __m256d z) {
  const __m256d sum = _mm256_add_pd(_mm256_mul_pd(r0, x), _mm256_mul_pd(r1, y));
  return _mm256_sub_pd(_mm256_add_pd(sum, _mm256_mul_pd(r2, z)), o);
}

// (r0 x + (r1 y + r2 z)) - o: the third row.
__attribute__((target("avx"))) inline __m256d depthCoordinate(__m256d r0, __m256d r1, __m256d r2,
                                                              __m256d o, __m256d x, __m256d y,
                                                              __m256d z) {
  const __m256d sum = _mm256_add_pd(_mm256_mul_pd(r1, y), _mm256_mul_pd(r2, z));
  return _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(r0, x), sum), o);
}

}  // namespace

__attribute__((target("avx"))) void reprojectionResiduals(const double *R, const double *offset,
                                                          const double *x, const double *y,
                                                          const double *z, const double *u,
                                                          const double *v, std::ptrdiff_t n,
                                                          double *out) {
  __m256d r[9];
  for (int k = 0; k < 9; ++k) r[k] = _mm256_broadcast_sd(R + k);
  const __m256d o0 = _mm256_broadcast_sd(offset), o1 = _mm256_broadcast_sd(offset + 1);
  const __m256d o2 = _mm256_broadcast_sd(offset + 2), one = _mm256_set1_pd(1.0);
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d px = _mm256_loadu_pd(x + i), py = _mm256_loadu_pd(y + i);
    const __m256d pz = _mm256_loadu_pd(z + i);
    const __m256d c0 = cameraCoordinate(r[0], r[3], r[6], o0, px, py, pz);
    const __m256d c1 = cameraCoordinate(r[1], r[4], r[7], o1, px, py, pz);
    const __m256d c2 = depthCoordinate(r[2], r[5], r[8], o2, px, py, pz);
    const __m256d q = _mm256_div_pd(one, c2);
    const __m256d du = _mm256_sub_pd(_mm256_mul_pd(c0, q), _mm256_loadu_pd(u + i));
    const __m256d dv = _mm256_sub_pd(_mm256_mul_pd(c1, q), _mm256_loadu_pd(v + i));
    _mm256_storeu_pd(out + i, _mm256_add_pd(_mm256_mul_pd(du, du), _mm256_mul_pd(dv, dv)));
  }
  if (i < n)
    reprojectionResidualsPortable(R, offset, x + i, y + i, z + i, u + i, v + i, n - i, out + i);
}

}  // namespace avx
}  // namespace theia
