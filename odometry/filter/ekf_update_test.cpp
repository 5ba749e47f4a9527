#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_implementation.h"
#include "odometry/filter/ekf_test_helpers.h"
#include "parameters/parameters.h"
#include "testing/finite_difference.h"
#include "util/transform.h"

namespace odometry {
namespace {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;

using test::kScale;

// The updates are checked against a tighter prior than the filter's default.
constexpr double kPriorScale = 1e-3 * kScale;

Parameters smallParameters(bool joseph = false) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 3;
  parameters.odometry.pointStateCount = 2;
  parameters.odometry.josephFormUpdate = joseph;
  return parameters;
}

struct Dense {
  VectorXd x;
  MatrixXd P;
};

// The textbook update with the full Jacobian: K = P H' (H P H' + R)^-1.
Dense textbookUpdate(const VectorXd &x, const MatrixXd &P, const MatrixXd &Hnarrow,
                     const VectorXd &innovation, const MatrixXd &R, int ori) {
  MatrixXd H = MatrixXd::Zero(Hnarrow.rows(), x.size());
  H.leftCols(Hnarrow.cols()) = Hnarrow;
  const MatrixXd S = H * P * H.transpose() + R;
  const MatrixXd K = P * H.transpose() * S.inverse();
  Dense out{x + K * innovation, (MatrixXd::Identity(x.size(), x.size()) - K * H) * P};
  out.x.segment<4>(ori).normalize();
  return out;
}

TEST(EkfUpdate, PositionUpdateMatchesTheTextbookUpdate) {
  Parameters parameters = smallParameters();
  for (int poseIndex : {-1, 1}) {
    auto ekf = test::randomFilter(parameters, 3, kPriorScale);
    const Vector3d z(0.3, -0.2, 1.0);
    Matrix3d C;
    C << 0.2, 0.05, 0, 0.05, 0.3, 0.01, 0, 0.01, 0.1;
    const int k = ekf->stateLayout().posePositionIndex(poseIndex);
    MatrixXd H = MatrixXd::Zero(3, k + 3);
    H.rightCols(3).setIdentity();
    const Dense expected = textbookUpdate(ekf->mean(), ekf->covariance(), H,
                                          z - ekf->mean().segment<3>(k), kScale * C, 6);
    ekf->updatePosition(z, C, poseIndex);
    EXPECT_LT((ekf->mean() - expected.x).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT((ekf->covariance() - expected.P).cwiseAbs().maxCoeff(), 1e-7 * kScale);
    EXPECT_EQ(ekf->covariance(), ekf->covariance().transpose());
  }
}

// The generic update with a narrow Jacobian reaches every state entry through
// the cross-covariances; plain and Joseph forms agree.
TEST(EkfUpdate, IsotropicUpdateMatchesTextbookInBothCovarianceForms) {
  for (int rows : {1, 2, 5}) {
    SCOPED_TRACE(rows);
    const MatrixXd H = test::randomCovariance(30, 20 + rows).topRows(rows);
    const VectorXd predicted = test::randomVector(rows, 40);
    const VectorXd measured = test::randomVector(rows, 41);
    Parameters plainParameters = smallParameters(false), josephParameters = smallParameters(true);
    auto plain = test::randomFilter(plainParameters, 9, kPriorScale);
    auto joseph = test::randomFilter(josephParameters, 9, kPriorScale);
    const double sigma = 0.05;
    const Dense expected =
        textbookUpdate(plain->mean(), plain->covariance(), H, measured - predicted,
                       sigma * sigma * kScale * MatrixXd::Identity(rows, rows), 6);
    plain->updateIsotropic(H, predicted, measured, sigma);
    joseph->updateIsotropic(H, predicted, measured, sigma);
    // updateIsotropic renormalises the trail quaternions too.
    VectorXd expectedMean = expected.x;
    for (int i = 0; i < plain->poseCount(); ++i) {
      expectedMean.segment<4>(plain->stateLayout().poseOrientationIndex(i)).normalize();
    }
    EXPECT_LT((plain->mean() - expectedMean).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT((plain->covariance() - expected.P).cwiseAbs().maxCoeff(), 1e-7 * kScale);
    EXPECT_LT((joseph->mean() - plain->mean()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((joseph->covariance() - plain->covariance()).cwiseAbs().maxCoeff(), 1e-7 * kScale);
    EXPECT_GT((plain->mean() - expected.x).head(30).cwiseAbs().maxCoeff(), 0.0);
  }
}

// An update reuses the products of a gate passed just before on the same
// Jacobian, and only then: a state changed in between is projected anew.
// Either way the result is the update's alone, also with a Jacobian whose
// columns are mostly zero (as a visual track's are outside its poses).
TEST(EkfUpdate, UpdateAfterAGateIsTheUpdateAlone) {
  MatrixXd H = test::randomCovariance(30, 50).topRows(4);
  for (int j = 0; j < H.cols(); ++j) {
    if (j % 3 != 0) H.col(j).setZero();
  }
  const VectorXd predicted = test::randomVector(4, 51);
  const VectorXd measured = test::randomVector(4, 52);
  Parameters parameters = smallParameters();
  for (bool changeBetween : {false, true}) {
    SCOPED_TRACE(changeBetween);
    auto gated = test::randomFilter(parameters, 9, kPriorScale);
    auto alone = test::randomFilter(parameters, 9, kPriorScale);
    const Dense expected =
        textbookUpdate(alone->mean(), alone->covariance(), H, measured - predicted,
                       0.05 * 0.05 * kScale * MatrixXd::Identity(4, 4), 6);
    EXPECT_EQ(gated->testUpdate(H, predicted, measured, 1e3, -1.0), 0);
    if (changeBetween) {
      for (EKF *ekf : {gated.get(), alone.get()}) ekf->updateVelocity(Vector3d(1, 2, 3), 0.01);
    }
    gated->updateIsotropic(H, predicted, measured, 0.05);
    alone->updateIsotropic(H, predicted, measured, 0.05);
    EXPECT_EQ(gated->mean(), alone->mean());
    EXPECT_EQ(gated->covariance(), alone->covariance());
    if (!changeBetween) {
      EXPECT_LT((alone->covariance() - expected.P).cwiseAbs().maxCoeff(), 1e-7 * kScale);
    }
  }
}

// The short-form update leaves an exactly symmetric covariance equal to the
// textbook one. A covariance that is not positive definite (so H P H' + R
// may have no Cholesky factor) takes the pivoted path to the same textbook
// result instead of failing or being skipped.
TEST(EkfUpdate, ShortFormIsSymmetricAndFallsBackWithoutACholeskyFactor) {
  const int rows = 6;
  const MatrixXd H = test::randomCovariance(30, 60).topRows(rows);
  const VectorXd predicted = test::randomVector(rows, 61);
  const VectorXd measured = test::randomVector(rows, 62);
  const double sigma = 0.05;
  Parameters parameters = smallParameters();
  for (bool indefinite : {false, true}) {
    SCOPED_TRACE(indefinite);
    auto ekf = test::randomFilter(parameters, 9, kPriorScale);
    if (indefinite) {
      // Pushes H P H' + R far below zero along H's first row.
      MatrixXd P = ekf->covariance();
      const VectorXd u = H.row(0).transpose().normalized();
      P.topLeftCorner(30, 30) -= 1e3 * kPriorScale * u * u.transpose();
      ekf->setCovariance(P);
    }
    const MatrixXd R = sigma * sigma * kScale * MatrixXd::Identity(rows, rows);
    const MatrixXd S = H * ekf->covariance().topLeftCorner(30, 30) * H.transpose() + R;
    ASSERT_EQ(S.llt().info() == Eigen::Success, !indefinite);
    const Dense expected =
        textbookUpdate(ekf->mean(), ekf->covariance(), H, measured - predicted, R, 6);
    // Rounding grows with the entries of the covariance the update starts from.
    const double scale = ekf->covariance().cwiseAbs().maxCoeff();
    ekf->updateIsotropic(H, predicted, measured, sigma);
    VectorXd expectedMean = expected.x;
    for (int i = 0; i < ekf->poseCount(); ++i) {
      expectedMean.segment<4>(ekf->stateLayout().poseOrientationIndex(i)).normalize();
    }
    EXPECT_LT((ekf->mean() - expectedMean).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT((ekf->covariance() - expected.P).cwiseAbs().maxCoeff(), 1e-12 * scale);
    if (!indefinite) {
      EXPECT_EQ(ekf->covariance(), ekf->covariance().transpose());
    }
  }
}

// A Jacobian given as H = A + B C (rows of A touching a few columns, a
// three-column B) gates and updates as its dense form does, to rounding, in
// both covariance forms and whether or not a gate projected it first.
TEST(EkfUpdate, FactoredJacobianGatesAndUpdatesAsItsDenseForm) {
  const int rows = 6, cols = 30;
  FactoredJacobian factored;
  factored.direct = MatrixXd::Zero(rows, cols);
  const MatrixXd values = test::randomCovariance(rows, 70);
  for (int i = 0; i < rows; ++i) {
    for (int e = 0; e < 3; ++e) factored.direct(i, (5 * i + 7 * e) % cols) = values(i, e);
  }
  factored.through = test::randomCovariance(rows, 71).leftCols(3);
  factored.inner = test::randomCovariance(cols, 72).topRows(3);
  factored.inner.col(4).setZero();
  factored.inner.rightCols(5).setZero();
  MatrixXd dense;
  factored.toDense(dense);
  const VectorXd predicted = test::randomVector(rows, 73);
  const VectorXd measured = test::randomVector(rows, 74);
  for (bool joseph : {false, true}) {
    for (bool gateFirst : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "joseph " << joseph << " gate " << gateFirst);
      Parameters parameters = smallParameters(joseph);
      auto a = test::randomFilter(parameters, 9, kPriorScale);
      auto b = test::randomFilter(parameters, 9, kPriorScale);
      const double scale = a->covariance().cwiseAbs().maxCoeff();
      if (gateFirst) {
        for (double sigma : {1e-6, 1e3}) {
          EXPECT_EQ(a->testUpdate(factored, predicted, measured, sigma, -1.0),
                    b->testUpdate(dense, predicted, measured, sigma, -1.0));
        }
      }
      a->updateIsotropic(factored, predicted, measured, 0.05);
      b->updateIsotropic(dense, predicted, measured, 0.05);
      EXPECT_LT((a->mean() - b->mean()).cwiseAbs().maxCoeff(), 1e-12);
      EXPECT_LT((a->covariance() - b->covariance()).cwiseAbs().maxCoeff(), 1e-12 * scale);
    }
  }
}

// Rows with many direct entries (a visual track's row touches a pose's seven
// entries and the time shift) are summed several terms per pass; with and
// without a remainder, gated first or not, the result is the dense form's.
TEST(EkfUpdate, FactoredJacobianWithDenseRowsUpdatesAsItsDenseForm) {
  const int rows = 8, cols = 40;
  for (int perRow : {4, 5, 8, 11}) {
    for (int remainder : {0, 3}) {
      for (bool gateFirst : {false, true}) {
        SCOPED_TRACE(::testing::Message() << perRow << " entries per row, remainder " << remainder
                                          << ", gate " << gateFirst);
        FactoredJacobian factored;
        factored.direct = MatrixXd::Zero(rows, cols);
        const MatrixXd values = test::randomCovariance(cols, 80 + perRow);
        for (int i = 0; i < rows; ++i) {
          for (int e = 0; e < perRow; ++e) {
            factored.direct(i, (3 * i + e) % cols) = values(i, e) + (e == 0 ? 1.0 : 0.0);
          }
        }
        factored.through = test::randomCovariance(rows, 81).leftCols(remainder);
        factored.inner = test::randomCovariance(cols, 82).topRows(remainder);
        MatrixXd dense;
        factored.toDense(dense);
        const VectorXd predicted = test::randomVector(rows, 83);
        const VectorXd measured = test::randomVector(rows, 84);
        Parameters parameters = smallParameters();
        auto a = test::randomFilter(parameters, 9, kPriorScale);
        auto b = test::randomFilter(parameters, 9, kPriorScale);
        const double scale = a->covariance().cwiseAbs().maxCoeff();
        if (gateFirst) {
          EXPECT_EQ(a->testUpdate(factored, predicted, measured, 1e3, -1.0),
                    b->testUpdate(dense, predicted, measured, 1e3, -1.0));
        }
        a->updateIsotropic(factored, predicted, measured, 0.05);
        b->updateIsotropic(dense, predicted, measured, 0.05);
        EXPECT_LT((a->mean() - b->mean()).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LT((a->covariance() - b->covariance()).cwiseAbs().maxCoeff(), 1e-12 * scale);
        EXPECT_EQ(a->covariance(), a->covariance().transpose());
      }
    }
  }
}

// A small factored Jacobian over the first 30 states: a few direct entries
// per row and a remainder through three intermediate quantities.
FactoredJacobian smallFactoredJacobian(int rows, int cols) {
  FactoredJacobian factored;
  factored.direct = MatrixXd::Zero(rows, cols);
  const MatrixXd values = test::randomCovariance(rows, 90);
  for (int i = 0; i < rows; ++i) {
    for (int e = 0; e < 2; ++e) factored.direct(i, (3 * i + 11 * e) % cols) = values(i, e);
  }
  factored.through = test::randomCovariance(rows, 91).leftCols(3);
  factored.inner = test::randomCovariance(cols, 92).topRows(3);
  return factored;
}

// A gate's products are reused only while the covariance columns they read
// are unchanged: an update in between (here of the position, which the
// Jacobian reads) makes the factored update project afresh, as the dense one
// always does.
TEST(EkfUpdate, FactoredUpdateAfterTheCovarianceChangedProjectsAfresh) {
  const FactoredJacobian factored = smallFactoredJacobian(4, 30);
  MatrixXd dense;
  factored.toDense(dense);
  const VectorXd predicted = test::randomVector(4, 93);
  const VectorXd measured = test::randomVector(4, 94);
  Parameters parameters = smallParameters();
  auto a = test::randomFilter(parameters, 9, kPriorScale);
  auto b = test::randomFilter(parameters, 9, kPriorScale);
  EXPECT_EQ(a->testUpdate(factored, predicted, measured, 1e3, -1.0),
            b->testUpdate(dense, predicted, measured, 1e3, -1.0));
  for (auto *filter : {a.get(), b.get()})
    filter->updatePositionIsotropic(Vector3d(1, 2, 3), 0.1, -1);
  a->updateIsotropic(factored, predicted, measured, 0.05);
  b->updateIsotropic(dense, predicted, measured, 0.05);
  const double scale = b->covariance().cwiseAbs().maxCoeff();
  EXPECT_LT((a->mean() - b->mean()).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((a->covariance() - b->covariance()).cwiseAbs().maxCoeff(), 1e-12 * scale);
}

// Any value that is not finite, in any factor, the measurement or the
// deviation, fails the gate and never reaches the state.
TEST(EkfUpdate, FactoredNonFiniteInputIsRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const VectorXd predicted = test::randomVector(4, 95);
  const VectorXd measured = predicted + VectorXd::Constant(4, 1e-4);
  struct Case {
    const char *name;
    int factor;  // 0 direct, 1 through, 2 inner, -1 none
    double value;
    bool badMeasurement;
    double sigma;
  };
  const Case cases[] = {
      {"NaN direct entry", 0, nan, false, 0.05},   {"infinite through entry", 1, inf, false, 0.05},
      {"NaN inner entry", 2, nan, false, 0.05},    {"NaN measurement", -1, 0.0, true, 0.05},
      {"infinite deviation", -1, 0.0, false, inf}, {"NaN deviation", -1, 0.0, false, nan},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FactoredJacobian factored = smallFactoredJacobian(4, 30);
    if (c.factor == 0) factored.direct(2, 29) = c.value;
    if (c.factor == 1) factored.through(1, 2) = c.value;
    if (c.factor == 2) factored.inner(0, 28) = c.value;
    VectorXd z = measured;
    if (c.badMeasurement) z(3) = nan;
    Parameters parameters = smallParameters();
    auto ekf = test::randomFilter(parameters, 9, kPriorScale);
    const VectorXd x = ekf->mean();
    const MatrixXd P = ekf->covariance();
    EXPECT_EQ(ekf->testUpdate(factored, predicted, z, c.sigma, -1.0), 3);
    ekf->updateIsotropic(factored, predicted, z, c.sigma);
    EXPECT_EQ(ekf->mean(), x);
    EXPECT_EQ(ekf->covariance(), P);
  }
}

TEST(EkfUpdate, JosephFormAgreesForTheSimpleUpdates) {
  auto plainParameters = smallParameters(false), josephParameters = smallParameters(true);
  auto plain = test::randomFilter(plainParameters, 5, kPriorScale);
  auto joseph = test::randomFilter(josephParameters, 5, kPriorScale);
  for (EKF *ekf : {plain.get(), joseph.get()}) {
    ekf->updateVelocity(Vector3d(1, 2, 3), 0.01);
    ekf->updateGyroBias(Vector3d(0.01, 0, 0), 1e-4);
    ekf->updateAltitude(2.5f, 0.1, 0);
    ekf->updateOrientation(Vector4d(0.5, 0.5, 0.5, 0.5), 0.01);
  }
  EXPECT_LT((joseph->mean() - plain->mean()).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LT((joseph->covariance() - plain->covariance()).cwiseAbs().maxCoeff(), 1e-6 * kScale);
}

// The updates at rest and the covariance symmetrisation reuse work space
// that other updates of other sizes also touch: what those left behind must
// not change a bit of the result, in either covariance form.
TEST(EkfUpdate, UpdatesAtRestDoNotDependOnEarlierUpdates) {
  for (bool joseph : {false, true}) {
    SCOPED_TRACE(joseph ? "Joseph form" : "short form");
    auto parameters = smallParameters(joseph);
    auto fresh = test::randomFilter(parameters, 21, kPriorScale);
    auto used = test::randomFilter(parameters, 22, kPriorScale);
    used->updateAltitude(2.5f, 0.1, 0);
    used->updateOrientation(Vector4d(0.5, 0.5, 0.5, 0.5), 0.01);
    used->updatePosition(Vector3d(1, 2, 3), 0.5 * Matrix3d::Identity(), 1);
    used->updateVelocity(Vector3d(3, 2, 1), 0.02);
    used->symmetrizeCovariance();
    used->setMean(fresh->mean());
    used->setCovariance(fresh->covariance());
    for (EKF *ekf : {fresh.get(), used.get()}) {
      ekf->updateVelocity(Vector3d::Zero(), 0.01);
      ekf->updateGyroBias(Vector3d(0.01, 0, 0), 1e-4);
      ekf->symmetrizeCovariance();
      ekf->updateZeroVelocity(0.01);
    }
    EXPECT_EQ(used->mean(), fresh->mean());
    EXPECT_EQ(used->covariance(), fresh->covariance());
  }
}

TEST(EkfUpdate, ZeroInnovationKeepsTheMeanAndShrinksTheCovariance) {
  auto parameters = smallParameters();
  auto ekf = test::randomFilter(parameters, 12, kPriorScale);
  const VectorXd before = ekf->mean();
  const double varianceBefore = ekf->velocityCovariance().trace();
  ekf->updateVelocity(ekf->velocity(), 0.01);
  EXPECT_LT((ekf->mean() - before).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT(ekf->velocityCovariance().trace(), varianceBefore);
}

TEST(EkfUpdate, OrientationStaysNormalisedAndSignDoesNotMatter) {
  auto parameters = smallParameters();
  auto a = test::randomFilter(parameters, 8, kPriorScale);
  auto b = test::randomFilter(parameters, 8, kPriorScale);
  const Vector4d q = Vector4d(0.3, -0.5, 0.7, 0.2).normalized();
  a->updateOrientation(q, 0.001);
  b->updateOrientation(-q, 0.001);
  EXPECT_NEAR(a->orientation().norm(), 1.0, 1e-14);
  EXPECT_LT((a->mean() - b->mean()).cwiseAbs().maxCoeff(), 1e-14);

  // A position update moves ORI through correlations; it stays a unit quaternion.
  VectorXd x = a->mean();
  x.segment<4>(a->stateLayout().poseOrientationIndex(0)) *= 2.0;  // trail left alone
  a->setMean(x);
  a->updatePositionIsotropic(Vector3d(3, 2, 1), 0.01, -1);
  EXPECT_NEAR(a->orientation().norm(), 1.0, 1e-14);
  EXPECT_NEAR(a->poseOrientation(0).norm(), 2.0, 0.5);
}

TEST(EkfUpdate, HorizontalSpeed) {
  auto parameters = smallParameters();
  auto ekf = EKF::create(parameters);
  VectorXd x = ekf->mean();
  x.segment<3>(3) = Vector3d(0.3, 0.4, 0);
  ekf->setMean(x);
  ekf->updateHorizontalSpeed(0.0, 1e-4);
  const Vector3d v = ekf->velocity();
  EXPECT_LT(v.head<2>().norm(), 0.5);
  EXPECT_NEAR(v.x() * 0.8 - v.y() * 0.6, 0.0, 1e-12);  // along (0.6, 0.8)

  x.segment<3>(3) = Vector3d(0, 0, 2);
  ekf->setMean(x);
  const MatrixXd P = ekf->covariance();
  ekf->updateHorizontalSpeed(1.0, 1e-4);
  EXPECT_EQ(ekf->mean(), x);
  EXPECT_EQ(ekf->covariance(), P);
}

TEST(EkfUpdate, PoseListsAndDifferences) {
  auto parameters = smallParameters();
  auto ekf = test::randomFilter(parameters, 30, kPriorScale);
  const VectorXd x0 = ekf->mean();
  const MatrixXd P0 = ekf->covariance();
  ekf->updatePoses({}, 0.01, true);
  ekf->updatePoseDifferences({{Vector3d(1, 2, 3), Vector4d(1, 0, 0, 0), 0}}, 0.01, true);
  EXPECT_EQ(ekf->mean(), x0);
  EXPECT_EQ(ekf->covariance(), P0);

  std::vector<EKF::PoseMeasurement> poses = {
      {Vector3d(1, 2, 3), Vector4d(0.5, 0.5, 0.5, 0.5), 0},
      {Vector3d(1.5, 2, 3), Vector4d(0.6, 0.0, 0.8, 0.0), 2}};
  auto shifted = poses;
  for (auto &pose : shifted) pose.position += Vector3d(10, -4, 7);
  auto a = test::randomFilter(parameters, 30, kPriorScale);
  auto b = test::randomFilter(parameters, 30, kPriorScale);
  a->updatePoseDifferences(poses, 0.01, true);
  b->updatePoseDifferences(shifted, 0.01, true);
  EXPECT_LT((a->mean() - b->mean()).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_GT((a->mean() - x0).cwiseAbs().maxCoeff(), 1e-3);

  // Absolute poses pull the trail positions towards the measurement.
  auto c = test::randomFilter(parameters, 30, kPriorScale);
  c->updatePoses(poses, 1e-8, false);
  EXPECT_LT((c->posePosition(0) - poses[0].position).norm(), 1e-3);
  EXPECT_LT((c->posePosition(2) - poses[1].position).norm(), 1e-3);
}

TEST(EkfUpdate, InitialVelocityPriorTiming) {
  auto parameters = smallParameters();
  auto ekf = EKF::create(parameters);
  VectorXd x = ekf->mean();
  x.segment<3>(3) = Vector3d(1, 1, 1);
  ekf->setMean(x);
  ekf->predict(0.0, Vector3d::Zero(), Vector3d(0, 0, 9.819));
  ekf->updateInitialVelocityPrior();  // applies at t = 0
  const Vector3d afterFirst = ekf->velocity();
  EXPECT_LT(afterFirst.norm(), Vector3d(1, 1, 1).norm());
  ekf->predict(0.05, Vector3d::Zero(), Vector3d(0, 0, 9.819));
  const VectorXd beforeSecond = ekf->mean();
  ekf->updateInitialVelocityPrior();  // 0.05 s later: too soon
  EXPECT_EQ(ekf->mean(), beforeSecond);
  ekf->predict(2.5, Vector3d::Zero(), Vector3d(0, 0, 9.819));
  const VectorXd late = ekf->mean();
  ekf->updateInitialVelocityPrior();  // after the duration
  EXPECT_EQ(ekf->mean(), late);

  auto other = EKF::create(parameters);
  other->setMean(x);
  other->predict(0.0, Vector3d::Zero(), Vector3d(0, 0, 9.819));
  other->updateZeroVelocity(1.0);
  const VectorXd afterZero = other->mean();
  other->updateInitialVelocityPrior();  // any zero-velocity update ends the prior
  EXPECT_EQ(other->mean(), afterZero);
}

// The gravity update's Jacobian, accelerometer-scale columns included,
// against central differences of its model over every state entry.
TEST(EkfUpdate, GravityJacobianMatchesFiniteDifferences) {
  for (double accScaleStd : {0.0, 0.01}) {
    SCOPED_TRACE(accScaleStd);
    Parameters parameters = smallParameters();
    parameters.odometry.accScaleStd = accScaleStd;
    auto ekf = test::randomFilter(parameters, 90, kPriorScale);
    const EkfStateLayout &layout = ekf->stateLayout();
    ASSERT_EQ(layout.bat >= 0, accScaleStd > 0);
    VectorXd x = ekf->mean();
    if (layout.bat >= 0) x.segment<3>(layout.bat) = Vector3d(1.02, 0.97, 1.05);
    const Vector3d average(0.3, -0.4, 9.7);
    MatrixXd analytic;
    const Vector3d h = gravityResidual(x, layout, average, 9.819, analytic);
    ASSERT_EQ(analytic.cols(), std::max(layout.baa, layout.bat) + 3);
    // The model itself: h = BAA - BAT o a - R(q) g.
    const Vector3d scale = layout.bat >= 0 ? Vector3d(1.02, 0.97, 1.05) : Vector3d::Ones();
    const Vector3d expected =
        x.segment<3>(layout.baa) - scale.cwiseProduct(average) -
        util::quaternionToRotationMatrix(x.segment<4>(layout.ori)) * Vector3d(0, 0, -9.819);
    EXPECT_LT((h - expected).cwiseAbs().maxCoeff(), 1e-12);
    const MatrixXd numeric = testing_support::numericJacobian(
        [&](const VectorXd &state) {
          MatrixXd unused;
          return VectorXd(gravityResidual(state, layout, average, 9.819, unused));
        },
        x);
    EXPECT_LT((numeric.leftCols(analytic.cols()) - analytic).cwiseAbs().maxCoeff(), 1e-7);
    EXPECT_EQ(numeric.rightCols(numeric.cols() - analytic.cols()).cwiseAbs().maxCoeff(), 0.0);
    if (layout.bat >= 0) {
      EXPECT_LT((analytic.block<3, 3>(0, layout.bat) + Matrix3d(average.asDiagonal()))
                    .cwiseAbs()
                    .maxCoeff(),
                1e-15);
    }
  }
}

TEST(EkfTestUpdate, ReturnCodes) {
  auto parameters = smallParameters();
  auto ekf = test::randomFilter(parameters, 50, kPriorScale);
  const VectorXd x = ekf->mean();
  const MatrixXd P = ekf->covariance();
  const MatrixXd H = MatrixXd::Identity(2, 3);
  const VectorXd predicted = Vector3d(1, 1, 0).head(2);
  // No tests at all.
  EXPECT_EQ(ekf->testUpdate(H, predicted, VectorXd::Constant(2, 100.0), -1, -1), 0);
  // RMS 5 against threshold 3.
  EXPECT_EQ(ekf->testUpdate(H, predicted, predicted + VectorXd::Constant(2, 5.0), -1, 3.0), 2);
  // Chi-square: a residual of many innovation standard deviations fails, a tiny one passes.
  const double sigma = 0.01;
  EXPECT_EQ(ekf->testUpdate(H, predicted, predicted + VectorXd::Constant(2, 50.0), sigma, -1), 3);
  EXPECT_EQ(ekf->testUpdate(H, predicted, predicted + VectorXd::Constant(2, 1e-3), sigma, -1), 0);
  // Exactly at the 95 % quantile boundary: S = P[0:2,0:2] + s sigma^2 I.
  const MatrixXd S = P.topLeftCorner(2, 2) + sigma * sigma * kScale * MatrixXd::Identity(2, 2);
  const Eigen::LLT<MatrixXd> llt(S);
  const VectorXd direction = llt.matrixL() * Vector3d(1, 0, 0).head(2);
  const double boundary = std::sqrt(5.991464547107981 / kScale);
  EXPECT_EQ(ekf->testUpdate(H, predicted, predicted + 0.99 * boundary * direction, sigma, -1), 0);
  EXPECT_EQ(ekf->testUpdate(H, predicted, predicted + 1.01 * boundary * direction, sigma, -1), 3);
  // Closer than the quick statistic's margin: the pivoted factor decides.
  for (double scale : {1 - 1e-8, 1 + 1e-8}) {
    EXPECT_EQ(ekf->testUpdate(H, predicted, predicted + scale * boundary * direction, sigma, -1),
              scale < 1 ? 0 : 3);
  }
  // A residual that is not a number is rejected, never accepted.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ekf->testUpdate(H, predicted, VectorXd::Constant(2, nan), -1, -1), 3);
  // So is a standard deviation that is not a number or infinite: no
  // statistical test can be made with it, so nothing has passed one.
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {nan, inf, -nan}) {
    EXPECT_EQ(ekf->testUpdate(H, predicted, predicted + VectorXd::Constant(2, 1e-3), bad, -1), 3)
        << bad;
  }
  EXPECT_EQ(ekf->mean(), x);
  EXPECT_EQ(ekf->covariance(), P);
  // A statistic that is not finite fails, whatever made it so: a covariance
  // entry that is not a number, or an infinite one.
  for (double bad : {nan, inf}) {
    SCOPED_TRACE(bad);
    MatrixXd broken = P;
    broken(1, 1) = bad;
    ekf->setCovariance(broken);
    EXPECT_EQ(ekf->testUpdate(H, predicted, predicted + VectorXd::Constant(2, 1e-3), sigma, -1), 3);
  }
}

// The 95 % quantile of the chi-square distribution with an even number k of
// degrees of freedom, found independently of the filter's table: for even k
// the survival function is exp(-x/2) sum_{j < k/2} (x/2)^j / j!, summed here
// in logarithms, and the quantile is its 5 % point by bisection.
double evenChiSquare95(int k) {
  const auto survival = [k](double x) {
    double sum = 0.0;
    for (int j = 0; j < k / 2; ++j) {
      sum += std::exp(j * std::log(x / 2) - std::lgamma(j + 1.0) - x / 2);
    }
    return sum;
  };
  double low = 0.0, high = 4.0 * k + 100.0;
  for (int i = 0; i < 200; ++i) {
    const double middle = 0.5 * (low + high);
    (survival(middle) > 0.05 ? low : high) = middle;
  }
  return 0.5 * (low + high);
}

// Above the 200 rows of the table the gate still uses the true quantile: a
// residual whose statistic lies a hair below it passes, a hair above fails.
// The quantiles of 200 and of 210 degrees of freedom lie 4 % and more away,
// so a gate that used either (or any other wrong quantile) fails here.
TEST(EkfTestUpdate, MoreRowsThanTheTableGateAtTheTrueQuantile) {
  Parameters parameters;
  auto ekf = test::randomFilter(parameters, 80, kPriorScale);  // n = 157
  const int n = ekf->stateSize();
  for (int rows : {202, 240, 400}) {
    SCOPED_TRACE(rows);
    MatrixXd H = MatrixXd::Zero(rows, n);
    for (int r = 0; r < rows; ++r) {
      H(r, r % n) = 1.0;
      H(r, (7 * r + 3) % n) += 0.5;
    }
    const VectorXd predicted = test::randomVector(rows, 81);
    const double sigma = 0.02;
    const MatrixXd S = H * ekf->covariance() * H.transpose() +
                       sigma * sigma * kScale * MatrixXd::Identity(rows, rows);
    // y = L u with S = L L' and |u| = 1 gives y' S^-1 y = 1.
    const Eigen::LLT<MatrixXd> llt(S);
    ASSERT_EQ(llt.info(), Eigen::Success);
    const VectorXd direction = llt.matrixL() * test::randomVector(rows, 82).normalized();
    const double quantile = evenChiSquare95(rows);
    // The reference agrees with the Wilson-Hilferty approximation.
    const double z = 1.6448536269514722;
    EXPECT_NEAR(quantile,
                rows * std::pow(1 - 2.0 / (9 * rows) + z * std::sqrt(2.0 / (9 * rows)), 3),
                2e-3 * quantile);
    const double boundary = std::sqrt(quantile / kScale);
    EXPECT_EQ(
        ekf->testUpdate(H, predicted, predicted + (1 - 1e-6) * boundary * direction, sigma, -1), 0);
    EXPECT_EQ(
        ekf->testUpdate(H, predicted, predicted + (1 + 1e-6) * boundary * direction, sigma, -1), 3);
    EXPECT_EQ(ekf->testUpdate(H, predicted, predicted + VectorXd::Constant(rows, 5.0), -1, 3.0), 2);
  }
}

TEST(EkfTestUpdateDeathTest, WrongShapesStop) {
  auto parameters = smallParameters();
  auto ekf = EKF::create(parameters);
  const int n = ekf->stateSize();
  const VectorXd two = VectorXd::Zero(2);
  EXPECT_DEATH(ekf->testUpdate(MatrixXd::Zero(2, n + 1), two, two, 1.0, -1), "Orvandel ERROR: x:");
  EXPECT_DEATH(ekf->updateIsotropic(MatrixXd::Zero(2, 5), two, VectorXd::Zero(3), 1.0),
               "Orvandel ERROR: x:");
}

TEST(EkfUpdate, NonFiniteMeasurementsNeverReachTheState) {
  auto parameters = smallParameters();
  auto ekf = test::randomFilter(parameters, 60, kPriorScale);
  const VectorXd x = ekf->mean();
  const MatrixXd P = ekf->covariance();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  ekf->updatePositionIsotropic(Vector3d(nan, 0, 0), 0.1, -1);
  ekf->updateVelocity(Vector3d(0, inf, 0), 0.1);
  ekf->updateIsotropic(MatrixXd::Identity(2, 3), VectorXd::Zero(2), Vector3d(nan, 1, 0).head(2),
                       0.1);
  ekf->updateHorizontalSpeed(nan, 0.1);
  EXPECT_EQ(ekf->mean(), x);
  EXPECT_EQ(ekf->covariance(), P);
}

}  // namespace
}  // namespace odometry
