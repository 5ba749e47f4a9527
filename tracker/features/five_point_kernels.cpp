#include "tracker/features/five_point_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "tracker/features/cubic_monomials.h"
#include "util/cpu_features.h"

namespace tracker {
namespace {

// Four doubles in one value: the compiler's generic vectors, one AVX register
// in the functions compiled for AVX and two SSE2 registers elsewhere. They
// are only ever held in variables and moved by memcpy (never passed by
// value), so that no function's calling convention depends on the target.
using Quad = double __attribute__((vector_size(32)));

#define ORVANDEL_ALWAYS_INLINE inline __attribute__((always_inline))

ORVANDEL_ALWAYS_INLINE void loadQuad(Quad &quad, const double *p) {
  std::memcpy(&quad, p, sizeof(Quad));
}

ORVANDEL_ALWAYS_INLINE void storeQuad(const Quad &quad, double *p) {
  std::memcpy(p, &quad, sizeof(Quad));
}

// The same for 32-byte aligned p: an aligned vector move. Without the
// alignment the compiler splits the copy into two 16-byte halves, and a
// quad stored that way and read back whole waits for both stores (no store
// forwarding), which cost the elimination more than its arithmetic.
ORVANDEL_ALWAYS_INLINE void loadAlignedQuad(Quad &quad, const double *p) {
  std::memcpy(&quad, __builtin_assume_aligned(p, 32), sizeof(Quad));
}

ORVANDEL_ALWAYS_INLINE void storeAlignedQuad(const Quad &quad, double *p) {
  std::memcpy(__builtin_assume_aligned(p, 32), &quad, sizeof(Quad));
}

// Step k of the elimination: the pivot row scaled to a leading 1, then
// subtracted from every other row. Only columns from k + 1 on are wanted;
// the whole quads that hold them are taken, from quad Q0 on, which leaves
// the columns up to k undefined (they are not read again) and every wanted
// one with the value of the scalar loop's operations on it.
template <int Q0>
ORVANDEL_ALWAYS_INLINE void eliminateColumn(double *rows[kSystemRows], int k) {
  constexpr int kQuads = kSystemColumns / 4 - Q0;
  double *pivotRow = rows[k];
  const double inverse = 1.0 / pivotRow[k];
  Quad pivot[kQuads];
#pragma GCC unroll 5
  for (int q = 0; q < kQuads; ++q) {
    loadAlignedQuad(pivot[q], pivotRow + 4 * (Q0 + q));
    pivot[q] *= inverse;
    storeAlignedQuad(pivot[q], pivotRow + 4 * (Q0 + q));
  }
  for (int r = 0; r < kSystemRows; ++r) {
    if (r == k) continue;
    double *row = rows[r];
    const double factor = row[k];
#pragma GCC unroll 5
    for (int q = 0; q < kQuads; ++q) {
      Quad x;
      loadAlignedQuad(x, row + 4 * (Q0 + q));
      x -= factor * pivot[q];
      storeAlignedQuad(x, row + 4 * (Q0 + q));
    }
  }
}

ORVANDEL_ALWAYS_INLINE bool eliminate(double *rows[kSystemRows]) {
  double largest = 0.0;
  for (int r = 0; r < kSystemRows; ++r) {
    for (int c = 0; c < kSystemRows; ++c) largest = std::max(largest, std::abs(rows[r][c]));
  }
  const double negligible = 10.0 * std::numeric_limits<double>::epsilon() * largest;
  for (int k = 0; k < kSystemRows; ++k) {
    int pivot = k;
    for (int r = k + 1; r < kSystemRows; ++r) {
      if (std::abs(rows[r][k]) > std::abs(rows[pivot][k])) pivot = r;
    }
    if (!(std::abs(rows[pivot][k]) > negligible)) return false;
    std::swap(rows[pivot], rows[k]);
    // Columns k + 1 .. 19 lie in the quads from (k + 1) / 4 on.
    switch ((k + 1) / 4) {
      case 0:
        eliminateColumn<0>(rows, k);
        break;
      case 1:
        eliminateColumn<1>(rows, k);
        break;
      default:
        eliminateColumn<2>(rows, k);
        break;
    }
  }
  return true;
}

constexpr int kRowQuads = kPaddedSystemRows / 4;

// Constraints (3 i, 3 i + 1, 3 i + 2) in lanes 0..2 (lane 3 multiplies by
// zero and is dropped): the entries E_kj of a row k of E as four vectors over
// j, one per monomial, times each coefficient of M_ik in turn.
ORVANDEL_ALWAYS_INLINE void traceConstraintRows(const double *m, const double *e,
                                                double *equations) {
  // Built in registers: assembled in a stack array and read back whole, each
  // quad waited for its four separate stores.
  Quad columns[3][4];
#pragma GCC unroll 3
  for (int k = 0; k < 3; ++k) {
#pragma GCC unroll 4
    for (int b = 0; b < 4; ++b) {
      columns[k][b] = Quad{e[12 * k + b], e[12 * k + 4 + b], e[12 * k + 8 + b], 0.0};
    }
  }
  for (int i = 0; i < 3; ++i) {
    Quad sums[kMonomials];
    for (int c = 0; c < kMonomials; ++c) sums[c] = Quad{};
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) {
      const double *a = m + 10 * (3 * i + k);
#pragma GCC unroll 10
      for (int p = 0; p < 10; ++p) {
#pragma GCC unroll 4
        for (int b = 0; b < 4; ++b) {
          sums[kProducts.index[p][b]] = sums[kProducts.index[p][b]] + a[p] * columns[k][b];
        }
      }
    }
#pragma GCC unroll 20
    for (int c = 0; c < kMonomials; ++c) {
      double lanes[4];
      storeQuad(sums[c], lanes);
      std::memcpy(equations + kSystemRows * c + 3 * i, lanes, 3 * sizeof(double));
    }
  }
}

// Four products a_p b_p of linear polynomials, one per lane, with the terms
// summed as the scalar product does.
ORVANDEL_ALWAYS_INLINE void linearProductQuads(const double *a, const double *b, int quads,
                                               double *products) {
  for (int q = 0; q < quads; ++q) {
    Quad left[4], right[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      loadQuad(left[i], a + 16 * q + 4 * i);
      loadQuad(right[i], b + 16 * q + 4 * i);
    }
    Quad sums[10];
    for (Quad &sum : sums) sum = Quad{};
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        sums[kProducts.index[i][j]] = sums[kProducts.index[i][j]] + left[i] * right[j];
      }
    }
#pragma GCC unroll 10
    for (int c = 0; c < 10; ++c) storeQuad(sums[c], products + 40 * q + 4 * c);
  }
}

