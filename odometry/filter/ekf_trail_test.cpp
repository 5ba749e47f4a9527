// State access, the pose trail, point blocks, the clock and orientation set-up.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <limits>
#include <stdexcept>

#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_test_helpers.h"
#include "parameters/parameters.h"
#include "util/transform.h"

namespace odometry {
namespace {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;

using test::kScale;
using test::runningFilter;

TEST(EkfTrail, ShiftingThroughAFullTrailKeepsTheNewestTimes) {
  Parameters parameters;
  auto ekf = EKF::create(parameters);
  // Twenty-one clones go into the default 20 slots. trailSize stops at 21, one more than the
  // slots, and the oldest time, 1, falls off the end.
  for (int k = 1; k <= 21; ++k) {
    ekf->resetClock(k);
    ekf->shiftTrail(-1);
  }
  EXPECT_EQ(ekf->trailSize(), 21);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ekf->poseTime(i), 21 - i);
  // Slot 20 is past the last of the 20 slots, and -2 is below the current-pose index -1, so both
  // throw out_of_range.
  EXPECT_THROW(ekf->poseTime(20), std::out_of_range);
  EXPECT_THROW(ekf->poseTime(-2), std::out_of_range);
}

TEST(EkfTrail, CloneCopiesTheCurrentPoseWithItsCorrelations) {
  Parameters parameters;
  parameters.odometry.pointStateCount = 2;
  auto ekf = runningFilter(parameters, 4);
  const MatrixXd P = ekf->covariance();
  const VectorXd before = ekf->mean();
  ekf->shiftTrail(-1);
  const int N = ekf->stateLayout().cam;
  EXPECT_EQ(ekf->posePosition(0), ekf->position());
  EXPECT_EQ(ekf->poseOrientation(0), ekf->orientation());
  const MatrixXd &Q = ekf->covariance();
  MatrixXd expectedClone(7, 7);
  expectedClone << P.block<3, 3>(0, 0), P.block<3, 4>(0, 6), P.block<4, 3>(6, 0),
      P.block<4, 4>(6, 6);
  // The new pose 0 block equals the old 7 × 7 covariance of POS and ORI together, plus 1e-12 times
  // the noise scale on its diagonal.
  EXPECT_LT((Q.block(N, N, 7, 7) - expectedClone - 1e-12 * kScale * MatrixXd::Identity(7, 7))
                .cwiseAbs()
                .maxCoeff(),
            1e-9);
  EXPECT_LT((Q.block(N, 0, 3, 3) - P.block<3, 3>(0, 0)).cwiseAbs().maxCoeff(), 1e-9);
  // Older poses moved one slot back; point blocks stayed.
  EXPECT_EQ(ekf->posePosition(1), before.segment<3>(N));
  EXPECT_EQ(ekf->point(1), before.tail<3>());
  // The last trail-shift map is the transformation that was just applied.
  EXPECT_LT((ekf->lastTrailShift() * before - ekf->mean()).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(EkfTrail, DropAChosenSlot) {
  Parameters parameters;
  auto ekf = EKF::create(parameters);
  for (int k = 1; k <= 5; ++k) {
    VectorXd x = ekf->mean();
    x.head<3>() = Vector3d(k, 0, 0);
    ekf->setMean(x);
    ekf->resetClock(k);
    ekf->shiftTrail(-1);
  }
  // Trail positions are 5, 4, 3, 2, 1 (newest first).
  VectorXd x = ekf->mean();
  x.head<3>() = Vector3d(6, 0, 0);
  ekf->setMean(x);
  ekf->resetClock(6);
  // Slot 2 (time 3) is dropped. The new clone enters at 0, slots 0 and 1 move back one, and slots
  // 3 and 4 stay where they were.
  ekf->shiftTrail(2);
  const double expected[] = {6, 5, 4, 2, 1};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ekf->posePosition(i).x(), expected[i]);
    EXPECT_EQ(ekf->poseTime(i), expected[i]);
  }
  // 20 is past the last slot and -2 is below -1.
  EXPECT_THROW(ekf->shiftTrail(20), std::out_of_range);
  EXPECT_THROW(ekf->shiftTrail(-2), std::out_of_range);
}

TEST(EkfTrail, DiscardNewestPoseUndoesTheClone) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 4;
  parameters.odometry.pointStateCount = 1;
  auto ekf = runningFilter(parameters, 6);
  for (int k = 1; k <= 4; ++k) {
    ekf->resetClock(k);
    ekf->shiftTrail(-1);
  }
  const VectorXd full = ekf->mean();
  const MatrixXd fullP = ekf->covariance();
  ekf->resetClock(5);
  ekf->shiftTrail(-1);
  ekf->discardNewestPose();
  const int N = ekf->stateLayout().cam;
  // Poses 0..2 are back; the oldest (old pose 3) is gone and its slot is zero.
  EXPECT_EQ(ekf->mean().head(N + 21), full.head(N + 21));
  EXPECT_EQ(ekf->mean().segment(N + 21, 7), VectorXd::Zero(7));
  EXPECT_EQ(ekf->point(0), full.tail<3>());
  EXPECT_LT((ekf->covariance().topLeftCorner(N + 21, N + 21) - fullP.topLeftCorner(N + 21, N + 21))
                .cwiseAbs()
                .maxCoeff(),
            1e-9 * kScale);
  // The emptied last slot has zero rows in the covariance as well as a zero mean.
  EXPECT_EQ(ekf->covariance().middleRows(N + 21, 7).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(ekf->trailSize(), 4);
  // trailSize ends at 4, and the newest trail time is back to 4.
  EXPECT_EQ(ekf->poseTime(0), 4.0);
}

TEST(EkfTrail, DiscardOnAnEmptyTrailIsRefusedWithoutChange) {
  Parameters parameters;
  auto ekf = runningFilter(parameters, 7);
  const VectorXd x = ekf->mean();
  // With no cloned pose there is nothing to undo, so it throws and leaves the mean untouched.
  EXPECT_THROW(ekf->discardNewestPose(), std::out_of_range);
  EXPECT_EQ(ekf->mean(), x);
  EXPECT_EQ(ekf->trailSize(), 1);
}

TEST(EkfTrailDeathTest, ClockMustRunForTrailTimes) {
  Parameters parameters;
  auto ekf = EKF::create(parameters);
  // A filter whose clock never started has no time to stamp a clone or report, so both calls abort
  // with a consistency-check message.
  EXPECT_DEATH(ekf->shiftTrail(-1), "Orvandel ERROR: x:1275");
  EXPECT_DEATH(ekf->poseTime(-1), "Orvandel ERROR: x:871");
}

// Pose and point indices outside the state stop with a consistency check
// instead of reading or writing past the mean and covariance.
TEST(EkfTrailDeathTest, IndicesOutsideTheStateStop) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 3;
  parameters.odometry.pointStateCount = 1;
  auto ekf = runningFilter(parameters, 8);
  // With 3 slots and 1 point, slot 3, slot -2, point 1 and point -1 all fall outside the state.
  EXPECT_DEATH(ekf->posePosition(3), "Orvandel ERROR: x:");
  EXPECT_DEATH(ekf->poseOrientation(-2), "Orvandel ERROR: x:");
  EXPECT_DEATH(ekf->point(1), "Orvandel ERROR: x:");
  EXPECT_DEATH(ekf->point(-1), "Orvandel ERROR: x:");
  EXPECT_DEATH(ekf->updatePositionIsotropic(Vector3d::Zero(), 1.0, 5), "Orvandel ERROR: x:");
  EXPECT_DEATH(ekf->updateAltitude(1.0f, 1.0, -3), "Orvandel ERROR: x:");
  EXPECT_DEATH(ekf->updatePoses({{Vector3d::Zero(), Vector4d(1, 0, 0, 0), 3}}, 1.0, false),
               "Orvandel ERROR: x:");
  EXPECT_DEATH(ekf->transform(Vector3d::Zero(), Vector4d(1, 0, 0, 0), 7), "Orvandel ERROR: x:");
  // Slot 2 starts at 17 + 7 * 2 and is the last valid slot.
  EXPECT_EQ(ekf->posePosition(2), ekf->mean().segment<3>(17 + 14));  // the last slot is fine
}

