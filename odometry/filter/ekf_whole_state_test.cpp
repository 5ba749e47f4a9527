// Stationary handling, whole-state transforms, conditioning and the printed state.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <vector>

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
using test::randomFilter;

const Vector3d kLevel(0, 0, 9.819);

// Angle between the predicted gravity direction R(q) up and a measured vector.
double tiltError(const EKF &ekf, const Vector3d &measured) {
  const Vector3d predicted =
      util::quaternionToRotationMatrix(ekf.orientation()) * Vector3d::UnitZ();
  return std::acos(std::min(1.0, predicted.dot(measured.normalized())));
}

// Starts a stationary period and ends it one sample later. The test checks that the begin actions
// run on the first stationary sample and the end actions run on the next sample.
TEST(EkfStationary, OneStepPeriodRunsTheBeginAndEndActions) {
  Parameters parameters;
  auto ekf = EKF::create(parameters);
  VectorXd x = ekf->mean();
  // Entries 3 to 5 are the velocity. They are made nonzero so that the zero-velocity begin action
  // has something visible to remove.
  x.segment<3>(3) = Vector3d(0.2, -0.1, 0.05);
  ekf->setMean(x);
  ekf->predict(0.0, Vector3d::Zero(), kLevel);
  ekf->predict(0.005, Vector3d::Zero(), kLevel);

  // Begin: zero velocity and a gyroscope-bias update with this sample.
  const Vector3d gyroscope(2e-4, -1e-4, 3e-4);
  // This keeps the magnitude 9.819 but leans the direction by about atan(0.05) ≈ 0.05 rad from +Z.
  // A gravity update then has a tilt to correct.
  const Vector3d tilted = 9.819 * Vector3d(0.05, 0.0, 1.0).normalized();
  ekf->setStationary(true);
  ekf->predict(0.010, gyroscope, tilted);
  EXPECT_LT(ekf->velocity().norm(), 1e-3);
  const Vector3d biasAfterBegin = ekf->gyroBias();
  // A positive dot product means the gyroscope bias moved toward the rate measured while
  // stationary.
  EXPECT_GT(biasAfterBegin.dot(gyroscope), 0.0);
  const double tiltBefore = tiltError(*ekf, tilted);

  // End: gravity from exactly that one sample, the bias again, zero velocity.
  ekf->setStationary(false);
  // Feeding the current bias as the gyroscope sample makes the corrected rate zero. Any
  // orientation change therefore comes from the end-of-period gravity update, not from
  // integration.
  ekf->predict(0.015, biasAfterBegin, tilted);
  // The gravity update from the single stationary sample must at least halve the angle between
  // predicted up and the tilted sample.
  EXPECT_LT(tiltError(*ekf, tilted), 0.5 * tiltBefore);
  EXPECT_GT(ekf->gyroBias().dot(gyroscope), biasAfterBegin.dot(gyroscope));
  // After the updates the orientation quaternion must still have unit norm, to within rounding.
  EXPECT_NEAR(ekf->orientation().norm(), 1.0, 1e-14);
}

// Once the begin actions have run, later samples in the period must leave the mean bitwise
// unchanged.
TEST(EkfStationary, StateIsHeldWhileStationary) {
  Parameters parameters;
  auto ekf = EKF::create(parameters);
  ekf->predict(0.0, Vector3d::Zero(), kLevel);
  ekf->setStationary(true);
  ekf->predict(0.005, Vector3d(0.1, 0, 0), kLevel);  // begin actions
  const VectorXd held = ekf->mean();
  // These samples use a nonzero rate and an accelerometer vector far from gravity. Any integration
  // or update would therefore show in the mean.
  for (int k = 2; k < 10; ++k) ekf->predict(0.005 * k, Vector3d(0.1, 0.2, 0), Vector3d(1, 2, 3));
  EXPECT_EQ(ekf->mean(), held);
  EXPECT_TRUE(ekf->isStationary());
  EXPECT_NE(ekf->printState().find(" [stat.]"), std::string::npos);
}

