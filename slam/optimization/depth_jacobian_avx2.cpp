#include "slam/optimization/depth_jacobian_avx2.h"

#include "util/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace slam {
namespace optimization {

#if defined(__x86_64__)

bool depthJacobianAvx2Available() { return util::cpuHasAvx2(); }

namespace {

// The three entries of a row (the fourth lane zero).
__attribute__((target("avx2"))) __m256d loadRow3(const double *row) {
  return _mm256_maskload_pd(row, _mm256_setr_epi64x(-1, -1, -1, 0));
}

// Row i of L·B from the entries of L's row and B's rows, added as the
// scalar products add them: rows 0 and 1 (a vector pair there) as
// (l₀·b₀ + l₁·b₁) + l₂·b₂, row 2 (a single entry per column there, summed
// as a halved tree) as l₀·b₀ + (l₁·b₁ + l₂·b₂).
__attribute__((target("avx2"))) __m256d productRow(const double *l, int i, __m256d b0, __m256d b1,
                                                   __m256d b2) {
  const __m256d first = _mm256_mul_pd(_mm256_broadcast_sd(l), b0);
  const __m256d second = _mm256_mul_pd(_mm256_broadcast_sd(l + 1), b1);
  const __m256d third = _mm256_mul_pd(_mm256_broadcast_sd(l + 2), b2);
  if (i == 2) return _mm256_add_pd(first, _mm256_add_pd(second, third));
  return _mm256_add_pd(_mm256_add_pd(first, second), third);
}

// out = L·B for row-major L (rows 4 apart in `l`) and B given by its rows;
// out's rows 4 apart.
__attribute__((target("avx2"))) void product(const double *l, int lStride, __m256d b0, __m256d b1,
                                             __m256d b2, double *out) {
  for (int i = 0; i < 3; ++i)
    _mm256_storeu_pd(out + 4 * i, productRow(l + lStride * i, i, b0, b1, b2));
}

}  // namespace

__attribute__((target("avx2"))) void depthJacobiansAvx2(const double *w, const double *e,
                                                        const double *a, const double *extrinsic,
                                                        const double *rotation, const double *d,
                                                        double *j0, double *j1, double *j2) {
  alignas(32) double we[12], wea[12], g[12];
  product(w, 3, loadRow3(e), loadRow3(e + 3), loadRow3(e + 6), we);
  product(we, 4, loadRow3(a), loadRow3(a + 3), loadRow3(a + 6), wea);
  product(wea, 4, loadRow3(extrinsic), loadRow3(extrinsic + 3), loadRow3(extrinsic + 6), g);
  if (j0 != nullptr || j2 != nullptr) {
    // Rᵀ's rows are R's columns.
    const __m256d r0 = loadRow3(rotation), r1 = loadRow3(rotation + 3), r2 = loadRow3(rotation + 6);
    const __m256i three = _mm256_setr_epi64x(-1, -1, -1, 0);
    const __m256d sign = _mm256_set1_pd(-0.0);
    for (int i = 0; i < 3; ++i) {
      const __m256d row = productRow(g + 4 * i, i, r0, r1, r2);
      if (j2 != nullptr) _mm256_maskstore_pd(j2 + 3 * i, three, row);
      if (j0 != nullptr) _mm256_maskstore_pd(j0 + 3 * i, three, _mm256_xor_pd(row, sign));
    }
  }
  if (j1 != nullptr) {
    const __m256d d0 = _mm256_loadu_pd(d), d1 = _mm256_loadu_pd(d + 4), d2 = _mm256_loadu_pd(d + 8);
    for (int i = 0; i < 3; ++i) _mm256_storeu_pd(j1 + 4 * i, productRow(g + 4 * i, i, d0, d1, d2));
  }
}

#else

bool depthJacobianAvx2Available() { return false; }

#endif

}  // namespace optimization
}  // namespace slam
