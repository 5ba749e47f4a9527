// The AVX column kernels. Plain functions on raw pointers, each marked for
// AVX on its own, built with -ffp-contract=off (see CMakeLists.txt): every
// product is rounded before it is added, as on the portable path. Each lane
// forms one row's entry with that path's operations in its order.

#include <immintrin.h>

#include "odometry/filter/column_kernels.h"

namespace odometry {
namespace avx {
namespace {

using Index = std::ptrdiff_t;

// Rows per strip: four registers of four rows, each summed over all terms
// before it is stored.
constexpr Index kStrip = 16;

}  // namespace

namespace {

// Where the terms' columns are: a list of pointers, or columns of one
// matrix named by their indices.
struct ColumnPointers {
  const double *const *columns;
  const double *at(Index e, Index row) const { return columns[e] + row; }
};
struct IndexedColumns {
  const double *X;
  Index ldx;
  const Index *index;
  const double *at(Index e, Index row) const { return X + index[e] * ldx + row; }
};

// out[row] = ((0 + values[0] c0[row]) + values[1] c1[row]) + ... for
// row < n, each lane summing its own row over the terms in their order.
template <typename Columns>
__attribute__((target("avx"))) inline void scaledColumnSum(const Columns &c, const double *values,
                                                           Index count, Index n, double *out) {
  Index row = 0;
  // Two strips at once where the column is long enough: each term's value
  // and column are then fetched once for eight registers.
  for (; row + 2 * kStrip <= n; row += 2 * kStrip) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    __m256d s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    for (Index e = 0; e < count; ++e) {
      const double *x = c.at(e, row);
      const __m256d v = _mm256_broadcast_sd(values + e);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(v, _mm256_loadu_pd(x)));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(v, _mm256_loadu_pd(x + 4)));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(v, _mm256_loadu_pd(x + 8)));
      s3 = _mm256_add_pd(s3, _mm256_mul_pd(v, _mm256_loadu_pd(x + 12)));
      s4 = _mm256_add_pd(s4, _mm256_mul_pd(v, _mm256_loadu_pd(x + 16)));
      s5 = _mm256_add_pd(s5, _mm256_mul_pd(v, _mm256_loadu_pd(x + 20)));
      s6 = _mm256_add_pd(s6, _mm256_mul_pd(v, _mm256_loadu_pd(x + 24)));
      s7 = _mm256_add_pd(s7, _mm256_mul_pd(v, _mm256_loadu_pd(x + 28)));
    }
    _mm256_storeu_pd(out + row, s0);
    _mm256_storeu_pd(out + row + 4, s1);
    _mm256_storeu_pd(out + row + 8, s2);
    _mm256_storeu_pd(out + row + 12, s3);
    _mm256_storeu_pd(out + row + 16, s4);
    _mm256_storeu_pd(out + row + 20, s5);
    _mm256_storeu_pd(out + row + 24, s6);
    _mm256_storeu_pd(out + row + 28, s7);
  }
  for (; row + kStrip <= n; row += kStrip) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    for (Index e = 0; e < count; ++e) {
      const double *x = c.at(e, row);
      const __m256d v = _mm256_broadcast_sd(values + e);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(v, _mm256_loadu_pd(x)));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(v, _mm256_loadu_pd(x + 4)));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(v, _mm256_loadu_pd(x + 8)));
      s3 = _mm256_add_pd(s3, _mm256_mul_pd(v, _mm256_loadu_pd(x + 12)));
    }
    _mm256_storeu_pd(out + row, s0);
    _mm256_storeu_pd(out + row + 4, s1);
    _mm256_storeu_pd(out + row + 8, s2);
    _mm256_storeu_pd(out + row + 12, s3);
  }
  for (; row + 4 <= n; row += 4) {
    __m256d s = _mm256_setzero_pd();
    for (Index e = 0; e < count; ++e) {
      s = _mm256_add_pd(
          s, _mm256_mul_pd(_mm256_broadcast_sd(values + e), _mm256_loadu_pd(c.at(e, row))));
    }
    _mm256_storeu_pd(out + row, s);
  }
  for (; row < n; ++row) {
    double s = 0.0;
    for (Index e = 0; e < count; ++e) s = s + values[e] * *c.at(e, row);
    out[row] = s;
  }
}

}  // namespace

__attribute__((target("avx"))) void sumScaledColumns(const double *const *columns,
                                                     const double *values, Index count, Index n,
                                                     double *out) {
  scaledColumnSum(ColumnPointers{columns}, values, count, n, out);
}