// averaging and gyroBiasVariance are copied into the parameters. The other two fields are the
// expected outcomes.
struct StationaryCase {
  bool averaging;
  double gyroBiasVariance;
  bool endChangesOrientation;
  bool biasChanges;
};

TEST(EkfStationary, SwitchesOfTheEndActions) {
  const StationaryCase cases[] = {
      {true, 1e-6, true, true}, {true, 0.0, true, false}, {false, 1e-6, false, true}};
  const Vector3d tilted = 9.819 * Vector3d(0.05, 0.0, 1.0).normalized();
  for (const StationaryCase &c : cases) {
    SCOPED_TRACE(c.averaging);
    Parameters parameters;
    parameters.odometry.stationaryImuAveraging = c.averaging;
    parameters.odometry.stationaryGyroBiasVariance = c.gyroBiasVariance;
    auto ekf = EKF::create(parameters);
    ekf->predict(0.0, Vector3d::Zero(), kLevel);
    ekf->setStationary(true);
    ekf->predict(0.005, Vector3d(1e-3, 0, 0), tilted);
    // The x bias can only leave zero through the begin-time update, because the 1e-3 rate lies on
    // x.
    EXPECT_EQ(ekf->gyroBias().x() != 0.0, c.biasChanges);
    const Vector4d q = ekf->orientation();
    ekf->setStationary(false);
    ekf->predict(0.010, ekf->gyroBias(), tilted);  // zero rate: only updates turn ORI
    EXPECT_EQ((ekf->orientation() - q).norm() > 1e-9, c.endChangesOrientation);
  }
}

// Averaging without the held state is refused when the filter is built (see
// EkfConstruction); with averaging off the hold switch is free, also through
// stationary periods.
TEST(EkfStationary, HoldSwitchIsFreeWithoutAveraging) {
  Parameters parameters;
  parameters.odometry.holdStateWhenStationary = false;
  parameters.odometry.stationaryImuAveraging = false;
  auto ekf = EKF::create(parameters);
  // Five level, zero-rate samples come before the period, five fall inside it, and one follows it.
  for (int k = 0; k < 5; ++k) ekf->predict(0.005 * k, Vector3d::Zero(), kLevel);
  ekf->setStationary(true);
  for (int k = 5; k < 10; ++k) ekf->predict(0.005 * k, Vector3d::Zero(), kLevel);
  ekf->setStationary(false);
  ekf->predict(0.05, Vector3d::Zero(), kLevel);
  // With averaging off, the test asks only that the state stays finite across the switch.
  EXPECT_TRUE(ekf->mean().allFinite());
}

TEST(EkfPrintState, AfterConstruction) {
  Parameters parameters;
  const auto ekf = EKF::create(parameters);
  // Each block prints its values followed by a bracketed figure. The string also shows the
  // identity quaternion written first, a line break before BGA, and time printed with three
  // decimals.
  EXPECT_EQ(ekf->printState(),
            "POS 0 0 0  [0.0087], VEL 0 0 0  [87], ORI 1 0 0 0  [1e+03], \n"
            " BGA 0 0 0  [8.7], BAA 0 0 0  [0.00087], SFT 0  [0.005], t 0.000");
  MatrixXd P = ekf->covariance();
  // Index 13 is the first accelerometer-bias entry. A negative diagonal there makes that block
  // print NEGATIVE VARIANCE before a second bracket.
  P(13, 13) = -1.0;
  ekf->setCovariance(P);
  EXPECT_NE(ekf->printState().find("BAA 0 0 0  [NEGATIVE VARIANCE]  ["), std::string::npos);

  // A nonzero accScaleStd adds a three-entry BAT block, starting at ones, between BAA and SFT.
  parameters.odometry.accScaleStd = 0.01;
  EXPECT_NE(EKF::create(parameters)->printState().find("], BAT 1 1 1  [8.7], SFT"),
            std::string::npos);
}

