// Measurement updates of the Kalman filter and the update core they share.

#include <algorithm>
#include <array>
#include <cmath>

#include "odometry/filter/column_kernels.h"
#include "odometry/filter/covariance_kernels.h"
#include "odometry/filter/ekf_implementation.h"
#include "odometry/filter/gate_statistic.h"
#include "parameters/parameters.h"
#include "util/chi_square.h"
#include "util/logging.h"
#include "util/transform.h"

namespace odometry {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;

namespace {

// A measurement carrying NaN or infinity would spread into the whole state
// through the gain; such updates are skipped (and gated as outliers).
bool finiteMeasurement(const MatrixXd &H, const Eigen::Ref<const VectorXd> &z,
                       const Eigen::Ref<const MatrixXd> &R) {
  return H.allFinite() && z.allFinite() && R.allFinite();
}

}  // namespace

void updateCovariance(MatrixXd &P, const MatrixXd &K, const MatrixXd &H,
                      const Eigen::Ref<const MatrixXd> &R, const MatrixXd &HP,
                      MatrixXd &productWork, MatrixXd &josephWork, bool joseph) {
  if (!joseph) {
    P.noalias() -= K * HP;
    return;
  }
  const Eigen::Index n = P.rows(), a = H.cols();
  josephWork.setIdentity(n, n);
  josephWork.leftCols(a).noalias() -= K * H;
  productWork.noalias() = josephWork * P;
  P.noalias() = productWork * josephWork.transpose();
  productWork.noalias() = R * K.transpose();
  P.noalias() += K * productWork;
}

void EKFImplementation::kalmanUpdate(const Eigen::Ref<const VectorXd> &z, const MatrixXd &H,
                                     const MatrixXd &R) {
  if (!finiteMeasurement(H, z, R)) return;
  const Eigen::Index a = H.cols();
  SimpleUpdateWork &w = simpleUpdateWork_;
  w.hp.noalias() = H * P_.read().topRows(a);
  w.innovationCovariance = R;
  w.innovationCovariance.noalias() += w.hp.leftCols(a) * H.transpose();
  decomposition_.compute(w.innovationCovariance);
  // K = P H' S^-1 = (S^-1 H P)' since P and S are symmetric.
  // Solved into a kept buffer first: the transpose of the solve would be
  // evaluated into a new temporary each time.
  w.solved = decomposition_.solve(w.hp);
  w.gain = w.solved.transpose();
  w.innovation = z;
  w.innovation.noalias() -= H * mean_.head(a);
  mean_.noalias() += w.gain * w.innovation;
  updateCovariance(P_.write(), w.gain, H, R, w.hp, w.innovationCovariance, measurementWork_,
                   parameters_->odometry.josephFormUpdate);
  normalizeOrientation(true);
}

// ---- Simple linear updates ------------------------------------------------

void EKFImplementation::updateVelocity(const Vector3d &velocity, double variance) {
  MatrixXd &H = simpleUpdateWork_.velocityJacobian;
  H.setZero(3, layout_.vel + 3);
  H.block<3, 3>(0, layout_.vel).setIdentity();
  noiseWork_ = variance * noiseScale_ * MatrixXd::Identity(3, 3);
  kalmanUpdate(velocity, H, noiseWork_);
}

void EKFImplementation::updateZeroVelocity(double variance) {
  zeroVelocityApplied_ = true;
  updateVelocity(Vector3d::Zero(), variance);
}

void EKFImplementation::updateInitialVelocityPrior() {
  if (zeroVelocityApplied_) return;
  const auto &p = parameters_->odometry;
  const double t = elapsedTime_;
  if (t > p.initialVelocityPriorDuration) return;
  if (t - lastInitialPriorTime_ < p.initialVelocityPriorInterval) return;
  lastInitialPriorTime_ = t;
  // The prior loosens with time: variance * exp(2 t / T).
  const double variance =
      p.initialVelocityPriorVariance * std::exp(2.0 * t / p.initialVelocityPriorTime);
  updateVelocity(Vector3d::Zero(), variance);
}

void EKFImplementation::updateGyroBias(const Vector3d &gyroscope, double variance) {
  MatrixXd &H = simpleUpdateWork_.gyroBiasJacobian;
  H.setZero(3, layout_.bga + 3);
  H.block<3, 3>(0, layout_.bga).setIdentity();
  noiseWork_ = variance * noiseScale_ * MatrixXd::Identity(3, 3);
  kalmanUpdate(gyroscope, H, noiseWork_);
}

void EKFImplementation::updatePosition(const Vector3d &position, const Matrix3d &covariance,
                                       int i) {
  checkPoseIndex(i);
  const int k = layout_.posePositionIndex(i);
  jacobianWork_.setZero(3, k + 3);
  jacobianWork_.block<3, 3>(0, k).setIdentity();
  noiseWork_ = noiseScale_ * covariance;
  kalmanUpdate(position, jacobianWork_, noiseWork_);
  symmetrizeCovariance();
}

void EKFImplementation::updatePositionIsotropic(const Vector3d &position, double variance, int i) {
  updatePosition(position, variance * Matrix3d::Identity(), i);
}

void EKFImplementation::updateAltitude(float altitude, double standardDeviation, int i) {
  checkPoseIndex(i);
  const int k = layout_.posePositionIndex(i);
  jacobianWork_.setZero(1, k + 3);
  jacobianWork_(0, k + 2) = 1.0;
  noiseWork_.setConstant(1, 1, standardDeviation * standardDeviation * noiseScale_);
  kalmanUpdate(VectorXd::Constant(1, static_cast<double>(altitude)), jacobianWork_, noiseWork_);
  symmetrizeCovariance();
}

Vector4d EKFImplementation::alignedQuaternion(const Vector4d &q, int i) const {
  const Vector4d estimate = poseOrientation(i);
  return (estimate + q).squaredNorm() > (estimate - q).squaredNorm() ? q : Vector4d(-q);
}

void EKFImplementation::updateOrientation(const Vector4d &orientation, double variance) {
  jacobianWork_.setZero(4, layout_.ori + 4);
  jacobianWork_.block<4, 4>(0, layout_.ori).setIdentity();
  noiseWork_ = variance * noiseScale_ * MatrixXd::Identity(4, 4);
  kalmanUpdate(alignedQuaternion(orientation, -1), jacobianWork_, noiseWork_);
  normalizeOrientation(false);
  symmetrizeCovariance();
}

// ---- Pose lists -----------------------------------------------------------

void EKFImplementation::updatePoses(const std::vector<PoseMeasurement> &poses, double variance,
                                    bool withOrientation) {
  if (poses.empty()) return;
  const int rows = 7 * static_cast<int>(poses.size());
  jacobianWork_.setZero(rows, stateSize_);
  VectorXd z = VectorXd::Zero(rows);
  for (size_t h = 0; h < poses.size(); ++h) {
    const int r = 7 * static_cast<int>(h);
    const int i = poses[h].poseIndex;
    checkPoseIndex(i);
    jacobianWork_.block<3, 3>(r, layout_.posePositionIndex(i)).setIdentity();
    z.segment<3>(r) = poses[h].position;
    if (withOrientation) {
      jacobianWork_.block<4, 4>(r + 3, layout_.poseOrientationIndex(i)).setIdentity();
      z.segment<4>(r + 3) = alignedQuaternion(poses[h].orientation, i);
    }
  }
  noiseWork_ = variance * noiseScale_ * MatrixXd::Identity(rows, rows);
  kalmanUpdate(z, jacobianWork_, noiseWork_);
  normalizeOrientation(false);
  symmetrizeCovariance();
}

// Differences of consecutive listed poses: insensitive to a common offset of
// the measured poses, it constrains only the motion between them.
void EKFImplementation::updatePoseDifferences(const std::vector<PoseMeasurement> &poses,
                                              double variance, bool withOrientation) {
  if (poses.size() < 2) return;
  const int rows = 7 * (static_cast<int>(poses.size()) - 1);
  jacobianWork_.setZero(rows, stateSize_);
  VectorXd z = VectorXd::Zero(rows);
  for (size_t j = 1; j < poses.size(); ++j) {
    const int r = 7 * (static_cast<int>(j) - 1);
    const int a = poses[j - 1].poseIndex, b = poses[j].poseIndex;
    checkPoseIndex(a);
    checkPoseIndex(b);
    jacobianWork_.block<3, 3>(r, layout_.posePositionIndex(a)) -= Matrix3d::Identity();
    jacobianWork_.block<3, 3>(r, layout_.posePositionIndex(b)) += Matrix3d::Identity();
    z.segment<3>(r) = poses[j].position - poses[j - 1].position;
    if (withOrientation) {
      jacobianWork_.block<4, 4>(r + 3, layout_.poseOrientationIndex(a)) -=
          Eigen::Matrix4d::Identity();
      jacobianWork_.block<4, 4>(r + 3, layout_.poseOrientationIndex(b)) +=
          Eigen::Matrix4d::Identity();
      z.segment<4>(r + 3) = alignedQuaternion(poses[j].orientation, b) -
                            alignedQuaternion(poses[j - 1].orientation, a);
    }
  }
  noiseWork_ = variance * noiseScale_ * MatrixXd::Identity(rows, rows);
  kalmanUpdate(z, jacobianWork_, noiseWork_);
  normalizeOrientation(false);
  symmetrizeCovariance();
}

// ---- Updates with their own solve -----------------------------------------

void EKFImplementation::updateHorizontalSpeed(double speed, double variance) {
  const double R = variance * noiseScale_;
  const int v = layout_.vel;
  const double vx = mean_(v), vy = mean_(v + 1);
  const double c = std::hypot(vx, vy);
  if (c <= 1e-7 || !std::isfinite(speed) || !std::isfinite(R)) return;  // no direction
  const int a = v + 2;
  jacobianWork_.setZero(1, a);
  jacobianWork_(0, v) = vx / c;
  jacobianWork_(0, v + 1) = vy / c;
  hpWork_.noalias() = jacobianWork_ * P_.read().topRows(a);
  const double sigma = (hpWork_.leftCols(a) * jacobianWork_.transpose())(0, 0);
  gainWork_ = hpWork_.transpose() / (R + sigma);
  mean_ += gainWork_.col(0) * (speed - c);
  P_.write().noalias() -= gainWork_ * hpWork_;
  normalizeOrientation(true);
}

Vector3d gravityResidual(const VectorXd &mean, const EkfStateLayout &layout,
                         const Vector3d &averageAcceleration, double gravity, MatrixXd &jacobian) {
  const Vector3d g(0.0, 0.0, -gravity);
  const int baa = layout.baa, bat = layout.bat, ori = layout.ori;
  std::array<Matrix3d, 4> dR;
  const Matrix3d R = util::rotationMatrixWithDerivatives(mean.segment<4>(ori), dR);
  Vector3d scaled = averageAcceleration;
  jacobian.setZero(3, std::max(baa, bat) + 3);
  jacobian.block<3, 3>(0, baa).setIdentity();
  if (bat >= 0) {
    scaled = averageAcceleration.cwiseProduct(mean.segment<3>(bat));
    jacobian.block<3, 3>(0, bat) = -Matrix3d(averageAcceleration.asDiagonal());
  }
  for (int j = 0; j < 4; ++j) jacobian.col(ori + j) = -dR[j] * g;
  return mean.segment<3>(baa) - scaled - R * g;
}

// Measured value 0: the innovation is -h(x).
void EKFImplementation::updateGravity(const Vector3d &averageAcceleration, double variance) {
  const Vector3d innovation = -gravityResidual(mean_, layout_, averageAcceleration,
                                               parameters_->odometry.gravity, jacobianWork_);
  noiseWork_ = variance * noiseScale_ * MatrixXd::Identity(3, 3);
  if (!finiteMeasurement(jacobianWork_, innovation, noiseWork_)) return;
  factorInnovationCovariance(jacobianWork_, noiseWork_);
  gainWork_ = decomposition_.solve(hpWork_).transpose();
  mean_.noalias() += gainWork_ * innovation;
  P_.write().noalias() -= gainWork_ * hpWork_;
}

// ---- Generic update with a caller-evaluated model -------------------------

// The generic updates take Jacobians and vectors built by the caller; with
// release builds a wrong shape would read past P or the vectors unnoticed.
void EKFImplementation::checkGenericShapes(const MatrixXd &H,
                                           const Eigen::Ref<const VectorXd> &predicted,
                                           const Eigen::Ref<const VectorXd> &measured) const {
  ORVANDEL_CHECK(H.cols() <= stateSize_ && predicted.size() == H.rows() &&
                 measured.size() == H.rows());
}

void EKFImplementation::factorInnovationCovariance(const MatrixXd &H, const MatrixXd &R) {
  const Eigen::Index a = H.cols();
  hpWork_.noalias() = H * P_.read().topRows(a);
  projectedWork_ = R;
  projectedWork_.noalias() += hpWork_.leftCols(a) * H.transpose();
  decomposition_.compute(projectedWork_);
}

// Only the columns of H that hold a non-zero entry take part: a visual
// track's H is zero outside its observed trail poses, the time shift and its
// point, and the other columns would only add exact zeros to H P and H P H'.
// P is symmetric, so its rows at those columns are its columns there, which
// are contiguous: P H' = P[:, used] H[:, used]'.
void EKFImplementation::projectInnovationCovariance(const MatrixXd &H, InnovationFactor &factor) {
  const Eigen::Index a = H.cols(), m = H.rows(), n = P_.read().cols();
  factor.columns.clear();
  for (Eigen::Index j = 0; j < a; ++j) {
    if (!(H.col(j).array() == 0.0).all()) factor.columns.push_back(j);
  }
  const Eigen::Index k = static_cast<Eigen::Index>(factor.columns.size());
  usedJacobianWork_.resize(m, k);
  util::GrowOnlyMatrix &rows = factor.rows;
  rows.resize(n, k);
  for (Eigen::Index i = 0; i < k; ++i) {
    usedJacobianWork_.col(i) = H.col(factor.columns[i]);
    rows.col(i) = P_.read().col(factor.columns[i]);
  }
  util::GrowOnlyMatrix &ph = factor.ph;
  ph.resize(n, m);
  ph.noalias() = rows * usedJacobianWork_.transpose();
  usedProductWork_.resize(k, m);
  for (Eigen::Index i = 0; i < k; ++i) usedProductWork_.row(i) = ph.row(factor.columns[i]);
  factor.hph.resize(m, m);
  factor.hph.noalias() = usedJacobianWork_ * usedProductWork_;
}

namespace {

// The object kept for size m in a list of them by size.
template <typename T>
T &ofSize(std::vector<T> &bySize, Eigen::Index m) {
  if (bySize.size() <= static_cast<std::size_t>(m)) bySize.resize(static_cast<std::size_t>(m) + 1);
  return bySize[static_cast<std::size_t>(m)];
}

}  // namespace

Eigen::LDLT<MatrixXd> &EKFImplementation::factorWithNoise(const Eigen::Ref<const MatrixXd> &R,
                                                          InnovationFactor &factor) {
  const Eigen::Index m = factor.hph.rows();
  util::GrowOnlyMatrix &projected = factor.projected;
  projected = R;
  projected += factor.hph;
  Eigen::LDLT<MatrixXd> &decomposition = ofSize(decompositionBySize_, m);
  decomposition.compute(projected);
  return decomposition;
}

bool EKFImplementation::gateProjectionFits(const MatrixXd &H) const {
  return gateProjected_ && P_.writes() == gateCovarianceWrites_ &&
         H.rows() == gateJacobian_.rows() && H.cols() == gateJacobian_.cols() && H == gateJacobian_;
}

double EKFImplementation::updateIsotropic(const MatrixXd &H,
                                          const Eigen::Ref<const VectorXd> &predicted,
                                          const Eigen::Ref<const VectorXd> &measured,
                                          double standardDeviation) {
  setIsotropicNoise(standardDeviation, H.rows());
  checkGenericShapes(H, predicted, measured);
  innovation_ = measured - predicted;
  if (!H.allFinite() || !innovation_.allFinite() || !isotropicNoiseFinite()) {
    return skippedUpdateNorm();
  }
  // A gate passed just before on the same H and rows of P has projected
  // them already; only its noise differs.
  const bool gated = gateProjectionFits(H);
  if (!gated) projectInnovationCovariance(H, updateFactor_);
  return applyProjectedUpdate(gated ? gateFactor_ : updateFactor_, H);
}

// R = s^2 I is kept as its scale and size: the fast paths read it as a
// diagonal, and only the pivoted and Joseph paths build the matrix.
void EKFImplementation::setIsotropicNoise(double standardDeviation, Eigen::Index m) {
  isotropicVariance_ = standardDeviation * standardDeviation * noiseScale_;
  isotropicSize_ = m;
}

// R.allFinite(): the off-diagonal entries are v 0, NaN for an infinite v.
bool EKFImplementation::isotropicNoiseFinite() const {
  return isotropicSize_ == 0 || std::isfinite(isotropicVariance_);
}

const util::GrowOnlyMatrix &EKFImplementation::isotropicNoise() {
  isotropicNoise_ = isotropicVariance_ * MatrixXd::Identity(isotropicSize_, isotropicSize_);
  return isotropicNoise_;
}

// projected = R + HPH entry by entry, with R's off-diagonal entries v 0 (a
// signed zero, or NaN) added as the matrix sum adds them.
void EKFImplementation::addIsotropicNoise(const util::GrowOnlyMatrix &hph,
                                          util::GrowOnlyMatrix &projected) const {
  const Eigen::Index m = hph.rows();
  const double v = isotropicVariance_, off = v * 0.0;
  projected.resize(m, m);
  for (Eigen::Index j = 0; j < m; ++j) {
    const double *from = hph.col(j).data();
    double *to = projected.col(j).data();
    for (Eigen::Index i = 0; i < m; ++i) to[i] = off + from[i];
    to[j] = v + from[j];
  }
}

double EKFImplementation::skippedUpdateNorm() const {
  // Skipped: report the norm the renormalisation would have found, change nothing.
  return mean_.segment<4>(layout_.poseOrientationIndex(cameraPoseCount_ - 1)).squaredNorm();
}

double EKFImplementation::applyProjectedUpdate(InnovationFactor &factor, const MatrixXd &H) {
  gateProjected_ = false;
  gateFactoredProjected_ = false;
  const bool joseph = parameters_->odometry.josephFormUpdate;
  if (!joseph && symmetricUpdate(innovation_, factor)) return normalizeOrientation(false);
  const Eigen::LDLT<MatrixXd> &decomposition = factorWithNoise(isotropicNoise(), factor);
  hpWork_ = factor.ph.transpose();
  gainWork_ = decomposition.solve(hpWork_).transpose();
  mean_.noalias() += gainWork_ * innovation_;
  updateCovariance(P_.write(), gainWork_, H, isotropicNoise(), hpWork_, innovationWork_,
                   measurementWork_, joseph);
  return normalizeOrientation(false);
}

// The short form written symmetrically. With S = H P H' + R = L L' and
// W = L^-1 H P, the correction K H P = P H' S^-1 H P is W' W: one triangle
// of it is formed and the other mirrored, so the covariance stays exactly
// symmetric at half the cost, and the gain is never formed since
// K y = W' (L^-1 y). W' = P H' L'^-1 is solved from the right in place of
// P H' as the projection left it: its columns are contiguous, and the solve and the rank
// update then read W' without a transposed copy. False (nothing changed) when
// S is not numerically positive definite; the caller then takes the pivoted
// path.
bool EKFImplementation::symmetricUpdate(const Eigen::Ref<const VectorXd> &innovation,
                                        InnovationFactor &factor) {
  util::GrowOnlyMatrix &projected = factor.projected;
  addIsotropicNoise(factor.hph, projected);
  if (!lowerCholeskyInPlace(projected, rankUpdateWork_)) return false;
  const auto L = projected.triangularView<Eigen::Lower>();
  // No later step reads the factor's P H': W' is solved in its place.
  util::GrowOnlyMatrix &gain = factor.ph;
  upperSolveOnRight(projected, gain);
  util::GrowOnlyVector &whitened = whitenedInnovationWork_;
  whitened = innovation;
  L.solveInPlace(whitened);
  addMatrixVectorProduct(gain, whitened, mean_);
  lowerRankUpdate(P_.write(), gain, -1.0, rankUpdateWork_);
  mirrorLowerTriangle(P_.write());
  return true;
}

int EKFImplementation::testUpdate(const MatrixXd &H, const Eigen::Ref<const VectorXd> &predicted,
                                  const Eigen::Ref<const VectorXd> &measured,
                                  double standardDeviation, double rmsThreshold) {
  checkGenericShapes(H, predicted, measured);
  const int early =
      gateBeforeProjection(H.allFinite(), predicted, measured, standardDeviation, rmsThreshold);
  if (early >= 0) return early;
  projectInnovationCovariance(H, gateFactor_);
  gateJacobian_ = H;
  gateCovarianceWrites_ = P_.writes();
  gateProjected_ = true;
  gateFactoredProjected_ = false;
  return chiSquareGate(gateFactor_);
}

int EKFImplementation::gateBeforeProjection(bool jacobianFinite,
                                            const Eigen::Ref<const VectorXd> &predicted,
                                            const Eigen::Ref<const VectorXd> &measured,
                                            double standardDeviation, double rmsThreshold) {
  const Eigen::Index m = predicted.size();
  gateProjected_ = false;
  gateFactoredProjected_ = false;
  util::GrowOnlyVector &y = innovation_;
  y = measured - predicted;
  // A residual that is not a number would pass every comparison below.
  if (!y.allFinite() || !jacobianFinite) return 3;
  if (rmsThreshold >= 0.0) {
    const double e = y.size() > 0 ? y.squaredNorm() : 0.0;
    if (m > 0 && std::sqrt(e / static_cast<double>(m)) > rmsThreshold) return 2;
  }
  if (standardDeviation < 0.0) return 0;
  // NaN would pass the gate below (every comparison with it is false) and an
  // infinite deviation accepts anything: neither is a test that was passed.
  if (!std::isfinite(standardDeviation)) return 3;
  setIsotropicNoise(standardDeviation, m);
  return -1;
}

// The decision is the pivoted LDLT's. A plain Cholesky factor gives the
// statistic at a fraction of the cost but rounds differently. Both are
// backward stable on a positive definite S, so the two values differ by
// about m eps cond(S) relative, and cond(S) <= 1 + |H P H'| / v stays
// moderate while the noise v is not negligible against the projected
// covariance; kGateMargin is about 1e8 times m eps at the filter's track
// sizes. Outside that band around the threshold the Cholesky value decides;
// inside it, and whenever S has no Cholesky factor or a value is not finite,
// the LDLT decides as it always did.
int EKFImplementation::chiSquareGate(InnovationFactor &factor) {
  constexpr double kGateMargin = 1e-6;
  const util::GrowOnlyVector &y = innovation_;
  const double threshold = util::chiSquare95(static_cast<std::size_t>(y.size()));
  double quick = 0.0;
  if (isotropicGateStatistic(factor.hph.data(), factor.hph.outerStride(), y.size(),
                             isotropicVariance_, y.data(), gateWork_, quick)) {
    const double d2 = noiseScale_ * quick;
    if (std::abs(d2 - threshold) > kGateMargin * threshold) return d2 <= threshold ? 0 : 3;
  }
  const Eigen::LDLT<MatrixXd> &decomposition = factorWithNoise(isotropicNoise(), factor);
  util::GrowOnlyVector &solved = solvedInnovationWork_;
  solved = decomposition.solve(y);
  // S carries the noise scale; s y' S^-1 y is the distance in true units.
  const double d2 = noiseScale_ * y.dot(solved);
  // Written so that a statistic that is not a number (a covariance gone
  // non-finite, an innovation covariance that cannot be solved) fails.
  return d2 <= threshold ? 0 : 3;
}

}  // namespace odometry
