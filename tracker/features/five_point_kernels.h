#ifndef ORVANDEL_TRACKER_FEATURES_FIVE_POINT_KERNELS_H_
#define ORVANDEL_TRACKER_FEATURES_FIVE_POINT_KERNELS_H_

// The loops of the five-point solver that work on its ten cubic equations
// over twenty monomials: the Gauss-Jordan elimination of their leading ten
// monomials and the products of the equations with a vector of monomials
// that the Gauss-Newton polish takes. Each is written once on vectors of four
// doubles and compiled twice, for the build's baseline and, by a function
// attribute, for AVX; the dispatching entry points pick the latter where
// util::cpuHasAvx() holds. Both compile each entry from the same scalar
// operations in the same order (no fused multiply-add), so they give equal
// bits on every processor.

namespace tracker {

constexpr int kSystemRows = 10;
constexpr int kSystemColumns = 20;

// Rows of the equations padded to whole vectors of four.
constexpr int kPaddedSystemRows = 12;

// Gauss-Jordan elimination with partial pivoting of the first ten columns
// of the ten rows rows[0..9], each 32-byte aligned and 20 long; pivoting
// swaps the pointers. Afterwards the row rows[i] reads m_i + r_i . rest = 0
// with r_i its last ten entries, the first ten being left undefined. False
// when a pivot vanishes against the largest entry of the first ten columns
// (a degenerate sample).
bool eliminateLeadingColumns(double *rows[kSystemRows]);

// For the equations A as 12 x 20 column-major (32-byte aligned, rows 10
// and 11 zero) and their entry-wise absolute values `absolute` in the same
// layout: values = A m and terms = |A| |m| (rows 0..9 written), each row's
// products summed from the first monomial to the last.
void equationValues(const double *a, const double *absolute, const double *m, double *values,
                    double *terms);

// jacobian (10 x 3, column-major) = A [g0 g1 g2], each entry summed from the
// first monomial to the last.
void equationJacobian(const double *a, const double *g0, const double *g1, const double *g2,
                      double *jacobian);

// The nine trace constraints (M E)_ij = sum_k M_ik E_kj = 0 as cubics over
// the monomials of cubic_monomials.h: m holds the quadratic entries of M
// (row-major, 10 coefficients each), e the linear ones of E (row-major, 4
// each). Row 3 i + j of `equations` (10 x 20, column-major; other rows left
// alone) receives the coefficients, each summed from zero over k, then over
// the monomials of M_ik, then over those of E_kj. Three constraints of a row
// i share M_ik and go side by side in the lanes of a vector.
void traceConstraints(const double *m, const double *e, double *equations);

// The quadratic products a_p b_p of linear polynomials over the first 4
// monomials, p < 4 quads, stored lane by lane: coefficient i of a_p is
// a[16 (p / 4) + 4 i + p % 4] (b alike), coefficient c of a_p b_p goes to
// products[40 (p / 4) + 4 c + p % 4]. Each coefficient is summed from +0 over
// the pairs of terms (i, j), i then j increasing, that give its monomial: the
// products of the trace and determinant constraints, four side by side.
void linearProducts(const double *a, const double *b, int quads, double *products);

// The three cofactor terms of det B(z) by its x column, lane l < 3 for row
// l: x (y' one'' - y'' one') with y', one' of the next row and y'', one'' of
// the one after, polynomials in z of degree 3 (x, y) and 4 (one). Inputs
// and the output (degree 10) lane by lane: coefficient k of lane l at
// [4 k + l] (lane 3 is computed from whatever it holds and may be ignored).
// Each polynomial product sums from +0 over i then j increasing, as the
// scalar product did.
void cofactorTerms(const double *x, const double *nextY, const double *afterOne,
                   const double *afterY, const double *nextOne, double *terms);

// The Householder QR decomposition of the 9x5 column-major `matrix`, in
// place, with the operations and rounding of Eigen's HouseholderQR of a
// fixed 9x5 matrix as the build's baseline target compiles it (vectors of
// two doubles), which the solver used before; plain scalar code, so the bits
// are the same on every processor. R on and above the diagonal, below it
// the essential parts of the reflectors H_k = I - tau_k v_k v_k^T, v_k =
// (0, .., 0, 1, essential), and the five tau_k. Every sum of products (the
// squared norm of a column's tail and the dot products of a reflector with
// the columns right of it) is summed as that library sums a vector from its
// first element in pairs of lanes (pairwiseSum() in the source).
void householderQr9x5(double *matrix, double *tau);

// The Gauss-Newton step of the polish: change = -(J^T J)^-1 J^T values for
// the 10 x 3 column-major `jacobian` and the ten `values`, with the
// operations and rounding of Eigen's (J^T J).ldlt().solve(-J^T values) as
// the build's baseline target compiles it, which the polish used before:
// each entry of J^T J and J^T values summed over the ten rows as that
// library's unrolled reduction of five pairs of lanes does, on pairs of rows
// as it does (vectors of two doubles, the same on every x86-64 processor),
// then, in scalar code, an LDL^T decomposition with diagonal pivoting and its
// solve, which sets the components of vanishing pivots to zero.
void gaussNewtonChange(const double *jacobian, const double *values, double *change);

// The last four columns of Q = H0 H1 H2 H3 H4, the product of the
// Householder reflectors H_k = I - tau_k v_k v_k^T of a 9x5 QR
// decomposition, with v_k = (0, .., 0, 1, packed(k + 1 .., k)) in the
// column-major 9x5 `packed`: the reflectors applied from H4 down to H0 to
// the last four unit vectors of 9, the four columns side by side in the
// lanes of a vector. q is 9x4 row-major. Per column: dot = q(k, c) +
// packed(r, k) q(r, c) summed for r = k + 1 .. 8 in order, dot *= tau_k,
// then q(k, c) -= dot and q(r, c) -= dot packed(r, k).
void householderNullSpace(const double *packed, const double *tau, double *q);

// The same, compiled for the baseline only: the reference of the tests.
void householderNullSpaceBaseline(const double *packed, const double *tau, double *q);
void cofactorTermsBaseline(const double *x, const double *nextY, const double *afterOne,
                           const double *afterY, const double *nextOne, double *terms);
void linearProductsBaseline(const double *a, const double *b, int quads, double *products);
void traceConstraintsBaseline(const double *m, const double *e, double *equations);
bool eliminateLeadingColumnsBaseline(double *rows[kSystemRows]);
void equationValuesBaseline(const double *a, const double *absolute, const double *m,
                            double *values, double *terms);
void equationJacobianBaseline(const double *a, const double *g0, const double *g1, const double *g2,
                              double *jacobian);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_FIVE_POINT_KERNELS_H_