// Quaternions here are stored w first. A turn of angle θ about z is (cos θ/2, 0, 0, sin θ/2), so
// 0.7 gives (cos 0.35, 0, 0, sin 0.35).
Vector4d quaternionAboutZ(double angle) {
  return Vector4d(std::cos(angle / 2), 0, 0, std::sin(angle / 2));
}

TEST(EkfTransform, MovesPoseOntoTheTargetRigidly) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 4;
  auto ekf = randomFilter(parameters, 21);
  const VectorXd x0 = ekf->mean();
  const MatrixXd P0 = ekf->covariance();

  // Own pose: nothing changes.
  ekf->transform(ekf->posePosition(1), ekf->poseOrientation(1), 1);
  EXPECT_LT((ekf->mean() - x0).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((ekf->covariance() - P0).cwiseAbs().maxCoeff(), 1e-9 * kScale);

  // Same orientation, new position: a pure translation.
  ekf->transform(Vector3d(5, 6, 7), ekf->orientation(), -1);
  EXPECT_LT((ekf->position() - Vector3d(5, 6, 7)).norm(), 1e-12);
  EXPECT_LT(
      (ekf->posePosition(2) - (x0.segment<3>(17 + 14) + Vector3d(5, 6, 7) - x0.head<3>())).norm(),
      1e-12);
  EXPECT_LT((ekf->velocity() - x0.segment<3>(3)).norm(), 1e-12);

  // A turn about the vertical: pose 2 lands exactly, velocities turn with it.
  auto turned = randomFilter(parameters, 21);
  const Vector4d qc = turned->poseOrientation(2);
  const Vector4d qz = quaternionAboutZ(0.7);
  // Target orientation = qc (x) r for a rotation r; R(r)' rotates about the origin.
  const Vector3d target(1, 2, 3);
  Vector4d qt;
  {
    const Vector4d &a = qc, &b = qz;
    // This computes the Hamilton product qc ⊗ qz with w first. The target is then pose 2's
    // orientation turned by qz.
    qt << a(0) * b(0) - a(1) * b(1) - a(2) * b(2) - a(3) * b(3),
        a(0) * b(1) + a(1) * b(0) + a(2) * b(3) - a(3) * b(2),
        a(0) * b(2) - a(1) * b(3) + a(2) * b(0) + a(3) * b(1),
        a(0) * b(3) + a(1) * b(2) - a(2) * b(1) + a(3) * b(0);
  }
  turned->transform(target, qt, 2);
  EXPECT_LT((turned->posePosition(2) - target).norm(), 1e-12);
  EXPECT_LT((turned->poseOrientation(2) - qt).norm(), 1e-12);
  // Vectors in the whole state turn by M = R(qz)ᵀ, about the origin.
  const Matrix3d M = util::quaternionToRotationMatrix(qz).transpose();
  EXPECT_LT((turned->velocity() - M * x0.segment<3>(3)).norm(), 1e-12);
  // delta is the offset that carries the rotated old pose 2 exactly onto the target. Every
  // position receives the same offset.
  const Vector3d delta = target - M * x0.segment<3>(17 + 14);
  EXPECT_LT((turned->position() - (M * x0.head<3>() + delta)).norm(), 1e-12);
  // The position covariance transforms by congruence, M P Mᵀ.
  EXPECT_LT((turned->positionCovariance() - M * P0.topLeftCorner(3, 3) * M.transpose())
                .cwiseAbs()
                .maxCoeff(),
            1e-9 * kScale);

  // translate() takes the new position of the current pose.
  const VectorXd before = turned->mean();
  // Translating the current pose to where it already is must leave the mean bitwise equal.
  turned->translate(turned->position());
  EXPECT_EQ(turned->mean(), before);
}