// Eigen 3.4's column-major product (double, SSE2) restarts the sum of every
// row at each block of columns, adds x's entries to it in column order from
// zero and then adds it, times alpha, to res. Here alpha is 1 and the sum is
// added as it is: a sum is never a signalling NaN, so times 1 it keeps its bits.
// The operands stand in Eigen's order, which decides which of two NaNs an
// operation passes on. The columns are given as in scaledColumnSum; lda is
// the column stride of the matrix they form, on which Eigen's blocking of
// long products depends.
namespace {

// How many columns Eigen's product sums from zero before adding them to the
// result: all of a short product, else 16 at a time (4 once a column
// stride passes 32000 bytes). Every kernel that gives this product's bits
// blocks its columns by this one rule.
inline Index productBlockColumns(Index cols, Index lda) {
  return cols < 128 ? cols : (lda * static_cast<Index>(sizeof(double)) < 32000 ? 16 : 4);
}

struct StridedColumns {
  const double *A;
  Index lda;
  const double *at(Index j, Index row) const { return A + j * lda + row; }
};

template <typename Columns>
__attribute__((target("avx"))) inline void matrixVectorProduct(const Columns &c, Index lda,
                                                               Index rows, Index cols,
                                                               const double *x, Index incx,
                                                               double *res) {
  const Index blockCols = productBlockColumns(cols, lda);
  for (Index j0 = 0; j0 < cols; j0 += blockCols) {
    const Index j1 = j0 + blockCols < cols ? j0 + blockCols : cols;
    Index i = 0;
    // Two strips at once where the column is long enough: each entry of x
    // is then fetched once for eight registers.
    for (; i + 2 * kStrip <= rows; i += 2 * kStrip) {
      __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
      __m256d s4 = s0, s5 = s0, s6 = s0, s7 = s0;
      for (Index j = j0; j < j1; ++j) {
        const double *a = c.at(j, i);
        const __m256d b = _mm256_broadcast_sd(x + j * incx);
        s0 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(a), b), s0);
        s1 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(a + 4), b), s1);
        s2 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(a + 8), b), s2);
        s3 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(a + 12), b), s3);
        s4 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(a + 16), b), s4);
        s5 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(a + 20), b), s5);
        s6 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(a + 24), b), s6);
        s7 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(a + 28), b), s7);
      }
      _mm256_storeu_pd(res + i, _mm256_add_pd(s0, _mm256_loadu_pd(res + i)));
      _mm256_storeu_pd(res + i + 4, _mm256_add_pd(s1, _mm256_loadu_pd(res + i + 4)));
      _mm256_storeu_pd(res + i + 8, _mm256_add_pd(s2, _mm256_loadu_pd(res + i + 8)));
      _mm256_storeu_pd(res + i + 12, _mm256_add_pd(s3, _mm256_loadu_pd(res + i + 12)));
      _mm256_storeu_pd(res + i + 16, _mm256_add_pd(s4, _mm256_loadu_pd(res + i + 16)));
      _mm256_storeu_pd(res + i + 20, _mm256_add_pd(s5, _mm256_loadu_pd(res + i + 20)));
      _mm256_storeu_pd(res + i + 24, _mm256_add_pd(s6, _mm256_loadu_pd(res + i + 24)));
      _mm256_storeu_pd(res + i + 28, _mm256_add_pd(s7, _mm256_loadu_pd(res + i + 28)));
    }
    for (; i + kStrip <= rows; i += kStrip) {
      __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
      for (Index j = j0; j < j1; ++j) {
        const double *a = c.at(j, i);
        const __m256d b = _mm256_broadcast_sd(x + j * incx);
        s0 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(a), b), s0);
        s1 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(a + 4), b), s1);
        s2 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(a + 8), b), s2);
        s3 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(a + 12), b), s3);
      }
      _mm256_storeu_pd(res + i, _mm256_add_pd(s0, _mm256_loadu_pd(res + i)));
      _mm256_storeu_pd(res + i + 4, _mm256_add_pd(s1, _mm256_loadu_pd(res + i + 4)));
      _mm256_storeu_pd(res + i + 8, _mm256_add_pd(s2, _mm256_loadu_pd(res + i + 8)));
      _mm256_storeu_pd(res + i + 12, _mm256_add_pd(s3, _mm256_loadu_pd(res + i + 12)));
    }
    for (; i + 4 <= rows; i += 4) {
      __m256d s = _mm256_setzero_pd();
      for (Index j = j0; j < j1; ++j) {
        s = _mm256_add_pd(
            _mm256_mul_pd(_mm256_loadu_pd(c.at(j, i)), _mm256_broadcast_sd(x + j * incx)), s);
      }
      _mm256_storeu_pd(res + i, _mm256_add_pd(s, _mm256_loadu_pd(res + i)));
    }
    for (; i < rows; ++i) {
      double s = 0.0;
      for (Index j = j0; j < j1; ++j) s = s + *c.at(j, i) * x[j * incx];
      res[i] = res[i] + s;
    }
  }
}

}  // namespace

