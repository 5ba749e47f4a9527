// The prediction step: filter clock, the updates the filter makes on its own
// at the start and end of a stationary period, and the inertial propagation.

#include <cmath>

#include "odometry/filter/ekf_implementation.h"
#include "parameters/parameters.h"
#include "util/logging.h"

namespace odometry {

using Eigen::Vector3d;

void EKFImplementation::predict(double t, const Vector3d &gyroscope,
                                const Vector3d &accelerometer) {
  // One sample with a non-finite time or reading would make the clock, the
  // stationary averages and then the whole mean and covariance NaN for good:
  // it is skipped as if it had never come, and the next good sample
  // propagates over the whole interval.
  if (!std::isfinite(t) || !gyroscope.allFinite() || !accelerometer.allFinite()) {
    if (!warnedNonFiniteSample_) {
      util::warn("IMU sample with a time or reading that is not a finite number skipped\n");
      warnedNonFiniteSample_ = true;
    }
    return;
  }
  double dt = 0.0;
  double elapsed = 0.0;
  if (clockNotStarted_) {
    startTime_ = t;
    clockNotStarted_ = false;
  } else {
    dt = t - lastSampleTime_;
    elapsed = t - startTime_;
  }
  elapsedTime_ = elapsed;
  lastSampleTime_ = t;
  // First sample, repeated or out-of-order stamps: nothing to propagate.
  if (!(dt > 0.0)) return;

  stationaryStep(dt, gyroscope, accelerometer);
  previouslyStationary_ = stationary_;
  inertial_->propagate(dt, gyroscope, accelerometer, stationary_, mean_, P_.write(), layout_);
}

void EKFImplementation::stationaryStep(double dt, const Vector3d &gyroscope,
                                       const Vector3d &accelerometer) {
  const auto &p = parameters_->odometry;
  const double velocityVariance = p.stationaryVelocityVariance;
  const double gyroBiasVariance = p.stationaryGyroBiasVariance;
  if (stationary_) {
    if (!previouslyStationary_) {
      updateZeroVelocity(velocityVariance);
      if (gyroBiasVariance > 0.0) updateGyroBias(gyroscope, gyroBiasVariance);
      normalizeOrientation(false);
    }
    // The averages assume the state is held while stationary; the filter is
    // not built with averaging unless it is.
    if (p.stationaryImuAveraging) {
      if (!previouslyStationary_) {
        stationaryGyroSum_.setZero();
        stationaryAccSum_.setZero();
        stationaryWeightSum_ = 0.0;
      }
      stationaryWeightSum_ += dt;
      stationaryGyroSum_ += dt * gyroscope;
      stationaryAccSum_ += dt * accelerometer;
      // Exponential forgetting at the gyroscope-bias mean-reversion rate.
      const double decay = std::exp(-dt * p.gyroBiasMeanReversion);
      stationaryWeightSum_ *= decay;
      stationaryGyroSum_ *= decay;
      stationaryAccSum_ *= decay;
    }
  } else if (previouslyStationary_ && stationaryWeightSum_ > 0.0 && p.stationaryImuAveraging) {
    updateGravity(stationaryAccSum_ / stationaryWeightSum_, velocityVariance);
    if (gyroBiasVariance > 0.0) {
      updateGyroBias(stationaryGyroSum_ / stationaryWeightSum_, gyroBiasVariance);
    }
    updateZeroVelocity(velocityVariance);
    normalizeOrientation(false);
  }
}

}  // namespace odometry
