#include "odometry/pipeline/gnss_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "odometry/pipeline/side_input_test_helpers.h"

namespace odometry {
namespace {

using test::kDegree;

// The east-north-up frame of the fixes: the truth world turned by a known
// heading and moved.
struct EnuFrame {
  double yaw = -125.0 * kDegree;
  Eigen::Vector3d offset = Eigen::Vector3d(-40.0, 310.0, 12.0);
  Eigen::Vector3d leverArm = Eigen::Vector3d(0.4, -0.1, 0.3);  // antenna in the IMU frame

  Eigen::Vector3d imuPosition(const testing_support::TrajectoryState &s) const {
    return test::yawRotation(yaw) * s.position + offset;
  }
  Eigen::Vector3d antenna(const testing_support::TrajectoryState &s) const {
    return test::yawRotation(yaw) * (s.position + s.imuToWorld * leverArm) + offset;
  }
  Eigen::Matrix3d imuToEnu(const testing_support::TrajectoryState &s) const {
    return test::yawRotation(yaw) * s.imuToWorld;
  }
};

GnssSample fix(const EnuFrame &enu, const testing_support::TrajectoryState &s, double noise,
               std::mt19937 &random) {
  std::normal_distribution<double> normal(0.0, noise);
  GnssSample sample;
  sample.time = s.time;
  sample.enuPosition =
      enu.antenna(s) + Eigen::Vector3d(normal(random), normal(random), normal(random));
  sample.covariance = Eigen::Matrix3d::Identity() * noise * noise;
  return sample;
}

test::CircleDrive::Options drive() {
  test::CircleDrive::Options options;
  options.mounting = test::yawRotation(30.0 * kDegree) *
                     Eigen::AngleAxisd(5.0 * kDegree, Eigen::Vector3d::UnitY());
  return options;
}

// A drive on a 25 m circle. Until the fixes are aligned, the odometry is kept
// on course by position updates in its own world (what the visual update does
// on the main road); from then on only GNSS corrects it, with a gap of IMU-only
// drift.
TEST(GnssState, AlignsHeadingFromTheTrackAndPullsADriftingFilterBack) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 2;
  parameters.odometry.trailLadderSlots = 0;
  parameters.imuToGnss = EnuFrame().leverArm;
  // The bias random walks of the simulated IMU.
  parameters.odometry.accBiasRandomWalk = 3e-3;
  parameters.odometry.gyroBiasRandomWalk = 2e-5;
  // Its gyroscope has no bias, and the filter is told so: with only positions
  // to go by, a free bias lets the heading wander by degrees in this time.
  parameters.odometry.initialGyroBiasStd = 1e-4;
  const test::CircleDrive trajectory(drive());
  const EnuFrame enu;
  test::FilterRun run(parameters, trajectory, 24.0, 10.0, test::unbiasedImu());
  auto state = GnssState::create(parameters);
  std::mt19937 random(3);

  // The filter's world against the truth world: a heading turn about the
  // start, found from the initial orientation.
  run.runUntil(0.0);
  const testing_support::TrajectoryState start = trajectory.at(0.0);
  const Eigen::Matrix3d truthFromFilter = util::projectToYawRotation(
      start.imuToWorld * test::imuToWorldOf(run.filter->orientation()).transpose());
  auto odometryAid = [&](double t) {
    const Eigen::Vector3d p =
        truthFromFilter.transpose() * (trajectory.at(t).position - start.position);
    run.filter->updatePositionIsotropic(p, 1e-4, -1);
  };
  auto feedGnss = [&](double t) {
    if (std::fmod(t + 1e-6, 0.2) < 0.05) {  // 5 Hz
      state->addSample(fix(enu, trajectory.at(t), 0.03, random), run.filter.get());
    }
  };
  double alignedAt = -1.0;
  run.runUntil(16.0, [&](double t) {
    odometryAid(t);
    if (alignedAt < 0.0) {
      feedGnss(t);
      if (state->enuOutput(*run.filter)) alignedAt = t;
    }
  });
  ASSERT_GT(alignedAt, 0.0);
  // Alignment needs 30 m of travel from the first fix.
  const testing_support::TrajectoryState atAlignment = trajectory.at(alignedAt);
  EXPECT_GT((enu.antenna(atAlignment) - enu.antenna(start)).head<2>().norm(), 30.0);
  EXPECT_LT((enu.antenna(trajectory.at(alignedAt - 0.2)) - enu.antenna(start)).head<2>().norm(),
            30.2);

  // The alignment's heading: the rotation from the odometry world into ENU,
  // read back from an output, against the true one.
  {
    const std::shared_ptr<EnuVioOutput> out = state->enuOutput(*run.filter);
    const Eigen::Matrix3d worldToImu = test::imuToWorldOf(run.filter->orientation()).transpose();
    const Eigen::Matrix3d enuToImu = test::imuToWorldOf(out->orientation).transpose();
    const Eigen::Matrix3d enuFromWorld = enuToImu.transpose() * worldToImu;
    EXPECT_LT(
        std::abs(test::yawDifference(enuFromWorld, test::yawRotation(enu.yaw) * truthFromFilter)),
        0.5 * kDegree);
    // A turn about the vertical: roll and pitch stay the filter's own.
    EXPECT_LT((test::upInImu(enuToImu.transpose()) - test::upInImu(worldToImu.transpose())).norm(),
              1e-9);
  }