__attribute__((target("avx"))) void addMatrixVectorProduct(const double *A, Index lda, Index rows,
                                                           Index cols, const double *x, Index incx,
                                                           double *res) {
  matrixVectorProduct(StridedColumns{A, lda}, lda, rows, cols, x, incx, res);
}

__attribute__((target("avx"))) void addColumnListProduct(const double *const *columns, Index lda,
                                                         Index rows, Index cols, const double *x,
                                                         Index incx, double *res) {
  matrixVectorProduct(ColumnPointers{columns}, lda, rows, cols, x, incx, res);
}

namespace {

// R products over the same columns, in strips of eight rows: each column
// piece is loaded once for the R sums it enters. Every lane of every sum
// takes matrixVectorProduct's operations in its order (the same blocks of
// columns, each summed from zero and then added to res), so the bits are
// those of R separate products.
template <int R>
__attribute__((target("avx"))) inline void columnListProducts(const double *const *columns,
                                                              Index lda, Index rows, Index cols,
                                                              const double *x, Index incx,
                                                              double *res, Index ldres) {
  const Index blockCols = productBlockColumns(cols, lda);
  for (Index j0 = 0; j0 < cols; j0 += blockCols) {
    const Index j1 = j0 + blockCols < cols ? j0 + blockCols : cols;
    Index i = 0;
    for (; i + 8 <= rows; i += 8) {
      __m256d lo[R], hi[R];
      for (int t = 0; t < R; ++t) lo[t] = hi[t] = _mm256_setzero_pd();
      for (Index j = j0; j < j1; ++j) {
        const __m256d a0 = _mm256_loadu_pd(columns[j] + i);
        const __m256d a1 = _mm256_loadu_pd(columns[j] + i + 4);
        for (int t = 0; t < R; ++t) {
          const __m256d b = _mm256_broadcast_sd(x + t + j * incx);
          lo[t] = _mm256_add_pd(_mm256_mul_pd(a0, b), lo[t]);
          hi[t] = _mm256_add_pd(_mm256_mul_pd(a1, b), hi[t]);
        }
      }
      for (int t = 0; t < R; ++t) {
        double *out = res + t * ldres + i;
        _mm256_storeu_pd(out, _mm256_add_pd(lo[t], _mm256_loadu_pd(out)));
        _mm256_storeu_pd(out + 4, _mm256_add_pd(hi[t], _mm256_loadu_pd(out + 4)));
      }
    }
    for (; i + 4 <= rows; i += 4) {
      __m256d s[R];
      for (int t = 0; t < R; ++t) s[t] = _mm256_setzero_pd();
      for (Index j = j0; j < j1; ++j) {
        const __m256d a = _mm256_loadu_pd(columns[j] + i);
        for (int t = 0; t < R; ++t) {
          s[t] = _mm256_add_pd(_mm256_mul_pd(a, _mm256_broadcast_sd(x + t + j * incx)), s[t]);
        }
      }
      for (int t = 0; t < R; ++t) {
        double *out = res + t * ldres + i;
        _mm256_storeu_pd(out, _mm256_add_pd(s[t], _mm256_loadu_pd(out)));
      }
    }
    for (; i < rows; ++i) {
      for (int t = 0; t < R; ++t) {
        double s = 0.0;
        for (Index j = j0; j < j1; ++j) s = s + columns[j][i] * x[t + j * incx];
        res[t * ldres + i] = res[t * ldres + i] + s;
      }
    }
  }
}

}  // namespace

