// An update right after a passed gate on the same Jacobian takes the gate's
// products P H' and H P H' instead of forming them again. Whatever happens
// between the two, the update must be exactly the update alone: a write to
// the covariance, or a Jacobian that differs from the gate's, means the
// products are formed afresh.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <functional>
#include <limits>
#include <vector>

#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_test_helpers.h"
#include "odometry/filter/factored_jacobian.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {
namespace gate_reuse {

using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;

constexpr double kPriorScale = 1e-3 * test::kScale;
constexpr int kRows = 6;

Parameters smallParameters() {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 3;
  parameters.odometry.pointStateCount = 2;
  return parameters;
}

// A track-like H over every state entry: a few direct entries per row and a
// remainder through three quantities that reaches every column, so that a
// change anywhere in P changes P H'.
FactoredJacobian wideJacobian(int cols, unsigned seed) {
  FactoredJacobian H;
  H.direct = MatrixXd::Zero(kRows, cols);
  const MatrixXd values = test::randomCovariance(cols, seed);
  for (int i = 0; i < kRows; ++i) {
    for (int e = 0; e < 3; ++e) H.direct(i, (5 * i + 7 * e) % cols) = values(i, e);
  }
  H.through = test::randomCovariance(kRows, seed + 1).leftCols(3);
  H.inner = 0.1 * test::randomCovariance(cols, seed + 2).topRows(3);
  return H;
}

struct Measurement {
  VectorXd predicted = test::randomVector(kRows, 61);
  VectorXd measured = predicted + 1e-3 * test::randomVector(kRows, 62);
};

// Every public path that writes the covariance, each with what it needs set
// up before the gate.
struct Step {
  const char *name;
  std::function<void(EKF &)> before;
  std::function<void(EKF &)> between;
};

void fillTrail(EKF &ekf) {
  for (int k = 1; k <= ekf.poseCount(); ++k) {
    ekf.resetClock(k);
    ekf.shiftTrail(-1);
  }
}

std::vector<Step> covarianceWrites() {
  const auto nothing = [](EKF &) {};
  const std::vector<EKF::PoseMeasurement> poses = {{Vector3d(1, 2, 3), Vector4d(1, 0, 0, 0), 0},
                                                   {Vector3d(1, 2, 4), Vector4d(0, 1, 0, 0), 1}};
  return {
      {"velocity", nothing, [](EKF &e) { e.updateVelocity(Vector3d(1, 2, 3), 0.01); }},
      {"zero velocity", nothing, [](EKF &e) { e.updateZeroVelocity(0.01); }},
      {"initial velocity prior", [](EKF &e) { e.resetClock(0.0); },
       [](EKF &e) { e.updateInitialVelocityPrior(); }},
      {"gyroscope bias", nothing, [](EKF &e) { e.updateGyroBias(Vector3d(0.1, 0.2, 0.3), 0.01); }},
      {"horizontal speed", nothing, [](EKF &e) { e.updateHorizontalSpeed(2.0, 0.1); }},
      {"position", nothing,
       [](EKF &e) { e.updatePosition(Vector3d(1, 2, 3), 0.1 * Eigen::Matrix3d::Identity(), 0); }},
      {"altitude", nothing, [](EKF &e) { e.updateAltitude(1.5f, 0.2, 1); }},
      {"orientation", nothing, [](EKF &e) { e.updateOrientation(Vector4d(1, 0, 0, 0), 0.1); }},
      {"poses", nothing, [poses](EKF &e) { e.updatePoses(poses, 0.1, true); }},
      {"pose differences", nothing, [poses](EKF &e) { e.updatePoseDifferences(poses, 0.1, true); }},
      {"another track", nothing,
       [](EKF &e) {
         const Measurement z;
         e.updateIsotropic(wideJacobian(e.stateSize(), 90), z.predicted, z.measured, 0.05);
       }},
      {"prediction", [](EKF &e) { e.resetClock(0.0); },
       [](EKF &e) { e.predict(0.01, Vector3d(0.1, 0.2, 0.3), Vector3d(0.1, 0.2, 9.8)); }},
      {"trail shift", [](EKF &e) { e.resetClock(1.0); }, [](EKF &e) { e.shiftTrail(-1); }},
      {"newest pose discarded",
       [](EKF &e) {
         e.resetClock(1.0);
         e.shiftTrail(-1);
       },
       [](EKF &e) { e.discardNewestPose(); }},
      {"point reset", nothing, [](EKF &e) { e.resetPoint(1, Vector3d(1, 2, 3)); }},
      {"conditioned on the last pose", fillTrail, [](EKF &e) { e.conditionOnLastPose(); }},
      {"biases locked", nothing, [](EKF &e) { e.lockBiases(); }},
      {"symmetrized",
       [](EKF &e) {
         MatrixXd P = e.covariance();
         P(0, 1) += 1e-3;
         e.setCovariance(P);
       },
       [](EKF &e) { e.symmetrizeCovariance(); }},
      {"covariance set", nothing,
       [](EKF &e) { e.setCovariance(test::randomCovariance(e.stateSize(), 5, kPriorScale)); }},
      {"inertial state set", nothing,
       [](EKF &e) {
         VectorXd x;
         MatrixXd C;
         e.inertialState(x, C);
         e.setInertialState(x, 2.0 * C);
       }},
      {"transformed", nothing,
       [](EKF &e) { e.transform(Vector3d(1, 2, 3), Vector4d(0.5, 0.5, 0.5, 0.5), -1); }},
      {"orientation initialized", nothing,
       [](EKF &e) { e.initializeOrientation(Vector3d(0.1, 0.2, 9.8)); }},
  };
}

void expectSameState(const EKF &a, const EKF &b) {
  EXPECT_EQ(a.mean(), b.mean());
  EXPECT_EQ(a.covariance(), b.covariance());
}

// Each write between the gate and the update, for a factored and a dense H:
// the gated filter ends exactly where one that never gated ends.
TEST(EkfGateReuse, EveryCovarianceWriteBetweenGateAndUpdateProjectsAfresh) {
  const Parameters parameters = smallParameters();
  const Measurement z;
  for (const Step &step : covarianceWrites()) {
    for (bool factored : {true, false}) {
      SCOPED_TRACE(::testing::Message() << step.name << (factored ? ", factored" : ", dense"));
      auto gated = test::randomFilter(parameters, 9, kPriorScale);
      auto alone = test::randomFilter(parameters, 9, kPriorScale);
      const FactoredJacobian H = wideJacobian(gated->stateSize(), 70);
      MatrixXd dense;
      H.toDense(dense);
      for (EKF *ekf : {gated.get(), alone.get()}) step.before(*ekf);
      ASSERT_EQ(factored ? gated->testUpdate(H, z.predicted, z.measured, 1e3, -1.0)
                         : gated->testUpdate(dense, z.predicted, z.measured, 1e3, -1.0),
                0);
      const MatrixXd beforeStep = gated->covariance();
      for (EKF *ekf : {gated.get(), alone.get()}) step.between(*ekf);
      // A step that left P as it was would test nothing.
      ASSERT_NE(gated->covariance(), beforeStep);
      for (EKF *ekf : {gated.get(), alone.get()}) {
        if (factored) {
          ekf->updateIsotropic(H, z.predicted, z.measured, 0.05);
        } else {
          ekf->updateIsotropic(dense, z.predicted, z.measured, 0.05);
        }
      }
      expectSameState(*gated, *alone);
    }
  }
}

// A factored H changed after the gate, in each part the projection reads:
// the update is the changed H's alone. A zero that only changes sign reads
// as the same H, and gives the same update either way; an H that is not
// finite is refused although the gate passed.
TEST(EkfGateReuse, FactoredJacobianChangedAfterTheGateProjectsAfresh) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Change {
    const char *name;
    std::function<void(FactoredJacobian &)> apply;
    bool refused;
  };
  // Row 0's direct entries lie in columns 0, 7 and 14; column 1 is zero in A.
  const Change changes[] = {
      {"nothing", [](FactoredJacobian &) {}, false},
      {"a direct value", [](FactoredJacobian &H) { H.direct(0, 7) *= 1.0 + 1e-12; }, false},
      {"a direct zero made non-zero", [](FactoredJacobian &H) { H.direct(0, 1) = 0.25; }, false},
      {"a direct entry made zero", [](FactoredJacobian &H) { H.direct(0, 14) = 0.0; }, false},
      {"a direct entry moved",
       [](FactoredJacobian &H) {
         H.direct(0, 1) = H.direct(0, 0);
         H.direct(0, 0) = 0.0;
       },
       false},
      {"a direct zero's sign", [](FactoredJacobian &H) { H.direct(0, 1) = -0.0; }, false},
      {"a through entry", [](FactoredJacobian &H) { H.through(2, 1) *= 1.0 + 1e-12; }, false},
      {"an inner entry", [](FactoredJacobian &H) { H.inner(1, 20) += 1e-9; }, false},
      {"no remainder",
       [](FactoredJacobian &H) {
         H.through.resize(kRows, 0);
         H.inner.resize(0, H.direct.cols());
       },
       false},
      {"one column fewer",
       [](FactoredJacobian &H) {
         const Eigen::Index cols = H.direct.cols() - 1;
         H.direct = MatrixXd(H.direct.leftCols(cols));
         H.inner = MatrixXd(H.inner.leftCols(cols));
       },
       false},
      {"a NaN direct entry", [nan](FactoredJacobian &H) { H.direct(3, 2) = nan; }, true},
      {"a NaN through entry", [nan](FactoredJacobian &H) { H.through(1, 0) = nan; }, true},
      {"an infinite inner entry",
       [](FactoredJacobian &H) { H.inner(2, 5) = std::numeric_limits<double>::infinity(); }, true},
  };
  const Parameters parameters = smallParameters();
  const Measurement z;
  for (const Change &change : changes) {
    SCOPED_TRACE(change.name);
    auto gated = test::randomFilter(parameters, 9, kPriorScale);
    auto alone = test::randomFilter(parameters, 9, kPriorScale);
    const VectorXd x = alone->mean();
    const MatrixXd P = alone->covariance();
    FactoredJacobian H = wideJacobian(gated->stateSize(), 70);
    ASSERT_EQ(gated->testUpdate(H, z.predicted, z.measured, 1e3, -1.0), 0);
    change.apply(H);
    for (EKF *ekf : {gated.get(), alone.get()}) {
      ekf->updateIsotropic(H, z.predicted, z.measured, 0.05);
    }
    expectSameState(*gated, *alone);
    if (change.refused) {
      EXPECT_EQ(gated->mean(), x);
      EXPECT_EQ(gated->covariance(), P);
    } else {
      EXPECT_NE(gated->covariance(), P);
    }
  }
}

}  // namespace gate_reuse
}  // namespace
}  // namespace odometry
