#include "odometry/filter/inertial_covariance.h"

#include <array>
#include <stdexcept>

#include "odometry/filter/column_kernels.h"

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

// A whole matrix's entries lie in one run of storage: checked as one column,
// without a pass per column.
bool finiteEntries(const MatrixXd &M) { return allFinite(M.data(), M.size(), M.size(), 1); }

// Where each entry of the pattern sits in M's column-major storage
// (column stride ld), so that its values are read in one flat pass.
std::vector<int> storageOffsets(const SparseRows &pattern, int ld) {
  std::vector<int> offsets;
  for (int i = 0; i < pattern.rows; ++i) {
    for (int e = pattern.start[i]; e < pattern.start[i + 1]; ++e) {
      offsets.push_back(i + pattern.column[e] * ld);
    }
  }
  return offsets;
}

void readValues(const MatrixXd &M, const std::vector<int> &offsets, SparseRows &pattern) {
  const double *m = M.data();
  for (size_t e = 0; e < offsets.size(); ++e) pattern.value[e] = m[offsets[e]];
}

}  // namespace

// The layout keeps its blocks in the order POS, VEL, ORI, BGA, BAA, BAT, so
// each row's columns come increasing, as SparseRows::add requires.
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
  usePatterns(F, G, layout, moving);
  sparseTimesDense(*f_, P.data(), ld, n_, blockWork_.data(), n_, inertialLeft_, transposeWork_);
  noiseProduct(Q);
  // An overflow to inf in F P[I,I] or G Q would meet structural zeros in the
  // second products, where Eigen forms NaN from 0 * inf.
  if (!finiteEntries(blockWork_) || !allFinite(gq_.data(), 1, static_cast<Index>(gq_.size()), 1)) {
    propagateDense(F, G, Q, P);
    return;
  }
  denseTimesSparseTransposed(blockWork_.data(), n_, n_, *f_, P.data(), ld, inertialLeft_);
  addNoise(P);
  if (rest_ <= 0) return;
  double *crossRows = P.data() + n_;          // P[X,I]
  double *crossColumns = P.data() + n_ * ld;  // P[I,X]
  // work_ holds P[X,I] as it was (structuredApplies copied it), so the
  // product can be written over P[X,I] itself.
  denseTimesSparseTransposed(work_.data(), rest_, rest_, *f_, crossRows, ld, crossRight_);
  if (cross_.mirrored) {
    // The filter keeps P[I,X] = P[X,I]' bit for bit nearly always; F P[I,X]
    // is then (P[X,I] F')' up to the entries either product pairs.
    transposeInto(crossRows, ld, rest_, n_, crossColumns, ld);
    reorderForTransposedProduct(*f_, work_.data(), rest_, crossColumns, ld, crossRight_,
                                crossLeft_);
    return;
  }
  sparseTimesDense(*f_, crossColumns, ld, rest_, crossColumns, ld, crossLeft_, transposeWork_);
}

// The patterns depend only on the layout and the hold; their values are read
// afresh on every step.
void InertialCovariance::usePatterns(const MatrixXd &F, const MatrixXd &G,
                                     const EkfStateLayout &layout, bool moving) {
  const std::array<int, 6> key = {layout.pos, layout.vel, layout.ori,
                                  layout.bga, layout.baa, layout.bat};
  const int slot = moving ? 1 : 0;
  if (!patternBuilt_[slot] || patternKey_[slot] != key) {
    transitionPattern(F, layout, moving, transitions_[slot]);
    noisePattern(G, layout, moving, noises_[slot]);
    buildNoiseSums(noises_[slot], noiseSums_[slot]);
    // F and G passed the shape test: their column strides are n.
    transitionOffsets_[slot] = storageOffsets(transitions_[slot], n_);
    noiseOffsets_[slot] = storageOffsets(noises_[slot], n_);
    patternKey_[slot] = key;
    patternBuilt_[slot] = true;
  }
  f_ = &transitions_[slot];
  g_ = &noises_[slot];
  noise_ = &noiseSums_[slot];
  readValues(F, transitionOffsets_[slot], transitions_[slot]);
  readValues(G, noiseOffsets_[slot], noises_[slot]);
}