TEST(EkfClock, StartsOnResetOrFirstSample) {
  Parameters parameters;
  auto ekf = EKF::create(parameters);
  ekf->resetClock(5.0);
  double t = 0;
  EXPECT_TRUE(ekf->time(t));
  EXPECT_EQ(t, 5.0);
  EXPECT_EQ(ekf->poseTime(-1), 5.0);

  auto other = EKF::create(parameters);
  const VectorXd x = other->mean();
  const MatrixXd P = other->covariance();
  // The first sample only starts the clock: dt is zero, so predict returns before propagating.
  other->predict(3.0, Vector3d(0.1, 0, 0), Vector3d(0, 0, 9.819));
  EXPECT_EQ(other->mean(), x);
  EXPECT_EQ(other->covariance(), P);
  EXPECT_TRUE(other->time(t));
  EXPECT_EQ(t, 3.0);
  // A dt of 0 again fails the positive-dt check and changes nothing.
  other->predict(3.0, Vector3d(0.1, 0, 0), Vector3d(0, 0, 9.819));  // repeated stamp
  EXPECT_EQ(other->mean(), x);
  // A dt of 0.005 passes and propagates, and the inertial matrix over the 17 inertial entries
  // moves off identity.
  other->predict(3.005, Vector3d(0.1, 0, 0), Vector3d(0, 0, 9.819));
  EXPECT_NE(other->mean(), x);
  EXPECT_NE(other->inertialMatrix().topLeftCorner(17, 17), MatrixXd::Identity(17, 17));
}

