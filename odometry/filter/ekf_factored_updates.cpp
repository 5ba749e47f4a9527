// The gate and the generic update for a Jacobian given in factors,
// H = A + B C (see factored_jacobian.h). Only the products with P differ
// from the dense forms; the decision and the update that follow are shared.

#include <algorithm>

#include "odometry/filter/ekf_implementation.h"
#include "parameters/parameters.h"
#include "util/logging.h"

namespace odometry {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

void EKFImplementation::checkFactoredShapes(const FactoredJacobian &H, const VectorXd &predicted,
                                            const VectorXd &measured) const {
  const Index r = H.through.cols();
  ORVANDEL_CHECK(H.cols() <= stateSize_ && predicted.size() == H.rows() &&
                 measured.size() == H.rows() && H.through.rows() == H.rows() &&
                 (r == 0 || (H.inner.rows() == r && H.inner.cols() == H.cols())));
}

// P H' and H P H' from the factors. With P symmetric, row j of P is its
// column j, so every product below walks contiguous columns:
//   P H' = P A' + (P C') B', one scaled column of P per non-zero of A;
//   H P H' = A (P H') + B (C (P H')), where A and C read only the rows of
//   P H' at the columns H uses.
void EKFImplementation::projectFactored(const FactoredJacobian &H, InnovationFactor &factor) {
  const Index m = H.rows(), a = H.cols(), n = P_.cols(), r = H.through.cols();
  const MatrixXd &A = H.direct;
  // The non-zeros of A row by row. Every entry is written and only the
  // non-zero ones are counted: no branch on the (unpredictable) pattern.
  const std::size_t entries = static_cast<std::size_t>(m * a);
  if (directColumn_.size() < entries) {
    directColumn_.resize(entries);
    directValue_.resize(entries);
  }
  directStart_.assign(1, 0);
  usedColumn_.assign(static_cast<std::size_t>(a), 0);
  std::size_t count = 0;
  for (Index i = 0; i < m; ++i) {
    for (Index j = 0; j < a; ++j) {
      const double v = A(i, j);
      const bool nonZero = v != 0.0;
      directColumn_[count] = j;
      directValue_[count] = v;
      count += nonZero;
      usedColumn_[static_cast<std::size_t>(j)] |= static_cast<char>(nonZero);
    }
    directStart_.push_back(static_cast<Index>(count));
  }
  for (Index j = 0; r > 0 && j < a; ++j) {
    if (!(H.inner.col(j).array() == 0.0).all()) usedColumn_[static_cast<std::size_t>(j)] = 1;
  }
  factor.columns.clear();
  for (Index j = 0; j < a; ++j) {
    if (usedColumn_[static_cast<std::size_t>(j)]) factor.columns.push_back(j);
  }
  const Index k = static_cast<Index>(factor.columns.size());
  // The columns of P read, kept so that a later update can tell whether
  // they are still the same.
  factor.rows.resize(n, k);
  for (Index i = 0; i < k; ++i) factor.rows.col(i) = P_.col(factor.columns[i]);

  MatrixXd &ph = factor.ph;
  ph.resize(n, m);
  for (Index i = 0; i < m; ++i) {
    double *column = ph.col(i).data();
    std::fill(column, column + n, 0.0);
    // Four terms per pass over the column where there are four, added in
    // the order of one pass per term.
    Index e = directStart_[i];
    const Index end = directStart_[i + 1];
    for (; e + 4 <= end; e += 4) {
      const double *c0 = P_.col(directColumn_[e]).data(), *c1 = P_.col(directColumn_[e + 1]).data();
      const double *c2 = P_.col(directColumn_[e + 2]).data();
      const double *c3 = P_.col(directColumn_[e + 3]).data();
      const double v0 = directValue_[e], v1 = directValue_[e + 1];
      const double v2 = directValue_[e + 2], v3 = directValue_[e + 3];
      for (Index row = 0; row < n; ++row) {
        column[row] = (((column[row] + v0 * c0[row]) + v1 * c1[row]) + v2 * c2[row]) + v3 * c3[row];
      }
    }
    for (; e < end; ++e) {
      const double *c0 = P_.col(directColumn_[e]).data();
      const double v0 = directValue_[e];
      for (Index row = 0; row < n; ++row) column[row] += v0 * c0[row];
    }
  }
  if (r > 0) {
    usedInner_.resize(r, k);
    for (Index i = 0; i < k; ++i) usedInner_.col(i) = H.inner.col(factor.columns[i]);
    innerProductWork_.noalias() = factor.rows * usedInner_.transpose();
    ph.noalias() += innerProductWork_ * H.through.transpose();
  }

  // H P H' is symmetric: its lower triangle is formed, then mirrored.
  MatrixXd &hph = factor.hph;
  hph.resize(m, m);
  for (Index i = 0; i < m; ++i) {
    const double *column = ph.col(i).data();
    for (Index row = i; row < m; ++row) {
      double sum = 0.0;
      for (Index e = directStart_[row]; e < directStart_[row + 1]; ++e) {
        sum += directValue_[e] * column[directColumn_[e]];
      }
      hph(row, i) = sum;
    }
  }
  if (r > 0) {
    usedProductWork_.resize(k, m);
    for (Index i = 0; i < k; ++i) usedProductWork_.row(i) = ph.row(factor.columns[i]);
    throughWork_.noalias() = usedInner_ * usedProductWork_;
    hph.triangularView<Eigen::Lower>() += H.through * throughWork_;
  }
  mirrorLowerTriangle(hph);
}

bool EKFImplementation::gateFactoredFits(const FactoredJacobian &H) const {
  if (!gateFactoredProjected_ || !H.sameBits(gateFactored_)) return false;
  return sameColumns(P_, gateFactor_.columns, gateFactor_.rows);
}

int EKFImplementation::testUpdate(const FactoredJacobian &H, const VectorXd &predicted,
                                  const VectorXd &measured, double standardDeviation,
                                  double rmsThreshold) {
  checkFactoredShapes(H, predicted, measured);
  const int early =
      gateBeforeProjection(H.allFinite(), predicted, measured, standardDeviation, rmsThreshold);
  if (early >= 0) return early;
  projectFactored(H, gateFactor_);
  gateFactored_ = H;
  gateFactoredProjected_ = true;
  return chiSquareGate(gateFactor_);
}

double EKFImplementation::updateIsotropic(const FactoredJacobian &H, const VectorXd &predicted,
                                          const VectorXd &measured, double standardDeviation) {
  const Index m = H.rows();
  noiseWork_ = standardDeviation * standardDeviation * noiseScale_ * MatrixXd::Identity(m, m);
  checkFactoredShapes(H, predicted, measured);
  innovationVector_ = measured - predicted;
  if (!H.allFinite() || !innovationVector_.allFinite() || !noiseWork_.allFinite()) {
    return skippedUpdateNorm();
  }
  const bool gated = gateFactoredFits(H);
  if (!gated) projectFactored(H, updateFactor_);
  // Only the Joseph form needs H itself.
  if (parameters_->odometry.josephFormUpdate) H.toDense(denseJacobianWork_);
  return applyProjectedUpdate(gated ? gateFactor_ : updateFactor_, denseJacobianWork_);
}

}  // namespace odometry
