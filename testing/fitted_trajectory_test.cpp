/*
 * Checks fitTrajectory against a 30 s synthetic recording at 20 Hz whose position, acceleration
 * and rotation are known in closed form. Each test builds a trajectory and reads states through
 * at(), comparing them with the closed form, with a second fit made without a rest, or with finite
 * differences of neighbouring states. Together the tests cover pose following, step smoothing,
 * rest and ramp timing, playback speed, derivative consistency, standing still past the end, and
 * the rejected inputs.
 */
#include "testing/fitted_trajectory.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <stdexcept>

namespace testing_support {
namespace {

// Gives the rotation vector of r, so the norm of angleAxisVector(A^T B) is the angle between
// rotations A and B.
Eigen::Vector3d angleAxisVector(const Eigen::Matrix3d &r) {
  const Eigen::AngleAxisd aa(r);
  return aa.angle() * aa.axis();
}

// A smooth flight with closed-form acceleration, recorded at 20 Hz.
Eigen::Vector3d truePosition(double t) {
  return Eigen::Vector3d(2.0 * std::sin(0.3 * t), 1.5 * std::cos(0.2 * t),
                         1.0 + 0.3 * std::sin(0.5 * t));
}
Eigen::Vector3d trueAcceleration(double t) {
  return Eigen::Vector3d(-0.18 * std::sin(0.3 * t), -0.06 * std::cos(0.2 * t),
                         -0.075 * std::sin(0.5 * t));
}
Eigen::Matrix3d trueRotation(double t) {
  return (Eigen::AngleAxisd(0.4 * t, Eigen::Vector3d::UnitZ()) *
          Eigen::AngleAxisd(0.2 * std::sin(0.7 * t), Eigen::Vector3d::UnitX()) *
          Eigen::AngleAxisd(1.3, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()))
      .toRotationMatrix();
}

// The 1e-9 slack keeps the pose at exactly `length` despite rounding in 0.05 * k; the default 30 s
// gives 601 poses, k = 0 to 600.
std::vector<TimedPose> recordedPoses(double length = 30.0) {
  std::vector<TimedPose> poses;
  for (int k = 0; 0.05 * k <= length + 1e-9; ++k) {
    const double t = 0.05 * k;
    poses.push_back({t, truePosition(t), trueRotation(t)});
  }
  return poses;
}

// With no rest, sequence time equals recording time, so at(t) can be compared directly with
// truePosition(t) and trueRotation(t).
FittedTrajectoryOptions inMotion() {
  FittedTrajectoryOptions options;
  options.restDuration = 0.0;
  return options;
}

TEST(FittedTrajectoryTest, FollowsTheRecordedPoses) {
  const auto trajectory = fitTrajectory(recordedPoses(), inMotion());
  EXPECT_TRUE(trajectory->smoothedJumps().empty());
  EXPECT_NEAR(trajectory->endTime(), 30.0, 1e-12);
  EXPECT_EQ(trajectory->restDuration(), 0.0);
  for (double t = 0.0; t <= 30.0; t += 0.173) {
    const TrajectoryState s = trajectory->at(t);
    EXPECT_LT((s.position - truePosition(t)).norm(), 2e-4) << t;
    EXPECT_LT(angleAxisVector(trueRotation(t).transpose() * s.imuToWorld).norm(), 1e-4) << t;
    if (t > 1.0 && t < 29.0) {
      EXPECT_LT((s.acceleration - trueAcceleration(t)).norm(), 0.02) << t;
    }
  }
}

TEST(FittedTrajectoryTest, ReplacesAPositionStepByASmoothRamp) {
  std::vector<TimedPose> poses = recordedPoses();
  const Eigen::Vector3d step(0.06, -0.05, 0.02);
  // Rows from 301 (t = 15.05) on are shifted, so the step falls between rows 300 and 301, whose
  // midpoint 15.025 is the expected jump time.
  for (size_t k = 301; k < poses.size(); ++k) poses[k].position += step;
  const auto trajectory = fitTrajectory(poses, inMotion());
  ASSERT_EQ(trajectory->smoothedJumps().size(), 1u);
  EXPECT_NEAR(trajectory->smoothedJumps()[0].time, 15.025, 1e-9);
  EXPECT_LT((trajectory->smoothedJumps()[0].step - step).norm(), 2e-3);
  double worst = 0.0;
  for (double t = 10.0; t <= 20.0; t += 0.01) {
    const TrajectoryState s = trajectory->at(t);
    // Far from the step the fit is the recording (shifted after the step).
    const Eigen::Vector3d recorded =
        truePosition(t) + (t > 15.025 ? step : Eigen::Vector3d::Zero());
    // Times within 0.6 s of the step are skipped, since there the 1 s ramp blends the unshifted
    // and shifted positions.
    if (std::abs(t - 15.025) > 0.6) {
      EXPECT_LT((s.position - recorded).norm(), 2e-3) << t;
    }
    worst = std::max(worst, (s.acceleration - trueAcceleration(t)).norm());
  }
  // A quintic ramp over 1 s adds at most 5.8 |step| m/s^2; left as a jump
  // between two 20 Hz rows it would be hundreds.
  EXPECT_LT(worst, 5.8 * step.norm() + 0.05);
}

TEST(FittedTrajectoryTest, RestsThenRampsIntoTheSegment) {
  const std::vector<TimedPose> poses = recordedPoses();
  FittedTrajectoryOptions options;
  options.startTime = 5.0;
  options.duration = 10.0;
  const auto rested = fitTrajectory(poses, options);
  const auto moving = fitTrajectory(poses, inMotion());
  EXPECT_EQ(rested->restDuration(), 2.0);
  EXPECT_NEAR(rested->endTime(), 2.0 + 0.5 + 10.0, 1e-12);  // half the ramp is lost

  const TrajectoryState start = moving->at(5.0);
  for (double t = -1.0; t <= 2.0; t += 0.05) {
    const TrajectoryState s = rested->at(t);
    // Exact equality: during the rest, and before t = 0, the state is the segment's start pose
    // itself, which the no-rest fit reaches at recording time 5.0.
    ASSERT_EQ(s.position, start.position) << t;
    ASSERT_EQ(s.imuToWorld, start.imuToWorld) << t;
    ASSERT_EQ(s.velocity.norm() + s.acceleration.norm() + s.angularVelocity.norm(), 0.0) << t;
  }
  // 2.3 and 2.9 lie inside the ramp (rest 2 s, ramp 1 s) and only test the round trip. From 3.0
  // on, tau = 5 + t - 2.5; for example t = 4 gives tau = 6.5.
  for (double t : {2.3, 2.9, 3.0, 4.0, 12.5}) {
    SCOPED_TRACE(t);
    EXPECT_NEAR(rested->sequenceTime(rested->recordingTime(t)), t, 1e-9);
    if (t < 3.0) continue;
    // After the ramp the recorded motion at full speed, half the ramp late.
    const TrajectoryState a = rested->at(t), b = moving->at(t - 2.5 + 5.0);
    EXPECT_NEAR(rested->recordingTime(t), t - 2.5 + 5.0, 1e-12);
    EXPECT_LT((a.position - b.position).norm(), 1e-12);
    EXPECT_LT((a.velocity - b.velocity).norm(), 1e-12);
    EXPECT_LT((a.angularVelocity - b.angularVelocity).norm(), 1e-12);
  }
}

// At speed F the fit follows the same path in 1/F of the time: position and
// rotation as at recording time tau, rates F and accelerations F^2 times the
// recorded ones (the ramp keeps its length and scales with F as well).
TEST(FittedTrajectoryTest, PlaysTheRecordingFasterOrSlower) {
  const std::vector<TimedPose> poses = recordedPoses();
  const auto recorded = fitTrajectory(poses, inMotion());
  struct Case {
    double speed, rest, endTime;
  };
  // After the ramp tau = 5 + F (t - rest - 0.5), so tau reaches 15 at t = rest + 0.5 + 10 / F; for
  // F = 0.5 that is 22.5. Without a rest the ramp is ignored and the end is 10 / F = 5 for F = 2.
  for (const Case c : {Case{2.0, 0.0, 10.0 / 2.0}, Case{3.0, 2.0, 2.0 + 0.5 + 10.0 / 3.0},
                       Case{0.5, 2.0, 2.0 + 0.5 + 10.0 / 0.5}}) {
    SCOPED_TRACE(c.speed);
    FittedTrajectoryOptions options;
    options.startTime = 5.0;
    options.duration = 10.0;
    options.restDuration = c.rest;
    options.speed = c.speed;
    const auto played = fitTrajectory(poses, options);
    EXPECT_NEAR(played->endTime(), c.endTime, 1e-12);
    EXPECT_NEAR(played->recordingTime(played->endTime()), 15.0, 1e-9);
    for (double t = c.rest + 0.5; t <= c.endTime; t += 0.37) {
      const double tau = played->recordingTime(t);
      EXPECT_NEAR(played->sequenceTime(tau), t, 1e-9);
      const TrajectoryState a = played->at(t), b = recorded->at(tau);
      EXPECT_LT((a.position - b.position).norm(), 1e-12) << t;
      EXPECT_LT((a.imuToWorld - b.imuToWorld).norm(), 1e-12) << t;
      // Inside the ramp tau' is still below F, so the rate scalings hold only after it.
      if (t < c.rest + 1.0) continue;  // in the ramp
      EXPECT_LT((a.velocity - c.speed * b.velocity).norm(), 1e-12) << t;
      EXPECT_LT((a.angularVelocity - c.speed * b.angularVelocity).norm(), 1e-12) << t;
      EXPECT_LT((a.acceleration - c.speed * c.speed * b.acceleration).norm(), 1e-11) << t;
    }
  }
}

// Velocity, acceleration and the IMU-frame angular velocity are the
// derivatives of position and rotation, in the ramp and after it.
TEST(FittedTrajectoryTest, DerivativesMatchFiniteDifferences) {
  for (const double speed : {1.0, 2.5}) {
    FittedTrajectoryOptions options;
    options.startTime = 3.0;
    options.speed = speed;
    const auto trajectory = fitTrajectory(recordedPoses(), options);
    // Central differences with h = 1e-5. minus^T plus is the rotation over 2h in IMU axes, so its
    // rotation vector divided by 2h approximates omega. The times 2.01 to 2.99 fall in the default
    // ramp; the later ones fall after it.
    const double h = 1e-5;
    for (double t : {2.01, 2.3, 2.5, 2.99, 3.2, 7.77, 11.0, 20.0}) {
      SCOPED_TRACE(t);
      SCOPED_TRACE(speed);
      const TrajectoryState s = trajectory->at(t);
      const TrajectoryState plus = trajectory->at(t + h), minus = trajectory->at(t - h);
      EXPECT_LT((s.velocity - (plus.position - minus.position) / (2 * h)).norm(), 1e-7);
      EXPECT_LT((s.acceleration - (plus.velocity - minus.velocity) / (2 * h)).norm(), 1e-6);
      const Eigen::Vector3d omega =
          angleAxisVector(minus.imuToWorld.transpose() * plus.imuToWorld) / (2 * h);
      EXPECT_LT((s.angularVelocity - omega).norm(), 1e-6);
      // The normalised quaternion must give an orthonormal matrix.
      EXPECT_LT((s.imuToWorld.transpose() * s.imuToWorld - Eigen::Matrix3d::Identity()).norm(),
                1e-12);
    }
  }
}

TEST(FittedTrajectoryTest, StandsStillBeyondTheRecording) {
  const auto trajectory = fitTrajectory(recordedPoses(), inMotion());
  // 30.0 is the recording's last instant, which is endTime without a rest.
  const TrajectoryState end = trajectory->at(30.0);
  for (double t : {30.5, 100.0}) {
    const TrajectoryState s = trajectory->at(t);
    EXPECT_EQ(s.position, end.position);
    EXPECT_EQ(s.velocity.norm() + s.acceleration.norm() + s.angularVelocity.norm(), 0.0);
  }
}

TEST(FittedTrajectoryTest, RefusesBadSegmentsAndPoses) {
  const std::vector<TimedPose> poses = recordedPoses();
  FittedTrajectoryOptions options;
  // A start at the recording's end leaves nothing to follow. Next, 25 + 6 runs past 30 s and
  // throws, while 25 + 5 ends exactly at 30 s and is accepted.
  options.startTime = 30.0;
  EXPECT_THROW(fitTrajectory(poses, options), std::invalid_argument);
  options.startTime = 25.0;
  options.duration = 6.0;
  EXPECT_THROW(fitTrajectory(poses, options), std::invalid_argument);
  options.duration = 5.0;
  EXPECT_NO_THROW(fitTrajectory(poses, options));
  options.rampDuration = 0.0;
  EXPECT_THROW(fitTrajectory(poses, options), std::invalid_argument);
  options.rampDuration = 1.0;
  for (const double speed : {0.0, -1.0, std::nan("")}) {
    options.speed = speed;
    EXPECT_THROW(fitTrajectory(poses, options), std::invalid_argument) << speed;
  }
  // Seven poses, one fewer than the minimum of eight.
  EXPECT_THROW(fitTrajectory(std::vector<TimedPose>(poses.begin(), poses.begin() + 7), inMotion()),
               std::invalid_argument);
  std::vector<TimedPose> repeated = poses;
  // Equal consecutive times break the strictly increasing order.
  repeated[10].time = repeated[9].time;
  EXPECT_THROW(fitTrajectory(repeated, inMotion()), std::invalid_argument);
}

}  // namespace
}  // namespace testing_support
