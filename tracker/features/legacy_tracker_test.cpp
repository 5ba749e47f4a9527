#include "tracker/features/legacy_tracker.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

#include "parameters/parameters.h"
#include "testing/camera_rig.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_set_config.h"
#include "tracker/camera/frame_visualization.h"

namespace tracker {
namespace {

using Point = Feature::Point;

TEST(LegacyTrackerTest, NearPolyline) {
  // An L-shaped curve from (0, 0) over (10, 0) to (10, 10).
  const std::vector<Point> curve = {{0.0f, 0.0f}, {10.0f, 0.0f}, {10.0f, 10.0f}};
  struct Case {
    Point point;
    float radius;
    bool near;
  };
  const Case cases[] = {
      {{5.0f, 1.0f}, 2.0f, true},     // beside the first segment
      {{5.0f, 2.0f}, 2.0f, false},    // exactly the radius away: strict
      {{12.0f, 5.0f}, 3.0f, true},    // beside the second segment
      {{-1.0f, 0.0f}, 1.5f, true},    // near the first vertex
      {{-3.0f, 0.0f}, 1.5f, false},   // beyond the end, foot outside the segment
      {{11.0f, -1.0f}, 1.5f, true},   // near the corner vertex
      {{20.0f, 20.0f}, 5.0f, false},  // far from everything
  };
  for (const Case &c : cases) {
    EXPECT_EQ(isNearPolyline(c.point, curve, c.radius), c.near)
        << c.point.x << ", " << c.point.y << " r " << c.radius;
  }
  EXPECT_FALSE(isNearPolyline({0.0f, 0.0f}, {}, 10.0f));
}

class EpipolarTest : public ::testing::Test {
 protected:
  void SetUp() override { useRig(testing_support::makeStereoRig()); }

  void useRig(const testing_support::CameraRig &rig) {
    frameSet_.resizeFrames(2);
    std::vector<Eigen::Matrix4d> imuToCameras;
    for (int c = 0; c < 2; ++c) {
      frameSet_.frames[c]->camera = rig.cameras[c].camera;
      frameSet_.frames[c]->setWidth(640);
      frameSet_.frames[c]->setHeight(480);
      imuToCameras.push_back(rig.cameras[c].imuToCamera);
    }
    config_ = FrameSetConfig::update(nullptr, frameSet_, imuToCameras, {}, parameters_);
    aToB_ = imuToCameras[1] * imuToCameras[0].inverse();
  }

  // Pixel of the point `distance` metres along the ray of `pixel` of the
  // first camera, seen by the second.
  Point match(const Point &pixel, double distance) const {
    Eigen::Vector3d ray;
    EXPECT_TRUE(frameSet_.frames[0]->camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray));
    const Eigen::Vector3d p = (aToB_ * (ray.normalized() * distance).homogeneous()).head<3>();
    Eigen::Vector2d out;
    EXPECT_TRUE(frameSet_.frames[1]->camera->rayToPixel(p, out));
    return {static_cast<float>(out.x()), static_cast<float>(out.y())};
  }

