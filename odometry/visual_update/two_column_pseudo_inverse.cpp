// The pseudo-inverse of M = [x y] (3x2) through the complete orthogonal
// decomposition of the padded [M | 0], and the same steps written out for the
// common case.
//
// With column pivoting, the decomposition's QR takes the longer column x
// first (y when it is strictly longer), reflects it onto e1 with a Householder
// reflector H0 = I - tau0 v0 v0^T, v0 = (1, e1, e2), applies H0 to y, then
// reflects the lower two entries of H0 y with H1 (v1 = (1, e)). R is then
// [[beta0, r01], [0, beta1]] and the zero third column leaves R12 = 0, so the
// reflectors that would zero R12 from the right have tau = 0 and change
// nothing. The pseudo-inverse is the upper 2x2 R^-1 times the top rows of
// H1 H0, with its rows swapped back when y was taken first.
//
// The written-out steps repeat the library's operations in its order, read
// from its code: the norms of a column summed from the top, the reflector's
// beta = -sign(c0) sqrt(c0^2 + |tail|^2), essential = tail / (c0 - beta),
// tau = (beta - c0) / beta; a reflector applied as t = v_tail . col + col_0,
// col_0 -= tau t, col_tail -= t (tau v_tail); the back substitution
// multiplying by 1 / R(i, i). The library sums the dot products either from
// a zero start or from the first product, which differ only in the sign of
// a zero sum; the written-out path leaves those cases, as well as rank 1,
// negligible tails and extreme scales, to the library.

#include "odometry/visual_update/two_column_pseudo_inverse.h"

#include <Eigen/Dense>
#include <cfloat>
#include <cmath>
#include <limits>

