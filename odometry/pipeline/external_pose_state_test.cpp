#include "odometry/pipeline/external_pose_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "odometry/pipeline/side_input_test_helpers.h"

namespace odometry {
namespace {

using test::kDegree;

// The source's world: the truth world turned by a known heading and moved.
struct SourceFrame {
  double yaw = 40.0 * kDegree;
  Eigen::Vector3d offset = Eigen::Vector3d(12.0, -7.0, 0.5);

  Eigen::Vector3d position(const testing_support::TrajectoryState &s) const {
    return test::yawRotation(yaw) * s.position + offset;
  }
  Eigen::Matrix3d imuToSource(const testing_support::TrajectoryState &s) const {
    return test::yawRotation(yaw) * s.imuToWorld;
  }
};

// A pose from the source at time t, with `noise` metres of position noise
// per axis (reported in its covariance) and a tenth of that in radians on
// the orientation.
SampleSync::PoseSample sourcePose(const testing_support::Trajectory &trajectory,
                                  const SourceFrame &source, double t, double noise,
                                  std::mt19937 &random) {
  std::normal_distribution<double> normal(0.0, noise);
  const testing_support::TrajectoryState s = trajectory.at(t);
  SampleSync::PoseSample sample;
  sample.time = t;
  sample.position =
      source.position(s) + Eigen::Vector3d(normal(random), normal(random), normal(random));
  const Eigen::Vector3d tilt(normal(random), normal(random), normal(random));
  const Eigen::Matrix3d turned =
      Eigen::AngleAxisd(0.1 * tilt.norm(), tilt.normalized()).toRotationMatrix() *
      source.imuToSource(s);
  // The source's quaternion rotates the IMU frame into its world.
  const Eigen::Quaterniond q(turned);
  sample.orientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
  sample.positionCovariance = Eigen::Matrix3d::Identity() * noise * noise;
  sample.orientationVariance = 0.01 * noise * noise;
  return sample;
}

test::CircleDrive::Options tiltedDrive() {
  test::CircleDrive::Options options;
  options.radius = 10.0;
  options.speed = 2.0;
  // The IMU sits rolled and pitched on the vehicle and turned against it, so
  // the filter's own world starts with a heading unrelated to either frame.
  options.mounting = test::yawRotation(70.0 * kDegree) *
                     Eigen::AngleAxisd(6.0 * kDegree, Eigen::Vector3d::UnitX()) *
                     Eigen::AngleAxisd(-4.0 * kDegree, Eigen::Vector3d::UnitY());
  return options;
}

// A filter that follows a drive from the start, fed external poses at 10 Hz
// except in the gap, pulled back once they return.
TEST(ExternalPoseState, AlignsToTheSourceFrameAndPullsADriftingFilterBack) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 4;
  parameters.odometry.trailLadderSlots = 2;
  // The test's source reports its real uncertainty.
  parameters.odometry.externalPoseCovarianceScale = 1.0f;
  // The bias random walks of the simulated IMU.
  parameters.odometry.accBiasRandomWalk = 3e-3;
  parameters.odometry.gyroBiasRandomWalk = 2e-5;
  // Its gyroscope has no bias, and the filter is told so: with only positions
  // to go by, a free bias lets the heading wander by degrees in this time.
  parameters.odometry.initialGyroBiasStd = 1e-4;
  const test::CircleDrive drive(tiltedDrive());
  const SourceFrame source;
  test::FilterRun run(parameters, drive, 15.0, 10.0, test::unbiasedImu());
  auto state = ExternalPoseState::create(parameters);
  std::mt19937 random(7);

  // The first pose aligns: heading and position from the source, roll and
  // pitch kept.
  run.runUntil(0.5);
  const Eigen::Vector3d upBefore = test::upInImu(test::imuToWorldOf(run.filter->orientation()));
  const testing_support::TrajectoryState first = drive.at(run.last().time);
  state->addSample(sourcePose(drive, source, run.last().time, 0.01, random), run.filter.get(),
                   &run.window);
  ASSERT_TRUE(state->isAligned());
  const Eigen::Matrix3d aligned = test::imuToWorldOf(run.filter->orientation());
  EXPECT_LT(std::abs(test::yawDifference(aligned, source.imuToSource(first))), 0.5 * kDegree);
  EXPECT_LT((test::upInImu(aligned) - upBefore).norm(), 1e-9);
  EXPECT_LT((run.filter->position() - source.position(first)).norm(), 0.05);

