// The gate and the generic update for a Jacobian given in factors,
// H = A + B C (see factored_jacobian.h). Only the products with P differ
// from the dense forms; the decision and the update that follow are shared.

#include <algorithm>
#include <cstring>

#include "odometry/filter/column_kernels.h"
#include "odometry/filter/ekf_implementation.h"
#include "odometry/filter/lower_product_update.h"
#include "parameters/parameters.h"
#include "util/logging.h"

namespace odometry {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

void EKFImplementation::checkFactoredShapes(const FactoredJacobian &H,
                                            const Eigen::Ref<const VectorXd> &predicted,
                                            const Eigen::Ref<const VectorXd> &measured) const {
  const Index r = H.through.cols();
  ORVANDEL_CHECK(H.cols() <= stateSize_ && predicted.size() == H.rows() &&
                 measured.size() == H.rows() && H.through.rows() == H.rows() &&
                 (r == 0 || (H.inner.rows() == r && H.inner.cols() == H.cols())));
}

namespace {

// out = C G (R x R) over the k used columns, out(s, t) the sum from zero
// of G(columns[i], t) C(s, i) in the order of i. The R R sums are formed
// side by side, each a chain of additions of its own, instead of one after
// another.
template <int R>
void innerTimesInner(const util::GrowOnlyMatrix &G, const Index *columns,
                     const util::GrowOnlyMatrix &usedInner, Index k, MatrixXd &out) {
  double sum[R][R] = {};
  for (Index i = 0; i < k; ++i) {
    const double *c = usedInner.col(i).data();
    for (int t = 0; t < R; ++t) {
      const double g = G(columns[i], t);
      for (int s = 0; s < R; ++s) sum[s][t] += g * c[s];
    }
  }
  for (int t = 0; t < R; ++t) {
    for (int s = 0; s < R; ++s) out(s, t) = sum[s][t];
  }
}

}  // namespace

// P H' and H P H' from the factors. With P symmetric, row j of P is its
// column j, so every product below walks contiguous columns:
//   P H' = P A' + G B' with G = P C' (n x r), one scaled column of P per
//   non-zero of A;
//   H P H' = A (P H') + B (C P H'), and C P H' = (H G)' = (A G + B (C G))',
//   which is only r wide, so H P H' costs a few products per non-zero of A.
Index EKFImplementation::projectFactored(const FactoredJacobian &H, InnovationFactor &factor) {
  const MatrixXd &P = P_.read();
  const Index m = H.rows(), a = H.cols(), n = P.cols(), r = H.through.cols();
  const util::GrowOnlyMatrix &A = H.direct;
  const util::GrowOnlyMatrix &B = H.through;
  // The non-zeros of A grouped by row, in column order within each row. A is
  // read once as one contiguous run (its columns follow each other): its
  // non-zeros are listed in column order, split into row and column, counted
  // by row, then placed.
  directStart_.assign(static_cast<std::size_t>(m + 1), 0);
  usedColumn_.assign(static_cast<std::size_t>(a), 0);
  if (nonZeroRow_.size() < static_cast<std::size_t>(m * a)) {
    nonZeroIndex_.resize(static_cast<std::size_t>(m * a));
    nonZeroRow_.resize(static_cast<std::size_t>(m * a));
    nonZeroColumn_.resize(static_cast<std::size_t>(m * a));
  }
  const Index nonZeros = nonZeroRows(A.data(), m * a, nonZeroIndex_.data());
  // Raw pointers: stores through the members' own would make the compiler
  // read every member again after each store.
  const Index *nonZeroIndex = nonZeroIndex_.data();
  Index *nonZeroRow = nonZeroRow_.data(), *nonZeroColumn = nonZeroColumn_.data();
  Index *directStart = directStart_.data();
  char *usedColumn = usedColumn_.data();
  Index column = 0, columnStart = 0;
  for (Index q = 0; q < nonZeros; ++q) {
    while (nonZeroIndex[q] >= columnStart + m) {
      ++column;
      columnStart += m;
    }
    const Index row = nonZeroIndex[q] - columnStart;
    nonZeroRow[q] = row;
    nonZeroColumn[q] = column;
    ++directStart[row + 1];
    usedColumn[column] = 1;
  }
  for (Index i = 0; i < m; ++i) directStart[i + 1] += directStart[i];
  directColumn_.resize(static_cast<std::size_t>(nonZeros));
  directValue_.resize(static_cast<std::size_t>(nonZeros));
  directData_.resize(static_cast<std::size_t>(nonZeros));
  directFill_.assign(directStart_.begin(), directStart_.end() - 1);
  Index *directColumn = directColumn_.data(), *directFill = directFill_.data();
  double *directValue = directValue_.data();
  const double **directData = directData_.data();
  for (Index q = 0; q < nonZeros; ++q) {
    const Index i = nonZeroRow[q], j = nonZeroColumn[q];
    const Index at = directFill[i]++;
    directColumn[at] = j;
    directValue[at] = A(i, j);
    directData[at] = P.col(j).data();
  }
  for (Index j = 0; r > 0 && j < a; ++j) {
    const double *c = H.inner.col(j).data();
    for (Index t = 0; t < r; ++t) {
      if (c[t] != 0.0) usedColumn_[static_cast<std::size_t>(j)] = 1;
    }
  }
  factor.columns.clear();
  for (Index j = 0; j < a; ++j) {
    if (usedColumn_[static_cast<std::size_t>(j)]) factor.columns.push_back(j);
  }
  const Index k = static_cast<Index>(factor.columns.size());

  util::GrowOnlyMatrix &usedInner = usedInner_;
  usedInner.resize(r, k);
  util::GrowOnlyMatrix &G = innerProductWork_;
  G.resize(n, r);
  if (r > 0) {
    usedColumnData_.resize(static_cast<std::size_t>(k));
    for (Index i = 0; i < k; ++i) {
      usedInner.col(i) = H.inner.col(factor.columns[i]);
      usedColumnData_[static_cast<std::size_t>(i)] = P.col(factor.columns[i]).data();
    }
    // G = P C': each column a sum of scaled columns of P, read in place with
    // the bits of the product of those columns gathered (n x k), all r
    // columns of G in one pass over them.
    G.setZero();
    addColumnListProducts(usedColumnData_.data(), n, n, k, usedInner.data(), r, r, G.data(),
                          G.outerStride(), gatheredColumns_);
  }
  // Column i of P H': row i's scaled columns of P, then G times row i of B.
  // Rows of one observation share their columns of A (the same pose): two
  // such rows take them in one pass.
  const auto sameColumns = [this](Index i, Index j) {
    const Index *c = directColumn_.data();
    return directStart_[i + 1] - directStart_[i] == directStart_[j + 1] - directStart_[j] &&
           std::equal(c + directStart_[i], c + directStart_[i + 1], c + directStart_[j]);
  };
  util::GrowOnlyMatrix &ph = factor.ph;
  ph.resize(n, m);
  // Row i of B, read only when B has columns: an m x 0 B may have no data,
  // and no pointer may then be formed past it.
  const auto throughRow = [&B, r](Index i) { return r > 0 ? B.data() + i : nullptr; };
  for (Index i = 0; i < m;) {
    const Index begin = directStart_[i], count = directStart_[i + 1] - begin;
    if (i + 1 < m && sameColumns(i, i + 1)) {
      const Index next = directStart_[i + 1];
      sumScaledColumnsPlusProductPair(directData_.data() + begin, directValue_.data() + begin,
                                      directValue_.data() + next, count, n, G.data(),
                                      G.outerStride(), r, throughRow(i), throughRow(i + 1),
                                      B.outerStride(), ph.col(i).data(), ph.col(i + 1).data());
      i += 2;
      continue;
    }
    sumScaledColumnsPlusProduct(directData_.data() + begin, directValue_.data() + begin, count, n,
                                G.data(), G.outerStride(), r, throughRow(i), B.outerStride(),
                                ph.col(i).data());
    ++i;
  }

  // H P H' is symmetric: A (P H') is formed on one triangle and mirrored.
  // Entry (row, i) is a sum over row's non-zeros of A, of entries of row i
  // of H P (column i of P H'): from H P, the transposed copy, the entries
  // i = 0 .. row lie together in each column.
  util::GrowOnlyMatrix &hp = transposedProductWork_;
  hp.resize(m, n);
  transposeInto(ph.data(), ph.outerStride(), n, m, hp.data(), hp.outerStride());
  util::GrowOnlyMatrix &hph = factor.hph;
  hph.resize(m, m);
  sparseRowsTimesTransposed(directStart_.data(), directColumn_.data(), directValue_.data(), m,
                            hp.data(), hp.outerStride(), hph.data(), hph.outerStride());
  mirrorUpperTriangle(hph);
  if (r > 0) {
    // T = H G = A G + B (C G), m x r. Each entry of A G and of C G is the
    // sum from zero of its terms value * G(column, t) and G(column, t) *
    // C(s, i) in the order of A's non-zeros and of the used columns, the
    // bits of a row update by value * G.row and of the outer products; it
    // is kept in a register while it is summed instead of in the matrix.
    util::GrowOnlyMatrix &T = throughWork_;
    T.resize(m, r);
    for (Index row = 0; row < m; ++row) {
      for (Index t = 0; t < r; ++t) {
        double sum = 0.0;
        for (Index e = directStart_[row]; e < directStart_[row + 1]; ++e) {
          sum += directValue_[e] * G(directColumn_[e], t);
        }
        T(row, t) = sum;
      }
    }
    innerInnerWork_.resize(r, r);  // C G = C P C'
    if (r == 3) {
      innerTimesInner<3>(G, factor.columns.data(), usedInner, k, innerInnerWork_);
    } else {
      for (Index t = 0; t < r; ++t) {
        for (Index s = 0; s < r; ++s) {
          double sum = 0.0;
          for (Index i = 0; i < k; ++i) sum += G(factor.columns[i], t) * usedInner(s, i);
          innerInnerWork_(s, t) = sum;
        }
      }
    }
    T.noalias() += B * innerInnerWork_;
    addLowerProductTransposed(B, T, hph);
  }
  mirrorLowerTriangle(hph);
  return nonZeros;
}

int EKFImplementation::testUpdate(const FactoredJacobian &H,
                                  const Eigen::Ref<const VectorXd> &predicted,
                                  const Eigen::Ref<const VectorXd> &measured,
                                  double standardDeviation, double rmsThreshold) {
  checkFactoredShapes(H, predicted, measured);
  const int early =
      gateBeforeProjection(H.allFinite(), predicted, measured, standardDeviation, rmsThreshold);
  if (early >= 0) return early;
  recordFactoredGate(H, projectFactored(H, gateFactor_));
  gateCovarianceWrites_ = P_.writes();
  gateFactoredProjected_ = true;
  return chiSquareGate(gateFactor_);
}

void EKFImplementation::recordFactoredGate(const FactoredJacobian &H, Index nonZeros) {
  FactoredGateRecord &g = gateFactored_;
  g.rows = H.rows();
  g.cols = H.cols();
  g.through = H.through;
  g.inner = H.inner;
  const std::size_t count = static_cast<std::size_t>(nonZeros);
  g.nonZeroIndex.assign(nonZeroIndex_.begin(), nonZeroIndex_.begin() + nonZeros);
  g.nonZeroValue.resize(count);
  const double *A = H.direct.data();
  for (std::size_t q = 0; q < count; ++q) g.nonZeroValue[q] = A[g.nonZeroIndex[q]];
}

namespace {

bool sameBits(const util::GrowOnlyMatrix &a, const util::GrowOnlyMatrix &b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(),
                                       static_cast<std::size_t>(a.size()) * sizeof(double)) == 0);
}

}  // namespace

