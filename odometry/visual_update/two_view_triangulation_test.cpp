#include "odometry/visual_update/two_view_triangulation.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>

#include "odometry/visual_update/visual_update_test_helpers.h"
#include "testing/finite_difference.h"

namespace odometry {
namespace {

using Eigen::Vector2d;
using Eigen::Vector3d;
using Eigen::Vector4d;

// A camera at `center` whose axes are the world's.
TrailCameraPose axisAlignedCamera(const Vector3d &center) {
  return makeTrailCameraPose(center, Vector4d(1, 0, 0, 0), Eigen::Matrix4d::Identity());
}

struct TwoViewCase {
  const char *name;
  Vector3d centerB;
  Vector2d zA, zB;
  Vector3d expected;
};

TEST(TwoViewTriangulation, Cases) {
  const TwoViewCase cases[] = {
      // Rays meeting 2 m ahead of camera A.
      {"meeting rays", Vector3d(1, 0, 0), Vector2d(0, 0), Vector2d(-0.5, 0), Vector3d(0, 0, 2)},
      // Ray B passes 0.2 m beside ray A: the point on ray A nearest to ray B,
      // not the midpoint (0, 0.1, 2) of the shortest segment.
      {"skew rays", Vector3d(1, 0.2, 0), Vector2d(0, 0), Vector2d(-0.5, 0), Vector3d(0, 0, 2)},
      // Parallel rays along the baseline: the minimum-norm solution
      // lambda = (1, -1), whose point is 1 m ahead.
      {"parallel rays", Vector3d(0, 0, 2), Vector2d(0, 0), Vector2d(0, 0), Vector3d(0, 0, 1)},
      // Rays that meet behind both cameras come out with negative depth.
      {"behind", Vector3d(1, 0, 0), Vector2d(0, 0), Vector2d(0.5, 0), Vector3d(0, 0, -2)},
  };
  for (const TwoViewCase &c : cases) {
    SCOPED_TRACE(c.name);
    const TrailCameraPose a = axisAlignedCamera(Vector3d::Zero());
    const TrailCameraPose b = axisAlignedCamera(c.centerB);
    TwoViewTriangulationInput input;
    input.cameraA = &a;
    input.cameraB = &b;
    input.observationA = &c.zA;
    input.observationB = &c.zB;
    EXPECT_LT((triangulateTwoViews(input, nullptr) - c.expected).norm(), 1e-12);
  }
}

TEST(TwoViewTriangulation, ResultIsInCameraAFrame) {
  // Camera A rotated and moved: the same physical rays give the point in
  // A's own coordinates.
  const Eigen::Vector4d q = Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
  const TrailCameraPose a = makeTrailCameraPose(Vector3d(1, 2, 3), q, Eigen::Matrix4d::Identity());
  const TrailCameraPose b =
      makeTrailCameraPose(Vector3d(1.5, 2, 3), q, Eigen::Matrix4d::Identity());
  const Vector3d inA(0.2, -0.1, 4.0);
  const Vector3d world = a.center + a.worldToCamera.transpose() * inA;
  const Vector3d inB = b.worldToCamera * (world - b.center);
  const Vector2d zA = inA.hnormalized(), zB = inB.hnormalized();
  TwoViewTriangulationInput input;
  input.cameraA = &a;
  input.cameraB = &b;
  input.observationA = &zA;
  input.observationB = &zB;
  EXPECT_LT((triangulateTwoViews(input, nullptr) - inA).norm(), 1e-12);
}

TEST(TwoViewTriangulation, JacobianOnlyWhenAskedAndTimeShiftColumnOnlyWithTheShift) {
  const TrailCameraPose a = axisAlignedCamera(Vector3d::Zero());
  const TrailCameraPose b = axisAlignedCamera(Vector3d(1, 0, 0));
  const Vector2d zA(0.1, 0.05), zB(-0.4, 0.05);
  TwoViewTriangulationInput input;
  input.cameraA = &a;
  input.cameraB = &b;
  input.observationA = &zA;
  input.observationB = &zB;
  // Not asked: the buffer is left alone (velocities are null and unread).
  TwoViewJacobian untouched = TwoViewJacobian::Constant(7.0);
  triangulateTwoViews(input, &untouched);
  EXPECT_TRUE((untouched.array() == 7.0).all());
  input.computeJacobian = true;
  TwoViewJacobian J = TwoViewJacobian::Constant(7.0);
  triangulateTwoViews(input, &J);
  EXPECT_TRUE(J.col(14).isZero(0.0));
  EXPECT_FALSE(J.leftCols<14>().isZero(1e-3));
}

// Every column against central differences on the trail of the scene kit's
// hand-held motion. The convention of this triangulation: a camera centre
// moves with its pose position only.
TEST(TwoViewTriangulation, JacobianMatchesFiniteDifferences) {
  test::TrueTrail trail;
  const std::vector<Vector3d> points = trail.scenePoints(3, 11);
  ASSERT_EQ(points.size(), 3u);
  std::mt19937 generator(2);
  std::normal_distribution<double> normal(0.0, 0.05);
  for (const Vector3d &X : points) {
    for (const int other : {1, 9, 20}) {
      SCOPED_TRACE(other);
      const std::vector<ObservationRef> refs = {{0, 0}, {other, 1}};
      const std::vector<test::CameraMount> mounts =
          test::mountsOf(*trail.filter, trail.frames.frames(), refs);
      Vector2d z[2], v[2];
      ASSERT_TRUE(trail.observe(X, 0, 0, z[0]));
      ASSERT_TRUE(trail.observe(X, other, 1, z[1]));
      for (Vector2d &velocity : v) velocity = Vector2d(normal(generator), normal(generator));
      auto solve = [&](const Eigen::VectorXd &x, TwoViewJacobian *J) {
        const std::vector<TrailCameraPose> poses = test::posesAt(x, mounts, false);
        const double s = x(14);
        const Vector2d zA = z[0] + s * v[0], zB = z[1] + s * v[1];
        TwoViewTriangulationInput input;
        input.cameraA = &poses[0];
        input.cameraB = &poses[1];
        input.observationA = &zA;
        input.observationB = &zB;
        input.velocityA = &v[0];
        input.velocityB = &v[1];
        input.computeJacobian = J != nullptr;
        input.withTimeShift = true;
        return Eigen::VectorXd(triangulateTwoViews(input, J));
      };
      const Eigen::VectorXd x0 = test::flatten(mounts);
      TwoViewJacobian J;
      solve(x0, &J);
      const Eigen::MatrixXd numeric = testing_support::numericJacobian(
          [&](const Eigen::VectorXd &x) { return solve(x, nullptr); }, x0);
      EXPECT_LT(test::relativeDifference(J, numeric), 1e-7) << J << "\n\n" << numeric;
    }
  }
}

}  // namespace
}  // namespace odometry
