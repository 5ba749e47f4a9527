#ifndef ORVANDEL_ODOMETRY_FILTER_EKF_IMPLEMENTATION_H_
#define ORVANDEL_ODOMETRY_FILTER_EKF_IMPLEMENTATION_H_

// The filter's implementation class, shared by its source files (state access
// and trail in ekf.cpp, updates in ekf_updates.cpp, prediction in
// ekf_predict.cpp, whole-state operations in ekf_transforms.cpp). Not for use
// outside the filter.

#include <Eigen/Cholesky>
#include <Eigen/Dense>
#include <Eigen/SparseCore>
#include <cstdint>
#include <memory>
#include <vector>

#include "odometry/filter/counted_covariance.h"
#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_inertial.h"
#include "odometry/filter/row_selection.h"
#include "util/grow_only_matrix.h"

namespace odometry {

// Covariance step of a Kalman update: P -= K HP (plain form) or
// P = A P A' + K R K' with A = I - K H (Joseph form). H covers the leading
// H.cols() state entries; HP = H P[0 .. a - 1, :].
void updateCovariance(Eigen::MatrixXd &P, const Eigen::MatrixXd &K, const Eigen::MatrixXd &H,
                      const Eigen::Ref<const Eigen::MatrixXd> &R, const Eigen::MatrixXd &HP,
                      Eigen::MatrixXd &productWork, Eigen::MatrixXd &josephWork, bool joseph);

// The gravity update's model: at rest the scaled, bias-corrected specific
// force equals gravity seen in the device frame, so with g = (0, 0, -gravity)
// h(x) = BAA - BAT o a - R(q) g is zero (BAT o a = a without BAT). Returns
// h(mean) and writes its Jacobian over the leading max(BAA, BAT) + 3 state
// entries into `jacobian`.
Eigen::Vector3d gravityResidual(const Eigen::VectorXd &mean, const EkfStateLayout &layout,
                                const Eigen::Vector3d &averageAcceleration, double gravity,
                                Eigen::MatrixXd &jacobian);

class EKFImplementation : public EKF {
 public:
  explicit EKFImplementation(const Parameters &parameters);
  ~EKFImplementation() override;

  void initializeOrientation(const Eigen::Vector3d &acceleration) override;
  void predict(double t, const Eigen::Vector3d &gyroscope,
               const Eigen::Vector3d &accelerometer) override;
  Eigen::Vector3d position() const override;
  Eigen::Vector3d velocity() const override;
  Eigen::Vector4d orientation() const override;
  Eigen::Vector3d gyroBias() const override;
  Eigen::Vector3d accBias() const override;
  Eigen::Vector3d accScale() const override;
  Eigen::Vector3d gyroBiasVariance() const override;
  Eigen::Vector3d accBiasVariance() const override;
  Eigen::Vector3d accScaleVariance() const override;
  Eigen::Matrix3d positionCovariance() const override;
  Eigen::Matrix3d velocityCovariance() const override;
  int poseCount() const override;
  Eigen::Vector3d posePosition(int i) const override;
  Eigen::Vector4d poseOrientation(int i) const override;
  double poseTime(int i) const override;
  double speed() const override;
  double horizontalSpeed() const override;
  void updateVelocity(const Eigen::Vector3d &velocity, double variance) override;
  void updateZeroVelocity(double variance) override;
  void updateInitialVelocityPrior() override;
  void updateGyroBias(const Eigen::Vector3d &gyroscope, double variance) override;
  void updateHorizontalSpeed(double speed, double variance) override;
  void updatePosition(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance,
                      int i) override;
  void updatePositionIsotropic(const Eigen::Vector3d &position, double variance, int i) override;
  void updateAltitude(float altitude, double standardDeviation, int i) override;
  void updateOrientation(const Eigen::Vector4d &orientation, double variance) override;
  void updatePoses(const std::vector<PoseMeasurement> &poses, double variance,
                   bool withOrientation) override;
  void updatePoseDifferences(const std::vector<PoseMeasurement> &poses, double variance,
                             bool withOrientation) override;
  void inertialState(Eigen::VectorXd &mean, Eigen::MatrixXd &covariance) const override;
  void setInertialState(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance) override;
  double timeShift() const override;
  void translate(const Eigen::Vector3d &position) override;
  void transform(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                 int i) override;
  int testUpdate(const Eigen::MatrixXd &H, const Eigen::Ref<const Eigen::VectorXd> &predicted,
                 const Eigen::Ref<const Eigen::VectorXd> &measured, double standardDeviation,
                 double rmsThreshold) override;
  double updateIsotropic(const Eigen::MatrixXd &H,
                         const Eigen::Ref<const Eigen::VectorXd> &predicted,
                         const Eigen::Ref<const Eigen::VectorXd> &measured,
                         double standardDeviation) override;
  int testUpdate(const FactoredJacobian &H, const Eigen::Ref<const Eigen::VectorXd> &predicted,
                 const Eigen::Ref<const Eigen::VectorXd> &measured, double standardDeviation,
                 double rmsThreshold) override;
  double updateIsotropic(const FactoredJacobian &H,
                         const Eigen::Ref<const Eigen::VectorXd> &predicted,
                         const Eigen::Ref<const Eigen::VectorXd> &measured,
                         double standardDeviation) override;
  void shiftTrail(int dropIndex) override;
  void discardNewestPose() override;
  Eigen::Vector3d point(int j) const override;
  void resetPoint(int j, const Eigen::Vector3d &value) override;
  int pointIndex(int j) const override;
  void conditionOnLastPose() override;
  void lockBiases() override;
  double normalizeOrientation(bool currentOnly) override;
  void resetClock(double t) override;
  bool isPositiveSemiDefinite() override;
  void symmetrizeCovariance() override;
  void setMean(const Eigen::VectorXd &mean) override;
  void setCovariance(const Eigen::MatrixXd &covariance) override;
  bool time(double &t) const override;
  int trailSize() const override;
  const Eigen::VectorXd &mean() const override;
  Eigen::MatrixXd covarianceCopy() const override;
  const Eigen::MatrixXd &covariance() const override;
  Eigen::MatrixXd lastTrailShift() const override;
  Eigen::MatrixXd inertialMatrix() const override;
  std::string printState() const override;
  int stateSize() const override;
  void setStationary(bool stationary) override;
  bool isStationary() const override;
  const EkfStateLayout &stateLayout() const override;