// Entry (i, j) of (G Q) G' is the sum over the noise inputs k of
// (G Q)(i, k) G(j, k); a k outside either row's pattern gives a signed zero,
// which changes no partial sum started from +0 (such a sum is never -0). So
// only the inputs both rows share are listed, in Eigen's order: the pairs
// without any add +0 to an entry of F P F' that is never -0 either and are
// left out.
void InertialCovariance::buildNoiseSums(const SparseRows &g, NoiseSums &out) const {
  out.pairs.clear();
  out.terms.clear();
  const int peel = noiseOrder_.peel;
  for (int i = 0; i < g.rows; ++i) {
    for (int j = 0; j < g.rows; ++j) {
      NoisePair pair;
      pair.row = i;
      pair.column = j;
      pair.paired = noiseOrder_.paired(i, j);
      pair.begin = static_cast<int>(out.terms.size());
      for (int a = g.start[i]; a < g.start[i + 1]; ++a) {
        for (int b = g.start[j]; b < g.start[j + 1]; ++b) {
          if (g.column[a] != g.column[b]) continue;
          if (pair.paired && g.column[a] < peel) ++pair.peeled;
          out.terms.push_back({a, b, (g.column[a] & 1) != 0});
        }
      }
      pair.end = static_cast<int>(out.terms.size());
      if (pair.end > pair.begin) out.pairs.push_back(pair);
    }
  }
}

bool InertialCovariance::structuredApplies(const MatrixXd &F, const MatrixXd &G, const MatrixXd &Q,
                                           const MatrixXd &P) {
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
  if (!finiteEntries(F) || !finiteEntries(G) || !finiteEntries(Q) ||
      !allFinite(P.data(), ld, n_, n_)) {
    return false;
  }
  if (rest_ <= 0) return true;
  // One pass over both cross blocks: P[X,I]'s finiteness, whether P[I,X]
  // mirrors it (then P[I,X] is finite with it) and P[X,I]'s copy in work_.
  cross_ = scanCrossBlocks(P.data() + n_, ld, P.data() + n_ * ld, ld, rest_, n_, work_.data());
  return cross_.finite && (cross_.mirrored || allFinite(P.data() + n_ * ld, ld, n_, rest_));
}

// G Q in G's pattern: with Q diagonal, Eigen's sum for entry (i, k) is
// 0 + G(i, k) Q(k, k) plus signed zeros, whatever its order.
void InertialCovariance::noiseProduct(const MatrixXd &Q) {
  const size_t count = g_->value.size();
  gq_.resize(count);
  for (size_t e = 0; e < count; ++e) {
    const int k = g_->column[e];
    gq_[e] = 0.0 + g_->value[e] * Q(k, k);
  }
}

// P[I,I] += (G Q) G' over the pairs of rows that share a noise input. In
// the pairs Eigen sums in two accumulators, the first `peeled` terms go to
// them by the parity of their input.
void InertialCovariance::addNoise(MatrixXd &P) const {
  const double *gq = gq_.data();
  const double *g = g_->value.data();
  for (const NoisePair &pair : noise_->pairs) {
    const NoiseTerm *term = noise_->terms.data() + pair.begin;
    const NoiseTerm *const peeledEnd = term + pair.peeled;
    const NoiseTerm *const end = noise_->terms.data() + pair.end;
    double sum = 0.0;
    if (pair.paired) {
      double odd = 0.0;
      for (; term < peeledEnd; ++term) {
        const double product = gq[term->left] * g[term->right];
        if (term->odd) {
          odd += product;
        } else {
          sum += product;
        }
      }
      sum += odd;
    }
    for (; term < end; ++term) sum += gq[term->left] * g[term->right];
    P(pair.row, pair.column) += sum;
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
