// The AVX path of the finiteness check ahead of the structured products.

#include <immintrin.h>

#include "odometry/filter/sparse_products.h"

namespace odometry {
namespace avx {

// x * 0 is a signed zero for finite x and NaN otherwise: four registers of
// such products summed stay zero exactly when every entry is finite.
__attribute__((target("avx"))) bool allFinite(const double *X, Eigen::Index ld, Eigen::Index rows,
                                              Eigen::Index cols) {
  const __m256d zero = _mm256_setzero_pd();
  __m256d s0 = zero, s1 = zero, s2 = zero, s3 = zero;
  double rest = 0.0;
  for (Eigen::Index j = 0; j < cols; ++j) {
    const double *x = X + j * ld;
    Eigen::Index r = 0;
    for (; r + 16 <= rows; r += 16) {
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_loadu_pd(x + r), zero));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(_mm256_loadu_pd(x + r + 4), zero));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(_mm256_loadu_pd(x + r + 8), zero));
      s3 = _mm256_add_pd(s3, _mm256_mul_pd(_mm256_loadu_pd(x + r + 12), zero));
    }
    for (; r + 4 <= rows; r += 4)
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_loadu_pd(x + r), zero));
    for (; r < rows; ++r) rest += x[r] * 0.0;
  }
  const __m256d sum = _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3));
  // Ordered comparison: false for NaN lanes.
  const int zeroLanes = _mm256_movemask_pd(_mm256_cmp_pd(sum, zero, _CMP_EQ_OQ));
  return zeroLanes == 0xF && rest == 0.0;
}

}  // namespace avx
}  // namespace odometry
