#include "odometry/filter/inertial_covariance.h"

#include <array>
#include <stdexcept>

namespace odometry {

using Eigen::Index;
using Eigen::MatrixXd;

namespace {

constexpr int kNoiseInputs = 12;

bool inBlock(int i, int begin, int size) { return begin >= 0 && i >= begin && i < begin + size; }

void addRange(const MatrixXd &M, int row, int begin, int size, SparseRows &out) {
  if (begin < 0) return;
  for (int k = begin; k < begin + size; ++k) out.add(row, k, M(row, k));
}

}  // namespace

void transitionPattern(const MatrixXd &F, const EkfStateLayout &layout, bool moving,
                       SparseRows &out) {
  const int n = static_cast<int>(F.rows());
  out.reset(n, n);
  for (int i = 0; i < n; ++i) {
    if (moving && inBlock(i, layout.pos, 3)) {
      out.add(i, i, F(i, i));
      out.add(i, layout.vel + i - layout.pos, F(i, layout.vel + i - layout.pos));
    } else if (moving && inBlock(i, layout.vel, 3)) {
      out.add(i, i, F(i, i));
      addRange(F, i, layout.ori, 4, out);
      addRange(F, i, layout.bga, 3, out);
      addRange(F, i, layout.baa, 3, out);
      addRange(F, i, layout.bat, 3, out);
    } else if (moving && inBlock(i, layout.ori, 4)) {
      addRange(F, i, layout.ori, 4, out);
      addRange(F, i, layout.bga, 3, out);
    } else {
      out.add(i, i, F(i, i));
    }
  }
  out.finish();
}

void noisePattern(const MatrixXd &G, const EkfStateLayout &layout, bool moving, SparseRows &out) {
  const int n = static_cast<int>(G.rows());
  out.reset(n, kNoiseInputs);
  for (int i = 0; i < n; ++i) {
    if (moving && inBlock(i, layout.vel, 3)) {
      addRange(G, i, 0, 6, out);
    } else if (moving && inBlock(i, layout.ori, 4)) {
      addRange(G, i, 3, 3, out);
    } else if (inBlock(i, layout.bga, 3)) {
      out.add(i, 6 + i - layout.bga, G(i, 6 + i - layout.bga));
    } else if (inBlock(i, layout.baa, 3)) {
      out.add(i, 9 + i - layout.baa, G(i, 9 + i - layout.baa));
    }
  }
  out.finish();
}

InertialCovariance::InertialCovariance(int inertialSize, int stateSize)
    : n_(inertialSize), rest_(stateSize - inertialSize) {
  if (n_ < 1 || rest_ < 0) {
    throw std::invalid_argument("InertialCovariance: the inertial size must be in 1..state size");
  }
  inertialLeft_ = eigenProductOrder(n_, n_, n_);
  noiseOrder_ = eigenProductOrder(n_, kNoiseInputs, n_);
  orderKnown_ = inertialLeft_.known && noiseOrder_.known;
  if (rest_ > 0) {
    crossRight_ = eigenProductOrder(rest_, n_, n_);
    crossLeft_ = eigenProductOrder(n_, n_, rest_);
    orderKnown_ = orderKnown_ && crossRight_.known && crossLeft_.known;
  }
  work_.resize(rest_, n_);
  crossWork_.resize(n_, rest_);
  blockWork_.resize(n_, n_);
  noiseWork_.resize(n_, kNoiseInputs);
}

void InertialCovariance::propagate(const MatrixXd &F, const MatrixXd &G, const MatrixXd &Q,
                                   const EkfStateLayout &layout, bool moving, MatrixXd &P) {
  if (!structuredApplies(F, G, Q, P)) {
    propagateDense(F, G, Q, P);
    return;
  }
  const Index ld = P.outerStride();
  transitionPattern(F, layout, moving, f_);
  noisePattern(G, layout, moving, g_);
  sparseTimesDense(f_, P.data(), ld, n_, blockWork_.data(), n_, inertialLeft_);
  noiseProduct(Q);
  // An overflow to inf in F P[I,I] or G Q would meet structural zeros in the
  // second products, where Eigen forms NaN from 0 * inf.
  if (!allFinite(blockWork_.data(), n_, n_, n_) ||
      !allFinite(gq_.value.data(), 1, static_cast<Index>(gq_.value.size()), 1)) {
    propagateDense(F, G, Q, P);
    return;
  }
  denseTimesSparseTransposed(blockWork_.data(), n_, n_, f_, P.data(), ld, inertialLeft_);
  addNoise(P);
  if (rest_ <= 0) return;
  denseTimesSparseTransposed(P.data() + n_, ld, rest_, f_, work_.data(), rest_, crossRight_);
  P.bottomLeftCorner(rest_, n_) = work_;
  sparseTimesDense(f_, P.data() + n_ * ld, ld, rest_, crossWork_.data(), n_, crossLeft_);
  P.topRightCorner(n_, rest_) = crossWork_;
}

bool InertialCovariance::structuredApplies(const MatrixXd &F, const MatrixXd &G, const MatrixXd &Q,
                                           const MatrixXd &P) const {
  if (!orderKnown_ || P.rows() != n_ + rest_ || P.cols() != n_ + rest_ || F.rows() != n_ ||
      F.cols() != n_ || G.rows() != n_ || G.cols() != kNoiseInputs || Q.rows() != kNoiseInputs ||
      Q.cols() != kNoiseInputs) {
    return false;
  }
  for (int k = 0; k < kNoiseInputs; ++k) {
    for (int i = 0; i < kNoiseInputs; ++i) {
      if (i != k && Q(i, k) != 0.0) return false;
    }
  }
  const Index ld = P.outerStride();
  return allFinite(F.data(), n_, n_, n_) && allFinite(G.data(), n_, n_, kNoiseInputs) &&
         allFinite(Q.data(), kNoiseInputs, kNoiseInputs, kNoiseInputs) &&
         allFinite(P.data(), ld, n_ + rest_, n_) && allFinite(P.data() + n_ * ld, ld, n_, rest_);
}

// G Q in G's pattern: with Q diagonal, Eigen's sum for entry (i, k) is
// 0 + G(i, k) Q(k, k) plus signed zeros, whatever its order.
void InertialCovariance::noiseProduct(const MatrixXd &Q) {
  gq_ = g_;
  for (int i = 0; i < gq_.rows; ++i) {
    for (int e = gq_.start[i]; e < gq_.start[i + 1]; ++e) {
      gq_.value[e] = 0.0 + g_.value[e] * Q(gq_.column[e], gq_.column[e]);
    }
  }
}

// P[I,I] += (G Q) G' over the entries whose rows share a noise input; the
// others add Eigen's +0 to a sum that is never -0, which changes nothing.
void InertialCovariance::addNoise(MatrixXd &P) const {
  const int peel = noiseOrder_.peel;
  for (int i = 0; i < n_; ++i) {
    if (gq_.start[i] == gq_.start[i + 1]) continue;
    std::array<double, kNoiseInputs> row{};
    std::array<char, kNoiseInputs> present{};
    for (int e = gq_.start[i]; e < gq_.start[i + 1]; ++e) {
      row[gq_.column[e]] = gq_.value[e];
      present[gq_.column[e]] = 1;
    }
    for (int j = 0; j < n_; ++j) {
      // Paired entries sum the terms below the peel by parity first.
      const bool paired = noiseOrder_.paired(i, j);
      double even = 0.0, odd = 0.0, sum = 0.0;
      bool shared = false, combined = !paired;
      for (int e = g_.start[j]; e < g_.start[j + 1]; ++e) {
        const int k = g_.column[e];
        if (!present[k]) continue;
        shared = true;
        const double term = row[k] * g_.value[e];
        if (!combined && k < peel) {
          (k & 1 ? odd : even) += term;
          continue;
        }
        if (!combined) {
          sum = even + odd;
          combined = true;
        }
        sum += term;
      }
      if (!shared) continue;
      if (!combined) sum = even + odd;
      P(i, j) += sum;
    }
  }
}

void InertialCovariance::propagateDense(const MatrixXd &F, const MatrixXd &G, const MatrixXd &Q,
                                        MatrixXd &P) {
  blockWork_.noalias() = F * P.topLeftCorner(n_, n_);
  P.topLeftCorner(n_, n_).noalias() = blockWork_ * F.transpose();
  // G Q in a buffer of its own: nested in the sum it would be a temporary
  // allocated on every step.
  noiseWork_.noalias() = G * Q;
  P.topLeftCorner(n_, n_).noalias() += noiseWork_ * G.transpose();
  if (rest_ <= 0) return;
  work_.noalias() = P.bottomLeftCorner(rest_, n_) * F.transpose();
  P.bottomLeftCorner(rest_, n_) = work_;
  crossWork_.noalias() = F * P.topRightCorner(n_, rest_);
  P.topRightCorner(n_, rest_) = crossWork_;
}

}  // namespace odometry
