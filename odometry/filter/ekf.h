#ifndef ORVANDEL_ODOMETRY_FILTER_EKF_H_
#define ORVANDEL_ODOMETRY_FILTER_EKF_H_

// The odometry's Kalman filter: one mean and one dense covariance over the
// inertial state, a trail of cloned camera poses and optional point blocks
// (layout in ekf_state_layout.h). IMU samples propagate it (`predict`),
// measurement updates correct it, and the back end clones the current pose
// into the trail at every frame (`shiftTrail`).
//
// Every covariance the filter holds or returns carries the noise scale
// s = noiseScale^2: priors, process noise and measurement noise are all
// multiplied by s, so variances given to the updates are in true units.
// Quaternions are (w, x, y, z); R(q) maps world vectors into the IMU frame.
// Pose index -1 is the current pose, i >= 0 trail pose i (0 = newest).
//
// Not thread safe: one thread (the odometry back end) drives the filter.

#include <Eigen/Core>
#include <memory>
#include <string>
#include <vector>

#include "odometry/filter/ekf_state_layout.h"
#include "odometry/filter/factored_jacobian.h"

namespace odometry {

struct Parameters;

class EKF {
 public:
  struct PoseMeasurement {
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;  // w, x, y, z
    int32_t poseIndex;            // -1 = current pose
  };

  // The parameters must outlive the filter; they are read again at each use.
  // Throws std::invalid_argument, naming the keys, for a trail length below 1,
  // a negative point-block count, stationary averaging without the held
  // state, or (with the initial velocity prior on) a prior time constant that
  // is not positive; std::bad_alloc for a state too large to index.
  static std::unique_ptr<EKF> create(const Parameters &parameters);