// The projection reads A only where it is not zero (a zero of either sign
// adds nothing), B and C whole, and P: the same non-zeros of A at the same
// places, the same B and C and no write to P since leave every product as
// the gate formed it. A NaN counts as a non-zero, and the gate kept only
// finite ones, so an H that is not finite never fits.
bool EKFImplementation::gateProjectionFits(const FactoredJacobian &H) {
  const FactoredGateRecord &g = gateFactored_;
  if (!gateFactoredProjected_ || P_.writes() != gateCovarianceWrites_ || H.rows() != g.rows ||
      H.cols() != g.cols || !sameBits(H.through, g.through) || !sameBits(H.inner, g.inner)) {
    return false;
  }
  const Index size = H.rows() * H.cols();
  if (nonZeroIndex_.size() < static_cast<std::size_t>(size)) {
    nonZeroIndex_.resize(static_cast<std::size_t>(size));
  }
  const Index nonZeros = nonZeroRows(H.direct.data(), size, nonZeroIndex_.data());
  if (static_cast<std::size_t>(nonZeros) != g.nonZeroIndex.size()) return false;
  const double *A = H.direct.data();
  for (std::size_t q = 0; q < g.nonZeroIndex.size(); ++q) {
    if (nonZeroIndex_[q] != g.nonZeroIndex[q] ||
        std::memcmp(&A[g.nonZeroIndex[q]], &g.nonZeroValue[q], sizeof(double)) != 0) {
      return false;
    }
  }
  return true;
}

double EKFImplementation::updateIsotropic(const FactoredJacobian &H,
                                          const Eigen::Ref<const VectorXd> &predicted,
                                          const Eigen::Ref<const VectorXd> &measured,
                                          double standardDeviation) {
  setIsotropicNoise(standardDeviation, H.rows());
  checkFactoredShapes(H, predicted, measured);
  innovation_ = measured - predicted;
  // The last gate projected only a finite H: one that fits it needs no test.
  const bool gated = gateProjectionFits(H);
  if ((!gated && !H.allFinite()) || !innovation_.allFinite() || !isotropicNoiseFinite()) {
    return skippedUpdateNorm();
  }
  if (!gated) projectFactored(H, updateFactor_);
  // Only the Joseph form needs H itself.
  if (parameters_->odometry.josephFormUpdate) H.toDense(denseJacobianWork_);
  return applyProjectedUpdate(gated ? gateFactor_ : updateFactor_, denseJacobianWork_);
}

}  // namespace odometry
