// The AVX-512 kernels: the AVX kernels' entries, each formed by the same
// operations in the same order (see covariance_kernels_avx.cpp), eight rows
// of a column to a register instead of four. The last rows of the rank update
// and the solve's narrow last panel take eight-wide lanes too, across column
// groups or rows that Eigen forms alike; where there are no eight alike (the
// diagonal blocks, a last half group, the last few rows) they run the
// four-wide code the AVX path runs. Plain functions marked for AVX-512 on
// their own, built with -ffp-contract=off (see CMakeLists.txt).

#include <immintrin.h>

#include "odometry/filter/covariance_kernels.h"
#include "odometry/filter/covariance_kernels_avx_blocks.h"

namespace odometry {
namespace avx512 {
namespace {

using avx_blocks::addScaled;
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

// The first n4 rows of G in groups of eight (the last group half full when
// n4 mod 8 = 4), each group's m x 8 block stored k by k:
// packed[(q m + k) 8 + r] = G(8 q + r, k). Eight rows starting at a
// multiple of eight are then one load per k, and four rows at
// a multiple of four the low or high half of one.
__attribute__((target("avx512f"))) inline void packGroupsOfEight(const double *G, Index ldg,
                                                                 Index n4, Index m,
                                                                 double *packed) {
  const Index n8 = n4 - n4 % 8;
  for (Index q = 0; q < n8 / 8; ++q) {
    double *to = packed + q * m * 8;
    for (Index k = 0; k < m; ++k)
      _mm512_storeu_pd(to + 8 * k, _mm512_loadu_pd(G + k * ldg + 8 * q));
  }
  if (n8 < n4) {
    double *to = packed + n8 * m;
    for (Index k = 0; k < m; ++k) _mm256_storeu_pd(to + 8 * k, _mm256_loadu_pd(G + k * ldg + n8));
  }
}

// Where row i (a multiple of four) starts in the packed copy.
inline const double *packedRows(const double *packed, Index i, Index m) {
  return packed + (i / 8) * m * 8 + i % 8;
}

// P(i..i+7, j + col) += alpha * sum, for col = 0..3.
__attribute__((target("avx512f"))) inline void addScaledEight(double *P, Index ldp, Index i,
                                                              Index j, __m512d s0, __m512d s1,
                                                              __m512d s2, __m512d s3,
                                                              double alpha) {
  const __m512d alphas = _mm512_set1_pd(alpha);
  double *p = P + j * ldp + i;
  _mm512_storeu_pd(p, _mm512_add_pd(_mm512_loadu_pd(p), _mm512_mul_pd(s0, alphas)));
  p += ldp;
  _mm512_storeu_pd(p, _mm512_add_pd(_mm512_loadu_pd(p), _mm512_mul_pd(s1, alphas)));
  p += ldp;
  _mm512_storeu_pd(p, _mm512_add_pd(_mm512_loadu_pd(p), _mm512_mul_pd(s2, alphas)));
  p += ldp;
  _mm512_storeu_pd(p, _mm512_add_pd(_mm512_loadu_pd(p), _mm512_mul_pd(s3, alphas)));
}

// Rows i..i+15 (i a multiple of eight) of columns j..j+3 (packed at b),
// strictly below the diagonal block: P += alpha * G G'.
__attribute__((target("avx512f"))) inline void sixteenRowsBelow(double *P, Index ldp,
                                                                const double *packed,
                                                                const double *b, Index i, Index j,
                                                                Index m, double alpha) {
  __m512d c0 = _mm512_setzero_pd(), c1 = c0, c2 = c0, c3 = c0;  // rows i..i+7
  __m512d d0 = c0, d1 = c0, d2 = c0, d3 = c0;                   // rows i+8..i+15
  const double *a = packedRows(packed, i, m), *e = packedRows(packed, i + 8, m);
  for (Index k = 0; k < m; ++k, a += 8, e += 8, b += 8) {
    const __m512d x = _mm512_loadu_pd(a), y = _mm512_loadu_pd(e);
    __m512d g = _mm512_set1_pd(b[0]);
    c0 = _mm512_add_pd(c0, _mm512_mul_pd(x, g));
    d0 = _mm512_add_pd(d0, _mm512_mul_pd(y, g));
    g = _mm512_set1_pd(b[1]);
    c1 = _mm512_add_pd(c1, _mm512_mul_pd(x, g));
    d1 = _mm512_add_pd(d1, _mm512_mul_pd(y, g));
    g = _mm512_set1_pd(b[2]);
    c2 = _mm512_add_pd(c2, _mm512_mul_pd(x, g));
    d2 = _mm512_add_pd(d2, _mm512_mul_pd(y, g));
    g = _mm512_set1_pd(b[3]);
    c3 = _mm512_add_pd(c3, _mm512_mul_pd(x, g));
    d3 = _mm512_add_pd(d3, _mm512_mul_pd(y, g));
  }
  addScaledEight(P, ldp, i, j, c0, c1, c2, c3, alpha);
  addScaledEight(P, ldp, i + 8, j, d0, d1, d2, d3, alpha);
}

// Rows i..i+7 (i a multiple of eight) of columns j..j+3 (packed at b).
__attribute__((target("avx512f"))) inline void eightRowsBelow(double *P, Index ldp,
                                                              const double *packed, const double *b,
                                                              Index i, Index j, Index m,
                                                              double alpha) {
  __m512d c0 = _mm512_setzero_pd(), c1 = c0, c2 = c0, c3 = c0;
  const double *a = packedRows(packed, i, m);
  for (Index k = 0; k < m; ++k, a += 8, b += 8) {
    const __m512d x = _mm512_loadu_pd(a);
    c0 = _mm512_add_pd(c0, _mm512_mul_pd(x, _mm512_set1_pd(b[0])));
    c1 = _mm512_add_pd(c1, _mm512_mul_pd(x, _mm512_set1_pd(b[1])));
    c2 = _mm512_add_pd(c2, _mm512_mul_pd(x, _mm512_set1_pd(b[2])));
    c3 = _mm512_add_pd(c3, _mm512_mul_pd(x, _mm512_set1_pd(b[3])));
  }
  addScaledEight(P, ldp, i, j, c0, c1, c2, c3, alpha);
}

// Rows i..i+3 (i a multiple of four) of columns j..j+3 (packed at b).
__attribute__((target("avx512f"))) inline void fourRowsBelow(double *P, Index ldp,
                                                             const double *packed, const double *b,
                                                             Index i, Index j, Index m,
                                                             double alpha) {
  const FourByFour s = fourByFour(packedRows(packed, i, m), b, m, 8);
  addScaled(P, ldp, i, j, s.c0, s.c1, s.c2, s.c3, alpha);
}

// Rows from..to-1 (multiples of four) of columns j..j+3 (packed at b),
// strictly below the diagonal block: four rows up to a multiple of eight,
// then groups of sixteen, eight and four.
__attribute__((target("avx512f"))) inline void rowsBelow(double *P, Index ldp, const double *packed,
                                                         const double *b, Index from, Index to,
                                                         Index j, Index m, double alpha) {
  Index i = from;
  if (i % 8 != 0 && i + 4 <= to) {
    fourRowsBelow(P, ldp, packed, b, i, j, m, alpha);
    i += 4;
  }
  for (; i + 16 <= to; i += 16) sixteenRowsBelow(P, ldp, packed, b, i, j, m, alpha);
  if (i + 8 <= to) {
    eightRowsBelow(P, ldp, packed, b, i, j, m, alpha);
    i += 8;
  }
  if (i + 4 <= to) fourRowsBelow(P, ldp, packed, b, i, j, m, alpha);
}

// Rows i..i+7 of the full solve panel j0 from the sums s: the panel's own
// columns, then the scaling, as finishFourRows does for four.
__attribute__((target("avx512f"))) inline void finishEightRows(double *X, Index ldx,
                                                               const PanelTriangle &u, Index i,
                                                               Index j0, __m512d s0, __m512d s1,
                                                               __m512d s2, __m512d s3) {
  double *x = X + j0 * ldx + i;
  __m512d t0 = _mm512_loadu_pd(x), t1 = _mm512_loadu_pd(x + ldx);
  __m512d t2 = _mm512_loadu_pd(x + 2 * ldx), t3 = _mm512_loadu_pd(x + 3 * ldx);
  if (j0 > 0) {
    const __m512d minusOne = _mm512_set1_pd(-1.0);
    t0 = _mm512_add_pd(t0, _mm512_mul_pd(s0, minusOne));
    t1 = _mm512_add_pd(t1, _mm512_mul_pd(s1, minusOne));
    t2 = _mm512_add_pd(t2, _mm512_mul_pd(s2, minusOne));
    t3 = _mm512_add_pd(t3, _mm512_mul_pd(s3, minusOne));
  }
  t0 = _mm512_mul_pd(t0, _mm512_set1_pd(u.inverse[0]));
  t1 = _mm512_sub_pd(t1, _mm512_mul_pd(t0, _mm512_set1_pd(u.u01)));
  t1 = _mm512_mul_pd(t1, _mm512_set1_pd(u.inverse[1]));
  t2 = _mm512_sub_pd(t2, _mm512_mul_pd(t0, _mm512_set1_pd(u.u02)));
  t2 = _mm512_sub_pd(t2, _mm512_mul_pd(t1, _mm512_set1_pd(u.u12)));
  t2 = _mm512_mul_pd(t2, _mm512_set1_pd(u.inverse[2]));
  t3 = _mm512_sub_pd(t3, _mm512_mul_pd(t0, _mm512_set1_pd(u.u03)));
  t3 = _mm512_sub_pd(t3, _mm512_mul_pd(t1, _mm512_set1_pd(u.u13)));
  t3 = _mm512_sub_pd(t3, _mm512_mul_pd(t2, _mm512_set1_pd(u.u23)));
  t3 = _mm512_mul_pd(t3, _mm512_set1_pd(u.inverse[3]));
  _mm512_storeu_pd(x, t0);
  _mm512_storeu_pd(x + ldx, t1);
  _mm512_storeu_pd(x + 2 * ldx, t2);
  _mm512_storeu_pd(x + 3 * ldx, t3);
}

// Rows i..i+15 of the full panel j0: sums over k < j0, then the panel.
__attribute__((target("avx512f"))) inline void solveSixteenRows(double *X, Index ldx,
                                                                const double *L, Index ldl,
                                                                const PanelTriangle &triangle,
                                                                Index i, Index j0) {
  __m512d c0 = _mm512_setzero_pd(), c1 = c0, c2 = c0, c3 = c0;
  __m512d d0 = c0, d1 = c0, d2 = c0, d3 = c0;
  for (Index k = 0; k < j0; ++k) {
    const double *xk = X + k * ldx + i, *u = L + k * ldl + j0;
    const __m512d x = _mm512_loadu_pd(xk), y = _mm512_loadu_pd(xk + 8);
    __m512d g = _mm512_set1_pd(u[0]);
    c0 = _mm512_add_pd(c0, _mm512_mul_pd(x, g));
    d0 = _mm512_add_pd(d0, _mm512_mul_pd(y, g));
    g = _mm512_set1_pd(u[1]);
    c1 = _mm512_add_pd(c1, _mm512_mul_pd(x, g));
    d1 = _mm512_add_pd(d1, _mm512_mul_pd(y, g));
    g = _mm512_set1_pd(u[2]);
    c2 = _mm512_add_pd(c2, _mm512_mul_pd(x, g));
    d2 = _mm512_add_pd(d2, _mm512_mul_pd(y, g));
    g = _mm512_set1_pd(u[3]);
    c3 = _mm512_add_pd(c3, _mm512_mul_pd(x, g));
    d3 = _mm512_add_pd(d3, _mm512_mul_pd(y, g));
  }
  finishEightRows(X, ldx, triangle, i, j0, c0, c1, c2, c3);
  finishEightRows(X, ldx, triangle, i + 8, j0, d0, d1, d2, d3);
}

// Rows i..i+7 of the full panel j0.
__attribute__((target("avx512f"))) inline void solveEightRows(double *X, Index ldx, const double *L,
                                                              Index ldl,
                                                              const PanelTriangle &triangle,
                                                              Index i, Index j0) {
  __m512d c0 = _mm512_setzero_pd(), c1 = c0, c2 = c0, c3 = c0;
  for (Index k = 0; k < j0; ++k) {
    const __m512d x = _mm512_loadu_pd(X + k * ldx + i);
    const double *u = L + k * ldl + j0;
    c0 = _mm512_add_pd(c0, _mm512_mul_pd(x, _mm512_set1_pd(u[0])));
    c1 = _mm512_add_pd(c1, _mm512_mul_pd(x, _mm512_set1_pd(u[1])));
    c2 = _mm512_add_pd(c2, _mm512_mul_pd(x, _mm512_set1_pd(u[2])));
    c3 = _mm512_add_pd(c3, _mm512_mul_pd(x, _mm512_set1_pd(u[3])));
  }
  finishEightRows(X, ldx, triangle, i, j0, c0, c1, c2, c3);
}

// Sums of one row of G (column stride ldg) against R groups of eight packed
// columns from group q0, each lane as rowByFour forms it: term by term from
// k = 0, or with even and odd k apart over the first m - m mod 8 terms.
template <int R>
__attribute__((target("avx512f"))) inline void rowByGroups(const double *row, Index ldg,
                                                           const double *packed, Index q0, Index m,
                                                           bool splitEvenOdd, __m512d *sums) {
  const double *b = packed + q0 * m * 8;
  for (int r = 0; r < R; ++r) sums[r] = _mm512_setzero_pd();
  Index k = 0;
  if (splitEvenOdd) {
    __m512d odd[R];
    for (int r = 0; r < R; ++r) odd[r] = _mm512_setzero_pd();
    const Index peeled = m & ~Index(7);
    for (; k < peeled; k += 2) {
      const __m512d even = _mm512_set1_pd(row[k * ldg]), next = _mm512_set1_pd(row[(k + 1) * ldg]);
      for (int r = 0; r < R; ++r) {
        const double *g = b + r * m * 8 + 8 * k;
        sums[r] = _mm512_add_pd(sums[r], _mm512_mul_pd(even, _mm512_loadu_pd(g)));
        odd[r] = _mm512_add_pd(odd[r], _mm512_mul_pd(next, _mm512_loadu_pd(g + 8)));
      }
    }
    for (int r = 0; r < R; ++r) sums[r] = _mm512_add_pd(sums[r], odd[r]);
  }
  for (; k < m; ++k) {
    const __m512d x = _mm512_set1_pd(row[k * ldg]);
    for (int r = 0; r < R; ++r)
      sums[r] = _mm512_add_pd(sums[r], _mm512_mul_pd(x, _mm512_loadu_pd(b + r * m * 8 + 8 * k)));
  }
}

// P(i, 8 q0 .. 8 (q0 + R) - 1) += alpha * sums, entry by entry.
template <int R>
__attribute__((target("avx512f"))) inline void addRowScaled(double *P, Index ldp, Index i, Index q0,
                                                            const __m512d *sums, double alpha) {
  const __m512d alphas = _mm512_set1_pd(alpha);
  for (int r = 0; r < R; ++r) {
    alignas(64) double scaled[8];
    _mm512_store_pd(scaled, _mm512_mul_pd(sums[r], alphas));
    double *p = P + 8 * (q0 + r) * ldp + i;
    for (Index c = 0; c < 8; ++c) p[c * ldp] = p[c * ldp] + scaled[c];
  }
}

// The last n mod 4 rows of columns 0..n4-1, the entries tailRows gives
// block by block, here each row against all columns at once: one row's sum
// over k is a chain of additions, and four groups of eight columns side by
// side keep four chains in flight. A last half group goes to tailRows.
__attribute__((target("avx512f"))) inline void tailRowsOfAllBlocks(double *P, Index ldp,
                                                                   const double *G, Index ldg,
                                                                   const double *packed, Index n,
                                                                   Index m, double alpha) {
  const Index n4 = n - n % 4, groups = n4 / 8;
  if (n4 == n) return;
  for (Index i = n4; i < n; ++i) {
    const bool inPair = n - n4 >= 2 && i < n4 + 2;
    __m512d sums[4];
    Index q = 0;
    for (; q + 4 <= groups; q += 4) {
      rowByGroups<4>(G + i, ldg, packed, q, m, inPair, sums);
      addRowScaled<4>(P, ldp, i, q, sums, alpha);
    }
    for (; q < groups; ++q) {
      rowByGroups<1>(G + i, ldg, packed, q, m, inPair, sums);
      addRowScaled<1>(P, ldp, i, q, sums, alpha);
    }
  }
  if (8 * groups < n4)
    tailRows(P, ldp, G, ldg, packedRows(packed, 8 * groups, m), n, 8 * groups, m, 8, alpha);
}

// Rows i..i+8R-1 of the narrow last panel: avx_blocks::lastPanelRows at
// eight rows to a register.
template <int R>
__attribute__((target("avx512f"))) inline void lastPanelRowsEight(double *X, Index ldx,
                                                                  const double *L, Index ldl,
                                                                  Index i, Index j0, Index m) {
  for (Index j = j0; j < m; ++j) {
    double *x = X + j * ldx + i;
    __m512d t[R];
    for (int r = 0; r < R; ++r) t[r] = _mm512_loadu_pd(x + 8 * r);
    if (j0 > 0) {
      __m512d sum[R];
      for (int r = 0; r < R; ++r) sum[r] = _mm512_setzero_pd();
      for (Index k = 0; k < j0; ++k) {
        const __m512d u = _mm512_set1_pd(L[k * ldl + j]);
        const double *xk = X + k * ldx + i;
        for (int r = 0; r < R; ++r)
          sum[r] = _mm512_add_pd(sum[r], _mm512_mul_pd(_mm512_loadu_pd(xk + 8 * r), u));
      }
      const __m512d minusOne = _mm512_set1_pd(-1.0);
      for (int r = 0; r < R; ++r) t[r] = _mm512_add_pd(t[r], _mm512_mul_pd(sum[r], minusOne));
    }
    for (Index q = j0; q < j; ++q) {
      const __m512d u = _mm512_set1_pd(L[q * ldl + j]);
      const double *xq = X + q * ldx + i;
      for (int r = 0; r < R; ++r)
        t[r] = _mm512_sub_pd(t[r], _mm512_mul_pd(_mm512_loadu_pd(xq + 8 * r), u));
    }
    const __m512d inverse = _mm512_set1_pd(1.0 / L[j * ldl + j]);
    for (int r = 0; r < R; ++r) _mm512_storeu_pd(x + 8 * r, _mm512_mul_pd(t[r], inverse));
  }
}

// The last panel when it is narrower than four: rows in groups of 32 and 8,
// the rest on the four-wide path.
__attribute__((target("avx512f"))) inline void solveLastPanelEight(double *X, Index ldx,
                                                                   const double *L, Index ldl,
                                                                   Index n, Index j0, Index m) {
  Index i = 0;
  for (; i + 32 <= n; i += 32) lastPanelRowsEight<4>(X, ldx, L, ldl, i, j0, m);
  for (; i + 8 <= n; i += 8) lastPanelRowsEight<1>(X, ldx, L, ldl, i, j0, m);
  solveLastPanel(X, ldx, L, ldl, i, n, j0, m);
}

}  // namespace

__attribute__((target("avx512f"))) void lowerRankUpdate(double *P, Index ldp, const double *G,
                                                        Index ldg, Index n, Index m, double alpha,
                                                        double *packed) {
  if (n <= 0 || m <= 0) return;
  const Index n4 = n - n % 4, n16 = n4 - n4 % 16;
  packGroupsOfEight(G, ldg, n4, m, packed);
  for (Index j = 0; j < n; j += 4) {
    if (n - j < 4) {
      lastDiagonalBlock(P, ldp, G, ldg, j, n - j, m, alpha);
      break;
    }
    const double *b = packedRows(packed, j, m);
    fullDiagonalBlock(P, ldp, b, j, m, 8, alpha);
    // The rows below the block that are not in a whole group of sixteen
    // from a multiple of sixteen; those groups follow after all blocks.
    const Index below = j + 4, grid = (below + 15) / 16 * 16;
    if (grid <= n16) {
      rowsBelow(P, ldp, packed, b, below, grid, j, m, alpha);
      rowsBelow(P, ldp, packed, b, n16, n4, j, m, alpha);
    } else {
      rowsBelow(P, ldp, packed, b, below, n4, j, m, alpha);
    }
  }
  tailRowsOfAllBlocks(P, ldp, G, ldg, packed, n, m, alpha);
  // Row group by row group, so that its packed rows stay in the first-level
  // cache while every block of columns left of it streams past.
  for (Index i = 16; i < n16; i += 16) {
    for (Index j = 0; j + 4 <= i; j += 4) {
      sixteenRowsBelow(P, ldp, packed, packedRows(packed, j, m), i, j, m, alpha);
    }
  }
}

__attribute__((target("avx512f"))) void upperSolveOnRight(const double *L, Index ldl, double *X,
                                                          Index ldx, Index n, Index m) {
  if (n <= 0 || m <= 0) return;
  const Index n4 = n - n % 4;
  Index j0 = 0;
  for (; j0 + 4 <= m; j0 += 4) {
    const PanelTriangle triangle = panelTriangle(L, ldl, j0);
    Index i = 0;
    for (; i + 16 <= n4; i += 16) solveSixteenRows(X, ldx, L, ldl, triangle, i, j0);
    if (i + 8 <= n4) {
      solveEightRows(X, ldx, L, ldl, triangle, i, j0);
      i += 8;
    }
    if (i + 4 <= n4) solveFourRows(X, ldx, L, ldl, triangle, i, j0);
    solveTailRows(X, ldx, L, ldl, n, j0);
  }
  if (j0 < m) solveLastPanelEight(X, ldx, L, ldl, n, j0, m);
}

}  // namespace avx512
}  // namespace odometry