TEST(EkfConditioning, IsTheGaussianConditionalOnTheOldestPose) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 5;
  auto ekf = test::runningFilter(parameters, 31);
  // Four shifts fill only four of the five trail slots.
  for (int k = 0; k < 4; ++k) ekf->shiftTrail(-1);

  testing::internal::CaptureStderr();
  // With fewer timestamps than pose slots, conditioning is refused with a warning, and the trail
  // keeps all five slots.
  ekf->conditionOnLastPose();  // four timestamps, five slots
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n");
  EXPECT_EQ(ekf->trailSize(), 5);

  // The fifth shift fills every slot, so conditioning proceeds.
  ekf->shiftTrail(-1);
  const VectorXd x = ekf->mean();
  const MatrixXd P = ekf->covariance();
  // The oldest pose occupies the last 7 entries here, and a counts everything before it.
  const int n = ekf->stateSize(), a = n - 7;
  // The expected covariance is the Schur complement: the covariance of the rest given the oldest
  // pose.
  const MatrixXd expected = P.topLeftCorner(a, a) - P.topRightCorner(a, 7) *
                                                        P.bottomRightCorner(7, 7).inverse() *
                                                        P.bottomLeftCorner(7, a);
  ekf->conditionOnLastPose();
  const MatrixXd &C = ekf->covariance();
  EXPECT_EQ(ekf->trailSize(), 5);
  EXPECT_LT((C.topLeftCorner(a, a) - expected).cwiseAbs().maxCoeff(), 1e-6 * kScale);
  EXPECT_EQ(C.topRightCorner(a, 7).cwiseAbs().maxCoeff(), 0.0);
  // The conditioned pose block is reset to a broad prior, 100² · kScale times the identity,
  // uncoupled from everything else.
  EXPECT_EQ(C.bottomRightCorner(7, 7), 100.0 * 100.0 * kScale * MatrixXd::Identity(7, 7));
  // The matrix is symmetrized before the eigen solver. Negative eigenvalues are tolerated only
  // down to 1e-9 of the largest.
  Eigen::SelfAdjointEigenSolver<MatrixXd> eigen(0.5 * (C + C.transpose()));
  EXPECT_GT(eigen.eigenvalues().minCoeff(), -1e-9 * eigen.eigenvalues().maxCoeff());
  // Conditioning changes only the covariance, never the mean.
  EXPECT_EQ(ekf->mean(), x);
}

TEST(EkfConditioning, StaysPositiveAfterARealisticRun) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 6;
  auto ekf = EKF::create(parameters);
  ekf->initializeOrientation(kLevel);
  double t = 0.0;
  for (int frame = 0; frame < 8; ++frame) {
    // Ten samples 5 ms apart are taken between camera frames.
    for (int k = 0; k < 10; ++k, t += 0.005) ekf->predict(t, Vector3d(0.1, -0.2, 0.3), kLevel);
    ekf->shiftTrail(-1);
    ekf->updatePositionIsotropic(Vector3d(0.01 * frame, 0, 0), 1e-4, 0);
  }
  ekf->conditionOnLastPose();
  const MatrixXd C = ekf->covariance();
  Eigen::SelfAdjointEigenSolver<MatrixXd> eigen(0.5 * (C + C.transpose()));
  EXPECT_GT(eigen.eigenvalues().minCoeff(), -1e-9 * eigen.eigenvalues().maxCoeff());
}