// r = a b for polynomials of A and B coefficients, four lanes at once,
// summed as the scalar loop does.
template <int A, int B>
ORVANDEL_ALWAYS_INLINE void polynomialProduct(const Quad (&a)[A], const Quad (&b)[B],
                                              Quad (&r)[A + B - 1]) {
  for (Quad &coefficient : r) coefficient = Quad{};
  for (int i = 0; i < A; ++i) {
    for (int j = 0; j < B; ++j) r[i + j] = r[i + j] + a[i] * b[j];
  }
}

template <int N>
ORVANDEL_ALWAYS_INLINE void loadLanes(Quad (&quads)[N], const double *p) {
#pragma GCC unroll 8
  for (int k = 0; k < N; ++k) loadQuad(quads[k], p + 4 * k);
}

ORVANDEL_ALWAYS_INLINE void cofactorTermLanes(const double *x, const double *nextY,
                                              const double *afterOne, const double *afterY,
                                              const double *nextOne, double *terms) {
  Quad xs[4], y1[4], one2[5], y2[4], one1[5];
  loadLanes(xs, x);
  loadLanes(y1, nextY);
  loadLanes(one2, afterOne);
  loadLanes(y2, afterY);
  loadLanes(one1, nextOne);
  Quad plus[8], minus[8], cofactor[8], term[11];
  polynomialProduct(y1, one2, plus);
  polynomialProduct(y2, one1, minus);
  for (int k = 0; k < 8; ++k) cofactor[k] = plus[k] - minus[k];
  polynomialProduct(xs, cofactor, term);
#pragma GCC unroll 11
  for (int k = 0; k < 11; ++k) storeQuad(term[k], terms + 4 * k);
}