 private:
  using SparseMatrix = Eigen::SparseMatrix<double>;

  // The update core: x += K (z - H x[0 .. a - 1]), covariance by the
  // configured form, ORI renormalised. H covers the leading a entries.
  // z is a reference so that fixed-size measurements are not copied into a
  // new vector.
  void kalmanUpdate(const Eigen::Ref<const Eigen::VectorXd> &z, const Eigen::MatrixXd &H,
                    const Eigen::MatrixXd &R);
  // Gravity alignment from an accelerometer average taken at rest.
  void updateGravity(const Eigen::Vector3d &averageAcceleration, double variance);
  // HP work = H P[0 .. a - 1, :]; S = HP[:, 0 .. a - 1] H' + R; factorised.
  // What one factorisation of H P H' + R leaves: P H' (n x m, over every
  // state entry; kept this way round so that each of its columns, and each
  // column of P read to form it, is contiguous), the columns of H that are
  // not zero, the columns of P at those columns (gathered by the dense form
  // for its product; the factored form reads them in place), H P H', H P H' + R and its
  // decomposition. Their sizes change from track to track, so they live in
  // buffers that only grow, and the decompositions are kept one per size.
  // An update consumes the factor: the short form overwrites `ph`.
  struct InnovationFactor {
    util::GrowOnlyMatrix ph;
    std::vector<Eigen::Index> columns;
    util::GrowOnlyMatrix rows;
    util::GrowOnlyMatrix hph;
    util::GrowOnlyMatrix projected;
  };
  void factorInnovationCovariance(const Eigen::MatrixXd &H, const Eigen::MatrixXd &R);
  // P H' and H P H' of `factor`, then its factorisation with R.
  void projectInnovationCovariance(const Eigen::MatrixXd &H, InnovationFactor &factor);
  // H P H' + R of `factor` and its decomposition (valid until the next call).
  Eigen::LDLT<Eigen::MatrixXd> &factorWithNoise(const Eigen::Ref<const Eigen::MatrixXd> &R,
                                                InnovationFactor &factor);
  // P H' and H P H' of a factored H into `factor`. Returns how many
  // non-zeros A has; their indices in A's storage are left in nonZeroIndex_.
  Eigen::Index projectFactored(const FactoredJacobian &H, InnovationFactor &factor);
  void checkFactoredShapes(const FactoredJacobian &H,
                           const Eigen::Ref<const Eigen::VectorXd> &predicted,
                           const Eigen::Ref<const Eigen::VectorXd> &measured) const;
  // The gate's tests that need no product with P, on y = measured -
  // predicted (kept in innovation_): their code, or -1 when the
  // chi-square test decides (setIsotropicNoise then has been given its R).
  int gateBeforeProjection(bool jacobianFinite, const Eigen::Ref<const Eigen::VectorXd> &predicted,
                           const Eigen::Ref<const Eigen::VectorXd> &measured,
                           double standardDeviation, double rmsThreshold);
  // The chi-square test of innovation_ against a projected `factor`.
  int chiSquareGate(InnovationFactor &factor);
  // The update from a projected `factor`, innovation_ and the isotropic noise;
  // H is read only by the Joseph form.
  double applyProjectedUpdate(InnovationFactor &factor, const Eigen::MatrixXd &H);
  // R = s^2 noiseScale I of size m, kept as its variance and size.
  void setIsotropicNoise(double standardDeviation, Eigen::Index m);
  // Whether every entry of R is finite.
  bool isotropicNoiseFinite() const;
  // R as a matrix, for the paths that take it whole.
  const util::GrowOnlyMatrix &isotropicNoise();
  // projected = R + hph, with the bits of that matrix sum.
  void addIsotropicNoise(const util::GrowOnlyMatrix &hph, util::GrowOnlyMatrix &projected) const;
  // What an update that is skipped returns.
  double skippedUpdateNorm() const;
  // The short-form update from a projected `factor` and the noise in
  // isotropic noise; false, with nothing changed, when H P H' + R has no Cholesky
  // factor.
  bool symmetricUpdate(const Eigen::Ref<const Eigen::VectorXd> &innovation,
                       InnovationFactor &factor);
  // True when the last gate projected this H and P has not been written
  // since: its P H' and H P H' are then this update's.
  bool gateProjectionFits(const Eigen::MatrixXd &H) const;
  // The same for a factored H, told by the factors' bits as far as the
  // projection reads them: B and C whole, and where A is not zero.
  bool gateProjectionFits(const FactoredJacobian &H);
  // Keeps what gateProjectionFits compares of the H just projected by a gate.
  void recordFactoredGate(const FactoredJacobian &H, Eigen::Index nonZeros);
  // Stops unless H is at most n wide and both vectors have H.rows() entries.
  void checkGenericShapes(const Eigen::MatrixXd &H,
                          const Eigen::Ref<const Eigen::VectorXd> &predicted,
                          const Eigen::Ref<const Eigen::VectorXd> &measured) const;
  // Quaternion q with its sign chosen to lie nearest the estimate of pose i.
  Eigen::Vector4d alignedQuaternion(const Eigen::Vector4d &q, int i) const;
  // Stops on a pose index outside -1 .. camera-pose count - 1 (a caller's
  // bug that would otherwise read or write past the state).
  void checkPoseIndex(int i) const;
  void buildTrailMaps();
  void stationaryStep(double dt, const Eigen::Vector3d &gyroscope,
                      const Eigen::Vector3d &accelerometer);
  // x = M x, P = M P M'; `selection` (empty when M is no selection) is M's
  // selection form, which gives the same bits faster.
  void applySparseMap(const SparseMatrix &map, const RowSelection &selection);

