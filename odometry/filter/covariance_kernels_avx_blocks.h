#ifndef ORVANDEL_ODOMETRY_FILTER_COVARIANCE_KERNELS_AVX_BLOCKS_H_
#define ORVANDEL_ODOMETRY_FILTER_COVARIANCE_KERNELS_AVX_BLOCKS_H_

// The four-wide pieces of the covariance kernels, shared by the AVX and the
// AVX-512 paths: the diagonal blocks, the last rows and the narrow panels,
// whose entries Eigen forms in special orders (see covariance_kernels_avx.cpp);
// the wider path runs them where it has no eight rows alike. Include only from
// files built with -ffp-contract=off: a fused multiply-add here would change
// the bits.
//
// The packed copy of G holds rows in groups of `stride` (4 or 8), each
// group's m x stride block stored k by k; `b` below points at the first of
// four rows inside such a group, whose k-th entries are b[stride k + 0..3].

#include <immintrin.h>

#include <cstddef>

namespace odometry {
namespace avx_blocks {

using Index = std::ptrdiff_t;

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

// Sums over k for four rows (packed at a) and four columns (packed at b):
// c[col] holds rows 0..3 of column col.
struct FourByFour {
  __m256d c0, c1, c2, c3;
};

__attribute__((target("avx"))) inline FourByFour fourByFour(const double *a, const double *b,
                                                            Index m, Index stride) {
  __m256d c0 = _mm256_setzero_pd(), c1 = c0, c2 = c0, c3 = c0;
  for (Index k = 0; k < m; ++k, a += stride, b += stride) {
    const __m256d x = _mm256_loadu_pd(a);
    c0 = _mm256_add_pd(c0, _mm256_mul_pd(x, _mm256_broadcast_sd(b)));
    c1 = _mm256_add_pd(c1, _mm256_mul_pd(x, _mm256_broadcast_sd(b + 1)));
    c2 = _mm256_add_pd(c2, _mm256_mul_pd(x, _mm256_broadcast_sd(b + 2)));
    c3 = _mm256_add_pd(c3, _mm256_mul_pd(x, _mm256_broadcast_sd(b + 3)));
  }
  return {c0, c1, c2, c3};
}

// The lower triangle of the full diagonal block at (j, j), whose rows are
// packed at b, through the zeroed buffer: P + (0 + alpha * sum).
__attribute__((target("avx"))) inline void fullDiagonalBlock(double *P, Index ldp, const double *b,
                                                             Index j, Index m, Index stride,
                                                             double alpha) {
  const FourByFour s = fourByFour(b, b, m, stride);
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

// One row of G (column stride ldg) against the four packed columns at b,
// each lane summed term by term from k = 0 (splitEvenOdd: the pair's order,
// even and odd k apart over the first m - m mod 8 terms).
__attribute__((target("avx"))) inline __m256d rowByFour(const double *row, Index ldg,
                                                        const double *b, Index m, Index stride,
                                                        bool splitEvenOdd) {
  __m256d sum = _mm256_setzero_pd();
  Index k = 0;
  if (splitEvenOdd) {
    __m256d odd = sum;
    const Index peeled = m & ~Index(7);
    for (; k < peeled; k += 2) {
      sum = _mm256_add_pd(
          sum, _mm256_mul_pd(_mm256_broadcast_sd(row + k * ldg), _mm256_loadu_pd(b + stride * k)));
      odd = _mm256_add_pd(odd, _mm256_mul_pd(_mm256_broadcast_sd(row + (k + 1) * ldg),
                                             _mm256_loadu_pd(b + stride * (k + 1))));
    }
    sum = _mm256_add_pd(sum, odd);
  }
  for (; k < m; ++k) {
    sum = _mm256_add_pd(
        sum, _mm256_mul_pd(_mm256_broadcast_sd(row + k * ldg), _mm256_loadu_pd(b + stride * k)));
  }
  return sum;
}

// The last n mod 4 rows of columns j..j+3 (packed at b): a pair, then a
// single row.
__attribute__((target("avx"))) inline void tailRows(double *P, Index ldp, const double *G,
                                                    Index ldg, const double *b, Index n, Index j,
                                                    Index m, Index stride, double alpha) {
  const Index n4 = n - n % 4;
  const __m256d alphas = _mm256_set1_pd(alpha);
  for (Index i = n4; i < n; ++i) {
    const bool inPair = n - n4 >= 2 && i < n4 + 2;
    alignas(32) double scaled[4];
    _mm256_store_pd(scaled, _mm256_mul_pd(rowByFour(G + i, ldg, b, m, stride, inPair), alphas));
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

// The triangle of the full solve panel j0 that every row group of the panel
// reads: U(j0 + q, j0 + c) for q < c, and 1 / U(j0 + q, j0 + q), whose
// divisions are made once per panel rather than once per row group.
struct PanelTriangle {
  double inverse[4];
  double u01, u02, u03, u12, u13, u23;
};

inline PanelTriangle panelTriangle(const double *L, Index ldl, Index j0) {
  const double *u0 = L + j0 * ldl + j0, *u1 = u0 + ldl + 1, *u2 = u1 + ldl + 1, *u3 = u2 + ldl + 1;
  // u_q points at U(j0 + q, j0 + q); U(j0 + q, j0 + c) = u_q[c - q].
  return {{1.0 / u0[0], 1.0 / u1[0], 1.0 / u2[0], 1.0 / u3[0]},
          u0[1],
          u0[2],
          u0[3],
          u1[1],
          u1[2],
          u2[1]};
}

// Rows i..i+3 of the full solve panel j0 (see covariance_kernels_avx.cpp)
// from the sums s: the panel's own columns, then the scaling.
__attribute__((target("avx"))) inline void finishFourRows(double *X, Index ldx,
                                                          const PanelTriangle &u, Index i, Index j0,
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
  t0 = _mm256_mul_pd(t0, _mm256_set1_pd(u.inverse[0]));
  t1 = _mm256_sub_pd(t1, _mm256_mul_pd(t0, _mm256_set1_pd(u.u01)));
  t1 = _mm256_mul_pd(t1, _mm256_set1_pd(u.inverse[1]));
  t2 = _mm256_sub_pd(t2, _mm256_mul_pd(t0, _mm256_set1_pd(u.u02)));
  t2 = _mm256_sub_pd(t2, _mm256_mul_pd(t1, _mm256_set1_pd(u.u12)));
  t2 = _mm256_mul_pd(t2, _mm256_set1_pd(u.inverse[2]));
  t3 = _mm256_sub_pd(t3, _mm256_mul_pd(t0, _mm256_set1_pd(u.u03)));
  t3 = _mm256_sub_pd(t3, _mm256_mul_pd(t1, _mm256_set1_pd(u.u13)));
  t3 = _mm256_sub_pd(t3, _mm256_mul_pd(t2, _mm256_set1_pd(u.u23)));
  t3 = _mm256_mul_pd(t3, _mm256_set1_pd(u.inverse[3]));
  _mm256_storeu_pd(x, t0);
  _mm256_storeu_pd(x + ldx, t1);
  _mm256_storeu_pd(x + 2 * ldx, t2);
  _mm256_storeu_pd(x + 3 * ldx, t3);
}

// Rows i..i+3 of the full panel j0.
__attribute__((target("avx"))) inline void solveFourRows(double *X, Index ldx, const double *L,
                                                         Index ldl, const PanelTriangle &triangle,
                                                         Index i, Index j0) {
  __m256d c0 = _mm256_setzero_pd(), c1 = c0, c2 = c0, c3 = c0;
  for (Index k = 0; k < j0; ++k) {
    const __m256d x = _mm256_loadu_pd(X + k * ldx + i);
    const double *u = L + k * ldl + j0;
    c0 = _mm256_add_pd(c0, _mm256_mul_pd(x, _mm256_broadcast_sd(u)));
    c1 = _mm256_add_pd(c1, _mm256_mul_pd(x, _mm256_broadcast_sd(u + 1)));
    c2 = _mm256_add_pd(c2, _mm256_mul_pd(x, _mm256_broadcast_sd(u + 2)));
    c3 = _mm256_add_pd(c3, _mm256_mul_pd(x, _mm256_broadcast_sd(u + 3)));
  }
  finishFourRows(X, ldx, triangle, i, j0, {c0, c1, c2, c3});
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

// The rows n4..n-1 (n4 = n - n mod 4) of the full panel j0: the pair of
// rows n4, n4 + 1 when there are two or three, then the single one.
__attribute__((target("avx"))) inline void solveTailRows(double *X, Index ldx, const double *L,
                                                         Index ldl, Index n, Index j0) {
  const Index n4 = n - n % 4;
  for (Index i = n4; i < n; ++i) solveOneRow(X, ldx, L, ldl, i, j0, n - n4 >= 2 && i < n4 + 2);
}

// Rows i..i+4R-1 of the last panel when it is narrower than four (columns
// j0..m-1), each entry formed as solveLastPanel forms it, R registers of
// four rows side by side: the rows are independent, and R sums in flight
// hide the latency of the additions that one row's sum waits on.
template <int R>
__attribute__((target("avx"))) inline void lastPanelRows(double *X, Index ldx, const double *L,
                                                         Index ldl, Index i, Index j0, Index m) {
  for (Index j = j0; j < m; ++j) {
    double *x = X + j * ldx + i;
    __m256d t[R];
    for (int r = 0; r < R; ++r) t[r] = _mm256_loadu_pd(x + 4 * r);
    if (j0 > 0) {
      __m256d sum[R];
      for (int r = 0; r < R; ++r) sum[r] = _mm256_setzero_pd();
      for (Index k = 0; k < j0; ++k) {
        const __m256d u = _mm256_broadcast_sd(L + k * ldl + j);
        const double *xk = X + k * ldx + i;
        for (int r = 0; r < R; ++r)
          sum[r] = _mm256_add_pd(sum[r], _mm256_mul_pd(_mm256_loadu_pd(xk + 4 * r), u));
      }
      const __m256d minusOne = _mm256_set1_pd(-1.0);
      for (int r = 0; r < R; ++r) t[r] = _mm256_add_pd(t[r], _mm256_mul_pd(sum[r], minusOne));
    }
    for (Index q = j0; q < j; ++q) {
      const __m256d u = _mm256_broadcast_sd(L + q * ldl + j);
      const double *xq = X + q * ldx + i;
      for (int r = 0; r < R; ++r)
        t[r] = _mm256_sub_pd(t[r], _mm256_mul_pd(_mm256_loadu_pd(xq + 4 * r), u));
    }
    const __m256d inverse = _mm256_set1_pd(1.0 / L[j * ldl + j]);
    for (int r = 0; r < R; ++r) _mm256_storeu_pd(x + 4 * r, _mm256_mul_pd(t[r], inverse));
  }
}

// The last panel when it is narrower than four (columns j0..m-1), rows
// from..n-1: every entry in order (Eigen's), a row's sum term by term from
// k = 0. Rows in groups of sixteen and four, the last ones one at a time.
__attribute__((target("avx"))) inline void solveLastPanel(double *X, Index ldx, const double *L,
                                                          Index ldl, Index from, Index n, Index j0,
                                                          Index m) {
  Index i = from;
  for (; i + 16 <= n; i += 16) lastPanelRows<4>(X, ldx, L, ldl, i, j0, m);
  for (; i + 4 <= n; i += 4) lastPanelRows<1>(X, ldx, L, ldl, i, j0, m);
  for (; i < n; ++i) {
    for (Index j = j0; j < m; ++j) {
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

}  // namespace avx_blocks
}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_COVARIANCE_KERNELS_AVX_BLOCKS_H_