  virtual ~EKF();
  // Gravity-aligned orientation (shortest arc from world up to the measured
  // specific force) for ORI and every trail quaternion.
  virtual void initializeOrientation(const Eigen::Vector3d &acceleration) = 0;
  // A sample whose time or readings are not all finite is skipped: it changes
  // nothing, not even the clock (a warning the first time).
  virtual void predict(double t, const Eigen::Vector3d &gyroscope,
                       const Eigen::Vector3d &accelerometer) = 0;
  virtual Eigen::Vector3d position() const = 0;
  virtual Eigen::Vector3d velocity() const = 0;
  virtual Eigen::Vector4d orientation() const = 0;
  virtual Eigen::Vector3d gyroBias() const = 0;
  virtual Eigen::Vector3d accBias() const = 0;
  virtual Eigen::Vector3d accScale() const = 0;
  virtual Eigen::Vector3d gyroBiasVariance() const = 0;
  virtual Eigen::Vector3d accBiasVariance() const = 0;
  virtual Eigen::Vector3d accScaleVariance() const = 0;
  virtual Eigen::Matrix3d positionCovariance() const = 0;
  virtual Eigen::Matrix3d velocityCovariance() const = 0;
  virtual int poseCount() const = 0;
  virtual Eigen::Vector3d posePosition(int i) const = 0;
  virtual Eigen::Vector4d poseOrientation(int i) const = 0;
  // Time of pose i; -1 is the filter clock (fatal before it starts). An index
  // past the filled trail throws std::out_of_range.
  virtual double poseTime(int i) const = 0;
  virtual double speed() const = 0;
  virtual double horizontalSpeed() const = 0;
  virtual void updateVelocity(const Eigen::Vector3d &velocity, double variance) = 0;
  virtual void updateZeroVelocity(double variance) = 0;
  virtual void updateInitialVelocityPrior() = 0;
  virtual void updateGyroBias(const Eigen::Vector3d &gyroscope, double variance) = 0;
  virtual void updateHorizontalSpeed(double speed, double variance) = 0;
  virtual void updatePosition(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance,
                              int i) = 0;
  virtual void updatePositionIsotropic(const Eigen::Vector3d &position, double variance, int i) = 0;
  // Note: a standard deviation, unlike the other simple updates.
  virtual void updateAltitude(float altitude, double standardDeviation, int i) = 0;
  virtual void updateOrientation(const Eigen::Vector4d &orientation, double variance) = 0;
  virtual void updatePoses(const std::vector<PoseMeasurement> &poses, double variance,
                           bool withOrientation) = 0;
  virtual void updatePoseDifferences(const std::vector<PoseMeasurement> &poses, double variance,
                                     bool withOrientation) = 0;
  virtual void inertialState(Eigen::VectorXd &mean, Eigen::MatrixXd &covariance) const = 0;
  virtual void setInertialState(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance) = 0;
  virtual double timeShift() const = 0;
  // Moves every position so that POS lands on the given position.
  virtual void translate(const Eigen::Vector3d &position) = 0;
  // Moves the whole state rigidly so that pose i lands on the given pose.
  virtual void transform(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                         int i) = 0;
  // Innovation test without changing the state: 0 accepted, 2 rejected by
  // the RMS residual threshold, 3 rejected by the 95 % chi-square test (also
  // for a residual or a standard deviation that is not finite).
  virtual int testUpdate(const Eigen::MatrixXd &H,
                         const Eigen::Ref<const Eigen::VectorXd> &predicted,
                         const Eigen::Ref<const Eigen::VectorXd> &measured,
                         double standardDeviation, double rmsThreshold) = 0;
  // Generic update with a Jacobian H over the leading H.cols() state entries.
  // Returns the squared norm of the last quaternion renormalised.
  virtual double updateIsotropic(const Eigen::MatrixXd &H,
                                 const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                 const Eigen::Ref<const Eigen::VectorXd> &measured,
                                 double standardDeviation) = 0;
  // The same gate and update with H = A + B C given in factors: equal
  // results up to rounding, at a cost that follows H's structure. An update
  // right after a gate on the same H and covariance reuses the gate's products.
  virtual int testUpdate(const FactoredJacobian &H,
                         const Eigen::Ref<const Eigen::VectorXd> &predicted,
                         const Eigen::Ref<const Eigen::VectorXd> &measured,
                         double standardDeviation, double rmsThreshold) = 0;
  virtual double updateIsotropic(const FactoredJacobian &H,
                                 const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                 const Eigen::Ref<const Eigen::VectorXd> &measured,
                                 double standardDeviation) = 0;
  // Clones the current pose into trail pose 0 and drops trail pose dropIndex
  // (-1: the oldest).
  virtual void shiftTrail(int dropIndex) = 0;
  // Takes the newest clone back out. Throws std::out_of_range on an empty trail.
  virtual void discardNewestPose() = 0;
  virtual Eigen::Vector3d point(int j) const = 0;
  virtual void resetPoint(int j, const Eigen::Vector3d &value) = 0;
  virtual int pointIndex(int j) const = 0;
  // Conditions the rest of the state (inertial state, younger poses, point
  // blocks) on the oldest trail pose, cuts their correlations and resets that
  // pose to a wide prior.
  virtual void conditionOnLastPose() = 0;
  virtual void lockBiases() = 0;
  virtual double normalizeOrientation(bool currentOnly) = 0;
  virtual void resetClock(double t) = 0;
  virtual bool isPositiveSemiDefinite() = 0;
  virtual void symmetrizeCovariance() = 0;
  virtual void setMean(const Eigen::VectorXd &mean) = 0;
  virtual void setCovariance(const Eigen::MatrixXd &covariance) = 0;
  // Time of the last IMU sample; false (t = -1) before the clock starts.
  virtual bool time(double &t) const = 0;
  virtual int trailSize() const = 0;
  virtual const Eigen::VectorXd &mean() const = 0;
  virtual Eigen::MatrixXd covarianceCopy() const = 0;
  virtual const Eigen::MatrixXd &covariance() const = 0;
  virtual Eigen::MatrixXd lastTrailShift() const = 0;
  virtual Eigen::MatrixXd inertialMatrix() const = 0;
  virtual std::string printState() const = 0;
  virtual int stateSize() const = 0;
  virtual void setStationary(bool stationary) = 0;
  virtual bool isStationary() const = 0;
  virtual const EkfStateLayout &stateLayout() const = 0;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_EKF_H_
