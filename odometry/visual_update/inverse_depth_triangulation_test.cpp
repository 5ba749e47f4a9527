#include "odometry/visual_update/inverse_depth_triangulation.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>

#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/two_view_triangulation.h"
#include "odometry/visual_update/visual_update_test_helpers.h"
#include "testing/finite_difference.h"

namespace odometry {
namespace {

using Eigen::Vector2d;
using Eigen::Vector3d;
using test::GatheredTrack;

class CountingDebug : public DebugAPI {
 public:
  void addTriangulationEstimate(const Eigen::Vector3f &) override { ++estimates; }
  void addTriangulatedPoint(const Eigen::Vector3f &p) override {
    ++points;
    last = p;
  }
  int estimates = 0;
  int points = 0;
  Eigen::Vector3f last = Eigen::Vector3f::Zero();
};

// Tracks of room points along the true trail, observed with 0.5 px noise and
// random image velocities.
class InverseDepthTriangulation : public ::testing::Test {
 protected:
  InverseDepthTriangulation() : window(trail.parameters), workspace(trail.parameters.odometry) {
    points = trail.scenePoints(4, 5);
    test::fillWindow(window, trail, points, 0.5, 0.05, 3);
  }

  GatheredTrack track(int32_t id, bool stereo) {
    return test::gatherTrack(window, *trail.filter, trail.frames.frames(), id, stereo);
  }