  auto error = [&] {
    return (run.filter->position() - source.position(drive.at(run.last().time))).norm();
  };
  auto feed = [&](double t) {
    state->addSample(sourcePose(drive, source, t, 0.01, random), run.filter.get(), &run.window);
  };
  run.runUntil(8.0, feed);
  const double following = error();
  run.runUntil(11.0);  // IMU only: the filter drifts
  const double drifted = error();
  run.runUntil(15.0, feed);
  const double pulledBack = error();
  EXPECT_LT(following, 0.02);
  EXPECT_GT(drifted, 3.0 * std::max(following, pulledBack));
  EXPECT_LT(pulledBack, 0.02);
  EXPECT_LT(std::abs(test::yawDifference(test::imuToWorldOf(run.filter->orientation()),
                                         source.imuToSource(drive.at(run.last().time)))),
            0.5 * kDegree);
}

// Which samples change the filter, per mode: the first aligns, later ones
// update or re-align, and the gates drop the rest without touching it.
TEST(ExternalPoseState, ModesAndGates) {
  struct Case {
    const char *name;
    bool once, updates, reanchor;
    double secondTime;      // relative to the first sample
    double secondAccuracy;  // metres per axis
    double secondPosition;  // offset from the first sample, metres along x
    bool filterMoves;       // the second sample changes the filter
    bool positionFollows;   // ... and puts the pose exactly on it
    bool zeroOrientation = false;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"update", false, true, false, 0.0, 0.01, 0.2, true, false},
      {"re-anchor", false, true, true, 0.0, 0.01, 0.2, true, true},
      {"re-anchor without updates", false, false, true, 0.0, 0.01, 0.2, true, true},
      {"alignment only", true, true, false, 0.0, 0.01, 0.2, false, false},
      {"updates off", false, false, false, 0.0, 0.01, 0.2, false, false},
      {"older than the last", false, true, false, -0.01, 0.01, 0.2, false, false},
      {"inaccurate", false, true, false, 0.0, 10.0, 0.2, false, false},
      {"not finite", false, true, false, 0.0, 0.01, nan, false, false},
      {"re-anchor to no orientation", false, true, true, 0.0, 0.01, 0.2, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Parameters parameters;
    parameters.odometry.cameraTrailLength = 4;
    parameters.odometry.trailLadderSlots = 2;
    parameters.odometry.externalPoseOnce = c.once;
    parameters.odometry.externalPoseUpdates = c.updates;
    parameters.odometry.externalPoseReanchor = c.reanchor;
    const test::CircleDrive drive(tiltedDrive());
    test::FilterRun run(parameters, drive, 2.0, 10.0);
    run.runUntil(1.0);
    auto state = ExternalPoseState::create(parameters);
    std::mt19937 random(1);
    SampleSync::PoseSample sample = sourcePose(drive, SourceFrame(), 1.0, 0.01, random);
    state->addSample(sample, run.filter.get(), &run.window);
    ASSERT_TRUE(state->isAligned());
    const Eigen::VectorXd before = run.filter->mean();
    sample.time += c.secondTime;
    sample.position.x() += c.secondPosition;
    sample.positionCovariance = Eigen::Matrix3d::Identity() * c.secondAccuracy * c.secondAccuracy;
    if (c.zeroOrientation) sample.orientation.setZero();
    state->addSample(sample, run.filter.get(), &run.window);
    const bool moved = (run.filter->mean() - before).norm() > 1e-9;
    EXPECT_EQ(moved, c.filterMoves);
    if (c.positionFollows) {
      EXPECT_LT((run.filter->position() - sample.position).norm(), 1e-9);
    }
    EXPECT_TRUE(run.filter->mean().allFinite());
  }
}

TEST(ExternalPoseState, WithoutAFilterOnlyQueuesAndResetForgets) {
  Parameters parameters;
  auto state = ExternalPoseState::create(parameters);
  SampleSync::PoseSample sample;
  sample.orientation = Eigen::Vector4d(1, 0, 0, 0);
  for (int k = 0; k < 12; ++k) {
    sample.time = k;
    state->addSample(sample, nullptr, nullptr);
  }
  EXPECT_FALSE(state->isAligned());
  // Ten are kept: 0 and 1 were pushed out, so the nearest to 0 is 2.
  auto nearest = state->takeNearestSample(0.0);
  ASSERT_TRUE(nearest);
  EXPECT_EQ(nearest->time, 2.0);
  nearest = state->takeNearestSample(6.4);
  ASSERT_TRUE(nearest);
  EXPECT_EQ(nearest->time, 6.0);
  state->reset();
  EXPECT_FALSE(state->takeNearestSample(6.0));
}

// A sample whose nearest window entry lies beyond the filter's trail has no
// pose to correct.
TEST(ExternalPoseState, SampleBeyondTheTrailIsDropped) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 2;
  parameters.odometry.trailLadderSlots = 0;
  const test::CircleDrive drive(tiltedDrive());
  test::FilterRun run(parameters, drive, 2.0, 10.0);
  run.runUntil(1.0);
  ASSERT_EQ(run.window.frameCount(), 3);
  auto state = ExternalPoseState::create(parameters);
  std::mt19937 random(1);
  // The oldest entry is entry 2 = the filter's pose count.
  state->addSample(sourcePose(drive, SourceFrame(), run.window.frameTime(2), 0.01, random),
                   run.filter.get(), &run.window);
  EXPECT_FALSE(state->isAligned());
  EXPECT_FALSE(state->takeNearestSample(0.0));
}

}  // namespace
}  // namespace odometry
