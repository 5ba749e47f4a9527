// Every triangulation on points of the scene kit's room seen along a true
// trail of hand-held motion: exact with exact observations, and consistent
// with its own uncertainty under pixel noise.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>

#include "odometry/visual_update/inverse_depth_triangulation.h"
#include "odometry/visual_update/two_view_triangulation.h"
#include "odometry/visual_update/visual_update_test_helpers.h"
#include "odometry/visual_update/visual_update_workspace.h"

namespace odometry {
namespace {

using Eigen::Vector3d;
using test::GatheredTrack;
using test::TrueTrail;

class TriangulationScene : public ::testing::Test {
 protected:
  TriangulationScene() : window(trail.parameters), workspace(trail.parameters.odometry) {}

  GatheredTrack track(int32_t id, bool stereo) {
    return test::gatherTrack(window, *trail.filter, trail.frames.frames(), id, stereo);
  }

  TrueTrail trail;
  TrackWindow window;
  VisualUpdateWorkspace workspace;
};

TEST_F(TriangulationScene, ExactObservationsGiveThePointWithEveryVariant) {
  const std::vector<Vector3d> points = trail.scenePoints(40, 7);
  ASSERT_EQ(points.size(), 40u);
  test::fillWindow(window, trail, points, 0.0, 0.0, 1);
  constexpr double kTolerance = 1e-9;
  for (std::size_t id = 0; id < points.size(); ++id) {
    SCOPED_TRACE(id);
    const Vector3d &truth = points[id];
    for (const bool stereo : {false, true}) {
      const GatheredTrack gathered = track(static_cast<int32_t>(id), stereo);
      ASSERT_EQ(gathered.paired, stereo ? 1 : 2);
      TriangulatedPoint point;
      EXPECT_EQ(triangulateInverseDepth(workspace, gathered.input(true, true), point, nullptr),
                TrackUpdateStatus::POINT_AVAILABLE);
      EXPECT_LT((point.position - truth).norm(), kTolerance);

      point = TriangulatedPoint();
      EXPECT_EQ(gathered.input(true, true).intersectRays(point),
                TrackUpdateStatus::POINT_AVAILABLE);
      EXPECT_LT((point.position - truth).norm(), kTolerance);

      // The two-view start, first and last frame.
      const std::size_t last = gathered.cameraPoses.size() / (stereo ? 2 : 1) - 1;
      TwoViewTriangulationInput twoView;
      twoView.cameraA = &gathered.cameraPoses[0];
      twoView.cameraB = &gathered.cameraPoses[last];
      twoView.observationA = &gathered.observations[0];
      twoView.observationB = &gathered.observations[last];
      const Vector3d inA = triangulateTwoViews(twoView, nullptr);
      const TrailCameraPose &a = gathered.cameraPoses[0];
      EXPECT_LT((a.center + a.worldToCamera.transpose() * inA - truth).norm(), kTolerance);
      if (!stereo) continue;

      ASSERT_TRUE(gathered.allStereo);
      point = TriangulatedPoint();
      EXPECT_EQ(workspace.fuseStereoPoints(gathered.input(true, true), point, nullptr),
                TrackUpdateStatus::POINT_AVAILABLE);
      EXPECT_LT((point.position - truth).norm(), kTolerance);
    }
  }
}

}  // namespace
}  // namespace odometry
