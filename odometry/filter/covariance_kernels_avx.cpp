// The AVX kernels. Plain functions on raw pointers, each marked for AVX on
// its own: the rest of the program, and the inline functions and templates of
// any header, stay built for the baseline processor. Built with
// -ffp-contract=off (see CMakeLists.txt) so that no multiply and add are
// fused: the portable path rounds the product before the sum.

#include <immintrin.h>

#include "odometry/filter/covariance_kernels.h"

namespace odometry {
namespace avx {
namespace {

using Index = std::ptrdiff_t;

// Eigen's rank update (Eigen 3.4, double, SSE2) walks P's lower triangle in
// blocks of four columns. Below each block's 4 x 4 diagonal it multiplies
// rows in groups of four, then at most one pair and one single row (the last
// n mod 4 rows of P). Every entry's sum over the depth k runs from k = 0 up,
// starting from zero, and P gets P + alpha * sum, except:
//  - in the pair, the first m - m mod 8 terms go to two sums, even k and odd
//    k, added (even + odd) before the remaining terms follow one by one;
//  - in the diagonal blocks the sum goes through a zeroed buffer first:
//    P + (0 + alpha * sum).
// The functions below form each entry in that order.

// Rows i..i+8*R-1 (R = 1 or 2 vectors of four) of columns j..j+3, strictly
// below the diagonal block: P += alpha * G G'.
template <int R>
__attribute__((target("avx"))) inline void rowsBelow(double *P, Index ldp, const double *G,
                                                     Index ldg, Index i, Index j, Index m,
                                                     double alpha) {
  __m256d c[4][R];
  for (int col = 0; col < 4; ++col) {
    for (int r = 0; r < R; ++r) c[col][r] = _mm256_setzero_pd();
  }
  for (Index k = 0; k < m; ++k) {
    const double *g = G + k * ldg;
    __m256d a[R];
    for (int r = 0; r < R; ++r) a[r] = _mm256_loadu_pd(g + i + 4 * r);
    for (int col = 0; col < 4; ++col) {
      const __m256d b = _mm256_broadcast_sd(g + j + col);
      for (int r = 0; r < R; ++r) c[col][r] = _mm256_add_pd(c[col][r], _mm256_mul_pd(a[r], b));
    }
  }
  const __m256d alphas = _mm256_set1_pd(alpha);
  for (int col = 0; col < 4; ++col) {
    double *p = P + (j + col) * ldp + i;
    for (int r = 0; r < R; ++r) {
      const __m256d old = _mm256_loadu_pd(p + 4 * r);
      _mm256_storeu_pd(p + 4 * r, _mm256_add_pd(old, _mm256_mul_pd(c[col][r], alphas)));
    }
  }
}

// The sum over k of G(i, k) G(j, k), term by term from k = 0.
__attribute__((target("avx"))) inline double dotInOrder(const double *G, Index ldg, Index i,
                                                        Index j, Index m) {
  double sum = 0.0;
  for (Index k = 0; k < m; ++k) sum = sum + G[k * ldg + i] * G[k * ldg + j];
  return sum;
}

// The same sum for the pair of rows: even and odd k apart over the first
// m - m mod 8 terms.
__attribute__((target("avx"))) inline double dotSplit(const double *G, Index ldg, Index i, Index j,
                                                      Index m) {
  const Index peeled = m & ~Index(7);
  double even = 0.0, odd = 0.0;
  for (Index k = 0; k < peeled; k += 2) {
    even = even + G[k * ldg + i] * G[k * ldg + j];
    odd = odd + G[(k + 1) * ldg + i] * G[(k + 1) * ldg + j];
  }
  double sum = even + odd;
  for (Index k = peeled; k < m; ++k) sum = sum + G[k * ldg + i] * G[k * ldg + j];
  return sum;
}

// The last n mod 4 rows of columns j..j+3.
__attribute__((target("avx"))) inline void tailRows(double *P, Index ldp, const double *G,
                                                    Index ldg, Index n, Index j, Index m,
                                                    double alpha) {
  const Index n4 = n - n % 4;
  for (Index i = n4; i < n; ++i) {
    const bool inPair = n - n4 >= 2 && i < n4 + 2;
    for (Index col = j; col < j + 4; ++col) {
      const double sum = inPair ? dotSplit(G, ldg, i, col, m) : dotInOrder(G, ldg, i, col, m);
      P[col * ldp + i] = P[col * ldp + i] + alpha * sum;
    }
  }
}

// The lower triangle of the diagonal block of columns j..j+size-1.
__attribute__((target("avx"))) inline void diagonalBlock(double *P, Index ldp, const double *G,
                                                         Index ldg, Index j, Index size, Index m,
                                                         double alpha) {
  for (Index col = j; col < j + size; ++col) {
    for (Index i = col; i < j + size; ++i) {
      const double buffered = 0.0 + alpha * dotInOrder(G, ldg, i, col, m);
      P[col * ldp + i] = P[col * ldp + i] + buffered;
    }
  }
}

}  // namespace

__attribute__((target("avx"))) void lowerRankUpdate(double *P, Index ldp, const double *G,
                                                    Index ldg, Index n, Index m, double alpha) {
  if (n <= 0 || m <= 0) return;
  const Index n4 = n - n % 4;
  for (Index j = 0; j < n; j += 4) {
    const Index size = n - j < 4 ? n - j : 4;
    diagonalBlock(P, ldp, G, ldg, j, size, m, alpha);
    if (size < 4) break;
    Index i = j + 4;
    for (; i + 8 <= n4; i += 8) rowsBelow<2>(P, ldp, G, ldg, i, j, m, alpha);
    for (; i + 4 <= n4; i += 4) rowsBelow<1>(P, ldp, G, ldg, i, j, m, alpha);
    tailRows(P, ldp, G, ldg, n, j, m, alpha);
  }
}

}  // namespace avx
}  // namespace odometry
