#include "odometry/pipeline/inertial_dead_reckoning.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <memory>
#include <vector>

#include "odometry/filter/ekf.h"
#include "parameters/parameters.h"
#include "testing/imu_simulator.h"
#include "testing/trajectory.h"

namespace odometry {
namespace {

// Carried through noise-free readings of a hand-held motion from the true
// state, the dead reckoning is the filter's own prediction (whatever the
// filter's trail), follows the truth within the integration's error, goes
// on to a frame's time between two readings, and never back in time.
TEST(InertialDeadReckoning, FollowsTheMotionItsReadingsDescribe) {
  testing_support::HandheldTrajectoryOptions motion;
  motion.restDuration = 0.5;
  const auto trajectory = testing_support::makeHandheldTrajectory(motion);
  testing_support::ImuSimulatorOptions imu;
  imu.gravity = Parameters().odometry.gravity;
  const std::vector<testing_support::ImuSample> readings =
      testing_support::simulateImu(*trajectory, imu, 2.0, 3.5);
  Parameters parameters;
  // The filter's inertial state at the first reading: the truth.
  const std::unique_ptr<EKF> filter = EKF::create(parameters);
  Eigen::VectorXd mean;
  Eigen::MatrixXd covariance;
  filter->inertialState(mean, covariance);
  const EkfStateLayout &layout = filter->stateLayout();
  const testing_support::TrajectoryState start = readings.front().truth;
  mean.setZero();
  mean.segment<3>(layout.pos) = start.position;
  mean.segment<3>(layout.vel) = start.velocity;
  mean.segment<4>(layout.ori) = start.filterQuaternion();
  if (layout.bat >= 0) mean.segment<3>(layout.bat).setOnes();

  InertialDeadReckoning reckoning(parameters);
  reckoning.start(mean, covariance, start.time);
  filter->setInertialState(mean, covariance);
  filter->resetClock(start.time);
  for (std::size_t i = 1; i < readings.size(); ++i) {
    ImuSample sample;
    sample.time = readings[i].time;
    sample.gyroscope = readings[i].gyroscope;
    sample.accelerometer = readings[i].accelerometer;
    reckoning.step(sample);
    filter->predict(sample.time, sample.gyroscope, sample.accelerometer);
    filter->normalizeOrientation(true);
    if (i % 40 == 0) {
      const testing_support::TrajectoryState truth = readings[i].truth;
      EXPECT_NEAR((reckoning.position() - filter->position()).norm(), 0.0, 1e-12);
      EXPECT_NEAR((reckoning.position() - truth.position).norm(), 0.0, 0.02) << sample.time;
      const Eigen::Quaterniond q(reckoning.orientation()(0), reckoning.orientation()(1),
                                 reckoning.orientation()(2), reckoning.orientation()(3));
      const Eigen::Vector4d t = truth.filterQuaternion();
      EXPECT_GT(std::abs(q.dot(Eigen::Quaterniond(t(0), t(1), t(2), t(3)))), 1.0 - 1e-6);
    }
  }
  // A frame 2 ms after the last reading rides on it; going back changes
  // nothing.
  const double last = readings.back().time;
  ImuSample sample;
  sample.time = last;
  sample.gyroscope = readings.back().gyroscope;
  sample.accelerometer = readings.back().accelerometer;
  reckoning.step(sample, last + 0.002);
  EXPECT_DOUBLE_EQ(reckoning.time(), last + 0.002);
  const Eigen::Vector3d there = reckoning.position();
  reckoning.step(sample, last);
  EXPECT_EQ(reckoning.position(), there);
  EXPECT_DOUBLE_EQ(reckoning.time(), last + 0.002);
}

}  // namespace
}  // namespace odometry
