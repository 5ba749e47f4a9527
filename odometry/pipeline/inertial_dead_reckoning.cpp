/*
 * Runs a private filter of its own, with a camera trail of one pose, to propagate an inertial
 * state on IMU readings alone. start loads a mean, covariance and clock; each step predicts
 * forward and renormalizes the orientation; the accessors read the filter back.
 */
#include "odometry/pipeline/inertial_dead_reckoning.h"

#include "odometry/filter/ekf.h"

namespace odometry {
namespace {

// The filter with a trail of one pose: its inertial block is the whole
// filter's, its covariance small.
Parameters withShortTrail(const Parameters &parameters) {
  Parameters copy = parameters;
  copy.odometry.cameraTrailLength = 1;
  return copy;
}

}  // namespace

// filter_ is built from the member copy, which is declared first and so is already set up when the
// filter is created.
InertialDeadReckoning::InertialDeadReckoning(const Parameters &parameters)
    : parameters_(withShortTrail(parameters)), filter_(EKF::create(parameters_)) {}

InertialDeadReckoning::~InertialDeadReckoning() = default;

void InertialDeadReckoning::start(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance,
                                  double t) {
  filter_->setInertialState(mean, covariance);
  filter_->resetClock(t);
}

void InertialDeadReckoning::step(const ImuSample &sample, double t) {
  double now = 0.0;
  // A t not later than the filter's clock is ignored, so the state never goes back. After stepping
  // to 2.002, a step to 2.0 changes nothing.
  if (filter_->time(now) && !(t > now)) return;
  filter_->predict(t, sample.gyroscope, sample.accelerometer);
  filter_->normalizeOrientation(true);
}

Eigen::Vector3d InertialDeadReckoning::position() const { return filter_->position(); }
Eigen::Vector4d InertialDeadReckoning::orientation() const { return filter_->orientation(); }

void InertialDeadReckoning::inertialState(Eigen::VectorXd &mean,
                                          Eigen::MatrixXd &covariance) const {
  filter_->inertialState(mean, covariance);
}

double InertialDeadReckoning::time() const {
  double t = 0.0;
  // The call's result is ignored: if the filter reports no time, 0.0 is returned.
  filter_->time(t);
  return t;
}

}  // namespace odometry