namespace odometry {

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// Column norms inside these bounds keep every square and product of the
// written-out steps far from overflow and underflow.
constexpr double kSmallestNorm = 1e-100;
constexpr double kLargestNorm = 1e100;

bool normWithinBounds(double n) { return n >= kSmallestNorm && n <= kLargestNorm; }

// A Householder reflector turning (c0, t1, ...) into (beta, 0, ...), for a
// tail whose squared norm is above the library's negligible level (below it
// the library takes tau = 0, which the caller leaves to the library).
struct Reflector {
  double beta;
  double tau;
};

Reflector reflect(double c0, double tailSquaredNorm) {
  double beta = std::sqrt(c0 * c0 + tailSquaredNorm);
  if (c0 >= 0.0) beta = -beta;
  return Reflector{beta, (beta - c0) / beta};
}

// The written-out decomposition; false where it hands over to the library.
bool writtenOut(const PseudoInverseInput &M, PseudoInverse &out) {
  const double n0 = std::sqrt((M(0, 0) * M(0, 0) + M(1, 0) * M(1, 0)) + M(2, 0) * M(2, 0));
  const double n1 = std::sqrt((M(0, 1) * M(0, 1) + M(1, 1) * M(1, 1)) + M(2, 1) * M(2, 1));
  // Also false for non-finite entries, whose norms are not finite.
  if (!normWithinBounds(n0) || !normWithinBounds(n1)) return false;
  const bool swapped = n1 > n0;
  const double *x = swapped ? M.col(1).data() : M.col(0).data();
  const double *y = swapped ? M.col(0).data() : M.col(1).data();
  const double nx = swapped ? n1 : n0;
  const double ny = swapped ? n0 : n1;
  const double largest = nx * kEpsilon;
  const double thresholdHelper = largest * largest / 3.0;
  if (nx * nx < thresholdHelper * 3.0) return false;

  // H0 from x.
  const double tail0 = x[1] * x[1] + x[2] * x[2];
  if (tail0 <= DBL_MIN) return false;
  const Reflector h0 = reflect(x[0], tail0);
  const double e1 = x[1] / (x[0] - h0.beta);
  const double e2 = x[2] / (x[0] - h0.beta);
  if (e1 == 0.0 || e2 == 0.0) return false;

  // H0 applied to y.
  const double p1 = e1 * y[1];
  const double p2 = e2 * y[2];
  if (p1 == 0.0 && p2 == 0.0) return false;
  const double t = (p1 + p2) + y[0];
  const double r01 = y[0] - h0.tau * t;
  const double y1 = y[1] - t * (h0.tau * e1);
  const double y2 = y[2] - t * (h0.tau * e2);

  // y's norm below the first row: downdated, or summed again when the
  // downdate has lost its accuracy.
  double temp = std::abs(r01) / ny;
  temp = (1.0 + temp) * (1.0 - temp);
  temp = temp < 0.0 ? 0.0 : temp;
  const double ratio = ny / ny;
  double nyBelow;
  if (temp * (ratio * ratio) <= std::sqrt(kEpsilon)) {
    nyBelow = std::sqrt(y1 * y1 + y2 * y2);
  } else {
    nyBelow = ny * std::sqrt(temp);
  }
  if (nyBelow * nyBelow < thresholdHelper * 2.0) return false;

  // H1 from (y1, y2).
  const double tail1 = y2 * y2;
  if (tail1 <= DBL_MIN) return false;
  const Reflector h1 = reflect(y1, tail1);
  const double e = y2 / (y1 - h1.beta);
  if (e == 0.0) return false;

  double maxPivot = std::abs(h0.beta);
  if (std::abs(h1.beta) > maxPivot) maxPivot = std::abs(h1.beta);
  const double rankThreshold = maxPivot * (kEpsilon * 3.0);
  if (!(std::abs(h0.beta) > rankThreshold) || !(std::abs(h1.beta) > rankThreshold)) return false;

  // H1 H0 applied to the identity, rows 0 and 1 kept.
  double c[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
  for (int j = 0; j < 3; ++j) {
    const double s = (e1 * c[1][j] + e2 * c[2][j]) + c[0][j];
    c[0][j] -= h0.tau * s;
    c[1][j] -= s * (h0.tau * e1);
    c[2][j] -= s * (h0.tau * e2);
  }
  for (int j = 0; j < 3; ++j) {
    const double q = e * c[2][j];
    if (q == 0.0) return false;
    const double s = q + c[1][j];
    c[1][j] -= h1.tau * s;
  }

  // R^-1 by back substitution, rows swapped back when y was taken first.
  const double inverse11 = 1.0 / h1.beta;
  const double inverse00 = 1.0 / h0.beta;
  const int row0 = swapped ? 1 : 0;
  for (int j = 0; j < 3; ++j) {
    const double x1 = c[1][j] * inverse11;
    out(row0, j) = (c[0][j] - x1 * r01) * inverse00;
    out(1 - row0, j) = x1;
  }
  return true;
}

}  // namespace

// The solve is the decomposition's own (Q* I, then T, then Z*, then the
// column permutation), step for step, so the result is the same to the last
// bit; only the workspace of Z* is a fixed-size vector here, where the
// library allocates a dynamic one on every call (the padded matrix never has
// full rank, so Z* is always applied).
PseudoInverse pseudoInverseByDecomposition(const PseudoInverseInput &M) {
  Eigen::Matrix3d padded = Eigen::Matrix3d::Zero();
  padded.leftCols<2>() = M;
  const Eigen::CompleteOrthogonalDecomposition<Eigen::Matrix3d> decomposition(padded);
  const Eigen::Index rank = decomposition.rank();
  Eigen::Matrix3d inverse;
  if (rank == 0) {
    inverse.setZero();
    return inverse.topRows<2>();
  }
  Eigen::Matrix3d c = Eigen::Matrix3d::Identity();
  c.applyOnTheLeft(decomposition.matrixQ().setLength(rank).adjoint());
  inverse.topRows(rank) = decomposition.matrixT()
                              .topLeftCorner(rank, rank)
                              .triangularView<Eigen::Upper>()
                              .solve(c.topRows(rank));
  constexpr Eigen::Index cols = 3;
  if (rank < cols) {
    inverse.bottomRows(cols - rank).setZero();
    Eigen::Vector3d workspace;
    for (Eigen::Index k = 0; k < rank; ++k) {
      if (k != rank - 1) inverse.row(k).swap(inverse.row(rank - 1));
      inverse.middleRows(rank - 1, cols - rank + 1)
          .applyHouseholderOnTheLeft(decomposition.matrixQTZ().row(k).tail(cols - rank).adjoint(),
                                     decomposition.zCoeffs()(k), &workspace(0));
      if (k != rank - 1) inverse.row(k).swap(inverse.row(rank - 1));
    }
  }
  inverse = decomposition.colsPermutation() * inverse;
  return inverse.topRows<2>();
}

PseudoInverse pseudoInverse(const PseudoInverseInput &M) {
  PseudoInverse out;
  if (writtenOut(M, out)) return out;
  return pseudoInverseByDecomposition(M);
}

}  // namespace odometry