  odometry::Parameters parameters_;
  FrameSet frameSet_;
  std::shared_ptr<const FrameSetConfig> config_;
  Eigen::Matrix4d aToB_;
};

TEST_F(EpipolarTest, CurveRunsFromTheNearestDepthTowardsInfinity) {
  const Point pixel{300.0f, 200.0f};
  std::vector<Point> curve;
  epipolarCurve(*frameSet_.frames[0]->camera, *frameSet_.frames[1]->camera, aToB_, pixel, 0.25,
                curve);
  ASSERT_GE(curve.size(), 2u);
  EXPECT_LE(curve.size(), 12u);
  const Point nearest = match(pixel, 0.25);
  EXPECT_NEAR(curve.front().x, nearest.x, 1e-2);
  EXPECT_NEAR(curve.front().y, nearest.y, 1e-2);
  // It stops once consecutive points are less than a pixel apart.
  const float dx = curve.back().x - curve[curve.size() - 2].x;
  const float dy = curve.back().y - curve[curve.size() - 2].y;
  EXPECT_LT(dx * dx + dy * dy, 1.0f);
}

TEST_F(EpipolarTest, MatchesOffTheCurveAreRejected) {
  // Radius 5 x 480 / 720 = 3.33 pixels on a 640x480 pair.
  const std::vector<Point> first = {
      {300.0f, 200.0f}, {300.0f, 200.0f}, {300.0f, 200.0f}, {100.0f, 100.0f}, {-1.0e6f, 0.0f}};
  const Point onCurve = match(first[0], 2.0);
  std::vector<Point> second = {
      onCurve, {onCurve.x, onCurve.y + 3.0f}, {onCurve.x, onCurve.y + 4.0f}, onCurve, onCurve};
  const int tracked = static_cast<int>(TrackStatus::TRACKED);
  const int lost = static_cast<int>(TrackStatus::FLOW);
  const int epipolar = static_cast<int>(TrackStatus::EPIPOLAR);
  for (const bool keepSingle : {true, false}) {
    SCOPED_TRACE(keepSingle ? "single-camera tracks kept" : "single-camera tracks dropped");
    // Entry 3 is not a stereo match (its second observation is lost), so it
    // is not looked at; entry 4 is far outside the image, off its curve.
    std::vector<int> firstStatuses = {tracked, tracked, tracked, tracked, tracked};
    std::vector<int> secondStatuses = {tracked, tracked, tracked, lost, tracked};
    std::vector<Point> curve;
    checkEpipolar(first, second, *frameSet_.frames[0], *frameSet_.frames[1], firstStatuses,
                  secondStatuses, curve, parameters_, keepSingle);
    const int rejectedFirst = keepSingle ? tracked : epipolar;
    EXPECT_EQ(secondStatuses, (std::vector<int>{tracked, tracked, epipolar, lost, epipolar}));
    EXPECT_EQ(firstStatuses,
              (std::vector<int>{tracked, tracked, rejectedFirst, tracked, rejectedFirst}));
  }
  // A threshold of 0 turns the check off.
  parameters_.tracker.epipolarTolerance = 0.0f;
  std::vector<int> firstStatuses(5, tracked), secondStatuses(5, tracked);
  std::vector<Point> curve;
  checkEpipolar(first, second, *frameSet_.frames[0], *frameSet_.frames[1], firstStatuses,
                secondStatuses, curve, parameters_, true);
  EXPECT_EQ(secondStatuses, std::vector<int>(5, tracked));
}

// For display the record gets the rejected matches (outlier mode) or the
// chosen pairs (drawing) with the epipolar curves of their first points.
TEST_F(EpipolarTest, RejectedAndDrawnPairsAreRecorded) {
  const std::vector<Point> first = {{300.0f, 200.0f}, {300.0f, 200.0f}, {100.0f, 100.0f}};
  const Point onCurve = match(first[0], 2.0);
  const std::vector<Point> second = {onCurve, {onCurve.x, onCurve.y + 8.0f}, match(first[2], 4.0)};
  const int tracked = static_cast<int>(TrackStatus::TRACKED);
  const int lost = static_cast<int>(TrackStatus::FLOW);
  std::vector<Point> curve, expectedCurve;
  epipolarCurve(*frameSet_.frames[0]->camera, *frameSet_.frames[1]->camera, aToB_, first[1],
                parameters_.odometry.triangulationMinDistance, expectedCurve);
  ASSERT_FALSE(expectedCurve.empty());

  for (const int mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(mode);
    parameters_.tracker.epipolarVisualization = mode;
    odometry::FrameVisualization record;
    std::vector<int> firstStatuses(3, tracked), secondStatuses(3, tracked);
    checkEpipolar(first, second, *frameSet_.frames[0], *frameSet_.frames[1], firstStatuses,
                  secondStatuses, curve, parameters_, true, &record);
    EXPECT_EQ(secondStatuses[1], static_cast<int>(TrackStatus::EPIPOLAR));
    // Only the rejected match, and only in the outlier mode.
    const std::size_t expected = mode == 3 ? 1 : 0;
    ASSERT_EQ(record.epipolarSourcePoints.size(), expected);
    ASSERT_EQ(record.epipolarTargetPoints.size(), expected);
    ASSERT_EQ(record.epipolarCurves.size(), expected);
    if (expected == 0) continue;
    EXPECT_EQ(record.epipolarTargetPoints[0].y, second[1].y);
    ASSERT_EQ(record.epipolarCurves[0].size(), expectedCurve.size());
    EXPECT_EQ(record.epipolarCurves[0].back().x, expectedCurve.back().x);
  }

  // Drawing replaces whatever the lists held by the pairs whose status is
  // tracked, or by every pair when no statuses are given.
  odometry::FrameVisualization record;
  record.epipolarSourcePoints.assign(5, Point{});
  record.epipolarTargetPoints.assign(5, Point{});
  record.epipolarCurves.assign(5, {});
  drawEpipolarCurves(first, second, *frameSet_.frames[0], *frameSet_.frames[1],
                     {tracked, lost, tracked}, curve, parameters_, record);
  ASSERT_EQ(record.epipolarSourcePoints.size(), 2u);
  ASSERT_EQ(record.epipolarTargetPoints.size(), 2u);
  ASSERT_EQ(record.epipolarCurves.size(), 2u);
  EXPECT_EQ(record.epipolarSourcePoints[1].x, first[2].x);
  EXPECT_EQ(record.epipolarTargetPoints[1].x, second[2].x);
  EXPECT_TRUE(isNearPolyline(second[2], record.epipolarCurves[1], 1.0f));
  drawEpipolarCurves(first, second, *frameSet_.frames[0], *frameSet_.frames[1], {}, curve,
                     parameters_, record);
  EXPECT_EQ(record.epipolarSourcePoints.size(), 3u);
  EXPECT_EQ(record.epipolarCurves.size(), 3u);
}

// A first point that its camera cannot turn into a ray has no epipolar curve,
// so its match is rejected; even a match that lies exactly where the ray the
// model writes for a refused pixel would put it.
TEST_F(EpipolarTest, FirstPointWithoutRayIsRejected) {
  // Fisheye cameras whose image width spans 150 degrees; the first refuses
  // rays more than 60 degrees off its axis, the second takes up to 90.
  testing_support::CameraRigOptions options;
  options.definition = testing_support::fisheyeDefinition(640, 480);
  testing_support::CameraRig rig = testing_support::makeStereoRig(options);
  CameraModelDefinition limited = options.definition;
  limited.fov = 120.0f;
  rig.cameras[0].camera = Camera::build(limited, 640, 480);
  useRig(rig);
  const Camera &a = *frameSet_.frames[0]->camera;
  const Camera &b = *frameSet_.frames[1]->camera;

  // Image pixels of rays 50 and 68 degrees to the right of the axis.
  const auto unlimited = Camera::build(options.definition, 640, 480);
  auto pixelAt = [&](double degrees) {
    const double angle = degrees * M_PI / 180.0;
    Eigen::Vector2d pixel;
    EXPECT_TRUE(
        unlimited->rayToPixel(Eigen::Vector3d(std::sin(angle), 0.0, std::cos(angle)), pixel));
    return Point{static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
  };
  const std::vector<Point> first = {pixelAt(50.0), pixelAt(68.0)};
  ASSERT_LT(first[1].x, 639.0f);
  Eigen::Vector3d ray = Eigen::Vector3d::Zero();
  ASSERT_FALSE(a.pixelToRay(Eigen::Vector2d(first[1].x, first[1].y), ray));
  // The model still writes a ray (at its limit); 2 m along it is a vertex of
  // the curve that ray would give.
  ASSERT_GT(ray.norm(), 0.5);
  Eigen::Vector2d along;
  ASSERT_TRUE(b.rayToPixel((aToB_ * (ray * 2.0).homogeneous()).head<3>(), along));
  const std::vector<Point> second = {
      match(first[0], 2.0), {static_cast<float>(along.x()), static_cast<float>(along.y())}};

  std::vector<Point> curve;
  epipolarCurve(a, b, aToB_, first[1], 0.25, curve);
  EXPECT_TRUE(curve.empty());

  const int tracked = static_cast<int>(TrackStatus::TRACKED);
  const int epipolar = static_cast<int>(TrackStatus::EPIPOLAR);
  for (const bool keepSingle : {true, false}) {
    SCOPED_TRACE(keepSingle ? "single-camera tracks kept" : "single-camera tracks dropped");
    std::vector<int> firstStatuses = {tracked, tracked};
    std::vector<int> secondStatuses = {tracked, tracked};
    checkEpipolar(first, second, *frameSet_.frames[0], *frameSet_.frames[1], firstStatuses,
                  secondStatuses, curve, parameters_, keepSingle);
    EXPECT_EQ(secondStatuses, (std::vector<int>{tracked, epipolar}));
    EXPECT_EQ(firstStatuses, (std::vector<int>{tracked, keepSingle ? tracked : epipolar}));
  }
}

}  // namespace
}  // namespace tracker
