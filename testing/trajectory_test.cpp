/*
 * Tests makeHandheldTrajectory through the TrajectoryState it returns for a time. Velocity,
 * acceleration and IMU-frame angular velocity must match central finite differences of position,
 * velocity and orientation. The motion must hold still through the rest phase and then move on all
 * three axes within hand-held bounds of speed, rate and acceleration. The same seed must repeat
 * the motion exactly, and another seed must change it. The tests also check the quaternion
 * convention, the camera pose helpers, and the options that must throw std::invalid_argument.
 */
#include "testing/trajectory.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <stdexcept>

namespace testing_support {
namespace {

// Log map of a rotation as a rotation vector.
Eigen::Vector3d rotationVectorOf(const Eigen::Matrix3d &r) {
  // The angle times the unit axis gives the rotation vector. At zero angle the product is zero
  // whatever the axis.
  const Eigen::AngleAxisd aa(r);
  return aa.angle() * aa.axis();
}

Eigen::Matrix3d tiltedStart() {
  // A start whose axes match no world axis, so the conventions under test are not met trivially by
  // the identity.
  return (Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -0.5).normalized()) *
          Eigen::AngleAxisd(-1.9, Eigen::Vector3d::UnitZ()))
      .toRotationMatrix();
}

TEST(TrajectoryTest, DerivativesMatchFiniteDifferences) {
  HandheldTrajectoryOptions options;
  options.seed = 7;
  options.startImuToWorld = tiltedStart();
  const auto trajectory = makeHandheldTrajectory(options);
  // The central-difference error grows with h squared, while rounding grows as h shrinks. At 1e-5
  // both stay well under the 1e-7 tolerance.
  const double h = 1e-5;
  // Rest, the blend and full motion.
  for (double t : {1.0, 2.2, 2.5, 2.9, 3.3, 5.0, 8.7, 13.1}) {
    SCOPED_TRACE(t);
    const TrajectoryState s = trajectory->at(t);
    const TrajectoryState plus = trajectory->at(t + h);
    const TrajectoryState minus = trajectory->at(t - h);
    EXPECT_NEAR((s.velocity - (plus.position - minus.position) / (2 * h)).norm(), 0.0, 1e-7);
    EXPECT_NEAR((s.acceleration - (plus.velocity - minus.velocity) / (2 * h)).norm(), 0.0, 1e-7);
    // The IMU-frame rate: R(t+h) = R(t) Exp(omega h) to first order.
    const Eigen::Vector3d omega =
        rotationVectorOf(minus.imuToWorld.transpose() * plus.imuToWorld) / (2 * h);
    EXPECT_NEAR((s.angularVelocity - omega).norm(), 0.0, 1e-6);
    EXPECT_NEAR((s.imuToWorld.transpose() * s.imuToWorld - Eigen::Matrix3d::Identity()).norm(), 0.0,
                1e-12);
  }
}

TEST(TrajectoryTest, RestsThenMovesInAllSixDegreesAtHandHeldSpeeds) {
  HandheldTrajectoryOptions options;
  options.startImuToWorld = tiltedStart();
  const auto trajectory = makeHandheldTrajectory(options);
  const TrajectoryState start = trajectory->at(0.0);
  EXPECT_EQ(start.position, options.startPosition);
  EXPECT_TRUE(start.imuToWorld.isApprox(options.startImuToWorld, 1e-15));
  // Times from -1 s through the rest phase must give exactly the start pose with every derivative
  // exactly zero.
  for (double t = -1.0; t <= options.restDuration; t += 0.01) {
    const TrajectoryState s = trajectory->at(t);
    ASSERT_EQ(s.position, start.position) << t;
    ASSERT_EQ(s.velocity.norm() + s.acceleration.norm() + s.angularVelocity.norm(), 0.0) << t;
  }

  Eigen::Vector3d minPosition = start.position, maxPosition = start.position;
  Eigen::Vector3d minAngle = Eigen::Vector3d::Zero(), maxAngle = Eigen::Vector3d::Zero();
  double maxSpeed = 0.0, maxRate = 0.0, maxAcceleration = 0.0;
  // Samples 30 s of motion every 10 ms to collect ranges and peaks.
  for (double t = options.restDuration; t < 30.0; t += 0.01) {
    const TrajectoryState s = trajectory->at(t);
    minPosition = minPosition.cwiseMin(s.position);
    maxPosition = maxPosition.cwiseMax(s.position);
    // Rotation relative to the start, about world axes.
    const Eigen::Vector3d angle =
        rotationVectorOf(s.imuToWorld * options.startImuToWorld.transpose());
    minAngle = minAngle.cwiseMin(angle);
    maxAngle = maxAngle.cwiseMax(angle);
    maxSpeed = std::max(maxSpeed, s.velocity.norm());
    maxRate = std::max(maxRate, s.angularVelocity.norm());
    maxAcceleration = std::max(maxAcceleration, s.acceleration.norm());
  }
  // Each world axis must move between 0.1 and 0.6 m. Each rotation-vector component must vary by
  // more than 0.1 rad.
  for (int i = 0; i < 3; ++i) {
    EXPECT_GT(maxPosition(i) - minPosition(i), 0.1) << i;
    EXPECT_LT(maxPosition(i) - minPosition(i), 0.6) << i;
    EXPECT_GT(maxAngle(i) - minAngle(i), 0.1) << i;
  }
  EXPECT_GT(maxSpeed, 0.2);
  EXPECT_LT(maxSpeed, 1.5);
  EXPECT_GT(maxRate, 0.3);
  EXPECT_LT(maxRate, 2.0);
  EXPECT_LT(maxAcceleration, 6.0);
}