ORVANDEL_ALWAYS_INLINE void nullSpaceLanes(const double *packed, const double *tau, double *q) {
  Quad rows[9];
  for (int r = 0; r < 9; ++r) {
    const double unit[4] = {r == 5 ? 1.0 : 0.0, r == 6 ? 1.0 : 0.0, r == 7 ? 1.0 : 0.0,
                            r == 8 ? 1.0 : 0.0};
    loadQuad(rows[r], unit);
  }
#pragma GCC unroll 5
  for (int k = 4; k >= 0; --k) {
    const double *v = packed + 9 * k;
    Quad dot = rows[k];
#pragma GCC unroll 8
    for (int r = k + 1; r < 9; ++r) dot = dot + v[r] * rows[r];
    dot = dot * tau[k];
    rows[k] = rows[k] - dot;
#pragma GCC unroll 8
    for (int r = k + 1; r < 9; ++r) rows[r] = rows[r] - dot * v[r];
  }
#pragma GCC unroll 9
  for (int r = 0; r < 9; ++r) storeQuad(rows[r], q + 4 * r);
}

// Stores the first ten rows of three quads.
ORVANDEL_ALWAYS_INLINE void storeRows(const Quad (&quads)[kRowQuads], double *out) {
  storeQuad(quads[0], out);
  storeQuad(quads[1], out + 4);
  double last[4];
  storeQuad(quads[2], last);
  out[8] = last[0];
  out[9] = last[1];
}

ORVANDEL_ALWAYS_INLINE void values(const double *a, const double *absolute, const double *m,
                                   double *out, double *terms) {
  Quad value[kRowQuads], term[kRowQuads];
  const double size = std::abs(m[0]);
  for (int q = 0; q < kRowQuads; ++q) {
    Quad column, magnitude;
    loadQuad(column, a + 4 * q);
    loadQuad(magnitude, absolute + 4 * q);
    value[q] = column * m[0];
    term[q] = magnitude * size;
  }
  for (int c = 1; c < kSystemColumns; ++c) {
    const double factor = m[c], factorSize = std::abs(m[c]);
    for (int q = 0; q < kRowQuads; ++q) {
      Quad column, magnitude;
      loadQuad(column, a + kPaddedSystemRows * c + 4 * q);
      loadQuad(magnitude, absolute + kPaddedSystemRows * c + 4 * q);
      value[q] = value[q] + column * factor;
      term[q] = term[q] + magnitude * factorSize;
    }
  }
  storeRows(value, out);
  storeRows(term, terms);
}

ORVANDEL_ALWAYS_INLINE void jacobian(const double *a, const double *g0, const double *g1,
                                     const double *g2, double *out) {
  const double *g[3] = {g0, g1, g2};
  Quad sum[3][kRowQuads];
  for (int q = 0; q < kRowQuads; ++q) {
    Quad column;
    loadQuad(column, a + 4 * q);
    for (int d = 0; d < 3; ++d) sum[d][q] = column * g[d][0];
  }
  for (int c = 1; c < kSystemColumns; ++c) {
    for (int q = 0; q < kRowQuads; ++q) {
      Quad column;
      loadQuad(column, a + kPaddedSystemRows * c + 4 * q);
      for (int d = 0; d < 3; ++d) sum[d][q] = sum[d][q] + column * g[d][c];
    }
  }
  for (int d = 0; d < 3; ++d) storeRows(sum[d], out + kSystemRows * d);
}

#if defined(__x86_64__)
__attribute__((target("avx"))) void traceConstraintsAvx(const double *m, const double *e,
                                                        double *equations) {
  traceConstraintRows(m, e, equations);
}

__attribute__((target("avx"))) void linearProductsAvx(const double *a, const double *b, int quads,
                                                      double *products) {
  linearProductQuads(a, b, quads, products);
}