// Up to four products per pass over the columns: eight sums of four rows
// then still leave registers for the column pieces and the factors.
__attribute__((target("avx"))) void addColumnListProducts(const double *const *columns, Index lda,
                                                          Index rows, Index cols, const double *x,
                                                          Index incx, Index count, double *res,
                                                          Index ldres) {
  // Nothing to add for an empty A or empty results; the data of an empty
  // matrix may be null, and not even a pointer past it may be formed then.
  if (rows == 0 || cols == 0) return;
  Index t = 0;
  for (; t + 4 <= count; t += 4) {
    columnListProducts<4>(columns, lda, rows, cols, x + t, incx, res + t * ldres, ldres);
  }
  switch (count - t) {
    case 3:
      columnListProducts<3>(columns, lda, rows, cols, x + t, incx, res + t * ldres, ldres);
      break;
    case 2:
      columnListProducts<2>(columns, lda, rows, cols, x + t, incx, res + t * ldres, ldres);
      break;
    case 1:
      matrixVectorProduct(ColumnPointers{columns}, lda, rows, cols, x + t, incx, res + t * ldres);
      break;
    default:
      break;
  }
}

namespace {

// G b over rows [i, i + 4), from zero in the order of G's columns, with
// matrixVectorProduct's operand order.
__attribute__((target("avx"))) inline __m256d productRows(const double *G, Index ldg, Index r,
                                                          const double *b, Index incb, Index i) {
  __m256d s = _mm256_setzero_pd();
  for (Index t = 0; t < r; ++t) {
    s = _mm256_add_pd(
        _mm256_mul_pd(_mm256_loadu_pd(G + t * ldg + i), _mm256_broadcast_sd(b + t * incb)), s);
  }
  return s;
}

}  // namespace

// Per strip of rows: the sum of scaled columns as scaledColumnSum forms it,
// then G b as matrixVectorProduct forms it (one block, r < 128), added to
// the sum with the operands in that product's order.
__attribute__((target("avx"))) void sumScaledColumnsPlusProduct(const double *const *columns,
                                                                const double *values, Index count,
                                                                Index n, const double *G, Index ldg,
                                                                Index r, const double *b,
                                                                Index incb, double *out) {
  Index row = 0;
  for (; row + kStrip <= n; row += kStrip) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    for (Index e = 0; e < count; ++e) {
      const double *x = columns[e] + row;
      const __m256d v = _mm256_broadcast_sd(values + e);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(v, _mm256_loadu_pd(x)));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(v, _mm256_loadu_pd(x + 4)));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(v, _mm256_loadu_pd(x + 8)));
      s3 = _mm256_add_pd(s3, _mm256_mul_pd(v, _mm256_loadu_pd(x + 12)));
    }
    _mm256_storeu_pd(out + row, _mm256_add_pd(productRows(G, ldg, r, b, incb, row), s0));
    _mm256_storeu_pd(out + row + 4, _mm256_add_pd(productRows(G, ldg, r, b, incb, row + 4), s1));
    _mm256_storeu_pd(out + row + 8, _mm256_add_pd(productRows(G, ldg, r, b, incb, row + 8), s2));
    _mm256_storeu_pd(out + row + 12, _mm256_add_pd(productRows(G, ldg, r, b, incb, row + 12), s3));
  }
  for (; row + 4 <= n; row += 4) {
    __m256d s = _mm256_setzero_pd();
    for (Index e = 0; e < count; ++e) {
      s = _mm256_add_pd(
          s, _mm256_mul_pd(_mm256_broadcast_sd(values + e), _mm256_loadu_pd(columns[e] + row)));
    }
    _mm256_storeu_pd(out + row, _mm256_add_pd(productRows(G, ldg, r, b, incb, row), s));
  }
  for (; row < n; ++row) {
    double s = 0.0;
    for (Index e = 0; e < count; ++e) s = s + values[e] * columns[e][row];
    double g = 0.0;
    for (Index t = 0; t < r; ++t) g = g + G[t * ldg + row] * b[t * incb];
    out[row] = s + g;
  }
}