  auto error = [&] {
    const testing_support::TrajectoryState truth = trajectory.at(run.last().time);
    return (state->enuOutput(*run.filter)->position - enu.imuPosition(truth)).norm();
  };
  EXPECT_LT(error(), 0.1);
  run.runUntil(19.0, feedGnss);
  const double following = error();
  run.runUntil(21.0);  // IMU only
  const double drifted = error();
  run.runUntil(24.0, feedGnss);
  const double pulledBack = error();
  EXPECT_LT(following, 0.05);
  EXPECT_LT(pulledBack, 0.05);
  EXPECT_GT(drifted, 3.0 * std::max(following, pulledBack));
  const testing_support::TrajectoryState end = trajectory.at(run.last().time);
  const std::shared_ptr<EnuVioOutput> out = state->enuOutput(*run.filter);
  EXPECT_LT((out->velocity - test::yawRotation(enu.yaw) * end.velocity).norm(), 0.1);
  EXPECT_LT(std::abs(test::yawDifference(test::imuToWorldOf(out->orientation), enu.imuToEnu(end))),
            1.0 * kDegree);
}

// Alignment counts horizontal travel only: a device that climbs straight up
// by more than the alignment distance never aligns, because the heading would
// come from the noise of its horizontal positions.
TEST(GnssState, AlignmentRuleTable) {
  struct Case {
    const char *name;
    Eigen::Vector3d travel;  // ENU, from the reference fix
    bool aligns;
  };
  const Case cases[] = {
      {"east 31 m", Eigen::Vector3d(31.0, 0.0, 0.0), true},
      {"north-west 30.5 m", Eigen::Vector3d(-21.6, 21.6, 0.0), true},
      {"exactly 30 m", Eigen::Vector3d(0.0, 30.0, 0.0), false},
      {"up 100 m with 5 cm sideways noise", Eigen::Vector3d(0.03, -0.04, 100.0), false},
      {"29 m sideways and 40 m up", Eigen::Vector3d(29.0, 0.0, 40.0), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Parameters parameters;
    parameters.odometry.cameraTrailLength = 2;
    auto filter = EKF::create(parameters);
    filter->initializeOrientation(Eigen::Vector3d(0, 0, 9.8));
    auto state = GnssState::create(parameters);
    const Eigen::VectorXd before = filter->mean();
    GnssSample sample;
    sample.covariance = Eigen::Matrix3d::Identity() * 0.01;
    state->addSample(sample, filter.get());
    sample.enuPosition = c.travel;
    state->addSample(sample, filter.get());
    EXPECT_EQ(static_cast<bool>(state->enuOutput(*filter)), c.aligns);
    // Neither the reference fix nor the aligning one moves the filter.
    EXPECT_EQ(filter->mean(), before);
  }
}

// Once aligned, fixes update the filter unless `gnssPositionUpdates` is off;
// fixes that fail the gates are neither queued nor used.
TEST(GnssState, UpdatesAndGates) {
  struct Case {
    const char *name;
    bool updates;
    double maxAccuracy;
    Eigen::Matrix3d covariance;
    double x;  // east position of the third fix
    bool moves, queued;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Eigen::Matrix3d small = Eigen::Matrix3d::Identity() * 0.01;
  const Eigen::Matrix3d large = Eigen::Matrix3d::Identity() * 49.0;  // accuracy 8.4 m
  const Case cases[] = {
      {"update", true, 6.0, small, 40.5, true, true},
      {"updates off", false, 6.0, small, 40.5, false, true},
      {"inaccurate", true, 6.0, large, 40.5, false, false},
      {"no accuracy limit", true, 0.0, large, 40.5, true, true},
      {"not finite", true, 6.0, small, nan, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Parameters parameters;
    parameters.odometry.cameraTrailLength = 2;
    parameters.odometry.gnssPositionUpdates = c.updates;
    parameters.odometry.gnssMaxAccuracy = c.maxAccuracy;
    parameters.odometry.initialPositionStd = 10.0;  // so that an update visibly moves it
    auto filter = EKF::create(parameters);
    filter->initializeOrientation(Eigen::Vector3d(0, 0, 9.8));
    auto state = GnssState::create(parameters);
    GnssSample sample;
    sample.covariance = small;
    state->addSample(sample, filter.get());
    sample.time = 1.0;
    sample.enuPosition.x() = 40.0;
    state->addSample(sample, filter.get());
    ASSERT_TRUE(state->enuOutput(*filter));
    const Eigen::VectorXd before = filter->mean();
    sample.time = 2.0;
    sample.enuPosition.x() = c.x;
    sample.covariance = c.covariance;
    state->addSample(sample, filter.get());
    EXPECT_EQ((filter->mean() - before).norm() > 1e-9, c.moves);
    EXPECT_TRUE(filter->mean().allFinite());
    std::unique_ptr<GnssSample> newest = state->takeNearestSample(10.0);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->time == 2.0, c.queued);
  }
}

TEST(GnssState, QueueKeepsTenAndTakesTheNearest) {
  Parameters parameters;
  auto state = GnssState::create(parameters);
  GnssSample sample;
  for (int k = 0; k < 11; ++k) {
    sample.time = k;
    state->addSample(sample, nullptr);
  }
  EXPECT_FALSE(state->enuOutput(*EKF::create(parameters)));
  // The eleventh pushed out the oldest; before every sample the oldest wins
  // and the rest stay.
  std::unique_ptr<GnssSample> taken = state->takeNearestSample(-5.0);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->time, 1.0);
  // Halfway between two samples the later one wins; older ones go with it.
  taken = state->takeNearestSample(4.5);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->time, 5.0);
  taken = state->takeNearestSample(100.0);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->time, 10.0);
  EXPECT_FALSE(state->takeNearestSample(100.0));
}

}  // namespace
}  // namespace odometry
