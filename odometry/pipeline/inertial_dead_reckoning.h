#ifndef ORVANDEL_ODOMETRY_PIPELINE_INERTIAL_DEAD_RECKONING_H_
#define ORVANDEL_ODOMETRY_PIPELINE_INERTIAL_DEAD_RECKONING_H_

// Carries an inertial state of the filter through IMU samples alone, as the
// filter's prediction does: where the IMU readings say the device went. The
// state is the filter's inertial block (pose, velocity, biases, ...) with its
// covariance; nothing else of the filter takes part, so a run costs little.

#include <Eigen/Core>
#include <memory>

#include "odometry/pipeline/imu_sample.h"
#include "parameters/parameters.h"

namespace odometry {

class EKF;

class InertialDeadReckoning {
 public:
  // The parameters must outlive the object.
  explicit InertialDeadReckoning(const Parameters &parameters);
  ~InertialDeadReckoning();

  // Starts from the filter's inertial state (EKF::inertialState) at time t.
  void start(const Eigen::VectorXd &mean, const Eigen::MatrixXd &covariance, double t);
  // Carries the state to time t with the readings of `sample` (the filter's
  // step with the sample at t = sample.time; a later t carries the readings
  // on, as for a frame that rides on the sample).
  void step(const ImuSample &sample, double t);
  void step(const ImuSample &sample) { step(sample, sample.time); }

  Eigen::Vector3d position() const;
  Eigen::Vector4d orientation() const;
  void inertialState(Eigen::VectorXd &mean, Eigen::MatrixXd &covariance) const;
  double time() const;

 private:
  Parameters parameters_;
  std::unique_ptr<EKF> filter_;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_INERTIAL_DEAD_RECKONING_H_