namespace {

// The transpose of the 4 x 4 tile whose columns start at `from` (stride
// ldf), stored as columns from `to` (stride ldt).
__attribute__((target("avx"))) inline void transposeTile(const double *from, Index ldf, double *to,
                                                         Index ldt) {
  const __m256d r0 = _mm256_loadu_pd(from), r1 = _mm256_loadu_pd(from + ldf);
  const __m256d r2 = _mm256_loadu_pd(from + 2 * ldf), r3 = _mm256_loadu_pd(from + 3 * ldf);
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  _mm256_storeu_pd(to, _mm256_permute2f128_pd(t0, t2, 0x20));
  _mm256_storeu_pd(to + ldt, _mm256_permute2f128_pd(t1, t3, 0x20));
  _mm256_storeu_pd(to + 2 * ldt, _mm256_permute2f128_pd(t0, t2, 0x31));
  _mm256_storeu_pd(to + 3 * ldt, _mm256_permute2f128_pd(t1, t3, 0x31));
}

// Copies one strict triangle of P onto the other in 4 x 4 tiles, each read
// as four column pieces, transposed in registers and stored as four column
// pieces; the tiles on the diagonal and the rows below the last full tile
// one entry at a time. Entry (j, i) of the triangle read is at
// P[i * along + j * across] and is copied to P[j * along + i * across]:
// (along, across) = (ldp, 1) copies the lower triangle onto the upper one,
// (1, ldp) the upper onto the lower. Only copies: any order gives the bits.
__attribute__((target("avx"))) inline void mirrorTriangle(double *P, Index ldp, Index n,
                                                          Index along, Index across) {
  for (Index j0 = 0; j0 < n; j0 += 4) {
    const bool fullTiles = j0 + 4 <= n;
    Index i0 = 0;
    for (; fullTiles && i0 + 4 <= j0; i0 += 4) {
      transposeTile(P + i0 * along + j0 * across, ldp, P + j0 * along + i0 * across, ldp);
    }
    for (Index j = j0; j < j0 + 4 && j < n; ++j) {
      for (Index i = i0; i < j; ++i) P[j * along + i * across] = P[i * along + j * across];
    }
  }
}

}  // namespace

__attribute__((target("avx"))) void mirrorLowerTriangle(double *P, Index ldp, Index n) {
  mirrorTriangle(P, ldp, n, ldp, 1);
}

__attribute__((target("avx"))) void mirrorUpperTriangle(double *P, Index ldp, Index n) {
  mirrorTriangle(P, ldp, n, 1, ldp);
}

namespace {

// The 4 x 4 tile t (columns t0..t3) transposed: column c of the result is
// row c of t.
struct Tile {
  __m256d c0, c1, c2, c3;
};

__attribute__((target("avx"))) inline Tile loadTile(const double *from, Index ldf) {
  return {_mm256_loadu_pd(from), _mm256_loadu_pd(from + ldf), _mm256_loadu_pd(from + 2 * ldf),
          _mm256_loadu_pd(from + 3 * ldf)};
}

__attribute__((target("avx"))) inline Tile transposed(const Tile &t) {
  const __m256d a0 = _mm256_unpacklo_pd(t.c0, t.c1), a1 = _mm256_unpackhi_pd(t.c0, t.c1);
  const __m256d a2 = _mm256_unpacklo_pd(t.c2, t.c3), a3 = _mm256_unpackhi_pd(t.c2, t.c3);
  return {_mm256_permute2f128_pd(a0, a2, 0x20), _mm256_permute2f128_pd(a1, a3, 0x20),
          _mm256_permute2f128_pd(a0, a2, 0x31), _mm256_permute2f128_pd(a1, a3, 0x31)};
}

// 0.5 (own + mirrored) stored column by column at `to`, the tile's own
// entry first in each sum as in P + P'.
__attribute__((target("avx"))) inline void storeAverage(const Tile &own, const Tile &mirrored,
                                                        double *to, Index ldt) {
  const __m256d half = _mm256_set1_pd(0.5);
  _mm256_storeu_pd(to, _mm256_mul_pd(half, _mm256_add_pd(own.c0, mirrored.c0)));
  _mm256_storeu_pd(to + ldt, _mm256_mul_pd(half, _mm256_add_pd(own.c1, mirrored.c1)));
  _mm256_storeu_pd(to + 2 * ldt, _mm256_mul_pd(half, _mm256_add_pd(own.c2, mirrored.c2)));
  _mm256_storeu_pd(to + 3 * ldt, _mm256_mul_pd(half, _mm256_add_pd(own.c3, mirrored.c3)));
}

}  // namespace

