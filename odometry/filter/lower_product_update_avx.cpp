// The AVX path of S += B T' (lower triangle). Built with -ffp-contract=off
// (see CMakeLists.txt): each product is rounded before it is added. Each
// lane forms one row's entry with the portable path's operations in its
// order: a sum started at zero over k, then added to S.

#include <immintrin.h>

#include "odometry/filter/lower_product_update.h"
#include "util/logging.h"

namespace odometry {
namespace avx {

__attribute__((target("avx"))) void lowerProductTransposed(const double *B, std::ptrdiff_t ldb,
                                                           const double *T, std::ptrdiff_t ldt,
                                                           std::ptrdiff_t m, std::ptrdiff_t r,
                                                           double *S, std::ptrdiff_t lds) {
  // Row j of T, broadcast, stays in registers while its column of S is
  // summed: at most eight of them (the direct path takes r < 8).
  ORVANDEL_CHECK(r <= 8);
  __m256d t[8];
  for (std::ptrdiff_t j = 0; j < m; ++j) {
    double *column = S + j * lds;
    for (std::ptrdiff_t k = 0; k < r; ++k) t[k] = _mm256_broadcast_sd(T + j + k * ldt);
    std::ptrdiff_t i = j;
    for (; i + 4 <= m; i += 4) {
      __m256d sum = _mm256_setzero_pd();
      for (std::ptrdiff_t k = 0; k < r; ++k) {
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(B + i + k * ldb), t[k]));
      }
      _mm256_storeu_pd(column + i, _mm256_add_pd(_mm256_loadu_pd(column + i), sum));
    }
    for (; i < m; ++i) {
      double sum = 0.0;
      for (std::ptrdiff_t k = 0; k < r; ++k) sum += B[i + k * ldb] * T[j + k * ldt];
      column[i] += sum;
    }
  }
}

}  // namespace avx
}  // namespace odometry
