// The AVX paths of the finiteness and mirror checks ahead of the structured
// products.

#include <immintrin.h>

#include <cstdint>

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

// B in tiles of four rows by four columns: each tile is copied, its x * 0
// summed, and transposed in registers to meet A's column pieces, whose xor
// with it collects every differing bit. Columns of B past the last four and
// its last rows go one at a time.
__attribute__((target("avx"))) CrossScan scanCrossBlocks(const double *B, Eigen::Index ldb,
                                                         const double *A, Eigen::Index lda,
                                                         Eigen::Index m, Eigen::Index n,
                                                         double *copy) {
  using Eigen::Index;
  const __m256d zero = _mm256_setzero_pd();
  __m256d sum = zero, differ = zero;
  const Index m4 = m - m % 4, n4 = n - n % 4;
  for (Index r = 0; r < m4; r += 4) {
    const double *a = A + r * lda;
    Index k = 0;
    for (; k < n4; k += 4) {
      const double *b = B + r + k * ldb;
      double *c = copy + r + k * m;
      const __m256d b0 = _mm256_loadu_pd(b), b1 = _mm256_loadu_pd(b + ldb);
      const __m256d b2 = _mm256_loadu_pd(b + 2 * ldb), b3 = _mm256_loadu_pd(b + 3 * ldb);
      _mm256_storeu_pd(c, b0);
      _mm256_storeu_pd(c + m, b1);
      _mm256_storeu_pd(c + 2 * m, b2);
      _mm256_storeu_pd(c + 3 * m, b3);
      sum = _mm256_add_pd(
          sum, _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(b0, zero), _mm256_mul_pd(b1, zero)),
                             _mm256_add_pd(_mm256_mul_pd(b2, zero), _mm256_mul_pd(b3, zero))));
      // Row t of the tile, B(r + t, k .. k + 3), against A(k .. k + 3, r + t).
      const __m256d t0 = _mm256_unpacklo_pd(b0, b1), t1 = _mm256_unpackhi_pd(b0, b1);
      const __m256d t2 = _mm256_unpacklo_pd(b2, b3), t3 = _mm256_unpackhi_pd(b2, b3);
      const __m256d row0 = _mm256_permute2f128_pd(t0, t2, 0x20);
      const __m256d row1 = _mm256_permute2f128_pd(t1, t3, 0x20);
      const __m256d row2 = _mm256_permute2f128_pd(t0, t2, 0x31);
      const __m256d row3 = _mm256_permute2f128_pd(t1, t3, 0x31);
      const __m256d x0 = _mm256_xor_pd(row0, _mm256_loadu_pd(a + k));
      const __m256d x1 = _mm256_xor_pd(row1, _mm256_loadu_pd(a + lda + k));
      const __m256d x2 = _mm256_xor_pd(row2, _mm256_loadu_pd(a + 2 * lda + k));
      const __m256d x3 = _mm256_xor_pd(row3, _mm256_loadu_pd(a + 3 * lda + k));
      differ = _mm256_or_pd(differ, _mm256_or_pd(_mm256_or_pd(x0, x1), _mm256_or_pd(x2, x3)));
    }
    for (; k < n; ++k) {
      const __m256d b = _mm256_loadu_pd(B + r + k * ldb);
      _mm256_storeu_pd(copy + r + k * m, b);
      sum = _mm256_add_pd(sum, _mm256_mul_pd(b, zero));
      const __m256d row = _mm256_set_pd(a[3 * lda + k], a[2 * lda + k], a[lda + k], a[k]);
      differ = _mm256_or_pd(differ, _mm256_xor_pd(b, row));
    }
  }
  const CrossScan rest = scanCrossRows(B, ldb, A, lda, m4, m, n, copy);
  const __m256i bits = _mm256_castpd_si256(differ);
  CrossScan scan;
  // Ordered comparison: false for NaN lanes.
  scan.finite = _mm256_movemask_pd(_mm256_cmp_pd(sum, zero, _CMP_EQ_OQ)) == 0xF && rest.finite;
  scan.mirrored = _mm256_testz_si256(bits, bits) && rest.mirrored;
  return scan;
}

}  // namespace avx
}  // namespace odometry