TEST(TrajectoryTest, SameSeedSameMotionOtherSeedOtherMotion) {
  HandheldTrajectoryOptions options;
  options.seed = 42;
  const auto a = makeHandheldTrajectory(options);
  // Two trajectories built from the same options must give bit-identical states. Seed 43 must move
  // the position by more than 1 mm.
  const auto b = makeHandheldTrajectory(options);
  options.seed = 43;
  const auto c = makeHandheldTrajectory(options);
  for (double t : {2.5, 4.0, 9.0}) {
    EXPECT_EQ(a->at(t).position, b->at(t).position);
    EXPECT_EQ(a->at(t).imuToWorld, b->at(t).imuToWorld);
    EXPECT_GT((a->at(t).position - c->at(t).position).norm(), 1e-3);
  }
}

TEST(TrajectoryTest, PoseConventionsOfTheEngine) {
  HandheldTrajectoryOptions options;
  options.startImuToWorld = tiltedStart();
  const TrajectoryState s = makeHandheldTrajectory(options)->at(6.0);

  // R(q) written out as the filter computes it maps world vectors into the IMU frame.
  const Eigen::Vector4d q = s.filterQuaternion();
  // q(0) is the scalar part. q and -q are the same rotation, so its sign is fixed non-negative.
  EXPECT_GE(q(0), 0.0);
  EXPECT_NEAR(q.norm(), 1.0, 1e-12);
  const double w = q(0), x = q(1), y = q(2), z = q(3);
  Eigen::Matrix3d r;
  r << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
      w * w - x * x + y * y - z * z, 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
      w * w - x * x - y * y + z * z;
  // The written-out matrix equals the transpose of imuToWorld, so the quaternion describes the
  // world-to-IMU rotation.
  EXPECT_TRUE(r.isApprox(s.imuToWorld.transpose(), 1e-12));

  // imuToCamera maps IMU coordinates into camera coordinates.
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
  // An arbitrary IMU-to-camera rotation and offset, so that neither part is trivial.
  imuToCamera.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.3, -1, 0.2).normalized()).toRotationMatrix();
  imuToCamera.topRightCorner<3, 1>() = Eigen::Vector3d(0.05, -0.02, 0.01);
  const Eigen::Vector3d pointInCamera(0.3, -0.2, 2.0);
  const Eigen::Vector4d world = s.cameraToWorld(imuToCamera) * pointInCamera.homogeneous();
  // Inverts imuToWorld and the position to bring the world point into the IMU frame. Mapping it to
  // the camera must then return the original point.
  const Eigen::Vector3d pointInImu = s.imuToWorld.transpose() * (world.head<3>() - s.position);
  EXPECT_TRUE((imuToCamera * pointInImu.homogeneous()).head<3>().isApprox(pointInCamera, 1e-12));
  EXPECT_TRUE((s.worldToCamera(imuToCamera) * world).head<3>().isApprox(pointInCamera, 1e-12));
}

TEST(TrajectoryTest, RefusesInvalidOptions) {
  HandheldTrajectoryOptions options;
  // A zero ramp duration, zero harmonics, and a minimum frequency above the maximum are each
  // rejected on their own.
  options.rampDuration = 0.0;
  EXPECT_THROW(makeHandheldTrajectory(options), std::invalid_argument);
  options = HandheldTrajectoryOptions();
  options.harmonics = 0;
  EXPECT_THROW(makeHandheldTrajectory(options), std::invalid_argument);
  options = HandheldTrajectoryOptions();
  options.minFrequency = 1.0;
  options.maxFrequency = 0.5;
  EXPECT_THROW(makeHandheldTrajectory(options), std::invalid_argument);
}

}  // namespace
}  // namespace testing_support
