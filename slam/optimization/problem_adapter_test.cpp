/*
 * Tests of the Ceres-backed ProblemAdapter and of solverOptions. Each test builds a small
 * least-squares problem from Eigen vectors the test owns, adds parameter blocks and residual
 * records, then checks the solve result codes, the values written back in place, the layout of the
 * evaluated Jacobian and the solver settings chosen. Two helpers build normal priors and diagonal
 * pose priors, so a test sets only the numbers that matter to it. The fixture's parameters feed
 * ProblemAdapter::create, so a test changes them before calling makeAdapter. After each reset a
 * test adds every block again, because the earlier problem and its residual ids are gone.
 */
#include "slam/optimization/problem_adapter.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <vector>

#include "parameters/parameters.h"
#include "slam/optimization/rotation_functions.h"

namespace slam {
namespace {

using Residual = ProblemAdapter::ResidualBlock;

// A pose and a point whose values the tests own.
struct Pose {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  // Identity rotation in the header's x, y, z, w order. The adapter keeps pointers into these
  // vectors and solves write straight into them, so a Pose must not move or die while a problem
  // refers to it.
  Eigen::Vector4d orientation = Eigen::Vector4d(0, 0, 0, 1);
};

// Builds a prior on a three-entry block. The Eigen::Map writes the matrix in Eigen's default
// column-major order, which is the layout the header gives for square-root information matrices,
// so this helper applies no transpose of its own.
ProblemAdapter::NormalPrior3 normalPrior(double *block, const Eigen::Matrix3f &matrix,
                                         const Eigen::Vector3d &mean) {
  ProblemAdapter::NormalPrior3 prior;
  prior.block = block;
  Eigen::Map<Eigen::Matrix3f>(prior.matrix.data()) = matrix;
  Eigen::Map<Eigen::Vector3d>(prior.mean.data()) = mean;
  return prior;
}

// Builds a prior that pulls a pose toward `position` with identity orientation. Both pointers
// refer to the caller's Pose, so the pose must outlive the problem.
Residual::PosePrior posePrior(Pose &pose, const Eigen::Vector3d &position, double weight) {
  Residual::PosePrior prior;
  prior.position = {position(0), position(1), position(2)};
  prior.orientation = {0, 0, 0, 1};
  // Entry 7i of the column-major 6×6 matrix is (i, i); for example, i = 2 gives entry 2 + 6·2 =
  // 14. The result is weight times the identity.
  for (int i = 0; i < 6; ++i) prior.sqrtInformation[i * 7] = static_cast<float>(weight);
  prior.positionBlock = pose.position.data();
  prior.orientationBlock = pose.orientation.data();
  return prior;
}

// Parameters start default-constructed. Tests that need other values change them before calling
// makeAdapter.
class ProblemAdapterTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProblemAdapter> makeAdapter() { return ProblemAdapter::create(parameters); }
  odometry::Parameters parameters;
};

TEST(SolverOptionsTest, DampingSetsTheInitialTrustRegionRadius) {
  struct Row {
    double damping;
    double radius;
  };
  // Positive damping gives a radius of 1/damping, so 0.5 gives 2 and 0.01 gives 100. Zero gives
  // the largest radius, 1e16. A negative value keeps the library's starting radius of 1e4.
  for (const Row &row : {Row{0, 1e16}, Row{0.5, 2}, Row{0.01, 100}, Row{-1, 1e4}}) {
    const ceres::Solver::Options options =
        optimization::solverOptions(7, row.damping, false, false);
    EXPECT_DOUBLE_EQ(options.initial_trust_region_radius, row.radius) << row.damping;
    EXPECT_EQ(options.max_num_iterations, 7);
    // Everything else stays the library's default.
    const ceres::Solver::Options defaults;
    EXPECT_EQ(options.max_trust_region_radius, defaults.max_trust_region_radius);
    EXPECT_EQ(options.function_tolerance, defaults.function_tolerance);
    EXPECT_EQ(options.num_threads, 1);
    EXPECT_EQ(options.trust_region_strategy_type, ceres::LEVENBERG_MARQUARDT);
  }
}

// Only the first row, with variable points and no variable velocity block, may pick the dense
// Schur complement.
TEST(SolverOptionsTest, DenseSchurOnlyForVariablePointsWithoutVelocities) {
  struct Row {
    bool points, velocities;
    ceres::LinearSolverType expected;
  };
  for (const Row &row :
       {Row{true, false, ceres::DENSE_SCHUR}, Row{true, true, ceres::SPARSE_NORMAL_CHOLESKY},
        Row{false, false, ceres::SPARSE_NORMAL_CHOLESKY},
        Row{false, true, ceres::SPARSE_NORMAL_CHOLESKY}}) {
    EXPECT_EQ(optimization::solverOptions(10, 0.01, row.points, row.velocities).linear_solver_type,
              row.expected)
        << row.points << row.velocities;
  }
}

TEST_F(ProblemAdapterTest, SolvesWithTheSolverItsBlocksCallFor) {
  auto adapter = makeAdapter();
  Pose pose;
  Eigen::Vector3d point(1, 2, 3);
  Eigen::Matrix<double, 9, 1> velocity = Eigen::Matrix<double, 9, 1>::Zero();
  adapter->addPoseBlock({pose.position.data(), pose.orientation.data(), false, false});
  adapter->addPointBlock({point.data(), false});
  adapter->addPosePrior(posePrior(pose, Eigen::Vector3d(1, 0, 0), 10));
  adapter->addNormalPrior3(
      normalPrior(point.data(), Eigen::Matrix3f::Identity(), Eigen::Vector3d(0, 0, 1)));
  // Both priors can be met exactly, so the cost falls to zero. The pose and point blocks are
  // variable and no velocity-and-bias block exists, so dense Schur is used.
  EXPECT_EQ(adapter->solve(20, 0.01), 0);
  EXPECT_EQ(adapter->lastSummary().linear_solver_type_used, ceres::DENSE_SCHUR);
  EXPECT_TRUE(point.isApprox(Eigen::Vector3d(0, 0, 1), 1e-6));
  EXPECT_TRUE(pose.position.isApprox(Eigen::Vector3d(1, 0, 0), 1e-6));

  // No reset happens, so the velocity block joins the same problem. A variable velocity-and-bias
  // block switches the solver to sparse normal Cholesky.
  adapter->addVelocityBiasBlock({velocity.data(), false});
  adapter->addNormalPrior9({0, velocity.data()});
  adapter->solve(20, 0.01);
  EXPECT_EQ(adapter->lastSummary().linear_solver_type_used, ceres::SPARSE_NORMAL_CHOLESKY);
}

TEST_F(ProblemAdapterTest, ResultCodesFollowTheCost) {
  auto adapter = makeAdapter();
  Pose pose;
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
  adapter->addPoseBlock({pose.position.data(), pose.orientation.data(), false, false});
  adapter->addPosePrior(posePrior(pose, Eigen::Vector3d(1, 0, 0), 1));
  // The pose starts at the origin and the prior pulls it to (1, 0, 0), so the cost drops and the
  // result is 0.
  EXPECT_EQ(adapter->solve(20, 0.01), 0);  // decreased

  // Only constant blocks: the cost cannot change.
  adapter->reset();
  adapter->addPoseBlock({pose.position.data(), pose.orientation.data(), true, true});
  adapter->addPosePrior(posePrior(pose, Eigen::Vector3d(5, 0, 0), 1));
  EXPECT_EQ(adapter->solve(20, 0.01), 1);
  EXPECT_EQ(adapter->lastSummary().final_cost, adapter->lastSummary().initial_cost);

  // A final cost above 1e10 fails, even though the solver converged.
  adapter->reset();
  adapter->addPoseBlock({pose.position.data(), pose.orientation.data(), true, true});
  // Both pose blocks are constant, so this prior's cost of ½·(2e5)² = 2e10 cannot shrink. The
  // point's prior starts at ½·(1+4+9) = 7 and can reach zero, but the total stays above the
  // threshold.
  adapter->addPosePrior(posePrior(pose, Eigen::Vector3d(2e5, 0, 0), 1));  // cost 2e10
  adapter->addPointBlock({point.data(), false});
  adapter->addNormalPrior3(
      normalPrior(point.data(), Eigen::Matrix3f::Identity(), Eigen::Vector3d(1, 2, 3)));
  EXPECT_EQ(adapter->solve(20, 0.01), 2);
  EXPECT_EQ(adapter->lastSummary().termination_type, ceres::CONVERGENCE);
  // The solver moved the point, the failed solve put it back.
  EXPECT_EQ(point, Eigen::Vector3d::Zero());
}

TEST_F(ProblemAdapterTest, OrientationsAreNormalisedOrFailTheSolve) {
  auto adapter = makeAdapter();
  Pose pose;
  // The pose block is constant, yet a successful solve still normalises its orientation.
  pose.orientation = Eigen::Vector4d(0, 0, 0, 2);  // squared norm 4
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
  adapter->addPoseBlock({pose.position.data(), pose.orientation.data(), true, true});
  adapter->addPointBlock({point.data(), false});
  adapter->addNormalPrior3(
      normalPrior(point.data(), Eigen::Matrix3f::Identity(), Eigen::Vector3d(1, 1, 1)));
  EXPECT_EQ(adapter->solve(20, 0.01), 0);
  EXPECT_EQ(pose.orientation, Eigen::Vector4d(0, 0, 0, 1));

  // Squared norm 2e6: the solve fails and everything is as before.
  adapter->reset();
  point.setZero();
  // Squared norm 1000² + 1000² = 2e6.
  pose.orientation = Eigen::Vector4d(0, 0, 1000, 1000);
  adapter->addPoseBlock({pose.position.data(), pose.orientation.data(), true, true});
  adapter->addPointBlock({point.data(), false});
  adapter->addNormalPrior3(
      normalPrior(point.data(), Eigen::Matrix3f::Identity(), Eigen::Vector3d(1, 1, 1)));
  EXPECT_EQ(adapter->solve(20, 0.01), 2);
  EXPECT_EQ(pose.orientation, Eigen::Vector4d(0, 0, 1000, 1000));
  // The point's prior alone would pull it to (1, 1, 1). After the failed solve it is back at zero.
  EXPECT_EQ(point, Eigen::Vector3d::Zero());
}

TEST_F(ProblemAdapterTest, AFailedEvaluationFailsTheSolve) {
  auto adapter = makeAdapter();
  Pose pose, camera;
  pose.position = Eigen::Vector3d(0.1, 0.2, 0.3);
  Eigen::Vector3d point(0, 0, 5);
  const Eigen::Vector3d start = point;
  Eigen::Vector3d intrinsics(1, 0, 0);
  // The projection always reports failure, so the reprojection residual can never be evaluated.
  const CameraProjectionFunction projection = [](const double *, const double *, double *, double *,
                                                 double *) { return false; };
  adapter->addPoseBlock({pose.position.data(), pose.orientation.data(), true, true});
  adapter->addPointBlock({point.data(), false});
  adapter->addCameraBlock(
      {camera.position.data(), camera.orientation.data(), intrinsics.data(), 3, true, true, true});
  Residual::ReprojectionErrorWithVariableCamera block;
  block.observation = {0.3f, 0.1f};
  block.sqrtInformation = {1, 0, 0, 1};
  block.intrinsicCount = 3;
  block.cameraProjection = &projection;
  block.keyFramePosition = pose.position.data();
  block.keyFrameOrientation = pose.orientation.data();
  block.point = point.data();
  block.cameraPosition = camera.position.data();
  block.cameraOrientation = camera.orientation.data();
  block.intrinsics = intrinsics.data();
  adapter->addReprojectionErrorWithVariableCamera(block);
  adapter->addNormalPrior3(
      normalPrior(point.data(), Eigen::Matrix3f::Identity(), Eigen::Vector3d(1, 1, 5)));
  EXPECT_EQ(adapter->solve(20, 0.01), 2);
  // The normal prior would move the point to (1, 1, 5), but the failed evaluation makes the solve
  // return 2 and restores the point.
  EXPECT_EQ(point, start);
}

TEST_F(ProblemAdapterTest, JacobianColumnsFollowInsertionOrderOfVariableBlocks) {
  auto adapter = makeAdapter();
  Eigen::Vector3d a(1, 0, 0), b(0, 1, 0), c(0, 0, 1);
  Pose pose;
  adapter->addPointBlock({b.data(), false});
  adapter->addPoseBlock({pose.position.data(), pose.orientation.data(), false, false});
  adapter->addPointBlock({a.data(), false});
  // c is constant, so it adds rows but no columns.
  adapter->addPointBlock({c.data(), true});
  Eigen::Matrix3f ma, mb, mc;
  // ma is not symmetric, so a transpose shows in the Jacobian. The 10 makes it nonsingular
  // (determinant −3). mb and mc are multiples of the identity.
  ma << 1, 2, 3, 4, 5, 6, 7, 8, 10;
  mb = 2 * Eigen::Matrix3f::Identity();
  mc = 3 * Eigen::Matrix3f::Identity();
  // Residual rows in the order the residuals were added: a, then c, then b.
  adapter->addNormalPrior3(normalPrior(a.data(), ma, Eigen::Vector3d::Zero()));
  adapter->addNormalPrior3(normalPrior(c.data(), mc, Eigen::Vector3d::Zero()));
  adapter->addNormalPrior3(normalPrior(b.data(), mb, Eigen::Vector3d::Zero()));
  adapter->addPosePrior(posePrior(pose, Eigen::Vector3d::Zero(), 1));

  Eigen::MatrixXd jacobian, normal;
  Eigen::VectorXd residuals, negativeGradient;
  const double cost = adapter->evaluateJacobian(&jacobian, &residuals, &normal, &negativeGradient);
  // Columns: b (3), pose position (3), pose orientation (tangent 3), a (3);
  // the constant c has none.
  ASSERT_EQ(jacobian.rows(), 15);
  ASSERT_EQ(jacobian.cols(), 12);
  // The prior's matrix enters transposed.
  EXPECT_TRUE(jacobian.block(0, 9, 3, 3).isApprox(ma.transpose().cast<double>()));
  // Rows 0–2 belong to a's prior. Columns 0–8 (b and the pose) are zero, and only columns 9–11
  // hold values.
  EXPECT_TRUE(jacobian.block(0, 0, 3, 9).isZero());
  EXPECT_TRUE(jacobian.block(3, 0, 3, 12).isZero());  // c's rows: no variable column
  // b's prior owns rows 6–8 and columns 0–2. Since mb = 2I, no transpose can show here.
  EXPECT_TRUE(jacobian.block(6, 0, 3, 3).isApprox(mb.cast<double>()));
  // Rows 9–11 are the pose prior's position residuals with weight 1, so they form an identity on
  // the position columns 3–5. Its orientation rows are not checked.
  EXPECT_TRUE(jacobian.block(9, 3, 3, 3).isApprox(Eigen::Matrix3d::Identity()));
  // None of these residuals is rescaled by a loss. So the normal matrix is JᵀJ, the negative
  // gradient is −Jᵀr and the cost is ½‖r‖².
  EXPECT_TRUE(normal.isApprox(jacobian.transpose() * jacobian));
  EXPECT_EQ(normal, normal.transpose());
  EXPECT_TRUE(negativeGradient.isApprox(-jacobian.transpose() * residuals));
  EXPECT_NEAR(cost, 0.5 * residuals.squaredNorm(), 1e-12);

  // All four outputs may be null; then only the cost comes back.
  EXPECT_DOUBLE_EQ(adapter->evaluateJacobian(nullptr, nullptr, nullptr, nullptr), cost);

  // After a reset the problem is empty.
  adapter->reset();
  // An empty problem has cost zero and a Jacobian with no entries.
  EXPECT_EQ(adapter->evaluateJacobian(&jacobian, &residuals, &normal, &negativeGradient), 0);
  EXPECT_EQ(jacobian.size(), 0);
}

TEST_F(ProblemAdapterTest, NormalPrior9IsAlwaysZeroAndCostsSkipTheLoss) {
  auto adapter = makeAdapter();
  Eigen::Matrix<double, 9, 1> values = Eigen::Matrix<double, 9, 1>::LinSpaced(1, 9);
  // The block was never added with addVelocityBiasBlock, so this call adds it as a variable block.
  // Values 1 to 9 still give a residual cost of zero.
  const ProblemAdapter::ResidualBlockId prior = adapter->addNormalPrior9({1, values.data()});
  EXPECT_EQ(adapter->residualCost(prior), 0);

  // Huber on reprojection residuals: the cost without the loss is ½s, with
  // it ½ρ(s), ρ(s) = s up to huberScale² and 2·1.5·√s − 1.5² beyond.
  Pose pose, camera;
  Eigen::Vector3d point(0, 0, 1);
  // Point (0, 0, 1) lies straight ahead of an identity pose and camera, so the residual is (error,
  // 0). Error 1 gives s = 1 ≤ 2.25, so ρ = 1 and the cost is 0.5. Error 3 gives s = 9, so ρ = 9 −
  // 2.25 = 6.75 and the cost is 3.375, against 4.5 without the loss. The 1.5 is the huberScale
  // that default parameters give.
  for (const double error : {1.0, 3.0}) {
    // Resetting here drops the earlier NormalPrior9, so the whole-problem cost comes from this one
    // error alone.
    adapter->reset();
    Residual::ReprojectionError block;
    block.observation = {static_cast<float>(error), 0};
    block.sqrtInformation = {1, 0, 0, 1};
    block.keyFramePosition = pose.position.data();
    block.keyFrameOrientation = pose.orientation.data();
    block.point = point.data();
    block.cameraPosition = camera.position.data();
    block.cameraOrientation = camera.orientation.data();
    const ProblemAdapter::ResidualBlockId id = adapter->addReprojectionError(block);
    const double s = error * error;
    EXPECT_NEAR(adapter->residualCost(id), 0.5 * s, 1e-12);
    const double rho = s <= 2.25 ? s : 2 * 1.5 * std::sqrt(s) - 2.25;
    EXPECT_NEAR(adapter->evaluateJacobian(nullptr, nullptr, nullptr, nullptr), 0.5 * rho, 1e-12);
  }
}

// The adapter keeps its cost functions from one problem to the next and
// refills them: a problem built after a reset (reusing some, adding more)
// must evaluate exactly as the same problem in a fresh adapter.
TEST_F(ProblemAdapterTest, AProblemAfterAResetEvaluatesAsInAFreshAdapter) {
  Pose pose, camera;
  std::vector<Eigen::Vector3d> points = {{0.1, 0, 2}, {-0.2, 0.1, 3}, {0.3, -0.1, 1.5}};
  // Each point gets a two-row reprojection error and a three-row error with depth on the same
  // point block. `shift` changes both the pose prior's target and the measurements, so records
  // reused after a reset must carry new values.
  const auto build = [&](ProblemAdapter &adapter, int count, float shift) {
    adapter.addPoseBlock({pose.position.data(), pose.orientation.data(), false, false});
    adapter.addPosePrior(posePrior(pose, Eigen::Vector3d(shift, 0, 0), 1));
    for (int i = 0; i < count; ++i) {
      adapter.addPointBlock({points[i].data(), false});
      Residual::ReprojectionError block;
      block.observation = {shift * static_cast<float>(i), 0.05f};
      block.sqrtInformation = {10, 0, 0, 10};
      block.keyFramePosition = pose.position.data();
      block.keyFrameOrientation = pose.orientation.data();
      block.point = points[i].data();
      block.cameraPosition = camera.position.data();
      block.cameraOrientation = camera.orientation.data();
      adapter.addReprojectionError(block);
      Residual::ReprojectionErrorWithDepth depth;
      depth.rayRotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      depth.inverseDepth = 0.5f + shift;
      depth.sqrtInformation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      depth.keyFramePosition = pose.position.data();
      depth.keyFrameOrientation = pose.orientation.data();
      depth.point = points[i].data();
      adapter.addReprojectionErrorWithDepth(depth);
    }
  };
  const auto evaluate = [](ProblemAdapter &adapter, Eigen::MatrixXd &jacobian,
                           Eigen::VectorXd &residuals) {
    return adapter.evaluateJacobian(&jacobian, &residuals, nullptr, nullptr);
  };
  auto reused = makeAdapter();
  // The first problem has two points and shift 0.5. The one after the reset has three points and
  // shift 0.1, so it needs both refilled and new cost functions.
  build(*reused, 2, 0.5f);
  Eigen::MatrixXd firstJacobian;
  Eigen::VectorXd firstResiduals;
  evaluate(*reused, firstJacobian, firstResiduals);
  reused->reset();
  build(*reused, 3, 0.1f);
  auto fresh = makeAdapter();
  build(*fresh, 3, 0.1f);
  Eigen::MatrixXd jacobian, expectedJacobian;
  Eigen::VectorXd residuals, expectedResiduals;
  EXPECT_EQ(evaluate(*reused, jacobian, residuals),
            evaluate(*fresh, expectedJacobian, expectedResiduals));
  EXPECT_EQ(residuals, expectedResiduals);
  EXPECT_EQ(jacobian, expectedJacobian);
  // The reused adapter's leading residuals differ from the first problem's, so the refilled cost
  // functions hold the new records and not the old ones.
  EXPECT_NE(residuals.head(firstResiduals.size()), firstResiduals);
}

TEST_F(ProblemAdapterTest, PlanarMapKeepsKeyFrameHeightsButNotCameraPositions) {
  parameters.slam.mapForce2d = true;
  auto adapter = makeAdapter();
  Pose keyFrame, camera;
  keyFrame.position = Eigen::Vector3d(0, 0, 0.5);
  adapter->addPoseBlock({keyFrame.position.data(), keyFrame.orientation.data(), false, true});
  // The camera's position is variable. Its orientation and intrinsics (null, count 0) are fixed.
  adapter->addCameraBlock(
      {camera.position.data(), camera.orientation.data(), nullptr, 0, false, true, true});
  adapter->addPosePrior(posePrior(keyFrame, Eigen::Vector3d(1, 2, 3), 1));
  // posePrior fits a camera's extrinsic blocks as well as a key frame's. Its target height of 0.3
  // is reachable because the planar setting leaves camera positions free in z.
  Residual::PosePrior cameraPrior = posePrior(camera, Eigen::Vector3d(0.1, 0.2, 0.3), 1);
  adapter->addPosePrior(cameraPrior);
  Eigen::MatrixXd jacobian;
  adapter->evaluateJacobian(&jacobian, nullptr, nullptr, nullptr);
  EXPECT_EQ(jacobian.cols(), 2 + 3);  // the key-frame position has two free axes
  EXPECT_EQ(adapter->solve(50, 0.01), 0);
  // The check is exact equality: the key-frame height is never moved at all, not merely pulled
  // back.
  EXPECT_EQ(keyFrame.position(2), 0.5);
  EXPECT_NEAR(keyFrame.position(0), 1, 1e-3);
  // The key frame's y is not checked, only that x reaches its target.
  EXPECT_NEAR(camera.position(2), 0.3, 1e-3);
}

TEST_F(ProblemAdapterTest, SwitchWeightStaysWithinItsBounds) {
  auto adapter = makeAdapter();
  Pose a, b;
  double weight = 1.0;
  // Both poses sit at the origin and are constant, so the switch weight, starting at 1, is the
  // only variable.
  adapter->addPoseBlock({a.position.data(), a.orientation.data(), true, true});
  adapter->addPoseBlock({b.position.data(), b.orientation.data(), true, true});
  // A link that contradicts the fixed poses badly: switching it off is cheaper.
  Residual::RobustPoseGraphConstraint link;
  link.relativePosition = {10, 0, 0};
  for (int i = 0; i < 6; ++i) link.sqrtInformation[i * 7] = 10;
  // switchOffWeight 1 charges for turning the link off. A 10-unit mismatch weighted by 10 costs
  // far more, so the solver lowers the weight.
  link.switchOffWeight = 1;
  link.positionA = a.position.data();
  link.orientationA = a.orientation.data();
  link.positionB = b.position.data();
  link.orientationB = b.orientation.data();
  link.switchWeight = &weight;
  adapter->addRobustPoseGraphConstraint(link);
  EXPECT_EQ(adapter->solve(50, 0.01), 0);
  // The weight ends just above zero, never below it.
  EXPECT_GE(weight, 0);
  EXPECT_LT(weight, 0.1);
}

TEST_F(ProblemAdapterTest, UnsupportedIntrinsicCountStops) {
  auto adapter = makeAdapter();
  Residual::ReprojectionErrorWithVariableCamera block;
  // Counts 2 and 5 fall on either side of the supported 3 and 4. The record's pointers stay null,
  // since the process stops at the count check with the expected message.
  for (const int count : {2, 5}) {
    block.intrinsicCount = count;
    EXPECT_DEATH(adapter->addReprojectionErrorWithVariableCamera(block),
                 "unsupported number of intrinsics " + std::to_string(count));
  }
}

}  // namespace
}  // namespace slam
