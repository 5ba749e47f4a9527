// The AVX kernels. Plain functions on raw pointers, each marked for AVX on
// its own: the rest of the program, and the inline functions and templates of
// any header, stay built for the baseline processor. Built with
// -ffp-contract=off (see CMakeLists.txt) so that no multiply and add are
// fused: the portable path rounds the product before the sum.

#include <immintrin.h>

#include "odometry/filter/covariance_kernels.h"
#include "odometry/filter/covariance_kernels_avx_blocks.h"

namespace odometry {
namespace avx {
namespace {

using avx_blocks::addScaled;
using avx_blocks::finishFourRows;
using avx_blocks::FourByFour;
using avx_blocks::fourByFour;
using avx_blocks::fullDiagonalBlock;
using avx_blocks::Index;
using avx_blocks::lastDiagonalBlock;
using avx_blocks::PanelTriangle;
using avx_blocks::panelTriangle;
using avx_blocks::solveFourRows;
using avx_blocks::solveLastPanel;
using avx_blocks::solveTailRows;
using avx_blocks::tailRows;

// Eigen's rank update (Eigen 3.4, double, SSE2) walks P's lower triangle in
// blocks of four columns. Below each block's 4 x 4 diagonal it multiplies
// rows in groups of four, then at most one pair and one single row (the last
// n mod 4 rows of P). Every entry's sum over the depth k runs from k = 0 up,
// starting from zero, and P gets P + alpha * sum, except:
//  - in the pair, the first m - m mod 8 terms go to two sums, even k and odd
//    k, added (even + odd) before the remaining terms follow one by one;
//  - in the diagonal blocks the sum goes through a zeroed buffer first:
//    P + (0 + alpha * sum).
// The functions below and the four-wide ones they share with the AVX-512
// path (covariance_kernels_avx_blocks.h) form each entry in that order.

// The rows of G in groups of four, each group's m x 4 block stored k by k:
// packed[(q m + k) 4 + r] = G(4 q + r, k). The kernels below then read both
// factors sequentially from a few kilobytes instead of one cache line per
// column of G.
__attribute__((target("avx"))) inline void packGroupsOfFour(const double *G, Index ldg, Index n4,
                                                            Index m, double *packed) {
  for (Index q = 0; q < n4 / 4; ++q) {
    double *to = packed + q * m * 4;
    for (Index k = 0; k < m; ++k) {
      _mm256_storeu_pd(to + 4 * k, _mm256_loadu_pd(G + k * ldg + 4 * q));
    }
  }
}

// Rows i..i+7 (i a multiple of 4) of columns j..j+3, strictly below the
// diagonal block: P += alpha * G G'. The sums are named, not an array, so
// that they stay in registers.
__attribute__((target("avx"))) inline void eightRowsBelow(double *P, Index ldp,
                                                          const double *packed, Index i, Index j,
                                                          Index m, double alpha) {
  __m256d c0 = _mm256_setzero_pd(), c1 = c0, c2 = c0, c3 = c0;  // rows i..i+3
  __m256d d0 = c0, d1 = c0, d2 = c0, d3 = c0;                   // rows i+4..i+7
  const double *a = packed + i * m, *e = packed + (i + 4) * m, *b = packed + j * m;
  for (Index k = 0; k < m; ++k, a += 4, e += 4, b += 4) {
    const __m256d x = _mm256_loadu_pd(a), y = _mm256_loadu_pd(e);
    __m256d g = _mm256_broadcast_sd(b);
    c0 = _mm256_add_pd(c0, _mm256_mul_pd(x, g));
    d0 = _mm256_add_pd(d0, _mm256_mul_pd(y, g));
    g = _mm256_broadcast_sd(b + 1);
    c1 = _mm256_add_pd(c1, _mm256_mul_pd(x, g));
    d1 = _mm256_add_pd(d1, _mm256_mul_pd(y, g));
    g = _mm256_broadcast_sd(b + 2);
    c2 = _mm256_add_pd(c2, _mm256_mul_pd(x, g));
    d2 = _mm256_add_pd(d2, _mm256_mul_pd(y, g));
    g = _mm256_broadcast_sd(b + 3);
    c3 = _mm256_add_pd(c3, _mm256_mul_pd(x, g));
    d3 = _mm256_add_pd(d3, _mm256_mul_pd(y, g));
  }
  addScaled(P, ldp, i, j, c0, c1, c2, c3, alpha);
  addScaled(P, ldp, i + 4, j, d0, d1, d2, d3, alpha);
}

// Rows i..i+3 of columns j..j+3, strictly below the diagonal block.
__attribute__((target("avx"))) inline void fourRowsBelow(double *P, Index ldp, const double *packed,
                                                         Index i, Index j, Index m, double alpha) {
  const FourByFour s = fourByFour(packed + i * m, packed + j * m, m, 4);
  addScaled(P, ldp, i, j, s.c0, s.c1, s.c2, s.c3, alpha);
}

// ---- Solve from the right with an upper triangle U = L' ----
//
// Eigen's solve of X U = B in place (Eigen 3.4, double, SSE2, the depth in
// one pass) walks X's columns in panels of four, j0 = 0, 4, ... Every entry
// of a panel is formed as
//   t = B(i, j) + -1 * sum over k < j0 of X(i, k) U(k, j)   (no sum for j0 = 0)
//   t = t - X(i, q) U(q, j) for q = j0 .. j - 1, in that order,
//   X(i, j) = t * (1 / U(j, j)),
// the sum being the product kernel's: from k = 0 up, except in the pair of
// rows before the last one or two of X (rows n4, n4 + 1 when n mod 4 >= 2)
// of a full panel, where the first j0 - j0 mod 8 terms go to even and odd
// sums as in the rank update. U(k, j) = L(j, k): a panel's four entries of
// row k of U lie together in column k of L.

// Rows i..i+7 of the full panel j0: sums over k < j0, then the panel.
__attribute__((target("avx"))) inline void solveEightRows(double *X, Index ldx, const double *L,
                                                          Index ldl, const PanelTriangle &triangle,
                                                          Index i, Index j0) {
  __m256d c0 = _mm256_setzero_pd(), c1 = c0, c2 = c0, c3 = c0;
  __m256d d0 = c0, d1 = c0, d2 = c0, d3 = c0;
  for (Index k = 0; k < j0; ++k) {
    const double *xk = X + k * ldx + i, *u = L + k * ldl + j0;
    const __m256d x = _mm256_loadu_pd(xk), y = _mm256_loadu_pd(xk + 4);
    __m256d g = _mm256_broadcast_sd(u);
    c0 = _mm256_add_pd(c0, _mm256_mul_pd(x, g));
    d0 = _mm256_add_pd(d0, _mm256_mul_pd(y, g));
    g = _mm256_broadcast_sd(u + 1);
    c1 = _mm256_add_pd(c1, _mm256_mul_pd(x, g));
    d1 = _mm256_add_pd(d1, _mm256_mul_pd(y, g));
    g = _mm256_broadcast_sd(u + 2);
    c2 = _mm256_add_pd(c2, _mm256_mul_pd(x, g));
    d2 = _mm256_add_pd(d2, _mm256_mul_pd(y, g));
    g = _mm256_broadcast_sd(u + 3);
    c3 = _mm256_add_pd(c3, _mm256_mul_pd(x, g));
    d3 = _mm256_add_pd(d3, _mm256_mul_pd(y, g));
  }
  finishFourRows(X, ldx, triangle, i, j0, {c0, c1, c2, c3});
  finishFourRows(X, ldx, triangle, i + 4, j0, {d0, d1, d2, d3});
}

}  // namespace

__attribute__((target("avx"))) void lowerRankUpdate(double *P, Index ldp, const double *G,
                                                    Index ldg, Index n, Index m, double alpha,
                                                    double *packed) {
  if (n <= 0 || m <= 0) return;
  const Index n4 = n - n % 4;
  packGroupsOfFour(G, ldg, n4, m, packed);
  for (Index j = 0; j < n; j += 4) {
    if (n - j < 4) {
      lastDiagonalBlock(P, ldp, G, ldg, j, n - j, m, alpha);
      break;
    }
    fullDiagonalBlock(P, ldp, packed + j * m, j, m, 4, alpha);
    Index i = j + 4;
    for (; i + 8 <= n4; i += 8) eightRowsBelow(P, ldp, packed, i, j, m, alpha);
    for (; i + 4 <= n4; i += 4) fourRowsBelow(P, ldp, packed, i, j, m, alpha);
    tailRows(P, ldp, G, ldg, packed + j * m, n, j, m, 4, alpha);
  }
}

__attribute__((target("avx"))) void upperSolveOnRight(const double *L, Index ldl, double *X,
                                                      Index ldx, Index n, Index m) {
  if (n <= 0 || m <= 0) return;
  const Index n4 = n - n % 4;
  Index j0 = 0;
  for (; j0 + 4 <= m; j0 += 4) {
    const PanelTriangle triangle = panelTriangle(L, ldl, j0);
    Index i = 0;
    for (; i + 8 <= n4; i += 8) solveEightRows(X, ldx, L, ldl, triangle, i, j0);
    for (; i + 4 <= n4; i += 4) solveFourRows(X, ldx, L, ldl, triangle, i, j0);
    solveTailRows(X, ldx, L, ldl, n, j0);
  }
  if (j0 < m) solveLastPanel(X, ldx, L, ldl, 0, n, j0, m);
}

}  // namespace avx
}  // namespace odometry
