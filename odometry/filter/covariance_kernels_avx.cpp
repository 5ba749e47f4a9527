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

// P(i..i+3, j + col) += alpha * sum, for col = 0..3.
__attribute__((target("avx"))) inline void addScaled(double *P, Index ldp, Index i, Index j,
                                                     __m256d s0, __m256d s1, __m256d s2, __m256d s3,
                                                     double alpha) {
  const __m256d alphas = _mm256_set1_pd(alpha);
  double *p = P + j * ldp + i;
  _mm256_storeu_pd(p, _mm256_add_pd(_mm256_loadu_pd(p), _mm256_mul_pd(s0, alphas)));
  p += ldp;
  _mm256_storeu_pd(p, _mm256_add_pd(_mm256_loadu_pd(p), _mm256_mul_pd(s1, alphas)));
  p += ldp;
  _mm256_storeu_pd(p, _mm256_add_pd(_mm256_loadu_pd(p), _mm256_mul_pd(s2, alphas)));
  p += ldp;
  _mm256_storeu_pd(p, _mm256_add_pd(_mm256_loadu_pd(p), _mm256_mul_pd(s3, alphas)));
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

// Sums over k for four rows (packed at a) and four columns (packed at b):
// c[col] holds rows 0..3 of column col.
struct FourByFour {
  __m256d c0, c1, c2, c3;
};

__attribute__((target("avx"))) inline FourByFour fourByFour(const double *a, const double *b,
                                                            Index m) {
  __m256d c0 = _mm256_setzero_pd(), c1 = c0, c2 = c0, c3 = c0;
  for (Index k = 0; k < m; ++k, a += 4, b += 4) {
    const __m256d x = _mm256_loadu_pd(a);
    c0 = _mm256_add_pd(c0, _mm256_mul_pd(x, _mm256_broadcast_sd(b)));
    c1 = _mm256_add_pd(c1, _mm256_mul_pd(x, _mm256_broadcast_sd(b + 1)));
    c2 = _mm256_add_pd(c2, _mm256_mul_pd(x, _mm256_broadcast_sd(b + 2)));
    c3 = _mm256_add_pd(c3, _mm256_mul_pd(x, _mm256_broadcast_sd(b + 3)));
  }
  return {c0, c1, c2, c3};
}

// Rows i..i+3 of columns j..j+3, strictly below the diagonal block.
__attribute__((target("avx"))) inline void fourRowsBelow(double *P, Index ldp, const double *packed,
                                                         Index i, Index j, Index m, double alpha) {
  const FourByFour s = fourByFour(packed + i * m, packed + j * m, m);
  addScaled(P, ldp, i, j, s.c0, s.c1, s.c2, s.c3, alpha);
}

// The lower triangle of the full diagonal block at (j, j), through the
// zeroed buffer: P + (0 + alpha * sum).
__attribute__((target("avx"))) inline void fullDiagonalBlock(double *P, Index ldp,
                                                             const double *packed, Index j, Index m,
                                                             double alpha) {
  const FourByFour s = fourByFour(packed + j * m, packed + j * m, m);
  const __m256d alphas = _mm256_set1_pd(alpha), zero = _mm256_setzero_pd();
  alignas(32) double buffer[4][4];
  _mm256_store_pd(buffer[0], _mm256_add_pd(zero, _mm256_mul_pd(s.c0, alphas)));
  _mm256_store_pd(buffer[1], _mm256_add_pd(zero, _mm256_mul_pd(s.c1, alphas)));
  _mm256_store_pd(buffer[2], _mm256_add_pd(zero, _mm256_mul_pd(s.c2, alphas)));
  _mm256_store_pd(buffer[3], _mm256_add_pd(zero, _mm256_mul_pd(s.c3, alphas)));
  for (Index col = 0; col < 4; ++col) {
    double *p = P + (j + col) * ldp + j;
    for (Index r = col; r < 4; ++r) p[r] = p[r] + buffer[col][r];
  }
}

// One row i of G (column stride ldg) against the four packed columns at b,
// each lane summed term by term from k = 0 (splitEvenOdd: the pair's order,
// even and odd k apart over the first m - m mod 8 terms).
__attribute__((target("avx"))) inline __m256d rowByFour(const double *row, Index ldg,
                                                        const double *b, Index m,
                                                        bool splitEvenOdd) {
  __m256d sum = _mm256_setzero_pd();
  Index k = 0;
  if (splitEvenOdd) {
    __m256d odd = sum;
    const Index peeled = m & ~Index(7);
    for (; k < peeled; k += 2) {
      sum = _mm256_add_pd(
          sum, _mm256_mul_pd(_mm256_broadcast_sd(row + k * ldg), _mm256_loadu_pd(b + 4 * k)));
      odd = _mm256_add_pd(odd, _mm256_mul_pd(_mm256_broadcast_sd(row + (k + 1) * ldg),
                                             _mm256_loadu_pd(b + 4 * (k + 1))));
    }
    sum = _mm256_add_pd(sum, odd);
  }
  for (; k < m; ++k) {
    sum = _mm256_add_pd(
        sum, _mm256_mul_pd(_mm256_broadcast_sd(row + k * ldg), _mm256_loadu_pd(b + 4 * k)));
  }
  return sum;
}

// The last n mod 4 rows of columns j..j+3: a pair, then a single row.
__attribute__((target("avx"))) inline void tailRows(double *P, Index ldp, const double *G,
                                                    Index ldg, const double *packed, Index n,
                                                    Index j, Index m, double alpha) {
  const Index n4 = n - n % 4;
  const __m256d alphas = _mm256_set1_pd(alpha);
  for (Index i = n4; i < n; ++i) {
    const bool inPair = n - n4 >= 2 && i < n4 + 2;
    alignas(32) double scaled[4];
    _mm256_store_pd(scaled,
                    _mm256_mul_pd(rowByFour(G + i, ldg, packed + j * m, m, inPair), alphas));
    for (Index col = 0; col < 4; ++col)
      P[(j + col) * ldp + i] = P[(j + col) * ldp + i] + scaled[col];
  }
}

// The sum over k of G(i, k) G(j, k), term by term from k = 0.
__attribute__((target("avx"))) inline double dotInOrder(const double *G, Index ldg, Index i,
                                                        Index j, Index m) {
  double sum = 0.0;
  for (Index k = 0; k < m; ++k) sum = sum + G[k * ldg + i] * G[k * ldg + j];
  return sum;
}

// The lower triangle of the last diagonal block when it is narrower than
// four (n mod 4 columns at j): every entry in order, through the buffer.
__attribute__((target("avx"))) inline void lastDiagonalBlock(double *P, Index ldp, const double *G,
                                                             Index ldg, Index j, Index size,
                                                             Index m, double alpha) {
  for (Index col = j; col < j + size; ++col) {
    for (Index i = col; i < j + size; ++i) {
      const double buffered = 0.0 + alpha * dotInOrder(G, ldg, i, col, m);
      P[col * ldp + i] = P[col * ldp + i] + buffered;
    }
  }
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

// Rows i..i+3 of panel j0 (full) from the sums s: the panel's own columns,
// then the scaling.
__attribute__((target("avx"))) inline void finishFourRows(double *X, Index ldx, const double *L,
                                                          Index ldl, Index i, Index j0,
                                                          const FourByFour &s) {
  double *x = X + j0 * ldx + i;
  __m256d t0 = _mm256_loadu_pd(x), t1 = _mm256_loadu_pd(x + ldx);
  __m256d t2 = _mm256_loadu_pd(x + 2 * ldx), t3 = _mm256_loadu_pd(x + 3 * ldx);
  if (j0 > 0) {
    const __m256d minusOne = _mm256_set1_pd(-1.0);
    t0 = _mm256_add_pd(t0, _mm256_mul_pd(s.c0, minusOne));
    t1 = _mm256_add_pd(t1, _mm256_mul_pd(s.c1, minusOne));
    t2 = _mm256_add_pd(t2, _mm256_mul_pd(s.c2, minusOne));
    t3 = _mm256_add_pd(t3, _mm256_mul_pd(s.c3, minusOne));
  }
  const double *u0 = L + j0 * ldl + j0, *u1 = u0 + ldl + 1, *u2 = u1 + ldl + 1, *u3 = u2 + ldl + 1;
  // u_q points at U(j0 + q, j0 + q); U(j0 + q, j0 + c) = u_q[c - q].
  t0 = _mm256_mul_pd(t0, _mm256_set1_pd(1.0 / u0[0]));
  t1 = _mm256_sub_pd(t1, _mm256_mul_pd(t0, _mm256_broadcast_sd(u0 + 1)));
  t1 = _mm256_mul_pd(t1, _mm256_set1_pd(1.0 / u1[0]));
  t2 = _mm256_sub_pd(t2, _mm256_mul_pd(t0, _mm256_broadcast_sd(u0 + 2)));
  t2 = _mm256_sub_pd(t2, _mm256_mul_pd(t1, _mm256_broadcast_sd(u1 + 1)));
  t2 = _mm256_mul_pd(t2, _mm256_set1_pd(1.0 / u2[0]));
  t3 = _mm256_sub_pd(t3, _mm256_mul_pd(t0, _mm256_broadcast_sd(u0 + 3)));
  t3 = _mm256_sub_pd(t3, _mm256_mul_pd(t1, _mm256_broadcast_sd(u1 + 2)));
  t3 = _mm256_sub_pd(t3, _mm256_mul_pd(t2, _mm256_broadcast_sd(u2 + 1)));
  t3 = _mm256_mul_pd(t3, _mm256_set1_pd(1.0 / u3[0]));
  _mm256_storeu_pd(x, t0);
  _mm256_storeu_pd(x + ldx, t1);
  _mm256_storeu_pd(x + 2 * ldx, t2);
  _mm256_storeu_pd(x + 3 * ldx, t3);
}

// Rows i..i+7 of the full panel j0: sums over k < j0, then the panel.
__attribute__((target("avx"))) inline void solveEightRows(double *X, Index ldx, const double *L,
                                                          Index ldl, Index i, Index j0) {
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
  finishFourRows(X, ldx, L, ldl, i, j0, {c0, c1, c2, c3});
  finishFourRows(X, ldx, L, ldl, i + 4, j0, {d0, d1, d2, d3});
}

// Rows i..i+3 of the full panel j0.
__attribute__((target("avx"))) inline void solveFourRows(double *X, Index ldx, const double *L,
                                                         Index ldl, Index i, Index j0) {
  __m256d c0 = _mm256_setzero_pd(), c1 = c0, c2 = c0, c3 = c0;
  for (Index k = 0; k < j0; ++k) {
    const __m256d x = _mm256_loadu_pd(X + k * ldx + i);
    const double *u = L + k * ldl + j0;
    c0 = _mm256_add_pd(c0, _mm256_mul_pd(x, _mm256_broadcast_sd(u)));
    c1 = _mm256_add_pd(c1, _mm256_mul_pd(x, _mm256_broadcast_sd(u + 1)));
    c2 = _mm256_add_pd(c2, _mm256_mul_pd(x, _mm256_broadcast_sd(u + 2)));
    c3 = _mm256_add_pd(c3, _mm256_mul_pd(x, _mm256_broadcast_sd(u + 3)));
  }
  finishFourRows(X, ldx, L, ldl, i, j0, {c0, c1, c2, c3});
}

// One row i of the full panel j0, the four sums side by side (the pair's
// order when splitEvenOdd).
__attribute__((target("avx"))) inline void solveOneRow(double *X, Index ldx, const double *L,
                                                       Index ldl, Index i, Index j0,
                                                       bool splitEvenOdd) {
  __m256d sum = _mm256_setzero_pd();
  Index k = 0;
  if (splitEvenOdd) {
    __m256d odd = sum;
    const Index peeled = j0 & ~Index(7);
    for (; k < peeled; k += 2) {
      sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_broadcast_sd(X + k * ldx + i),
                                             _mm256_loadu_pd(L + k * ldl + j0)));
      odd = _mm256_add_pd(odd, _mm256_mul_pd(_mm256_broadcast_sd(X + (k + 1) * ldx + i),
                                             _mm256_loadu_pd(L + (k + 1) * ldl + j0)));
    }
    sum = _mm256_add_pd(sum, odd);
  }
  for (; k < j0; ++k) {
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_broadcast_sd(X + k * ldx + i),
                                           _mm256_loadu_pd(L + k * ldl + j0)));
  }
  alignas(32) double sums[4];
  _mm256_store_pd(sums, sum);
  for (Index c = 0; c < 4; ++c) {
    const Index j = j0 + c;
    double t = X[j * ldx + i];
    if (j0 > 0) t = t + -1.0 * sums[c];
    for (Index q = j0; q < j; ++q) t = t - X[q * ldx + i] * L[q * ldl + j];
    X[j * ldx + i] = t * (1.0 / L[j * ldl + j]);
  }
}