__attribute__((target("avx"))) void cofactorTermsAvx(const double *x, const double *nextY,
                                                     const double *afterOne, const double *afterY,
                                                     const double *nextOne, double *terms) {
  cofactorTermLanes(x, nextY, afterOne, afterY, nextOne, terms);
}

__attribute__((target("avx"))) void householderNullSpaceAvx(const double *packed, const double *tau,
                                                            double *q) {
  nullSpaceLanes(packed, tau, q);
}

__attribute__((target("avx"))) bool eliminateAvx(double *rows[kSystemRows]) {
  return eliminate(rows);
}

__attribute__((target("avx"))) void valuesAvx(const double *a, const double *absolute,
                                              const double *m, double *out, double *terms) {
  values(a, absolute, m, out, terms);
}

__attribute__((target("avx"))) void jacobianAvx(const double *a, const double *g0, const double *g1,
                                                const double *g2, double *out) {
  jacobian(a, g0, g1, g2, out);
}
#endif

// x_0 + .. + x_{n-1} (n >= 1, x_i = term(i)) in the order of a reduction
// over pairs of lanes: lanes a and b take the even and odd terms of the
// first pair, lanes c and d those of the second, then every further quad
// adds into a, b, c and d in turn; c and d are added into a and b, a pair
// left over after the last whole quad goes into a and b, and the sum is
// a + b followed by an odd last term.
template <typename Term>
ORVANDEL_ALWAYS_INLINE double pairwiseSum(int n, const Term &term) {
  if (n < 2) return term(0);
  const int pairs = n / 2 * 2, quads = n / 4 * 4;
  double a = term(0), b = term(1);
  if (pairs > 2) {
    double c = term(2), d = term(3);
    for (int i = 4; i < quads; i += 4) {
      a = a + term(i);
      b = b + term(i + 1);
      c = c + term(i + 2);
      d = d + term(i + 3);
    }
    a = a + c;
    b = b + d;
    if (pairs > quads) {
      a = a + term(quads);
      b = b + term(quads + 1);
    }
  }
  double sum = a + b;
  for (int i = pairs; i < n; ++i) sum = sum + term(i);
  return sum;
}

// Two doubles in one value: an SSE2 register, in the baseline as well.
using Pair = double __attribute__((vector_size(16)));

// x_0 + .. + x_9 for x_r = a_r b_r, the products taken two rows at a time
// (pair k holds rows 2k and 2k + 1): the reduction of the five pairs
// (x_2i, x_2i+1) unrolled into a tree, ((p0 + p1) + (p2 + (p3 + p4))), and
// its two lanes added. Lane 0 sums the even rows and lane 1 the odd ones, as
// the two lanes of that reduction do.
ORVANDEL_ALWAYS_INLINE double tenProductSum(const Pair (&a)[5], const Pair (&b)[5]) {
  Pair p[5];
#pragma GCC unroll 5
  for (int k = 0; k < 5; ++k) p[k] = a[k] * b[k];
  const Pair sums = (p[0] + p[1]) + (p[2] + (p[3] + p[4]));
  return sums[0] + sums[1];
}