// A sample with a non-finite time or reading is skipped as if it had never
// come: the clock stays, nothing enters the stationary averages, and the next
// good sample propagates over the whole interval, exactly as in a run that
// never saw the bad ones.
TEST(EkfClock, NonFiniteSamplesNeverReachTheState) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Vector3d gyroscope(0.1, -0.2, 0.05), level(0, 0, 9.819);
  for (bool stationary : {false, true}) {
    SCOPED_TRACE(stationary);
    Parameters parameters;
    // Both filters use seed 70, so they start equal.
    auto clean = test::randomFilter(parameters, 70, 1e-3 * kScale);
    auto fed = test::randomFilter(parameters, 70, 1e-3 * kScale);
    for (EKF *ekf : {clean.get(), fed.get()}) {
      ekf->predict(1.0, gyroscope, level);
      ekf->predict(1.005, gyroscope, level);
      // In the stationary case the bad samples then arrive where they would enter the running
      // averages.
      ekf->setStationary(stationary);
    }
    // A NaN gyroscope, an infinite accelerometer, then a NaN and an infinite time: the finiteness
    // check drops each one, so the clock stays at 1.005.
    fed->predict(1.010, Vector3d(nan, 0, 0), level);
    fed->predict(1.011, gyroscope, Vector3d(0, inf, 9.8));
    fed->predict(nan, gyroscope, level);
    fed->predict(inf, gyroscope, level);
    double t = 0;
    EXPECT_TRUE(fed->time(t));
    EXPECT_EQ(t, 1.005);
    for (EKF *ekf : {clean.get(), fed.get()}) {
      // Both filters propagate from 1.005 to 1.015, the fed one across the gap left by the dropped
      // samples.
      ekf->predict(1.015, gyroscope, level);
      // Turning stationary off makes the next predict use the averages if they were collected, so
      // any NaN in them would surface here.
      ekf->setStationary(false);
      ekf->predict(1.020, gyroscope, level);  // ends a stationary period
    }
    ASSERT_TRUE(fed->mean().allFinite());
    // Exact equality: the dropped samples left no trace at all.
    EXPECT_EQ(fed->mean(), clean->mean());
    EXPECT_EQ(fed->covariance(), clean->covariance());
  }
}

TEST(EkfState, InitializeOrientationFromGravity) {
  Parameters parameters;
  auto ekf = EKF::create(parameters);
  ekf->initializeOrientation(Vector3d(0, 0, 9.8));
  // Up is already along z, so the result is the identity quaternion.
  EXPECT_LT((ekf->orientation() - Vector4d(1, 0, 0, 0)).norm(), 1e-15);
  ekf->initializeOrientation(Vector3d(9.8, 0, 0));
  const double h = std::sqrt(0.5);
  // Specific force along x gives a quarter turn about y: (√½, 0, √½, 0).
  EXPECT_LT((ekf->orientation() - Vector4d(h, 0, h, 0)).norm(), 1e-12);
  // R(q) maps world up onto the measured specific force.
  EXPECT_LT(
      (util::quaternionToRotationMatrix(ekf->orientation()) * Vector3d::UnitZ() - Vector3d::UnitX())
          .norm(),
      1e-12);
  EXPECT_EQ(ekf->poseOrientation(19), ekf->orientation());
  // The ORI covariance is reset to 0.001 times the noise scale on its diagonal.
  EXPECT_LT((ekf->covariance().block<4, 4>(6, 6) - 0.001 * kScale * Eigen::Matrix4d::Identity())
                .cwiseAbs()
                .maxCoeff(),
            1e-6);
  ekf->initializeOrientation(Vector3d::Zero());  // no direction: identity
  EXPECT_EQ(ekf->orientation(), Vector4d(1, 0, 0, 0));
}