// The last panel when it is narrower than four (columns j0..m-1): every
// entry in order, one row at a time.
__attribute__((target("avx"))) inline void solveLastPanel(double *X, Index ldx, const double *L,
                                                          Index ldl, Index n, Index j0, Index m) {
  for (Index j = j0; j < m; ++j) {
    for (Index i = 0; i < n; ++i) {
      double t = X[j * ldx + i];
      if (j0 > 0) {
        double sum = 0.0;
        for (Index k = 0; k < j0; ++k) sum = sum + X[k * ldx + i] * L[k * ldl + j];
        t = t + -1.0 * sum;
      }
      for (Index q = j0; q < j; ++q) t = t - X[q * ldx + i] * L[q * ldl + j];
      X[j * ldx + i] = t * (1.0 / L[j * ldl + j]);
    }
  }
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
    fullDiagonalBlock(P, ldp, packed, j, m, alpha);
    Index i = j + 4;
    for (; i + 8 <= n4; i += 8) eightRowsBelow(P, ldp, packed, i, j, m, alpha);
    for (; i + 4 <= n4; i += 4) fourRowsBelow(P, ldp, packed, i, j, m, alpha);
    tailRows(P, ldp, G, ldg, packed, n, j, m, alpha);
  }
}

__attribute__((target("avx"))) void upperSolveOnRight(const double *L, Index ldl, double *X,
                                                      Index ldx, Index n, Index m) {
  if (n <= 0 || m <= 0) return;
  const Index n4 = n - n % 4;
  Index j0 = 0;
  for (; j0 + 4 <= m; j0 += 4) {
    Index i = 0;
    for (; i + 8 <= n4; i += 8) solveEightRows(X, ldx, L, ldl, i, j0);
    for (; i + 4 <= n4; i += 4) solveFourRows(X, ldx, L, ldl, i, j0);
    for (; i < n; ++i) solveOneRow(X, ldx, L, ldl, i, j0, n - n4 >= 2 && i < n4 + 2);
  }
  if (j0 < m) solveLastPanel(X, ldx, L, ldl, n, j0, m);
}

}  // namespace avx
}  // namespace odometry