// The LDL^T decomposition of the symmetric 3x3 `a` (a[r][c], the lower
// triangle read) in place: L below the diagonal, D on it, with the largest
// remaining diagonal entry (the first of equal ones) pivoted to the front at
// each step; swaps[k] is the row swapped with k.
ORVANDEL_ALWAYS_INLINE void ldltInPlace(double (&a)[3][3], int (&swaps)[3]) {
  for (int k = 0; k < 3; ++k) {
    int biggest = k;
    double largest = std::abs(a[k][k]);
    for (int i = k + 1; i < 3; ++i) {
      if (std::abs(a[i][i]) > largest) {
        largest = std::abs(a[i][i]);
        biggest = i;
      }
    }
    swaps[k] = biggest;
    if (biggest != k) {
      // The symmetric swap of rows and columns k and `biggest` on the lower
      // triangle.
      for (int c = 0; c < k; ++c) std::swap(a[k][c], a[biggest][c]);
      for (int r = biggest + 1; r < 3; ++r) std::swap(a[r][k], a[r][biggest]);
      std::swap(a[k][k], a[biggest][biggest]);
      for (int i = k + 1; i < biggest; ++i) std::swap(a[i][k], a[biggest][i]);
    }
    if (k > 0) {
      // temp_i = D_i L_ki; a_kk -= L_k. temp; a_rk -= L_r. temp below.
      double temp[2];
      for (int i = 0; i < k; ++i) temp[i] = a[i][i] * a[k][i];
      double dot = a[k][0] * temp[0];
      if (k == 2) dot = dot + a[k][1] * temp[1];
      a[k][k] = a[k][k] - dot;
      for (int r = k + 1; r < 3; ++r) {
        double rowDot = a[r][0] * temp[0];
        if (k == 2) rowDot = rowDot + a[r][1] * temp[1];
        a[r][k] = a[r][k] - rowDot;
      }
    }
    const double pivot = a[k][k];
    const bool valid = std::abs(pivot) > 0.0;
    if (k == 0 && !valid) {
      // A first pivot of zero (then, being the largest, every diagonal
      // entry is zero or not a number) or not a number: the decomposition
      // stops with no swaps and nothing scaled, and the solve reads the
      // entries as they are.
      for (int j = 0; j < 3; ++j) swaps[j] = j;
      return;
    }
    if (valid) {
      for (int r = k + 1; r < 3; ++r) a[r][k] = a[r][k] / pivot;
    }
  }
}

}  // namespace

void gaussNewtonChange(const double *jacobian, const double *values, double *change) {
  // The three columns and the values, two rows to a pair.
  Pair columns[3][5], v[5];
#pragma GCC unroll 5
  for (int k = 0; k < 5; ++k) {
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) std::memcpy(&columns[i][k], jacobian + kSystemRows * i + 2 * k, 16);
    std::memcpy(&v[k], values + 2 * k, 16);
  }
  double a[3][3], b[3];
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
    // The lower triangle only: the decomposition reads no other entry.
#pragma GCC unroll 3
    for (int j = 0; j <= i; ++j) a[i][j] = tenProductSum(columns[i], columns[j]);
    // -J_ri v_r: the sign of the Jacobian's entry flipped, then the product.
    Pair negated[5];
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) negated[k] = -columns[i][k];
    b[i] = tenProductSum(negated, v);
  }
  int swaps[3];
  ldltInPlace(a, swaps);
  // x = P^T L^-T D^+ L^-1 P b, with D^+ zero for pivots of at most the
  // smallest normal double.
  double x[3] = {b[0], b[1], b[2]};
  for (int k = 0; k < 3; ++k) std::swap(x[k], x[swaps[k]]);
  x[1] = x[1] - a[1][0] * x[0];
  x[2] = x[2] - (a[2][0] * x[0] + a[2][1] * x[1]);
  for (int i = 0; i < 3; ++i) {
    if (std::abs(a[i][i]) > std::numeric_limits<double>::min()) {
      x[i] = x[i] / a[i][i];
    } else {
      x[i] = 0.0;
    }
  }
  x[1] = x[1] - a[2][1] * x[2];
  x[0] = x[0] - (a[1][0] * x[1] + a[2][0] * x[2]);
  for (int k = 2; k >= 0; --k) std::swap(x[k], x[swaps[k]]);
  for (int i = 0; i < 3; ++i) change[i] = x[i];
}