TEST(EkfState, PointBlocks) {
  Parameters parameters;
  parameters.odometry.pointStateCount = 3;
  auto ekf = runningFilter(parameters, 9);
  const int n = ekf->stateSize();
  EXPECT_EQ(n, 157 + 9);
  EXPECT_EQ(ekf->pointIndex(-1), -1);
  EXPECT_EQ(ekf->pointIndex(0), n - 9);
  EXPECT_EQ(ekf->pointIndex(2), n - 3);
  ekf->resetPoint(1, Vector3d(1, 2, 3));
  EXPECT_EQ(ekf->point(1), Vector3d(1, 2, 3));
  const int k = ekf->pointIndex(1);
  MatrixXd P = ekf->covariance();
  // resetPoint gives the point a variance of 100² per axis, times the noise scale.
  const Matrix3d expected = 100.0 * 100.0 * kScale * Matrix3d::Identity();
  EXPECT_EQ(P.block(k, k, 3, 3), expected);
  // Once its own block is cleared, nothing is left in the point's rows and columns: the reset
  // removed every correlation.
  P.block<3, 3>(k, k).setZero();
  EXPECT_EQ(P.middleRows(k, 3).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(P.middleCols(k, 3).cwiseAbs().maxCoeff(), 0.0);
}

TEST(EkfState, AccessorsAndMaintenance) {
  Parameters parameters;
  auto ekf = runningFilter(parameters, 10);
  VectorXd x = ekf->mean();
  x.segment<3>(3) = Vector3d(3, 4, 12);
  x.segment<4>(6) = Vector4d(2, 0, 0, 0);
  x.segment<4>(ekf->stateLayout().poseOrientationIndex(19)).setZero();
  ekf->setMean(x);
  // Velocity (3, 4, 12) has norm 13, and its x and y part has norm 5.
  EXPECT_DOUBLE_EQ(ekf->speed(), 13.0);
  EXPECT_DOUBLE_EQ(ekf->horizontalSpeed(), 5.0);
  // ORI was set to norm 2 and slot 19 to zero; normalizing rescales ORI to identity.
  EXPECT_EQ(ekf->normalizeOrientation(true), 4.0);
  EXPECT_EQ(ekf->orientation(), Vector4d(1, 0, 0, 0));
  EXPECT_EQ(ekf->normalizeOrientation(false), 0.0);  // emptied slot stays zero
  EXPECT_EQ(ekf->poseOrientation(19), Vector4d::Zero());

  VectorXd inertial;
  MatrixXd block;
  // inertialState copies out the 17 inertial entries and their 17 × 17 covariance block.
  ekf->inertialState(inertial, block);
  ASSERT_EQ(inertial.size(), 17);
  const MatrixXd cross = ekf->covariance().block(0, 17, 17, 140);
  inertial(0) = 42.0;
  block.setIdentity();
  ekf->setInertialState(inertial, block);
  EXPECT_EQ(ekf->position().x(), 42.0);
  EXPECT_TRUE(ekf->covariance().topLeftCorner(17, 17).isIdentity());
  // Writing them back replaces only that block; the cross-covariance with the 140 trail entries is
  // unchanged.
  EXPECT_EQ(ekf->covariance().block(0, 17, 17, 140), cross);

  MatrixXd P = test::randomCovariance(ekf->stateSize(), 3);
  // The added 1e-3 makes P(0, 1) differ from P(1, 0), and symmetrizing makes the matrix exactly
  // symmetric again.
  P(0, 1) += 1e-3;
  ekf->setCovariance(P);
  ekf->symmetrizeCovariance();
  EXPECT_EQ(ekf->covariance(), ekf->covariance().transpose());
  EXPECT_TRUE(ekf->isPositiveSemiDefinite());
  P = ekf->covariance();
  P(5, 5) = -1.0;
  ekf->setCovariance(P);
  // A negative variance on the diagonal rules out positive semi-definiteness.
  EXPECT_FALSE(ekf->isPositiveSemiDefinite());
}

}  // namespace
}  // namespace odometry