// Each full 4 x 4 tile below the diagonal and its mirror tile above are
// read whole, then both averaged with the other's transpose; the tiles on
// the diagonal and the rows below the last full tile pair by pair.
__attribute__((target("avx"))) void symmetrizeInPlace(double *P, Index ldp, Index n) {
  for (Index j0 = 0; j0 < n; j0 += 4) {
    const bool fullTiles = j0 + 4 <= n;
    Index i0 = 0;
    for (; fullTiles && i0 + 4 <= j0; i0 += 4) {
      double *lower = P + i0 * ldp + j0;  // rows j0.., columns i0..
      double *upper = P + j0 * ldp + i0;  // rows i0.., columns j0..
      const Tile l = loadTile(lower, ldp), u = loadTile(upper, ldp);
      storeAverage(l, transposed(u), lower, ldp);
      storeAverage(u, transposed(l), upper, ldp);
    }
    for (Index j = j0; j < j0 + 4 && j < n; ++j) {
      for (Index i = i0; i <= j; ++i) {
        const double below = P[i * ldp + j], above = P[j * ldp + i];
        P[i * ldp + j] = 0.5 * (below + above);
        P[j * ldp + i] = 0.5 * (above + below);
      }
    }
  }
}

// Four entries per comparison; a column of a visual track's Jacobian is zero
// but for a few rows, so most groups are passed over on one test. Runs of
// sixteen are first tested together: an entry is a zero of either sign
// exactly when its bits but the sign are all clear (a NaN's are not), so
// sixteen are zeros when the OR of their bits, sign masked off, is clear.
__attribute__((target("avx"))) Index nonZeroRows(const double *column, Index n, Index *rows) {
  Index count = 0, i = 0;
  const __m256d zero = _mm256_setzero_pd();
  const __m256i magnitude = _mm256_set1_epi64x(0x7fffffffffffffff);
  for (; i + 16 <= n; i += 16) {
    const __m256d any = _mm256_or_pd(
        _mm256_or_pd(_mm256_loadu_pd(column + i), _mm256_loadu_pd(column + i + 4)),
        _mm256_or_pd(_mm256_loadu_pd(column + i + 8), _mm256_loadu_pd(column + i + 12)));
    if (_mm256_testz_si256(_mm256_castpd_si256(any), magnitude)) continue;
    for (Index g = i; g < i + 16; g += 4) {
      int mask = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(column + g), zero, _CMP_NEQ_UQ));
      for (Index q = g; mask != 0; mask >>= 1, ++q) {
        if (mask & 1) rows[count++] = q;
      }
    }
  }
  for (; i + 4 <= n; i += 4) {
    // Not-equal, unordered: true for a NaN, as != is.
    int mask = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(column + i), zero, _CMP_NEQ_UQ));
    for (Index q = i; mask != 0; mask >>= 1, ++q) {
      if (mask & 1) rows[count++] = q;
    }
  }
  for (; i < n; ++i) {
    if (column[i] != 0.0) rows[count++] = i;
  }
  return count;
}

// Full 4 x 4 tiles through registers, the edges one entry at a time.
__attribute__((target("avx"))) void transposeInto(const double *X, Index ldx, Index rows,
                                                  Index cols, double *Y, Index ldy) {
  const Index rows4 = rows - rows % 4, cols4 = cols - cols % 4;
  for (Index j = 0; j < cols4; j += 4) {
    for (Index i = 0; i < rows4; i += 4) transposeTile(X + j * ldx + i, ldx, Y + i * ldy + j, ldy);
    for (Index i = rows4; i < rows; ++i) {
      for (Index q = j; q < j + 4; ++q) Y[i * ldy + q] = X[q * ldx + i];
    }
  }
  for (Index j = cols4; j < cols; ++j) {
    for (Index i = 0; i < rows; ++i) Y[i * ldy + j] = X[j * ldx + i];
  }
}

// Entries i = 0 .. r of row r form the sum of the row's scaled columns of
// X over those rows: each lane sums its own entry over the row's non-zeros
// in their order, in strips of 32, 16 and 4 entries.
__attribute__((target("avx"))) void sparseRowsTimesTransposed(const Index *start,
                                                              const Index *columns,
                                                              const double *values, Index m,
                                                              const double *X, Index ldx,
                                                              double *out, Index ldo) {
  for (Index r = 0; r < m; ++r) {
    const Index begin = start[r];
    scaledColumnSum(IndexedColumns{X, ldx, columns + begin}, values + begin, start[r + 1] - begin,
                    r + 1, out + r * ldo);
  }
}

}  // namespace avx

