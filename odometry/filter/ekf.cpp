/*
 * Builds and maintains the odometry filter's state: a mean vector and a dense covariance over the
 * inertial block, a trail of cloned poses and trailing point blocks. create validates the
 * parameters and then constructs EKFImplementation. The constructor sizes everything from the
 * layout, sets identity quaternions and diagonal priors scaled by the noise scale, precomputes the
 * sparse trail maps and hands a read view of the covariance to the inertial propagator. Trail
 * operations apply a precomputed linear map as x' = M x and P' = M P M^T, and they keep
 * trailTimestamps_ in step with the slots. The accessors read segments of the mean or covariance
 * at layout offsets.
 */
#include "odometry/filter/ekf.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "odometry/filter/column_kernels.h"
#include "odometry/filter/ekf_implementation.h"
#include "parameters/parameters.h"
#include "util/logging.h"

namespace odometry {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;

namespace {

// Thrown for a bad trail index by poseTime, shiftTrail and discardNewestPose, and on an empty
// trail by discardNewestPose.
[[noreturn]] void throwInvalidSubscript() { throw std::out_of_range("invalid vector subscript"); }

// A trail of at least one pose is needed for the clone and its noise; the
// counts come from configuration, so bad values are refused up front.
const Parameters &checkedParameters(const Parameters &parameters) {
  const auto &p = parameters.odometry;
  if (p.cameraTrailLength < 1) {
    throw std::invalid_argument("cameraTrailLength must be at least 1, got " +
                                std::to_string(p.cameraTrailLength));
  }
  if (p.pointStateCount < 0) {
    throw std::invalid_argument("pointStateCount must not be negative, got " +
                                std::to_string(p.pointStateCount));
  }
  // Averaging readings over a stationary period assumes that the propagation
  // held the state meanwhile; without it the averages would mix states.
  if (p.stationaryImuAveraging && !p.holdStateWhenStationary) {
    throw std::invalid_argument(
        "stationaryImuAveraging needs holdStateWhenStationary: set holdStateWhenStationary or "
        "clear stationaryImuAveraging");
  }
  // The initial velocity prior loosens as exp(2 t / T): T must be positive,
  // else the prior would never apply (T = 0) or tighten with time.
  if (p.initialVelocityPrior && !(p.initialVelocityPriorTime > 0.0)) {
    throw std::invalid_argument("initialVelocityPriorTime must be positive, got " +
                                std::to_string(p.initialVelocityPriorTime));
  }
  // The state is indexed with 32-bit integers; a larger state could never be
  // allocated (its covariance alone would need exabytes), so it is treated as
  // an allocation failure rather than wrapping to a small size.
  if (EkfStateLayout(parameters).size() > std::numeric_limits<int32_t>::max()) {
    throw std::bad_alloc();
  }
  // The same reference is returned so that create can validate inline, and the constructor stores
  // its address, so the caller's Parameters must outlive the filter.
  return parameters;
}

// Only a three-element list overrides the entry, so any other length (for example an empty list)
// keeps the value already in the mean: zero for the biases, one for the scale.
void setInitialVector(const std::vector<double> &values, VectorXd &mean, int start) {
  if (values.size() == 3) mean.segment<3>(start) = Vector3d(values[0], values[1], values[2]);
}

}  // namespace

EKF::~EKF() = default;

std::unique_ptr<EKF> EKF::create(const Parameters &parameters) {
  // Validation runs before any of the n by n matrices are allocated.
  return std::make_unique<EKFImplementation>(checkedParameters(parameters));
}

// noiseScale_ holds the square of the configured value: a noiseScale of 0.5 gives 0.25, which
// multiplies every prior below.
EKFImplementation::EKFImplementation(const Parameters &parameters)
    : noiseScale_(parameters.odometry.noiseScale * parameters.odometry.noiseScale),
      parameters_(&parameters),
      layout_(parameters) {
  const auto &p = parameters.odometry;
  // These narrowing casts rely on checkedParameters having bounded the layout size to int32.
  cameraPoseCount_ = static_cast<int32_t>(layout_.cameraPoseCount);
  pointEntries_ = static_cast<int32_t>(3 * layout_.pointBlockCount);
  stateSize_ = static_cast<int32_t>(layout_.size());
  const int n = stateSize_;
  // N is both the length of the inertial block and the index of the first trail entry, as the
  // trail maps and inertialState use it.
  const int N = layout_.cam;

  mean_ = VectorXd::Zero(n);
  P_.write() = MatrixXd::Zero(n, n);
  // The scratch matrices are sized once here, and later steps such as applySparseMap reuse them.
  for (MatrixXd *work : {&jacobianWork_, &hpWork_, &gainWork_, &measurementWork_, &innovationWork_,
                         &projectedWork_, &noiseWork_}) {
    *work = MatrixXd::Zero(n, n);
  }
  // The decomposition is left default-constructed: its first compute sizes
  // it. A size-constructed one would leave its status unset, and assigning it
  // here would read that unset enumeration (undefined behaviour).

  mean_(layout_.ori) = 1.0;
  // Quaternions store w first, so a w of one with the rest zero is the identity rotation, for the
  // current pose and for every trail slot.
  for (int i = 0; i < cameraPoseCount_; ++i) mean_(layout_.poseOrientationIndex(i)) = 1.0;
  setInitialVector(p.initialGyroBias, mean_, layout_.bga);
  setInitialVector(p.initialAccBias, mean_, layout_.baa);
  // A negative bat means no accelerometer scale is in the state, so accScale reports ones and
  // accScaleVariance reports zeros.
  if (layout_.bat >= 0) {
    mean_.segment<3>(layout_.bat).setOnes();
    setInitialVector(p.initialAccScale, mean_, layout_.bat);
    P_.write().block<3, 3>(layout_.bat, layout_.bat) =
        p.accScaleStd * p.accScaleStd * Matrix3d::Identity();
  }
  if (layout_.sft >= 0)
    P_.write()(layout_.sft, layout_.sft) = p.initialTimeShiftStd * p.initialTimeShiftStd;
  // Only diagonal entries are set, as variances std^2, so the priors start uncorrelated.
  auto setDiagonal = [this](int start, int count, double std) {
    P_.write().diagonal().segment(start, count).setConstant(std * std);
  };
  setDiagonal(layout_.pos, 3, p.initialPositionStd);
  setDiagonal(layout_.vel, 3, p.initialVelocityStd);
  // Each quaternion component starts at variance one; initializeOrientation later replaces this
  // block with initialOrientationStd.
  setDiagonal(layout_.ori, 4, 1.0);
  setDiagonal(layout_.bga, 3, p.initialGyroBiasStd);
  setDiagonal(layout_.baa, 3, p.initialAccBiasStd);
  for (int i = 0; i < cameraPoseCount_; ++i) {
    setDiagonal(layout_.posePositionIndex(i), 3, p.initialTrailPositionStd);
    setDiagonal(layout_.poseOrientationIndex(i), 4, p.initialTrailOrientationStd);
  }
  // Scaling comes after every prior, including the scale and time-shift entries, so all of them
  // carry s.
  P_.write() *= noiseScale_;

  // The maps are built after noiseScale_ is set, because cloneNoise_ depends on it.
  buildTrailMaps();
  transformJacobianWork_ = MatrixXd::Zero(n, n);
  inertial_ = p.useUnscentedFilter ? createUnscentedInertial(parameters, P_.read())
                                   : createExtendedInertial(parameters, P_.read(), N);
}

EKFImplementation::~EKFImplementation() = default;

// Trail-shift map i (x_new = M x_old): the inertial state stays, trail pose 0
// becomes a copy of the current pose, trail poses 0 .. i - 1 move one slot
// back, later poses and the point blocks stay, old pose i is dropped.
void EKFImplementation::buildTrailMaps() {
  using Triplet = Eigen::Triplet<double>;
  const int n = stateSize_, N = layout_.cam;
  trailShiftMaps_.clear();
  trailShiftSelections_.clear();
  // One map is built per drop index, so shiftTrail only selects a map and never builds one.
  for (int i = 0; i < cameraPoseCount_; ++i) {
    std::vector<Triplet> entries;
    for (int k = 0; k < N; ++k) entries.emplace_back(k, k, 1.0);
    for (int k = 0; k < 3; ++k) entries.emplace_back(N + k, layout_.pos + k, 1.0);
    for (int k = 0; k < 4; ++k) entries.emplace_back(N + 3 + k, layout_.ori + k, 1.0);
    // Worked case i = 2: new rows N+7 to N+20 take old entries N to N+13, so old poses 0 and 1
    // become poses 1 and 2; old pose 2 (N+14 to N+20) is referenced by no row and is dropped.
    for (int k = N; k < N + 7 * i; ++k) entries.emplace_back(k + 7, k, 1.0);
    for (int k = N + 7 * i + 7; k < n; ++k) entries.emplace_back(k, k, 1.0);
    SparseMatrix map(n, n);
    map.setFromTriplets(entries.begin(), entries.end());
    map.makeCompressed();
    // Each selection is derived from its own map, and applySparseMap uses the selection instead of
    // the sparse product when the selection is non-empty.
    trailShiftSelections_.push_back(RowSelection::of(map));
    trailShiftMaps_.push_back(std::move(map));
  }

  // Removal of the newest clone: trail pose j takes pose j + 1, the last slot
  // becomes zero, the point blocks stay.
  const int W = n - pointEntries_;
  std::vector<Triplet> entries;
  for (int k = 0; k < N; ++k) entries.emplace_back(k, k, 1.0);
  // New row k takes old row k+7, so rows W-7 to W-1 get no entry: that slot's mean and covariance
  // become zero.
  for (int k = N; k <= W - 8; ++k) entries.emplace_back(k, k + 7, 1.0);
  for (int k = W; k < n; ++k) entries.emplace_back(k, k, 1.0);
  newestPoseRemoval_ = SparseMatrix(n, n);
  newestPoseRemoval_.setFromTriplets(entries.begin(), entries.end());
  newestPoseRemovalSelection_ = RowSelection::of(newestPoseRemoval_);

  entries.clear();
  // The tiny variance touches only the seven diagonal entries of trail pose 0, where the clone
  // lands.
  for (int k = N; k < N + 7; ++k) entries.emplace_back(k, k, 1e-12 * noiseScale_);
  cloneNoise_ = SparseMatrix(n, n);
  cloneNoise_.setFromTriplets(entries.begin(), entries.end());
}

// ---- Accessors ------------------------------------------------------------

Vector3d EKFImplementation::position() const { return mean_.segment<3>(layout_.pos); }
Vector3d EKFImplementation::velocity() const { return mean_.segment<3>(layout_.vel); }
Vector4d EKFImplementation::orientation() const { return mean_.segment<4>(layout_.ori); }
Vector3d EKFImplementation::gyroBias() const { return mean_.segment<3>(layout_.bga); }
Vector3d EKFImplementation::accBias() const { return mean_.segment<3>(layout_.baa); }

Vector3d EKFImplementation::accScale() const {
  return layout_.bat >= 0 ? Vector3d(mean_.segment<3>(layout_.bat)) : Vector3d::Ones();
}

Vector3d EKFImplementation::gyroBiasVariance() const {
  return P_.read().diagonal().segment<3>(layout_.bga);
}

Vector3d EKFImplementation::accBiasVariance() const {
  return P_.read().diagonal().segment<3>(layout_.baa);
}

Vector3d EKFImplementation::accScaleVariance() const {
  return layout_.bat >= 0 ? Vector3d(P_.read().diagonal().segment<3>(layout_.bat))
                          : Vector3d::Zero();
}

Matrix3d EKFImplementation::positionCovariance() const {
  return P_.read().block<3, 3>(layout_.pos, layout_.pos);
}

Matrix3d EKFImplementation::velocityCovariance() const {
  return P_.read().block<3, 3>(layout_.vel, layout_.vel);
}

int EKFImplementation::poseCount() const { return cameraPoseCount_; }

void EKFImplementation::checkPoseIndex(int i) const {
  // The index -1 is allowed and means the current pose.
  ORVANDEL_CHECK(i >= -1 && i < cameraPoseCount_);
}

Vector3d EKFImplementation::posePosition(int i) const {
  checkPoseIndex(i);
  return mean_.segment<3>(layout_.posePositionIndex(i));
}

Vector4d EKFImplementation::poseOrientation(int i) const {
  checkPoseIndex(i);
  if (i == -1) return orientation();
  return mean_.segment<4>(layout_.poseOrientationIndex(i));
}

double EKFImplementation::poseTime(int i) const {
  if (i == -1) {
    double t;
    // A clock that has not started makes time() return false, which this check treats as fatal.
    ORVANDEL_CHECK_CODE(time(t), 871);
    return t;
  }
  // The bound is the number of stored timestamps, which grows one per shiftTrail and can be
  // smaller than cameraPoseCount_ early on.
  if (i < -1 || i >= static_cast<int>(trailTimestamps_.size())) throwInvalidSubscript();
  return trailTimestamps_[i];
}

double EKFImplementation::speed() const { return velocity().norm(); }
double EKFImplementation::horizontalSpeed() const { return velocity().head<2>().norm(); }

double EKFImplementation::timeShift() const { return layout_.sft >= 0 ? mean_(layout_.sft) : 0.0; }

void EKFImplementation::inertialState(VectorXd &x, MatrixXd &C) const {
  const int N = layout_.cam;
  x = mean_.head(N);
  C = P_.read().topLeftCorner(N, N);
}

void EKFImplementation::setInertialState(const VectorXd &x, const MatrixXd &C) {
  const int N = layout_.cam;
  ORVANDEL_CHECK(x.size() >= N && C.rows() >= N && C.cols() >= N);
  mean_.head(N) = x.head(N);
  P_.write().topLeftCorner(N, N) = C.topLeftCorner(N, N);
}

Vector3d EKFImplementation::point(int j) const {
  // j must be below pointBlockCount, since each block holds three entries.
  ORVANDEL_CHECK(j >= 0 && 3 * j < pointEntries_);
  return mean_.segment<3>(pointIndex(j));
}

int EKFImplementation::pointIndex(int j) const {
  if (j == -1) return -1;
  // The point blocks sit at the end of the state: with n = 100 and 9 point entries, j = 1 starts
  // at 94.
  return stateSize_ - pointEntries_ + 3 * j;
}

void EKFImplementation::resetPoint(int j, const Vector3d &value) {
  ORVANDEL_CHECK(j >= 0 && 3 * j < pointEntries_);
  const int k = pointIndex(j);
  const double std = parameters_->odometry.pointInitialStd;
  // The rows and columns are cleared first so the reset point is uncorrelated with everything else
  // before its own prior is set.
  P_.write().middleCols(k, 3).setZero();
  P_.write().middleRows(k, 3).setZero();
  P_.write().block<3, 3>(k, k) = std * std * noiseScale_ * Matrix3d::Identity();
  mean_.segment<3>(k) = value;
}

bool EKFImplementation::time(double &t) const {
  t = startTime_ + elapsedTime_;
  // Before resetClock the returned time is -1, whatever startTime_ holds.
  if (clockNotStarted_) t = -1.0;
  return !clockNotStarted_;
}

void EKFImplementation::resetClock(double t) {
  startTime_ = t;
  lastSampleTime_ = t;
  elapsedTime_ = 0.0;
  clockNotStarted_ = false;
}

// The one added counts the current pose alongside the stamped clones.
int EKFImplementation::trailSize() const { return static_cast<int>(trailTimestamps_.size()) + 1; }
const VectorXd &EKFImplementation::mean() const { return mean_; }
MatrixXd EKFImplementation::covarianceCopy() const { return P_.read(); }
const MatrixXd &EKFImplementation::covariance() const { return P_.read(); }
// This returns the map for dropping the oldest slot, which need not be the map last applied.
MatrixXd EKFImplementation::lastTrailShift() const { return MatrixXd(trailShiftMaps_.back()); }
MatrixXd EKFImplementation::inertialMatrix() const { return inertial_->transitionMatrix(); }
int EKFImplementation::stateSize() const { return stateSize_; }
void EKFImplementation::setStationary(bool stationary) { stationary_ = stationary; }
bool EKFImplementation::isStationary() const { return stationary_; }
const EkfStateLayout &EKFImplementation::stateLayout() const { return layout_; }

void EKFImplementation::setMean(const VectorXd &mean) {
  ORVANDEL_CHECK(mean.size() == stateSize_);
  mean_ = mean;
}

void EKFImplementation::setCovariance(const MatrixXd &covariance) {
  ORVANDEL_CHECK(covariance.rows() == stateSize_ && covariance.cols() == stateSize_);
  P_.write() = covariance;
}

// ---- Orientation ----------------------------------------------------------

void EKFImplementation::initializeOrientation(const Vector3d &acceleration) {
  // With a positive gravity parameter this is +z.
  const Vector3d up = -Vector3d(0.0, 0.0, -parameters_->odometry.gravity).normalized();
  Vector4d q(1.0, 0.0, 0.0, 0.0);
  // A zero (or broken) reading has no direction: keep the identity.
  if (acceleration.squaredNorm() > 0.0 && acceleration.allFinite()) {
    // The rotation takes world up onto the measured specific force, which at rest points up in the
    // IMU frame, matching R(q) mapping world vectors into the IMU frame.
    const Eigen::Quaterniond rotation = Eigen::Quaterniond::FromTwoVectors(up, acceleration);
    q << rotation.w(), rotation.x(), rotation.y(), rotation.z();
  }
  mean_.segment<4>(layout_.ori) = q;
  for (int i = 0; i < cameraPoseCount_; ++i) mean_.segment<4>(layout_.poseOrientationIndex(i)) = q;
  const double std = parameters_->odometry.initialOrientationStd;
  // Only the 4 by 4 ORI block is replaced; its cross terms and the trail orientation variances
  // keep their values.
  P_.write().block<4, 4>(layout_.ori, layout_.ori) =
      std * std * noiseScale_ * Eigen::Matrix4d::Identity();
}

// Returns the squared norm before normalising of the last quaternion processed: ORI when
// currentOnly, else the last trail slot. A zero quaternion is left as is.
double EKFImplementation::normalizeOrientation(bool currentOnly) {
  auto normalize = [this](int start) {
    const double squaredNorm = mean_.segment<4>(start).squaredNorm();
    if (squaredNorm > 0.0) mean_.segment<4>(start) /= std::sqrt(squaredNorm);
    return squaredNorm;
  };
  double last = normalize(layout_.ori);
  if (!currentOnly) {
    for (int i = 0; i < cameraPoseCount_; ++i) last = normalize(layout_.poseOrientationIndex(i));
  }
  return last;
}

// ---- Trail ----------------------------------------------------------------

void EKFImplementation::applySparseMap(const SparseMatrix &map, const RowSelection &selection) {
  // A non-empty selection rearranges entries directly; otherwise the general sparse products below
  // compute M x and M P M^T.
  if (!selection.empty()) {
    selection.apply(mean_, meanWork_);
    mean_.swap(meanWork_);
    selection.applyBothSides(P_.read(), symmetrizedWork_);
    P_.write().swap(symmetrizedWork_);
    return;
  }
  meanWork_.noalias() = map * mean_;
  mean_.swap(meanWork_);
  // measurementWork_ serves as n by n scratch for M P here.
  measurementWork_.noalias() = map * P_.read();  // M P
  P_.write().noalias() = measurementWork_ * map.transpose();
}

void EKFImplementation::shiftTrail(int dropIndex) {
  // -1 selects the oldest slot; d is checked against the slot count, not the number of timestamps.
  const int d = dropIndex == -1 ? cameraPoseCount_ - 1 : dropIndex;
  if (d < 0 || d >= cameraPoseCount_) throwInvalidSubscript();
  double t;
  // The clone is stamped with the filter clock, so shifting before the clock starts is fatal.
  ORVANDEL_CHECK_CODE(time(t), 1275);
  applySparseMap(trailShiftMaps_[d], trailShiftSelections_[d]);
  // The clone is perfectly correlated with the current pose; a tiny diagonal
  // keeps P from becoming exactly singular.
  for (int k = 0; k < cloneNoise_.outerSize(); ++k) {
    for (SparseMatrix::InnerIterator it(cloneNoise_, k); it; ++it) {
      P_.write()(it.row(), it.col()) += it.value();
    }
  }
  // A timestamp is erased only if the dropped slot had one. With three slots and one timestamp, d
  // = 2 erases nothing and the insert leaves two.
  if (d < static_cast<int>(trailTimestamps_.size())) {
    trailTimestamps_.erase(trailTimestamps_.begin() + d);
  }
  trailTimestamps_.insert(trailTimestamps_.begin(), t);
}

void EKFImplementation::discardNewestPose() {
  // Nothing to take back: refuse before touching the state.
  if (trailTimestamps_.empty()) throwInvalidSubscript();
  // Trail pose 0 leaves the state, so its timestamp at the front goes too.
  applySparseMap(newestPoseRemoval_, newestPoseRemovalSelection_);
  trailTimestamps_.erase(trailTimestamps_.begin());
}

// ---- Maintenance ----------------------------------------------------------

void EKFImplementation::symmetrizeCovariance() { symmetrizeInPlace(P_.write()); }

// Only eigenvalues are computed. The test is a strict minimum of zero or more, so a tiny negative
// value from rounding reports false, as does a solver failure, which is also logged.
bool EKFImplementation::isPositiveSemiDefinite() {
  Eigen::SelfAdjointEigenSolver<MatrixXd> solver(P_.read(), Eigen::EigenvaluesOnly);
  if (solver.info() != Eigen::Success) {
    util::warn("isPositiveSemiDefinite(): EigenSolver failed.\n");
    return false;
  }
  return solver.eigenvalues().minCoeff() >= 0.0;
}

}  // namespace odometry
