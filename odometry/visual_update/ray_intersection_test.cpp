// Ray-intersection triangulation (TrackUpdateInput::intersectRays).

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

#include "odometry/visual_update/track_update.h"
#include "odometry/visual_update/visual_update_test_helpers.h"
#include "testing/finite_difference.h"

namespace odometry {
namespace {

using Eigen::Vector2d;
using Eigen::Vector3d;
using Eigen::Vector4d;

// Orientation (1, 0, 0, 0) with an identity mount makes the camera's axes the world's, so a point
// at depth z in front of the centre shows at (x, y) / z, which the expected points below are
// worked out from.
TrailCameraPose axisAligned(const Vector3d &center) {
  return makeTrailCameraPose(center, Vector4d(1, 0, 0, 0), Eigen::Matrix4d::Identity());
}

TrackUpdateStatus intersect(const std::vector<TrailCameraPose> &cameras,
                            const std::vector<Vector2d> &z, TriangulatedPoint &point,
                            bool jacobians = false, bool timeShift = false) {
  // intersectRays reads one velocity per observation through checkedAt when the time shift is on,
  // so this list covers up to eight observations; it is static so the pointer stays valid after
  // the helper returns.
  static const std::vector<Vector2d> velocities(8, Vector2d(0.1, 0.2));
  TrackUpdateInput input;
  input.observations = &z;
  input.velocities = &velocities;
  input.cameraPoses = &cameras;
  input.computeJacobians = jacobians;
  input.withTimeShift = timeShift;
  return input.intersectRays(point);
}

TEST(RayIntersection, MeetingRaysGiveTheirPointAndSkewRaysTheMidpoint) {
  TriangulatedPoint point;
  // Worked numbers: ray A is the z axis; ray B starts at (1, 0, 0) with direction (-0.5, 0, 1) and
  // reaches x = 0 after two unit depths, so both rays pass through (0, 0, 2).
  ASSERT_EQ(intersect({axisAligned(Vector3d::Zero()), axisAligned(Vector3d(1, 0, 0))},
                      {Vector2d(0, 0), Vector2d(-0.5, 0)}, point),
            TrackUpdateStatus::POINT_AVAILABLE);
  EXPECT_LT((point.position - Vector3d(0, 0, 2)).norm(), 1e-12);
  // Ray B passes 0.2 m beside ray A: the midpoint of their common
  // perpendicular.
  ASSERT_EQ(intersect({axisAligned(Vector3d::Zero()), axisAligned(Vector3d(1, 0.2, 0))},
                      {Vector2d(0, 0), Vector2d(-0.5, 0)}, point),
            TrackUpdateStatus::POINT_AVAILABLE);
  // Both rays stay at constant y (0 and 0.2) and have equal weight in A, so the least-squares
  // point lies halfway across, at y = 0.1.
  EXPECT_LT((point.position - Vector3d(0, 0.1, 2)).norm(), 1e-12);
}

TEST(RayIntersection, OrderOfObservationsDoesNotMatter) {
  std::vector<TrailCameraPose> cameras;
  std::vector<Vector2d> z;
  const Vector3d X(0.2, -0.3, 3.0);
  for (int i = 0; i < 5; ++i) {
    const Vector4d q = Vector4d(1.0, 0.02 * i, -0.03 * i, 0.01).normalized();
    cameras.push_back(
        makeTrailCameraPose(Vector3d(0.1 * i, 0.02 * i * i, 0), q, Eigen::Matrix4d::Identity()));
    // Slightly inconsistent rays, so that the solution is a compromise.
    z.push_back((cameras.back().worldToCamera * (X - cameras.back().center)).hnormalized() +
                Vector2d(0.001 * (i % 2), -0.002 * (i % 3)));
  }
  TriangulatedPoint forward, reversed;
  ASSERT_EQ(intersect(cameras, z, forward, true), TrackUpdateStatus::POINT_AVAILABLE);
  std::reverse(cameras.begin(), cameras.end());
  std::reverse(z.begin(), z.end());
  ASSERT_EQ(intersect(cameras, z, reversed, true), TrackUpdateStatus::POINT_AVAILABLE);
  EXPECT_LT((forward.position - reversed.position).norm(), 1e-12);
  // The derivative entries follow the observations.
  EXPECT_LT((forward.positionJacobians[0] - reversed.positionJacobians[4]).norm(), 1e-9);
  // The helper leaves the time shift off, so intersectRays only zeroes this field and adds nothing
  // to it.
  EXPECT_TRUE(forward.timeShiftJacobian.isZero(0.0));
}

// With computeJacobians false, intersectRays writes only the position, so a stale time-shift value
// and list length must survive unchanged.
TEST(RayIntersection, WithoutJacobiansTheyAreLeftAlone) {
  TriangulatedPoint point;
  point.timeShiftJacobian = Vector3d(1, 2, 3);
  point.positionJacobians.resize(1);
  intersect({axisAligned(Vector3d::Zero()), axisAligned(Vector3d(1, 0, 0))},
            {Vector2d(0, 0), Vector2d(-0.5, 0)}, point);
  EXPECT_EQ(point.timeShiftJacobian, Vector3d(1, 2, 3));
  EXPECT_EQ(point.positionJacobians.size(), 1u);
}

// Against central differences on noisy tracks of the true trail, mono and
// stereo layouts. The convention of this triangulation: a camera centre moves
// with its pose position only.
TEST(RayIntersection, JacobiansMatchFiniteDifferences) {
  test::TrueTrail trail;
  TrackWindow window(trail.parameters);
  test::fillWindow(window, trail, trail.scenePoints(2, 21), 0.5, 0.05, 8);
  for (const bool stereo : {false, true}) {
    for (int32_t id = 0; id < 2; ++id) {
      SCOPED_TRACE(testing::Message() << "stereo " << stereo << " track " << id);
      const test::GatheredTrack gathered =
          test::gatherTrack(window, *trail.filter, trail.frames.frames(), id, stereo);
      const std::vector<test::CameraMount> mounts =
          test::mountsOf(*trail.filter, trail.frames.frames(), gathered.refs);
      auto solve = [&](const Eigen::VectorXd &x, TriangulatedPoint &point) {
        const std::vector<TrailCameraPose> poses = test::posesAt(x, mounts, false);
        std::vector<Vector2d> shifted = gathered.observations;
        for (std::size_t i = 0; i < shifted.size(); ++i) {
          // The last parameter is the time shift: each observation moves by the shift times its
          // velocity, the same term the time-shift Jacobian adds up from the velocities.
          shifted[i] += x(x.size() - 1) * gathered.velocities[i];
        }
        TrackUpdateInput input = gathered.input(true, true);
        input.cameraPoses = &poses;
        input.observations = &shifted;
        return input.intersectRays(point);
      };
      const Eigen::VectorXd x0 = test::flatten(mounts);
      TriangulatedPoint point;
      ASSERT_EQ(solve(x0, point), TrackUpdateStatus::POINT_AVAILABLE);
      // numericJacobian differentiates the position over the flattened mount parameters plus the
      // shift; its columns are compared with the analytic blocks stacked in the same order.
      const Eigen::MatrixXd numeric = testing_support::numericJacobian(
          [&](const Eigen::VectorXd &x) {
            TriangulatedPoint p;
            solve(x, p);
            return Eigen::VectorXd(p.position);
          },
          x0);
      EXPECT_LT(test::relativeDifference(test::stackedJacobian(point), numeric), 1e-6);
    }
  }
}

}  // namespace
}  // namespace odometry
