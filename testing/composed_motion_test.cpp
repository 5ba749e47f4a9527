#include "testing/composed_motion.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace testing_support {
namespace {

Eigen::Vector3d rotationVectorOf(const Eigen::Matrix3d &r) {
  const Eigen::AngleAxisd aa(r);
  return aa.angle() * aa.axis();
}

std::shared_ptr<const Trajectory> handheld() {
  HandheldTrajectoryOptions options;
  options.seed = 3;
  options.restDuration = 0.5;
  options.startImuToWorld =
      Eigen::AngleAxisd(0.6, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
  return makeHandheldTrajectory(options);
}

// The IMU simulator reads velocity, acceleration and angular rate as the
// exact derivatives of position and rotation: each composition must keep
// them so, through its edges too, or the IMU and the images disagree.
TEST(ComposedMotionTest, DerivativesMatchFiniteDifferences) {
  const std::shared_ptr<const Trajectory> base = handheld();
  struct Row {
    const char *name;
    std::shared_ptr<const Trajectory> trajectory;
    std::vector<double> times;
  };
  const Row table[] = {
      {"turn",
       withTurn(base, {2.0, 20.0, 0.1, 0.01, Eigen::Vector3d(0.3, 0.1, 1.0)}),
       {1.999, 2.004, 2.009, 2.05, 2.113, 2.118, 3.0}},
      {"stop", withStop(base, {2.0, 0.01, 0.5}), {2.003, 2.008, 2.2, 2.513, 2.516, 3.0}},
      {"vibration",
       withVibration(base, {2.0, 0.5, 80.0, 8.0, 3.0}),
       {2.0011, 2.0042, 2.2037, 2.4999, 2.6}},
  };
  const double h = 1e-6;
  for (const Row &row : table) {
    for (double t : row.times) {
      SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(t));
      const TrajectoryState s = row.trajectory->at(t);
      const TrajectoryState plus = row.trajectory->at(t + h);
      const TrajectoryState minus = row.trajectory->at(t - h);
      const double scale = 1.0 + s.acceleration.norm();
      EXPECT_NEAR((s.velocity - (plus.position - minus.position) / (2 * h)).norm(), 0.0, 1e-6);
      EXPECT_NEAR((s.acceleration - (plus.velocity - minus.velocity) / (2 * h)).norm(), 0.0,
                  1e-4 * scale);
      const Eigen::Vector3d omega =
          rotationVectorOf(minus.imuToWorld.transpose() * plus.imuToWorld) / (2 * h);
      EXPECT_NEAR((s.angularVelocity - omega).norm(), 0.0, 1e-5 * (1.0 + omega.norm()));
    }
  }
}

TEST(ComposedMotionTest, EachMotionDoesWhatItSays) {
  const std::shared_ptr<const Trajectory> base = handheld();
  // A turn about the vertical adds rate * (duration + edge) of heading and
  // leaves the path alone.
  const auto turned = withTurn(base, {2.0, 15.0, 0.1, 0.01});
  const TrajectoryState after = turned->at(3.0), baseAfter = base->at(3.0);
  EXPECT_EQ(after.position, baseAfter.position);
  const Eigen::Matrix3d extra = after.imuToWorld * baseAfter.imuToWorld.transpose();
  EXPECT_NEAR((rotationVectorOf(extra) - 15.0 * 0.11 * Eigen::Vector3d::UnitZ()).norm(), 0.0, 1e-9);
  EXPECT_NEAR(turned->at(2.06).angularVelocity.norm(), 15.0, 1.5);

  // A stop rests for its hold and then goes on from where it stopped; its
  // deceleration peaks at 1.875 speed / edge.
  const double speed = base->at(2.0).velocity.norm();
  ASSERT_GT(speed, 0.05);
  const auto stopped = withStop(base, {2.0, 0.01, 0.5});
  EXPECT_LT(stopped->at(2.3).velocity.norm(), 1e-12);
  EXPECT_NEAR((stopped->at(2.3).position - stopped->at(2.5).position).norm(), 0.0, 1e-12);
  // The stop costs edge + hold of the motion.
  EXPECT_NEAR((stopped->at(3.51).position - base->at(3.0).position).norm(), 0.0, 1e-9);
  double peak = 0.0;
  for (double t = 2.0; t < 2.01; t += 1e-5) {
    peak = std::max(peak, (stopped->at(t).acceleration - base->at(t).acceleration).norm());
  }
  EXPECT_NEAR(peak, 1.875 * speed / 0.01, 0.05 * peak);

  // A vibration over whole periods leaves the device on its base motion.
  const auto shaken = withVibration(base, {2.0, 0.3, 80.0, 8.0, 3.0});
  EXPECT_NEAR(
      (shaken->at(2.0 + 1.0 / 320.0).position - base->at(2.0 + 1.0 / 320.0).position).norm(),
      8.0 / std::pow(2 * M_PI * 80.0, 2), 1e-9);
  EXPECT_NEAR(shaken->at(2.0 + 1e-9).acceleration.x() - base->at(2.0 + 1e-9).acceleration.x(), 8.0,
              1e-6);
  EXPECT_EQ(shaken->at(2.31).position, base->at(2.31).position);
}

TEST(ComposedMotionTest, RefusesMotionsThatCannotBeMade) {
  const std::shared_ptr<const Trajectory> base = handheld();
  EXPECT_THROW(withTurn(base, {2.0, 15.0, 0.1, 0.0}), std::invalid_argument);
  EXPECT_THROW(withTurn(base, {2.0, 15.0, 0.1, 0.01, Eigen::Vector3d::Zero()}),
               std::invalid_argument);
  EXPECT_THROW(withStop(base, {2.0, 0.01, -1.0}), std::invalid_argument);
  EXPECT_THROW(withVibration(base, {2.0, 0.0, 0.0}), std::invalid_argument);
}

}  // namespace
}  // namespace testing_support
