// Every triangulation on points of the scene kit's room seen along a true
// trail of hand-held motion: exact with exact observations, and consistent
// with its own uncertainty under pixel noise.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdio>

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

// With 0.5 px of noise on every observation, the inverse-depth point's error
// follows its own predicted covariance sigma^2 (sum_i J_i^T J_i)^-1, J_i the
// derivative of observation i's projection with respect to the point: the
// chi-square statistic of the error has 3 degrees of freedom.
TEST_F(TriangulationScene, InverseDepthErrorsFollowTheirPredictedCovariance) {
  const std::vector<Vector3d> points = trail.scenePoints(100, 17);
  ASSERT_EQ(points.size(), 100u);
  const double pixelNoise = 0.5;
  const double sigma = pixelNoise / trail.camera(0).getFocalLength();
  double sum = 0.0;
  int outside = 0;
  int samples = 0;
  for (unsigned noiseSeed = 0; noiseSeed < 5; ++noiseSeed) {
    TrackWindow noisy(trail.parameters);
    test::fillWindow(noisy, trail, points, pixelNoise, 0.0, 100 + noiseSeed);
    for (std::size_t id = 0; id < points.size(); ++id) {
      const GatheredTrack gathered = test::gatherTrack(noisy, *trail.filter, trail.frames.frames(),
                                                       static_cast<int32_t>(id), false);
      TriangulatedPoint point;
      ASSERT_EQ(triangulateInverseDepth(workspace, gathered.input(false, false), point, nullptr),
                TrackUpdateStatus::POINT_AVAILABLE);
      Eigen::Matrix3d information = Eigen::Matrix3d::Zero();
      for (const TrailCameraPose &camera : gathered.cameraPoses) {
        const Vector3d y = camera.worldToCamera * (point.position - camera.center);
        Eigen::Matrix<double, 2, 3> D;
        D << 1 / y.z(), 0, -y.x() / (y.z() * y.z()), 0, 1 / y.z(), -y.y() / (y.z() * y.z());
        const Eigen::Matrix<double, 2, 3> J = D * camera.worldToCamera;
        information += J.transpose() * J / (sigma * sigma);
      }
      const Vector3d error = point.position - points[id];
      const double chiSquare = error.dot(information * error);
      sum += chiSquare;
      if (chiSquare > 7.8147) ++outside;  // 95 % quantile, 3 degrees of freedom
      ++samples;
    }
  }
  // Mean 3 (standard error sqrt(6 / 500) = 0.11) and 5 % beyond the
  // quantile (standard error 1 %), each within four standard errors.
  const double mean = sum / samples;
  const double fractionOutside = static_cast<double>(outside) / samples;
  EXPECT_NEAR(mean, 3.0, 0.44);
  EXPECT_NEAR(fractionOutside, 0.05, 0.04);
  std::printf("chi-square mean %.3f, fraction beyond the 95 %% quantile %.3f (%d samples)\n", mean,
              fractionOutside, samples);
}

}  // namespace
}  // namespace odometry
