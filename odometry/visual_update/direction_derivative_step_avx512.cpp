// The derivative step of direction_derivative_step.cpp for eight columns at
// a time in AVX-512 lanes. The columns lie one after another, three rows
// each, so eight of them are three vectors; they are turned into one vector
// per row (lane j holding column j), formed lane by lane with the scalar
// operations, and turned back.
//
// Which products a row sums first follows the alignment of each column's
// start, and that alternates from column to column (a column is 24 bytes). A
// row of the form p0 + (p1 + p2) is formed as (p2 + p1) + p0: additions are
// exact up to the rounding of their result whichever operand comes first, so
// these are the same bits, and both forms are then one sum (x + p1) + y
// with x and y chosen lane by lane from p0 and p2.

#include <immintrin.h>

#include <cstdint>

#include "odometry/visual_update/direction_derivative_step.h"

namespace odometry {

namespace {

#define AVX512 __attribute__((target("avx512f"), always_inline)) inline

// Vector v (0..2) of the eight columns' 24 doubles: element 8v + l is row
// (8v + l) % 3 of column (8v + l) / 3. Lane l of row r is element 3l + r.
struct Transpose {
  // For each row: the element of (vector 0, vector 1) for lanes 0..15 of the
  // two-vector permute, and of vector 2 for the lanes whose element is >= 16.
  alignas(64) int64_t lowIndex[3][8];
  alignas(64) int64_t highIndex[3][8];
  unsigned char fromHigh[3];
  // Back: for each vector, the lanes of rows 0 and 1 (permute of two), then
  // of row 2.
  alignas(64) int64_t pairIndex[3][8];
  alignas(64) int64_t thirdIndex[3][8];
  unsigned char fromThird[3];
};

constexpr Transpose makeTranspose() {
  Transpose t{};
  for (int r = 0; r < 3; ++r) {
    t.fromHigh[r] = 0;
    for (int l = 0; l < 8; ++l) {
      const int element = 3 * l + r;
      t.lowIndex[r][l] = element < 16 ? element : 0;
      t.highIndex[r][l] = element < 16 ? 0 : element - 16;
      if (element >= 16) t.fromHigh[r] = static_cast<unsigned char>(t.fromHigh[r] | (1 << l));
    }
  }
  for (int v = 0; v < 3; ++v) {
    t.fromThird[v] = 0;
    for (int l = 0; l < 8; ++l) {
      const int element = 8 * v + l;
      const int row = element % 3;
      const int column = element / 3;
      t.pairIndex[v][l] = row == 1 ? 8 + column : column;
      t.thirdIndex[v][l] = column;
      if (row == 2) t.fromThird[v] = static_cast<unsigned char>(t.fromThird[v] | (1 << l));
    }
  }
  return t;
}

constexpr Transpose kTranspose = makeTranspose();

AVX512 void loadRows(const double *p, __m512d (&row)[3]) {
  const __m512d v0 = _mm512_loadu_pd(p);
  const __m512d v1 = _mm512_loadu_pd(p + 8);
  const __m512d v2 = _mm512_loadu_pd(p + 16);
  for (int r = 0; r < 3; ++r) {
    const __m512i low = _mm512_load_si512(kTranspose.lowIndex[r]);
    const __m512i high = _mm512_load_si512(kTranspose.highIndex[r]);
    row[r] = _mm512_mask_permutexvar_pd(_mm512_permutex2var_pd(v0, low, v1), kTranspose.fromHigh[r],
                                        high, v2);
  }
}

AVX512 void storeRows(double *p, const __m512d (&row)[3]) {
  for (int v = 0; v < 3; ++v) {
    const __m512i pair = _mm512_load_si512(kTranspose.pairIndex[v]);
    const __m512i third = _mm512_load_si512(kTranspose.thirdIndex[v]);
    _mm512_storeu_pd(p + 8 * v,
                     _mm512_mask_permutexvar_pd(_mm512_permutex2var_pd(row[0], pair, row[1]),
                                                kTranspose.fromThird[v], third, row[2]));
  }
}

// Row r of L times the lanes' vectors v: (x + p1) + y, where x = p0 and
// y = p2 (the sum from the left) except in the lanes of `lastTwoFirst`,
// which swap them.
AVX512 __m512d rowTimes(const double *L, int r, const __m512d (&v)[3], __mmask8 lastTwoFirst) {
  const __m512d p0 = _mm512_mul_pd(_mm512_set1_pd(L[r]), v[0]);
  const __m512d p1 = _mm512_mul_pd(_mm512_set1_pd(L[3 + r]), v[1]);
  const __m512d p2 = _mm512_mul_pd(_mm512_set1_pd(L[6 + r]), v[2]);
  const __m512d x = _mm512_mask_blend_pd(lastTwoFirst, p0, p2);
  const __m512d y = _mm512_mask_blend_pd(lastTwoFirst, p2, p0);
  return _mm512_add_pd(_mm512_add_pd(x, p1), y);
}

// The lanes whose column has its first row alone (see
// direction_derivative_step.cpp), for eight columns from p: every other one.
__mmask8 firstRowAloneLanes(const double *p) {
  const bool first = reinterpret_cast<uintptr_t>(p) % 16 != 0;
  return first ? 0x55 : 0xAA;
}

}  // namespace

__attribute__((target("avx512f"))) Eigen::Index stepDirectionDerivativesAvx512(
    const Eigen::Matrix3d &M, const Eigen::Matrix3d &inverse, const double *rhs, double *dTheta,
    Eigen::Index columns) {
  const double *m = M.data();
  const double *a = inverse.data();
  // A lone first row sums its last two products first; otherwise row 2 does.
  const __mmask8 gAlone = firstRowAloneLanes(rhs);
  const __mmask8 dAlone = firstRowAloneLanes(dTheta);
  const __mmask8 gLastTwo[3] = {gAlone, 0, static_cast<__mmask8>(~gAlone)};
  const __mmask8 dLastTwo[3] = {dAlone, 0, static_cast<__mmask8>(~dAlone)};
  Eigen::Index c = 0;
  for (; c + 8 <= columns; c += 8) {
    __m512d g[3], d[3], r[3], moved[3];
    loadRows(rhs + 3 * c, g);
    loadRows(dTheta + 3 * c, d);
    for (int q = 0; q < 3; ++q) r[q] = _mm512_add_pd(g[q], rowTimes(m, q, d, gLastTwo[q]));
    for (int q = 0; q < 3; ++q) moved[q] = _mm512_sub_pd(d[q], rowTimes(a, q, r, dLastTwo[q]));
    storeRows(dTheta + 3 * c, moved);
  }
  return c;
}

__attribute__((target("avx512f"))) Eigen::Index transformDirectionDerivativesAvx512(
    const Eigen::Matrix3d &L, double *dTheta, Eigen::Index columns) {
  const double *l = L.data();
  const __mmask8 lastTwo[3] = {0, 0, 0xFF};
  Eigen::Index c = 0;
  for (; c + 8 <= columns; c += 8) {
    __m512d d[3], moved[3];
    loadRows(dTheta + 3 * c, d);
    for (int q = 0; q < 3; ++q) moved[q] = rowTimes(l, q, d, lastTwo[q]);
    storeRows(dTheta + 3 * c, moved);
  }
  return c;
}

}  // namespace odometry