  std::unique_ptr<EKFInertial> inertial_;
  double noiseScale_;
  Eigen::Vector3d stationaryAccSum_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d stationaryGyroSum_ = Eigen::Vector3d::Zero();
  Eigen::VectorXd mean_;
  // The mean mapped to its new layout (trail shifts, rigid moves), then
  // swapped with mean_: both keep their storage.
  Eigen::VectorXd meanWork_;
  CountedCovariance P_;
  Eigen::MatrixXd jacobianWork_;
  Eigen::MatrixXd hpWork_;
  Eigen::MatrixXd gainWork_;
  Eigen::MatrixXd measurementWork_;
  Eigen::MatrixXd innovationWork_;
  Eigen::MatrixXd projectedWork_;
  Eigen::LDLT<Eigen::MatrixXd> decomposition_;
  // The work space of kalmanUpdate and of the updates made at rest, apart
  // from the visual updates' and the covariance maintenance's: updates at
  // rest come between visual updates of other sizes, and with their own
  // buffers (one Jacobian per kind) every buffer keeps its size from one
  // frame set to the next, so none is reallocated.
  struct SimpleUpdateWork {
    Eigen::MatrixXd velocityJacobian;
    Eigen::MatrixXd gyroBiasJacobian;
    Eigen::MatrixXd hp;
    Eigen::MatrixXd solved;  // S^-1 H P
    Eigen::MatrixXd gain;
    Eigen::MatrixXd innovationCovariance;
    Eigen::VectorXd innovation;
  };
  SimpleUpdateWork simpleUpdateWork_;
  // The covariance mapped by a selection, swapped with P_: both keep n x n
  // storage.
  Eigen::MatrixXd symmetrizedWork_;
  // The generic updates' factor, and the last gate's with its H and the
  // write count of P it was formed at.
  InnovationFactor updateFactor_;
  InnovationFactor gateFactor_;
  Eigen::MatrixXd gateJacobian_;
  bool gateProjected_ = false;
  std::uint64_t gateCovarianceWrites_ = 0;
  // The generic updates' y = measured - predicted and R = v I (m x m), the
  // matrix built only when a path needs it whole.
  util::GrowOnlyVector innovation_;
  double isotropicVariance_ = 0.0;
  Eigen::Index isotropicSize_ = 0;
  util::GrowOnlyMatrix isotropicNoise_;
  // The quick gate statistic's factor (see gate_statistic.h).
  std::vector<double> gateWork_;
  // The last factored gate's H as its projection read it: its shape, B and
  // C, and the non-zeros of A (their indices in A's storage, in order, and
  // values). Then the factored products' work space.
  struct FactoredGateRecord {
    Eigen::Index rows = 0;
    Eigen::Index cols = 0;
    util::GrowOnlyMatrix through;
    util::GrowOnlyMatrix inner;
    std::vector<Eigen::Index> nonZeroIndex;
    std::vector<double> nonZeroValue;
  };
  FactoredGateRecord gateFactored_;
  bool gateFactoredProjected_ = false;
  std::vector<Eigen::Index> directStart_;
  std::vector<Eigen::Index> directColumn_;
  std::vector<double> directValue_;
  std::vector<Eigen::Index> directFill_;
  // The column of P that each non-zero of A scales, by the same index.
  std::vector<const double *> directData_;
  // A's non-zeros in column order (index in A's storage, row, column) while
  // they are grouped; room for a dense A, grown only.
  std::vector<Eigen::Index> nonZeroIndex_;
  std::vector<Eigen::Index> nonZeroRow_;
  std::vector<Eigen::Index> nonZeroColumn_;
  std::vector<char> usedColumn_;
  // The columns of P at the used columns, as the remainder's product reads them.
  std::vector<const double *> usedColumnData_;
  std::vector<double> gatheredColumns_;
  util::GrowOnlyMatrix usedInner_;
  util::GrowOnlyMatrix innerProductWork_;
  util::GrowOnlyMatrix throughWork_;
  util::GrowOnlyMatrix transposedProductWork_;  // H P, from P H'
  Eigen::MatrixXd innerInnerWork_;
  Eigen::MatrixXd denseJacobianWork_;
  Eigen::MatrixXd usedJacobianWork_;
  Eigen::MatrixXd usedProductWork_;
  Eigen::MatrixXd noiseWork_;
  // The pivoted decompositions of H P H' + R, one per size m (index m), so
  // that their own storage is reused (the short form factors H P H' + R in
  // the factor's `projected`, and solves the whitened gain in its `ph`); the
  // whitened innovation, and the gate's S^-1 y.
  std::vector<Eigen::LDLT<Eigen::MatrixXd>> decompositionBySize_;
  util::GrowOnlyVector whitenedInnovationWork_;
  util::GrowOnlyVector solvedInnovationWork_;
  // The rank update's copy of the whitened gain (see covariance_kernels.h).
  std::vector<double> rankUpdateWork_;
  std::vector<SparseMatrix> trailShiftMaps_;
  std::vector<RowSelection> trailShiftSelections_;
  SparseMatrix cloneNoise_;
  SparseMatrix newestPoseRemoval_;
  RowSelection newestPoseRemovalSelection_;
  Eigen::MatrixXd transformJacobianWork_;
  const Parameters *parameters_;
  EkfStateLayout layout_;
  int32_t cameraPoseCount_;
  int32_t pointEntries_;
  int32_t stateSize_;
  std::vector<double> trailTimestamps_;
  double elapsedTime_ = 0.0;
  double lastInitialPriorTime_ = -1.0;
  bool stationary_ = false;
  bool previouslyStationary_ = false;
  bool zeroVelocityApplied_ = false;
  double stationaryWeightSum_ = 0.0;
  double lastSampleTime_ = -1.0;
  double startTime_ = -1.0;
  bool clockNotStarted_ = true;
  bool warnedNonFiniteSample_ = false;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_EKF_IMPLEMENTATION_H_