  test::TrueTrail trail;
  TrackWindow window;
  VisualUpdateWorkspace workspace;
  std::vector<Vector3d> points;
};

// The derivatives with respect to every listed camera's pose (a camera centre
// moving with its quaternion through the IMU-to-camera lever arm) and the
// time shift, against central differences of the whole triangulation.
TEST_F(InverseDepthTriangulation, JacobiansMatchFiniteDifferences) {
  for (const bool stereo : {false, true}) {
    for (int32_t id = 0; id < 2; ++id) {
      SCOPED_TRACE(testing::Message() << "stereo " << stereo << " track " << id);
      const GatheredTrack gathered = track(id, stereo);
      const std::vector<test::CameraMount> mounts =
          test::mountsOf(*trail.filter, trail.frames.frames(), gathered.refs);
      auto solve = [&](const Eigen::VectorXd &x, TriangulatedPoint &point) {
        const std::vector<TrailCameraPose> poses = test::posesAt(x, mounts, true);
        std::vector<Vector2d> shifted = gathered.observations;
        for (std::size_t i = 0; i < shifted.size(); ++i) {
          shifted[i] += x(x.size() - 1) * gathered.velocities[i];
        }
        TrackUpdateInput input = gathered.input(true, true);
        input.cameraPoses = &poses;
        input.observations = &shifted;
        return triangulateInverseDepth(workspace, input, point, nullptr);
      };
      const Eigen::VectorXd x0 = test::flatten(mounts);
      TriangulatedPoint point;
      ASSERT_EQ(solve(x0, point), TrackUpdateStatus::POINT_AVAILABLE);
      ASSERT_EQ(point.positionJacobians.size(), gathered.refs.size());
      const Eigen::MatrixXd analytic = test::stackedJacobian(point);
      const Eigen::MatrixXd numeric = testing_support::numericJacobian(
          [&](const Eigen::VectorXd &x) {
            TriangulatedPoint p;
            solve(x, p);
            return Eigen::VectorXd(p.position);
          },
          x0);
      EXPECT_LT(test::relativeDifference(analytic, numeric), 1e-6);
    }
  }
}

TEST_F(InverseDepthTriangulation, WithoutTimeShiftItsDerivativeIsZero) {
  const GatheredTrack gathered = track(0, false);
  TriangulatedPoint point;
  ASSERT_EQ(triangulateInverseDepth(workspace, gathered.input(true, false), point, nullptr),
            TrackUpdateStatus::POINT_AVAILABLE);
  EXPECT_TRUE(point.timeShiftJacobian.isZero(0.0));
  EXPECT_FALSE(point.positionJacobians.front().isZero(1e-6));
}

TEST_F(InverseDepthTriangulation, WithoutJacobiansTheyAreLeftAlone) {
  const GatheredTrack gathered = track(1, false);
  TriangulatedPoint point;
  point.positionJacobians.assign(3, Eigen::Matrix3d::Identity());
  point.timeShiftJacobian = Vector3d(1, 2, 3);
  ASSERT_EQ(triangulateInverseDepth(workspace, gathered.input(false, true), point, nullptr),
            TrackUpdateStatus::POINT_AVAILABLE);
  EXPECT_EQ(point.positionJacobians.size(), 3u);
  EXPECT_EQ(point.timeShiftJacobian, Vector3d(1, 2, 3));
  EXPECT_LT((point.position - points[1]).norm(), 0.05);
}

// The two-view start uses the first entry and the last listed frame: in the
// paired layout that frame's primary-camera entry, the middle of the list.
// With no refinement pass the result is that start, in the anchor camera's
// frame, with status 4 and the start reported once.
TEST_F(InverseDepthTriangulation, NoPassesLeaveTheTwoViewStartFromTheLastListedFrame) {
  Parameters parameters = trail.parameters;
  parameters.odometry.triangulationMaxIterations = 0;
  VisualUpdateWorkspace noPasses(parameters.odometry);
  for (const bool stereo : {false, true}) {
    const GatheredTrack gathered = track(2, stereo);
    const std::size_t n = gathered.cameraPoses.size();
    const std::size_t partner = stereo ? n / 2 - 1 : n - 1;
    TwoViewTriangulationInput twoView;
    twoView.cameraA = &gathered.cameraPoses[0];
    twoView.cameraB = &gathered.cameraPoses[partner];
    twoView.observationA = &gathered.observations[0];
    twoView.observationB = &gathered.observations[partner];
    CountingDebug debug;
    TriangulatedPoint point;
    point.positionJacobians.assign(2, Eigen::Matrix3d::Zero());
    EXPECT_EQ(triangulateInverseDepth(noPasses, gathered.input(true, true), point, &debug),
              TrackUpdateStatus::NOT_CONVERGED);
    EXPECT_LT((point.position - triangulateTwoViews(twoView, nullptr)).norm(), 1e-12);
    EXPECT_TRUE(point.positionJacobians.empty());
    EXPECT_EQ(debug.estimates, 1);
    EXPECT_EQ(debug.points, 0);
  }
}

TEST_F(InverseDepthTriangulation, ReportsEachStepAndTheAcceptedPoint) {
  CountingDebug debug;
  TriangulatedPoint point;
  ASSERT_EQ(triangulateInverseDepth(workspace, track(3, false).input(true, true), point, &debug),
            TrackUpdateStatus::POINT_AVAILABLE);
  // The start, then one estimate per pass; at least two passes are needed
  // before the cost can settle.
  EXPECT_GE(debug.estimates, 3);
  EXPECT_EQ(debug.points, 1);
  EXPECT_EQ(debug.last, point.position.cast<float>());
}

// A point behind a listed camera: the refined point and its derivatives stay
// written, for the caller to discard.
TEST(InverseDepthTriangulationCases, BehindACameraKeepsPointAndJacobians) {
  Parameters parameters;
  VisualUpdateWorkspace workspace(parameters.odometry);
  const Eigen::Matrix4d mount = Eigen::Matrix4d::Identity();
  const Eigen::Vector4d forward(1, 0, 0, 0);
  // The third camera looks the other way (half turn about y).
  const Eigen::Vector4d backward(0, 0, 1, 0);
  const Vector3d X(0.3, 0.1, 4.0);
  std::vector<TrailCameraPose> cameras = {
      makeTrailCameraPose(Vector3d(0, 0, 0), forward, mount),
      makeTrailCameraPose(Vector3d(0.5, 0, 0), forward, mount),
      makeTrailCameraPose(Vector3d(1.0, 0.2, 0), backward, mount)};
  std::vector<Vector2d> z, v(3, Vector2d::Zero());
  for (const TrailCameraPose &c : cameras) {
    z.push_back((c.worldToCamera * (X - c.center)).hnormalized());
  }
  TrackUpdateInput input;
  input.observations = &z;
  input.velocities = &v;
  input.cameraPoses = &cameras;
  input.computeJacobians = true;
  TriangulatedPoint point;
  // The first two rays fix the point; the third camera's ray through its
  // centre meets it only behind that camera.
  EXPECT_EQ(triangulateInverseDepth(workspace, input, point, nullptr),
            TrackUpdateStatus::BEHIND_CAMERA);
  EXPECT_LT((point.position - X).norm(), 1e-9);
  EXPECT_EQ(point.positionJacobians.size(), 3u);
}

TEST(InverseDepthTriangulationCases, TooShortListsAreOutOfRange) {
  Parameters parameters;
  VisualUpdateWorkspace workspace(parameters.odometry);
  std::vector<TrailCameraPose> cameras(1);
  std::vector<Vector2d> z(1, Vector2d::Zero()), none;
  TrackUpdateInput input;
  input.observations = &z;
  input.velocities = &none;
  input.cameraPoses = &cameras;
  TriangulatedPoint point;
  EXPECT_THROW(triangulateInverseDepth(workspace, input, point, nullptr), std::out_of_range);
  std::vector<TrailCameraPose> empty;
  input.cameraPoses = &empty;
  EXPECT_THROW(triangulateInverseDepth(workspace, input, point, nullptr), std::out_of_range);
  // Paired layout with one entry: no frame for the partner.
  input.cameraPoses = &cameras;
  input.velocities = &z;
  input.pairedObservations = 1;
  EXPECT_THROW(triangulateInverseDepth(workspace, input, point, nullptr), std::out_of_range);
}

}  // namespace
}  // namespace odometry
