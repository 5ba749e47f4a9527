#include "odometry/filter/ekf_inertial.h"

#include <gtest/gtest.h>

#include <cmath>

#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_test_helpers.h"
#include "parameters/parameters.h"
#include "testing/finite_difference.h"
#include "testing/imu_simulator.h"
#include "testing/trajectory.h"

namespace odometry {
namespace {

using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;

Parameters layoutParameters(int N) {
  Parameters parameters;
  parameters.odometry.accScaleStd = (N == 19 || N == 20) ? 0.01 : 0.0;
  parameters.odometry.estimateTimeShift = (N == 17 || N == 20);
  parameters.odometry.cameraTrailLength = 3;
  parameters.odometry.pointStateCount = 1;
  return parameters;
}

// A plausible moving state: unit-ish quaternion, small biases, scale near 1.
VectorXd movingState(const EkfStateLayout &layout, unsigned seed) {
  const int n = static_cast<int>(layout.size());
  VectorXd x = test::randomVector(n, seed, 0.3);
  x.segment<4>(layout.ori) = Vector4d(0.9, 0.2, -0.3, 0.25);
  x.segment<3>(layout.bga) *= 0.1;
  if (layout.bat >= 0) x.segment<3>(layout.bat) += Vector3d::Ones();
  return x;
}

// F must be the Jacobian of the mean step over the inertial entries.
TEST(EkfInertial, TransitionMatrixMatchesFiniteDifferences) {
  const Vector3d gyroscope(0.4, -0.7, 0.3), accelerometer(0.5, 1.2, 9.6);
  const double dt = 0.005;
  for (int N : {16, 17, 19, 20}) {
    SCOPED_TRACE(N);
    Parameters parameters = layoutParameters(N);
    // Bias decay is deliberately left out of F; switch it off for the check.
    parameters.odometry.accBiasMeanReversion = 0.0;
    parameters.odometry.gyroBiasMeanReversion = 0.0;
    const EkfStateLayout layout(parameters);
    const int n = static_cast<int>(layout.size());
    const VectorXd x0 = movingState(layout, 7);
    auto step = [&](const VectorXd &inertial) {
      VectorXd x = x0;
      x.head(N) = inertial;
      MatrixXd P = MatrixXd::Identity(n, n);
      auto model = createExtendedInertial(parameters, P, N);
      model->propagate(dt, gyroscope, accelerometer, false, x, P, layout);
      return VectorXd(x.head(N));
    };
    const MatrixXd numeric = testing_support::numericJacobian(step, x0.head(N));
    MatrixXd P = MatrixXd::Identity(n, n);
    VectorXd x = x0;
    auto model = createExtendedInertial(parameters, P, N);
    model->propagate(dt, gyroscope, accelerometer, false, x, P, layout);
    const MatrixXd full = model->transitionMatrix();
    ASSERT_EQ(full.rows(), n);
    EXPECT_TRUE(full.bottomRightCorner(n - N, n - N).isIdentity());
    const MatrixXd F = full.topLeftCorner(N, N);
    // The gyroscope-bias columns take d exp(A) / dw as E dA/dw, which is exact
    // only to O(dt^2 |w|) (checked: the error shrinks fourfold when dt halves).
    const double gyroBiasTolerance = dt * dt * (gyroscope - x0.segment<3>(layout.bga)).norm();
    for (int c = 0; c < N; ++c) {
      const bool gyroBiasColumn = c >= layout.bga && c < layout.bga + 3;
      const double tolerance = gyroBiasColumn ? gyroBiasTolerance : 1e-8;
      EXPECT_LT((F.col(c) - numeric.col(c)).cwiseAbs().maxCoeff(), tolerance) << "column " << c;
    }
    const MatrixXd oriBga = F.block(layout.ori, layout.bga, 4, 3);
    EXPECT_GT(oriBga.cwiseAbs().maxCoeff(), 1e-3);
    // Those columns follow the prescribed approximation exactly: the
    // derivative of the exponent chained through E, which the tolerance above
    // alone could not tell from M_i qOld without E.
    const Vector3d w = gyroscope - x0.segment<3>(layout.bga);
    const Eigen::Matrix4d E = quaternionStep(w, dt);
    Eigen::Matrix<double, 4, 3> expectedOriBga;
    for (int i = 0; i < 3; ++i) {
      expectedOriBga.col(i) =
          E * (0.5 * dt * quaternionRateMatrix(Vector3d::Unit(i))) * x0.segment<4>(layout.ori);
    }
    EXPECT_LT((oriBga - expectedOriBga).cwiseAbs().maxCoeff(), 1e-15);
    const MatrixXd velBga = F.block(layout.vel, layout.ori, 3, 4) * expectedOriBga;
    EXPECT_LT((F.block(layout.vel, layout.bga, 3, 3) - velBga).cwiseAbs().maxCoeff(), 1e-14);
  }
}

TEST(EkfInertial, ProcessNoiseNumbersAtDefaultParameters) {
  // Held state: the mean stays and P gains exactly the bias random walks.
  Parameters parameters;
  const EkfStateLayout layout(parameters);
  const int n = static_cast<int>(layout.size());
  MatrixXd P = MatrixXd::Zero(n, n);
  VectorXd x = movingState(layout, 3);
  const VectorXd before = x;
  auto model = createExtendedInertial(parameters, P, layout.cam);
  model->propagate(0.005, Vector3d(1, 2, 3), Vector3d(4, 5, 6), true, x, P, layout);
  EXPECT_EQ(x, before);
  EXPECT_NEAR(P(layout.bga, layout.bga), 3.125e-10, 1e-14);
  EXPECT_NEAR(P(layout.baa, layout.baa), 1.2494e-05, 1e-9);
  P(layout.bga, layout.bga) = P(layout.bga + 1, layout.bga + 1) =
      P(layout.bga + 2, layout.bga + 2) = 0;
  P(layout.baa, layout.baa) = P(layout.baa + 1, layout.baa + 1) =
      P(layout.baa + 2, layout.baa + 2) = 0;
  EXPECT_EQ(P.cwiseAbs().maxCoeff(), 0.0);

  // Moving, zero specific force: the white-noise blocks 2.25 I and 0.007225 I
  // reach VEL through dt R' and ORI through E M_i q.
  P.setZero();
  x.setZero();
  x(layout.ori) = 1.0;
  model->propagate(0.005, Vector3d::Zero(), Vector3d::Zero(), false, x, P, layout);
  EXPECT_NEAR(P(layout.vel, layout.vel), 2.25 * 0.005 * 0.005, 1e-15);
  EXPECT_NEAR(P(layout.ori + 1, layout.ori + 1), 0.007225 * 0.0025 * 0.0025, 1e-15);

  // Level and at rest: gravity cancels, nothing moves.
  x.setZero();
  x(layout.ori) = 1.0;
  model->propagate(0.005, Vector3d::Zero(), Vector3d(0, 0, 9.819), false, x, P, layout);
  EXPECT_EQ(x.head(10), (VectorXd(10) << 0, 0, 0, 0, 0, 0, 1, 0, 0, 0).finished());
}

TEST(EkfInertial, ConstantRateRotatesTheQuaternion) {
  const Vector3d w(0.3, -0.2, 0.9);
  const double dt = 0.01;
  const Vector4d q(0.8, 0.1, 0.5, -0.3);
  const double angle = w.norm() * dt / 2;
  const Vector4d r(std::cos(angle), -std::sin(angle) * w.x() / w.norm(),
                   -std::sin(angle) * w.y() / w.norm(), -std::sin(angle) * w.z() / w.norm());
  // r (x) q, written out.
  const Vector4d expected(r(0) * q(0) - r(1) * q(1) - r(2) * q(2) - r(3) * q(3),
                          r(0) * q(1) + r(1) * q(0) + r(2) * q(3) - r(3) * q(2),
                          r(0) * q(2) - r(1) * q(3) + r(2) * q(0) + r(3) * q(1),
                          r(0) * q(3) + r(1) * q(2) - r(2) * q(1) + r(3) * q(0));
  EXPECT_LT((quaternionStep(w, dt) * q - expected).norm(), 1e-14);
  EXPECT_TRUE(quaternionStep(Vector3d::Zero(), dt).isIdentity());
}

TEST(UkfInertial, AgreesWithTheExtendedModelForASmallCovariance) {
  Parameters parameters = layoutParameters(20);
  parameters.odometry.useUnscentedFilter = true;
  parameters.odometry.accBiasRandomWalk = 0.0;  // not modelled by the unscented variant
  parameters.odometry.gyroBiasRandomWalk = 0.0;
  parameters.odometry.noiseScale = 1.0;
  const EkfStateLayout layout(parameters);
  const int n = static_cast<int>(layout.size());
  const MatrixXd P0 = test::randomCovariance(n, 11, 1e-8);
  const VectorXd x0 = movingState(layout, 5);
  const Vector3d gyroscope(0.4, -0.7, 0.3), accelerometer(0.5, 1.2, 9.6);

  VectorXd xe = x0, xu = x0;
  MatrixXd Pe = P0, Pu = P0;
  createExtendedInertial(parameters, Pe, layout.cam)
      ->propagate(0.005, gyroscope, accelerometer, false, xe, Pe, layout);
  auto unscented = createUnscentedInertial(parameters, Pu);
  unscented->propagate(0.005, gyroscope, accelerometer, false, xu, Pu, layout);
  EXPECT_EQ(unscented->transitionMatrix().size(), 0);
  EXPECT_LT((xu - xe).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LT((Pu - Pe).cwiseAbs().maxCoeff(), 1e-3 * Pe.cwiseAbs().maxCoeff());
}

TEST(UkfInertial, FallsBackWhenTheCovarianceIsNotPositiveDefinite) {
  Parameters parameters = layoutParameters(17);
  const EkfStateLayout layout(parameters);
  const int n = static_cast<int>(layout.size());
  MatrixXd P = test::randomCovariance(n, 2, 1e-6);
  P.row(layout.bga).setZero();  // locked biases: singular, Cholesky fails
  P.col(layout.bga).setZero();
  P(0, 0) = -1e-12;  // and a rounding-sized negative pivot
  VectorXd x = movingState(layout, 4);
  auto model = createUnscentedInertial(parameters, P);
  testing::internal::CaptureStderr();
  model->propagate(0.005, Vector3d(0.1, 0, 0), Vector3d(0, 0, 9.8), false, x, P, layout);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Orvandel WARN: "), std::string::npos);
  EXPECT_TRUE(x.allFinite());
  EXPECT_TRUE(P.allFinite());
}

// Noise-free IMU samples from an analytic hand-held motion: the extended
// propagation alone must follow the truth closely for 10 s.
TEST(EkfPropagation, FollowsAnAnalyticTrajectoryForTenSeconds) {
  testing_support::HandheldTrajectoryOptions options;
  options.restDuration = 0.5;
  const auto trajectory = testing_support::makeHandheldTrajectory(options);
  testing_support::ImuSimulatorOptions imu;
  const auto samples = testing_support::simulateImu(*trajectory, imu, 0.0, 10.0);
  ASSERT_GT(samples.size(), 1900u);

  Parameters parameters;
  const auto ekf = EKF::create(parameters);
  const testing_support::TrajectoryState &start = samples.front().truth;
  VectorXd x = ekf->mean();
  x.segment<3>(0) = start.position;
  x.segment<3>(3) = start.velocity;
  x.segment<4>(6) = start.filterQuaternion();
  ekf->setMean(x);
  for (const auto &sample : samples) {
    ekf->predict(sample.time, sample.gyroscope, sample.accelerometer);
    ekf->normalizeOrientation(true);
  }
  const testing_support::TrajectoryState &end = samples.back().truth;
  Vector4d q = ekf->orientation();
  const Vector4d qTrue = end.filterQuaternion();
  if (q.dot(qTrue) < 0) q = -q;
  EXPECT_LT((ekf->position() - end.position).norm(), 0.05);
  EXPECT_LT((ekf->velocity() - end.velocity).norm(), 0.02);
  EXPECT_LT((q - qTrue).norm(), 1e-3);
  EXPECT_TRUE(ekf->isPositiveSemiDefinite());
}

}  // namespace
}  // namespace odometry