// Points observed from the trail are correlated with the oldest pose; the
// conditional must cover them too, or P turns indefinite.
TEST(EkfConditioning, ConditionsPointBlocksToo) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 4;
  // Two point states add 3 entries each at the end of the state.
  parameters.odometry.pointStateCount = 2;
  auto ekf = EKF::create(parameters);
  ekf->initializeOrientation(kLevel);
  const int n = ekf->stateSize();
  for (int j = 0; j < 2; ++j) ekf->resetPoint(j, Vector3d(1 + j, 2, 3));
  double t = 0.0;
  for (int frame = 0; frame < 6; ++frame) {
    for (int k = 0; k < 10; ++k, t += 0.005) {
      ekf->predict(t, Vector3d(0.1, -0.2, 0.3), Vector3d(0.3, 0.1, 9.819));
    }
    ekf->shiftTrail(-1);
    for (int j = 0; j < 2; ++j) {  // point j seen from trail pose 0
      // H measures point j relative to pose 0's position. This ties each point to that pose's
      // entries.
      MatrixXd H = MatrixXd::Zero(3, n);
      H.block<3, 3>(0, ekf->pointIndex(j)).setIdentity();
      H.block<3, 3>(0, ekf->stateLayout().posePositionIndex(0)) = -Matrix3d::Identity();
      const VectorXd predicted = H * ekf->mean();
      // The 1 cm residual in x makes the update create correlations between the points and the
      // pose.
      ekf->updateIsotropic(H, predicted, predicted + Vector3d(0.01, 0, 0), 0.01);
    }
  }
  const MatrixXd P = ekf->covariance();
  // Six point entries follow the seven-entry oldest pose.
  const int b = n - 6 - 7;  // the oldest pose sits just before the points
  std::vector<int> others;
  // The list holds every index outside the pose block, the points included.
  for (int k = 0; k < n; ++k)
    if (k < b || k >= b + 7) others.push_back(k);
  const int m = static_cast<int>(others.size());
  MatrixXd POO(m, m), POB(m, 7);
  for (int r = 0; r < m; ++r) {
    for (int c = 0; c < m; ++c) POO(r, c) = P(others[r], others[c]);
    POB.row(r) = P.block(others[r], b, 1, 7);
  }
  const MatrixXd expected = POO - POB * P.block(b, b, 7, 7).inverse() * POB.transpose();
  // This guards the test's premise: the point rows must be correlated with the pose, or
  // conditioning them would prove nothing.
  ASSERT_GT(POB.bottomRows(6).cwiseAbs().maxCoeff(), 0.0);  // points do see the pose

  ekf->conditionOnLastPose();
  const MatrixXd &C = ekf->covariance();
  for (int r = 0; r < m; ++r) {
    for (int c = 0; c < m; ++c) {
      // The tolerance is relative to the largest expected entry.
      ASSERT_NEAR(C(others[r], others[c]), expected(r, c), 1e-6 * expected.cwiseAbs().maxCoeff());
    }
  }
  EXPECT_EQ(C.middleCols(b, 7).topRows(b).cwiseAbs().maxCoeff(), 0.0);
  // The pose columns must be zero both above the block and in the point rows below it.
  EXPECT_EQ(C.middleCols(b, 7).bottomRows(6).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(C.block(b, b, 7, 7), 100.0 * 100.0 * kScale * MatrixXd::Identity(7, 7));
  Eigen::SelfAdjointEigenSolver<MatrixXd> eigen(0.5 * (C + C.transpose()));
  EXPECT_GT(eigen.eigenvalues().minCoeff(), -1e-9 * eigen.eigenvalues().maxCoeff());
}

TEST(EkfLockBiases, ClearsBiasRowsAndColumns) {
  // The test runs with and without the accelerometer-scale block, which adds three bias entries.
  for (double scaleStd : {0.0, 0.01}) {
    Parameters parameters;
    parameters.odometry.accScaleStd = scaleStd;
    parameters.odometry.cameraTrailLength = 2;
    auto ekf = randomFilter(parameters, 41);
    const MatrixXd before = ekf->covariance();
    ekf->lockBiases();
    const MatrixXd &P = ekf->covariance();
    // The bias entries span indices 10 to 15, or 10 to 18 when the BAT block exists.
    const int last = scaleStd > 0 ? 19 : 16;
    EXPECT_EQ(P.middleRows(10, last - 10).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(P.middleCols(10, last - 10).cwiseAbs().maxCoeff(), 0.0);
    // Entries outside the bias rows and columns must stay bitwise unchanged.
    EXPECT_EQ(P.topLeftCorner(10, 10), before.topLeftCorner(10, 10));
    EXPECT_EQ(P.bottomRightCorner(P.rows() - last, P.rows() - last),
              before.bottomRightCorner(P.rows() - last, P.rows() - last));
  }
}

}  // namespace
}  // namespace odometry