namespace avx512 {
namespace {

using Index = std::ptrdiff_t;

// Rows [i, i + 8) under `lanes` (the rows past n masked off: their loads
// read nothing and give zeros, and are never stored) of the sum of scaled
// columns, each lane summing its own row over the terms in their order.
__attribute__((target("avx512f"))) inline __m512d scaledRows(const double *const *columns,
                                                             const double *values, Index count,
                                                             Index i, __mmask8 lanes) {
  __m512d s = _mm512_setzero_pd();
  for (Index e = 0; e < count; ++e) {
    s = _mm512_add_pd(
        s, _mm512_mul_pd(_mm512_set1_pd(values[e]), _mm512_maskz_loadu_pd(lanes, columns[e] + i)));
  }
  return s;
}

// The same rows of G b, from zero in the order of G's columns.
__attribute__((target("avx512f"))) inline __m512d productRows(const double *G, Index ldg, Index r,
                                                              const double *b, Index incb, Index i,
                                                              __mmask8 lanes) {
  __m512d s = _mm512_setzero_pd();
  for (Index t = 0; t < r; ++t) {
    s = _mm512_add_pd(
        _mm512_mul_pd(_mm512_maskz_loadu_pd(lanes, G + t * ldg + i), _mm512_set1_pd(b[t * incb])),
        s);
  }
  return s;
}

}  // namespace

namespace {

// columnListProducts' operations eight rows to a register: sixteen rows
// of R products at once, then eight, then the last rows under a mask.
template <int R>
__attribute__((target("avx512f"))) inline void columnListProducts(const double *const *columns,
                                                                  Index lda, Index rows, Index cols,
                                                                  const double *x, Index incx,
                                                                  double *res, Index ldres) {
  const Index blockCols = avx::productBlockColumns(cols, lda);
  for (Index j0 = 0; j0 < cols; j0 += blockCols) {
    const Index j1 = j0 + blockCols < cols ? j0 + blockCols : cols;
    Index i = 0;
    for (; i + 16 <= rows; i += 16) {
      __m512d lo[R], hi[R];
      for (int t = 0; t < R; ++t) lo[t] = hi[t] = _mm512_setzero_pd();
      for (Index j = j0; j < j1; ++j) {
        const __m512d a0 = _mm512_loadu_pd(columns[j] + i);
        const __m512d a1 = _mm512_loadu_pd(columns[j] + i + 8);
        for (int t = 0; t < R; ++t) {
          const __m512d b = _mm512_set1_pd(x[t + j * incx]);
          lo[t] = _mm512_add_pd(_mm512_mul_pd(a0, b), lo[t]);
          hi[t] = _mm512_add_pd(_mm512_mul_pd(a1, b), hi[t]);
        }
      }
      for (int t = 0; t < R; ++t) {
        double *out = res + t * ldres + i;
        _mm512_storeu_pd(out, _mm512_add_pd(lo[t], _mm512_loadu_pd(out)));
        _mm512_storeu_pd(out + 8, _mm512_add_pd(hi[t], _mm512_loadu_pd(out + 8)));
      }
    }
    for (; i < rows; i += 8) {
      const __mmask8 lanes = i + 8 <= rows ? static_cast<__mmask8>(0xff)
                                           : static_cast<__mmask8>((1u << (rows - i)) - 1);
      __m512d s[R];
      for (int t = 0; t < R; ++t) s[t] = _mm512_setzero_pd();
      for (Index j = j0; j < j1; ++j) {
        const __m512d a = _mm512_maskz_loadu_pd(lanes, columns[j] + i);
        for (int t = 0; t < R; ++t) {
          s[t] = _mm512_add_pd(_mm512_mul_pd(a, _mm512_set1_pd(x[t + j * incx])), s[t]);
        }
      }
      for (int t = 0; t < R; ++t) {
        double *out = res + t * ldres + i;
        _mm512_mask_storeu_pd(out, lanes, _mm512_add_pd(s[t], _mm512_maskz_loadu_pd(lanes, out)));
      }
    }
  }
}

}  // namespace

__attribute__((target("avx512f"))) void addColumnListProducts(const double *const *columns,
                                                              Index lda, Index rows, Index cols,
                                                              const double *x, Index incx,
                                                              Index count, double *res,
                                                              Index ldres) {
  // Nothing to add for an empty A or empty results; the data of an empty
  // matrix may be null, and not even a pointer past it may be formed then.
  if (rows == 0 || cols == 0) return;
  Index t = 0;
  for (; t + 4 <= count; t += 4) {
    columnListProducts<4>(columns, lda, rows, cols, x + t, incx, res + t * ldres, ldres);
  }
  switch (count - t) {
    case 3:
      columnListProducts<3>(columns, lda, rows, cols, x + t, incx, res + t * ldres, ldres);
      break;
    case 2:
      columnListProducts<2>(columns, lda, rows, cols, x + t, incx, res + t * ldres, ldres);
      break;
    case 1:
      columnListProducts<1>(columns, lda, rows, cols, x + t, incx, res + t * ldres, ldres);
      break;
    default:
      break;
  }
}

namespace {

// K columns of sums that share their scaled columns (the values differ),
// each with its own product: the AVX kernel's operations on eight rows to a
// register, 32 rows at once (for each column four sums of scaled columns
// and four of G b, independent chains of additions), then eight, then the
// last rows under a mask. Each piece of a shared column is loaded once for
// the K sums.
template <int K>
__attribute__((target("avx512f"))) inline void scaledSumsPlusProducts(
    const double *const *columns, const double *const *values, Index count, Index n,
    const double *G, Index ldg, Index r, const double *const *b, Index incb, double *const *out) {
  Index row = 0;
  for (; row + 32 <= n; row += 32) {
    __m512d s[K][4];
    for (int k = 0; k < K; ++k) s[k][0] = s[k][1] = s[k][2] = s[k][3] = _mm512_setzero_pd();
    for (Index e = 0; e < count; ++e) {
      const double *x = columns[e] + row;
      const __m512d x0 = _mm512_loadu_pd(x), x1 = _mm512_loadu_pd(x + 8);
      const __m512d x2 = _mm512_loadu_pd(x + 16), x3 = _mm512_loadu_pd(x + 24);
      for (int k = 0; k < K; ++k) {
        const __m512d v = _mm512_set1_pd(values[k][e]);
        s[k][0] = _mm512_add_pd(s[k][0], _mm512_mul_pd(v, x0));
        s[k][1] = _mm512_add_pd(s[k][1], _mm512_mul_pd(v, x1));
        s[k][2] = _mm512_add_pd(s[k][2], _mm512_mul_pd(v, x2));
        s[k][3] = _mm512_add_pd(s[k][3], _mm512_mul_pd(v, x3));
      }
    }
    for (int k = 0; k < K; ++k) {
      __m512d g0 = _mm512_setzero_pd(), g1 = g0, g2 = g0, g3 = g0;
      for (Index t = 0; t < r; ++t) {
        const double *x = G + t * ldg + row;
        const __m512d v = _mm512_set1_pd(b[k][t * incb]);
        g0 = _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(x), v), g0);
        g1 = _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(x + 8), v), g1);
        g2 = _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(x + 16), v), g2);
        g3 = _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(x + 24), v), g3);
      }
      _mm512_storeu_pd(out[k] + row, _mm512_add_pd(g0, s[k][0]));
      _mm512_storeu_pd(out[k] + row + 8, _mm512_add_pd(g1, s[k][1]));
      _mm512_storeu_pd(out[k] + row + 16, _mm512_add_pd(g2, s[k][2]));
      _mm512_storeu_pd(out[k] + row + 24, _mm512_add_pd(g3, s[k][3]));
    }
  }
  for (; row < n; row += 8) {
    const __mmask8 lanes =
        row + 8 <= n ? static_cast<__mmask8>(0xff) : static_cast<__mmask8>((1u << (n - row)) - 1);
    for (int k = 0; k < K; ++k) {
      const __m512d sum = scaledRows(columns, values[k], count, row, lanes);
      _mm512_mask_storeu_pd(out[k] + row, lanes,
                            _mm512_add_pd(productRows(G, ldg, r, b[k], incb, row, lanes), sum));
    }
  }
}

}  // namespace

__attribute__((target("avx512f"))) void sumScaledColumnsPlusProduct(
    const double *const *columns, const double *values, Index count, Index n, const double *G,
    Index ldg, Index r, const double *b, Index incb, double *out) {
  scaledSumsPlusProducts<1>(columns, &values, count, n, G, ldg, r, &b, incb, &out);
}

__attribute__((target("avx512f"))) void sumScaledColumnsPlusProductPair(
    const double *const *columns, const double *values0, const double *values1, Index count,
    Index n, const double *G, Index ldg, Index r, const double *b0, const double *b1, Index incb,
    double *out0, double *out1) {
  const double *const values[] = {values0, values1}, *const b[] = {b0, b1};
  double *const out[] = {out0, out1};
  scaledSumsPlusProducts<2>(columns, values, count, n, G, ldg, r, b, incb, out);
}

}  // namespace avx512
}  // namespace odometry
