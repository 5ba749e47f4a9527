/*
 * Checks that simulateImu, fed a trajectory from makeHandheldTrajectory, yields samples that agree
 * with that trajectory's truth. The tests cover gravity alone at rest, integration back to the
 * truth both by the trapezoidal rule and by the filter's first-order equations, noise and bias
 * statistics, and seeding. Each test builds a trajectory, simulates one time window, and compares
 * every sample against its own truth state or against idealGyroscope and idealAccelerometer of
 * that state.
 */
#include "testing/imu_simulator.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

namespace testing_support {
namespace {

// Rotation vector to matrix; a zero vector returns the identity, because the axis v / angle would
// otherwise divide by zero.
Eigen::Matrix3d so3Exp(const Eigen::Vector3d &v) {
  const double angle = v.norm();
  if (angle == 0.0) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, v / angle).toRotationMatrix();
}

// Inverse of so3Exp, giving angle times axis; its norm on R1^T R2 is the angle between two
// orientations, used below as the attitude error.
Eigen::Vector3d logSo3(const Eigen::Matrix3d &r) {
  const Eigen::AngleAxisd aa(r);
  return aa.angle() * aa.axis();
}

// Seed 3 and a start orientation turned 2.1 rad about an oblique axis, so gravity seen by the
// sensor is no longer along its z axis as in the level case.
HandheldTrajectoryOptions tiltedOptions() {
  HandheldTrajectoryOptions options;
  options.seed = 3;
  options.startImuToWorld =
      Eigen::AngleAxisd(2.1, Eigen::Vector3d(0.2, -0.7, 1).normalized()).toRotationMatrix();
  return options;
}

TEST(ImuSimulatorTest, DeviceAtRestFeelsOnlyGravity) {
  const auto level = makeHandheldTrajectory(HandheldTrajectoryOptions());
  const auto levelSamples = simulateImu(*level, ImuSimulatorOptions(), 0.0, 1.0);
  // 201 samples over one second means 200 intervals with both ends sampled, so the default rate is
  // 200 Hz.
  ASSERT_EQ(levelSamples.size(), 201u);
  EXPECT_NEAR(levelSamples.back().time, 1.0, 1e-12);
  for (const ImuSample &s : levelSamples) {
    EXPECT_EQ(s.gyroscope, Eigen::Vector3d::Zero());
    // A level device at rest senses the upward reaction to gravity, not gravity itself, and no
    // rotation rate.
    EXPECT_TRUE(s.accelerometer.isApprox(Eigen::Vector3d(0, 0, 9.819), 1e-15));
  }
  const HandheldTrajectoryOptions options = tiltedOptions();
  const auto tilted = makeHandheldTrajectory(options);
  // With start equal to end, exactly one sample is produced; at(0) throws if there is none.
  const ImuSample s = simulateImu(*tilted, ImuSimulatorOptions(), 0.5, 0.5).at(0);
  // The world's upward reaction to gravity, rotated into the sensor frame by the transpose of
  // imuToWorld, so the device is still at its start orientation at t = 0.5.
  EXPECT_TRUE(s.accelerometer.isApprox(
      options.startImuToWorld.transpose() * Eigen::Vector3d(0, 0, kGravity), 1e-12));
}

// Integrating the noise-free samples (trapezoidal rule, as a test harness of
// a filter would do at a much lower order) reproduces the trajectory.
TEST(ImuSimulatorTest, DeadReckoningOverOneSecondStaysWithinAMillimetre) {
  const auto trajectory = makeHandheldTrajectory(tiltedOptions());
  const double start = 3.5;
  const auto samples = simulateImu(*trajectory, ImuSimulatorOptions(), start, start + 1.0);
  const Eigen::Vector3d g(0, 0, -kGravity);
  Eigen::Matrix3d r = samples.front().truth.imuToWorld;
  Eigen::Vector3d p = samples.front().truth.position;
  Eigen::Vector3d v = samples.front().truth.velocity;
  for (size_t k = 0; k + 1 < samples.size(); ++k) {
    const double dt = samples[k + 1].time - samples[k].time;
    // World acceleration is the rotated specific force plus gravity pointing down.
    const Eigen::Vector3d a0 = r * samples[k].accelerometer + g;
    // The gyroscope reads in the IMU frame, so the mean rate of the interval right-multiplies r;
    // a1 must then use the updated r.
    r = r * so3Exp(0.5 * dt * (samples[k].gyroscope + samples[k + 1].gyroscope));
    const Eigen::Vector3d a1 = r * samples[k + 1].accelerometer + g;
    const Eigen::Vector3d vNext = v + 0.5 * dt * (a0 + a1);
    p += 0.5 * dt * (v + vNext);
    v = vNext;
  }
  const TrajectoryState &end = samples.back().truth;
  // Without at least 5 cm of motion the position check would prove nothing.
  EXPECT_GT((end.position - samples.front().truth.position).norm(), 0.05);  // it did move
  EXPECT_LT((p - end.position).norm(), 1e-3);
  EXPECT_LT((v - end.velocity).norm(), 1e-3);
  EXPECT_LT(logSo3(r.transpose() * end.imuToWorld).norm(), 1e-4);
}

// The filter's own first-order propagation (quaternion q with R(q) world to
// IMU, q <- exp(-dt/2 Omega(w)) q, position before velocity) tracks the truth
// too: the sign conventions of the simulator are those of the filter.
TEST(ImuSimulatorTest, FilterPropagationEquationsFollowTheTruth) {
  const auto trajectory = makeHandheldTrajectory(tiltedOptions());
  ImuSimulatorOptions imuOptions;
  // Explicit Euler error grows with dt, so the sample rate is raised from 200 Hz to 1000 Hz.
  imuOptions.rate = 1000.0;
  const auto samples = simulateImu(*trajectory, imuOptions, 4.0, 5.0);
  Eigen::Vector4d q = samples.front().truth.filterQuaternion();
  Eigen::Vector3d p = samples.front().truth.position;
  Eigen::Vector3d v = samples.front().truth.velocity;
  for (size_t k = 1; k < samples.size(); ++k) {
    const double dt = samples[k].time - samples[k - 1].time;
    const Eigen::Vector3d &w = samples[k].gyroscope;
    const double half = 0.5 * dt * w.norm();
    Eigen::Vector4d e;  // the quaternion of exp(-dt/2 Omega(w)), left-multiplied
    // With w = (0,0,1) rad/s and dt = 0.001, half = 0.0005 and e = (cos 0.0005, 0, 0, -sin
    // 0.0005). When w is zero, the limit dt/2 stands in for sin(half)/|w|; it multiplies a zero
    // vector anyway.
    e << std::cos(half), -(half > 0 ? std::sin(half) / w.norm() : 0.5 * dt) * w;
    const Eigen::Quaterniond product =
        Eigen::Quaterniond(e(0), e(1), e(2), e(3)) * Eigen::Quaterniond(q(0), q(1), q(2), q(3));
    q << product.w(), product.x(), product.y(), product.z();
    // q gives world-to-IMU, so r.transpose() takes the accelerometer reading into the world frame.
    const Eigen::Matrix3d r = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
    // Position uses the old velocity, before it is updated from this sample.
    p += dt * v;
    v += dt * (r.transpose() * samples[k].accelerometer + Eigen::Vector3d(0, 0, -kGravity));
  }
  const TrajectoryState &end = samples.back().truth;
  EXPECT_LT((p - end.position).norm(), 5e-3);
  EXPECT_LT((v - end.velocity).norm(), 1e-2);
  const Eigen::Matrix3d r = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
  // r maps world to IMU, so r times imuToWorld is the identity when the estimate matches the
  // truth.
  EXPECT_LT(logSo3(r * end.imuToWorld).norm(), 1e-3);
}

TEST(ImuSimulatorTest, NoiseAndBiasesHaveTheRequestedStatistics) {
  const auto trajectory = makeHandheldTrajectory(tiltedOptions());
  ImuSimulatorOptions options;
  options.rate = 1000.0;
  options.gyroscopeNoise = 0.01;
  options.accelerometerNoise = 0.1;
  options.gyroscopeBias = Eigen::Vector3d(0.01, -0.02, 0.03);
  options.accelerometerBias = Eigen::Vector3d(-0.1, 0.2, 0.05);
  // About 20001 samples, enough for 4% bounds on the spread.
  const auto samples = simulateImu(*trajectory, options, 0.0, 20.0);
  Eigen::Vector3d gyroSum = Eigen::Vector3d::Zero(), accSum = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyroSquares = Eigen::Vector3d::Zero(), accSquares = Eigen::Vector3d::Zero();
  for (const ImuSample &s : samples) {
    ASSERT_EQ(s.gyroscopeBias, options.gyroscopeBias);
    ASSERT_EQ(s.accelerometerBias, options.accelerometerBias);
    // With the ideal reading and the constant bias removed, only the white noise is left.
    const Eigen::Vector3d dg = s.gyroscope - idealGyroscope(s.truth) - s.gyroscopeBias;
    const Eigen::Vector3d da = s.accelerometer - idealAccelerometer(s.truth) - s.accelerometerBias;
    gyroSum += dg;
    accSum += da;
    gyroSquares += dg.cwiseAbs2();
    accSquares += da.cwiseAbs2();
  }
  const double n = static_cast<double>(samples.size());
  for (int i = 0; i < 3; ++i) {
    // The mean must lie within 4 standard errors: 4 · 0.01 / sqrt(20001) ≈ 2.8e-4.
    EXPECT_NEAR(gyroSum(i) / n, 0.0, 4 * 0.01 / std::sqrt(n));
    EXPECT_NEAR(accSum(i) / n, 0.0, 4 * 0.1 / std::sqrt(n));
    // The per-axis RMS must equal the configured noise within 4%.
    EXPECT_NEAR(std::sqrt(gyroSquares(i) / n), 0.01, 0.0004);
    EXPECT_NEAR(std::sqrt(accSquares(i) / n), 0.1, 0.004);
  }

  // Random walk: independent steps of sigma * sqrt(dt) between samples.
  ImuSimulatorOptions walk;
  // At 100 Hz, dt = 0.01 and sqrt(dt) = 0.1, the factor used in the checks below.
  walk.rate = 100.0;
  walk.gyroscopeBiasRandomWalk = 0.002;
  walk.accelerometerBiasRandomWalk = 0.05;
  const auto walked = simulateImu(*trajectory, walk, 0.0, 100.0);
  // The walk starts from the default zero bias.
  EXPECT_EQ(walked.front().gyroscopeBias, Eigen::Vector3d::Zero());
  double gyroStep = 0.0, accStep = 0.0;
  for (size_t k = 1; k < walked.size(); ++k) {
    gyroStep += (walked[k].gyroscopeBias - walked[k - 1].gyroscopeBias).squaredNorm();
    accStep += (walked[k].accelerometerBias - walked[k - 1].accelerometerBias).squaredNorm();
    // No white noise is set, so each reading is exactly the ideal value plus the current bias.
    ASSERT_TRUE(walked[k].gyroscope.isApprox(
        idealGyroscope(walked[k].truth) + walked[k].gyroscopeBias, 1e-12));
  }
  // Each step adds three independent axis draws.
  const double steps = 3.0 * static_cast<double>(walked.size() - 1);
  // The expected step RMS is 0.002 · 0.1 = 2e-4, with a 5% tolerance.
  EXPECT_NEAR(std::sqrt(gyroStep / steps), 0.002 * 0.1, 0.002 * 0.1 * 0.05);
  EXPECT_NEAR(std::sqrt(accStep / steps), 0.05 * 0.1, 0.05 * 0.1 * 0.05);
}

TEST(ImuSimulatorTest, DeterministicFromTheSeed) {
  const auto trajectory = makeHandheldTrajectory(tiltedOptions());
  ImuSimulatorOptions options;
  options.gyroscopeNoise = 0.01;
  options.gyroscopeBiasRandomWalk = 0.001;
  const auto a = simulateImu(*trajectory, options, 2.0, 3.0);
  const auto b = simulateImu(*trajectory, options, 2.0, 3.0);
  // Another noise source on: the gyroscope draws stay the same.
  options.accelerometerNoise = 0.1;
  const auto c = simulateImu(*trajectory, options, 2.0, 3.0);
  options.seed = 2;
  const auto d = simulateImu(*trajectory, options, 2.0, 3.0);
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].gyroscope, b[k].gyroscope);
    EXPECT_EQ(a[k].accelerometer, b[k].accelerometer);
    EXPECT_EQ(a[k].gyroscope, c[k].gyroscope);
    EXPECT_NE(a[k].accelerometer, c[k].accelerometer);
    EXPECT_NE(a[k].gyroscope, d[k].gyroscope);
  }
}

}  // namespace
}  // namespace testing_support