void householderQr9x5(double *matrix, double *tau) {
  constexpr int kRows = 9, kColumns = 5;
  for (int k = 0; k < kColumns; ++k) {
    // Rows k .. 8 of column k: the reflector maps them to (beta, 0, .., 0).
    double *column = matrix + (kRows + 1) * k;
    const int n = kRows - k;
    const double tailNorm =
        pairwiseSum(n - 1, [column](int i) { return column[1 + i] * column[1 + i]; });
    const double c0 = column[0];
    double beta, t;
    if (tailNorm <= std::numeric_limits<double>::min()) {
      // Already of that form (or too small to scale): the identity.
      t = 0.0;
      beta = c0;
      for (int i = 1; i < n; ++i) column[i] = 0.0;
    } else {
      // beta of the sign opposite to c0, so that c0 - beta does not cancel.
      beta = std::sqrt(c0 * c0 + tailNorm);
      if (c0 >= 0.0) beta = -beta;
      const double divisor = c0 - beta;
      for (int i = 1; i < n; ++i) column[i] = column[i] / divisor;
      t = (beta - c0) / beta;
    }
    tau[k] = t;
    column[0] = beta;
    if (t == 0.0) continue;
    // Each column j right of k, rows k .. 8: b -= t v (v^T b) with v = (1,
    // essential), as w = essential . b_tail + b_0, b_0 -= t w, b_tail -=
    // (t essential) w.
    for (int j = k + 1; j < kColumns; ++j) {
      double *b = matrix + kRows * j + k;
      double w = pairwiseSum(n - 1, [column, b](int i) { return column[1 + i] * b[1 + i]; });
      w = w + b[0];
      b[0] = b[0] - t * w;
      for (int i = 1; i < n; ++i) b[i] = b[i] - (t * column[i]) * w;
    }
  }
}

void traceConstraintsBaseline(const double *m, const double *e, double *equations) {
  traceConstraintRows(m, e, equations);
}

void linearProductsBaseline(const double *a, const double *b, int quads, double *products) {
  linearProductQuads(a, b, quads, products);
}

void cofactorTermsBaseline(const double *x, const double *nextY, const double *afterOne,
                           const double *afterY, const double *nextOne, double *terms) {
  cofactorTermLanes(x, nextY, afterOne, afterY, nextOne, terms);
}

void householderNullSpaceBaseline(const double *packed, const double *tau, double *q) {
  nullSpaceLanes(packed, tau, q);
}

bool eliminateLeadingColumnsBaseline(double *rows[kSystemRows]) { return eliminate(rows); }

void equationValuesBaseline(const double *a, const double *absolute, const double *m, double *out,
                            double *terms) {
  values(a, absolute, m, out, terms);
}

void equationJacobianBaseline(const double *a, const double *g0, const double *g1, const double *g2,
                              double *out) {
  jacobian(a, g0, g1, g2, out);
}

void traceConstraints(const double *m, const double *e, double *equations) {
#if defined(__x86_64__)
  if (util::cpuHasAvx()) return traceConstraintsAvx(m, e, equations);
#endif
  traceConstraintsBaseline(m, e, equations);
}

void linearProducts(const double *a, const double *b, int quads, double *products) {
#if defined(__x86_64__)
  if (util::cpuHasAvx()) return linearProductsAvx(a, b, quads, products);
#endif
  linearProductsBaseline(a, b, quads, products);
}

void cofactorTerms(const double *x, const double *nextY, const double *afterOne,
                   const double *afterY, const double *nextOne, double *terms) {
#if defined(__x86_64__)
  if (util::cpuHasAvx()) return cofactorTermsAvx(x, nextY, afterOne, afterY, nextOne, terms);
#endif
  cofactorTermsBaseline(x, nextY, afterOne, afterY, nextOne, terms);
}

void householderNullSpace(const double *packed, const double *tau, double *q) {
#if defined(__x86_64__)
  if (util::cpuHasAvx()) return householderNullSpaceAvx(packed, tau, q);
#endif
  householderNullSpaceBaseline(packed, tau, q);
}

bool eliminateLeadingColumns(double *rows[kSystemRows]) {
#if defined(__x86_64__)
  if (util::cpuHasAvx()) return eliminateAvx(rows);
#endif
  return eliminateLeadingColumnsBaseline(rows);
}

void equationValues(const double *a, const double *absolute, const double *m, double *out,
                    double *terms) {
#if defined(__x86_64__)
  if (util::cpuHasAvx()) return valuesAvx(a, absolute, m, out, terms);
#endif
  equationValuesBaseline(a, absolute, m, out, terms);
}

void equationJacobian(const double *a, const double *g0, const double *g1, const double *g2,
                      double *out) {
#if defined(__x86_64__)
  if (util::cpuHasAvx()) return jacobianAvx(a, g0, g1, g2, out);
#endif
  equationJacobianBaseline(a, g0, g1, g2, out);
}

}  // namespace tracker

#undef ORVANDEL_ALWAYS_INLINE
