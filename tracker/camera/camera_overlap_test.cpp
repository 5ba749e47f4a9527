#include "tracker/camera/camera_overlap.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <stdexcept>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame_set.h"

namespace tracker {
namespace {

constexpr int kImageWidth = 640;
constexpr int kImageHeight = 480;

// A rig of pinhole cameras with the given IMU-to-camera matrices.
class CameraOverlapTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Camera> pinhole() const {
    CameraModelDefinition d;
    d.focalLengthX = d.focalLengthY = 400.0;
    d.principalPointX = 320.0;
    d.principalPointY = 240.0;
    return Camera::build(d, kImageWidth, kImageHeight);
  }

  std::unique_ptr<FrameSetConfig> build(FrameSet &frameSet,
                                        const std::vector<Eigen::Matrix4d> &poses,
                                        FrameSetConfig *existing = nullptr) {
    frameSet.resizeFrames(poses.size());
    for (auto &frame : frameSet.frames) {
      frame->clear();
      frame->setWidth(kImageWidth);
      frame->setHeight(kImageHeight);
      frame->camera = pinhole();
    }
    std::unique_ptr<FrameSetConfig> config =
        existing ? FrameSetConfig::clone(*existing) : FrameSetConfig::create();
    config->build(frameSet, poses, {}, parameters);
    return config;
  }

  static Eigen::Matrix4d pose(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = R;
    m.topRightCorner<3, 1>() = t;
    return m;
  }

  static void expectEntry(const OverlapRect &e, std::size_t first, std::size_t second, float x0,
                          float y0, float x1, float y1, float tolerance = 1e-3f) {
    EXPECT_EQ(e.first, first);
    EXPECT_EQ(e.second, second);
    EXPECT_NEAR(e.x0, x0, tolerance);
    EXPECT_NEAR(e.y0, y0, tolerance);
    EXPECT_NEAR(e.x1, x1, tolerance);
    EXPECT_NEAR(e.y1, y1, tolerance);
  }

  odometry::Parameters parameters;
};

TEST_F(CameraOverlapTest, IdenticalCamerasOverlapWholly) {
  for (const float depth : {-1.0f, 50.0f}) {
    parameters.tracker.overlapProbeDistance = depth;
    FrameSet frameSet;
    const Eigen::Matrix4d same = Eigen::Matrix4d::Identity();
    auto config = build(frameSet, {same, same});
    const auto &setups = config->getCameraSetups();
    ASSERT_EQ(setups[0].overlaps.size(), 1u);
    ASSERT_EQ(setups[1].overlaps.size(), 1u);
    // The right and bottom probes land exactly on the excluded bounds.
    expectEntry(setups[0].overlaps[0], 0, 1, 0, 0, kImageWidth, kImageHeight);
    expectEntry(setups[1].overlaps[0], 1, 0, 0, 0, kImageWidth, kImageHeight);
  }
}

// Camera 1 sits 10 cm to the right of camera 0 (f = 400). The side probes lie
// 50 m along rays 0.8 (normalised) off the axis, at depth z = 50 / sqrt(1.64),
// where the disparity is 400 * 0.1 / z = 0.8 sqrt(1.64) pixels.
TEST_F(CameraOverlapTest, StereoBaselineShiftsByTheDisparityAtTheProbeDepth) {
  const Eigen::Matrix4d left = Eigen::Matrix4d::Identity();
  const Eigen::Matrix4d right = pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0, 0));
  FrameSet frameSet;
  auto config = build(frameSet, {left, right});
  const auto &setups = config->getCameraSetups();
  ASSERT_EQ(setups[0].overlaps.size(), 1u);
  ASSERT_EQ(setups[1].overlaps.size(), 1u);
  const float disparity = 0.8f * std::sqrt(1.64f);
  // Camera 1's entry (into camera 0): its left probe lands at u = disparity,
  // its right probe beyond the image.
  expectEntry(setups[1].overlaps[0], 1, 0, disparity, 0, kImageWidth, kImageHeight);
  // Camera 0's entry (into camera 1): the left probe falls outside, the right
  // one lands at 640 - disparity.
  expectEntry(setups[0].overlaps[0], 0, 1, 0, 0, kImageWidth - disparity, kImageHeight);

  // Directions only: the baseline does not matter, the relative rotation does.
  parameters.tracker.overlapProbeDistance = -1.0f;
  const Eigen::Matrix3d yaw = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()).toRotationMatrix();
  FrameSet a, b;
  auto near = build(a, {left, pose(yaw, Eigen::Vector3d(-0.1, 0, 0))});
  auto far = build(b, {left, pose(yaw, Eigen::Vector3d(-5.0, 2.0, 0))});
  for (const std::size_t i : {0u, 1u}) {
    EXPECT_EQ(near->getCameraSetups()[i].overlaps, far->getCameraSetups()[i].overlaps);
  }
  // Camera 1 is turned 0.3 rad about the vertical axis: camera 0's left-edge
  // midpoint (atan 0.8 left of the axis) appears 0.3 rad further right; its
  // right-edge midpoint falls beyond camera 1's image.
  const auto &entry = near->getCameraSetups()[0].overlaps.at(0);
  EXPECT_NEAR(entry.x0, 320 + 400 * std::tan(0.3 - std::atan(0.8)), 1e-3);
  EXPECT_EQ(entry.x1, 640.0f);
}

TEST_F(CameraOverlapTest, NoEntriesWithoutCommonView) {
  const Eigen::Matrix4d front = Eigen::Matrix4d::Identity();
  const Eigen::Matrix3d turn = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
  FrameSet opposite;
  auto config = build(opposite, {front, pose(turn, Eigen::Vector3d::Zero())});
  EXPECT_TRUE(config->getCameraSetups()[0].overlaps.empty());
  EXPECT_TRUE(config->getCameraSetups()[1].overlaps.empty());

  // Probe depth 0: every probe maps the source centre, which lies at z = 0 in
  // a camera beside it.
  parameters.tracker.overlapProbeDistance = 0.0f;
  FrameSet beside;
  config = build(beside, {front, pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0, 0))});
  EXPECT_TRUE(config->getCameraSetups()[0].overlaps.empty());
  EXPECT_TRUE(config->getCameraSetups()[1].overlaps.empty());
}

TEST_F(CameraOverlapTest, FixedRules) {
  const Eigen::Matrix4d I = Eigen::Matrix4d::Identity();
  {
    parameters.tracker.cameraOverlapMode = 3;  // consecutive pairs
    parameters.tracker.cameraOverlapFraction = 0.5f;
    FrameSet frameSet;
    auto config = build(frameSet, {I, I});
    ASSERT_EQ(config->getCameraSetups()[0].overlaps.size(), 1u);
    expectEntry(config->getCameraSetups()[0].overlaps[0], 0, 1, 0, 0, 320, kImageHeight);
    expectEntry(config->getCameraSetups()[1].overlaps[0], 1, 0, 320, 0, 640, kImageHeight);
    FrameSet odd;
    EXPECT_THROW(build(odd, {I, I, I}), std::out_of_range);
  }
  {
    parameters.tracker.cameraOverlapMode = 1;  // none, whatever the fraction
    FrameSet frameSet;
    auto config = build(frameSet, {I, I});
    EXPECT_TRUE(config->getCameraSetups()[0].overlaps.empty());
  }
  {
    // Another mode with a positive fraction: only pairs starting at camera 0
    // or at a frame partnered with it.
    parameters.tracker.cameraOverlapMode = 0;
    parameters.tracker.cameraOverlapFraction = 0.25f;
    FrameSet frameSet;
    auto config = build(frameSet, {I, I, I});
    const auto &setups = config->getCameraSetups();
    ASSERT_EQ(setups[0].overlaps.size(), 1u);
    expectEntry(setups[0].overlaps[0], 0, 1, 0, 0, 160, kImageHeight);
    ASSERT_EQ(setups[1].overlaps.size(), 1u);
    expectEntry(setups[1].overlaps[0], 1, 0, 480, 0, 640, kImageHeight);
    EXPECT_TRUE(setups[2].overlaps.empty());
  }
}

TEST_F(CameraOverlapTest, AllPairsAndOverlappingFramePairs) {
  parameters.tracker.cameraOverlapMode = 2;
  const Eigen::Matrix4d I = Eigen::Matrix4d::Identity();
  FrameSet frameSet;
  std::shared_ptr<const FrameSetConfig> config = build(frameSet, {I, I});
  const auto &setups = config->getCameraSetups();
  ASSERT_EQ(setups[0].overlaps.size(), 2u);  // each ordered pair visited twice
  ASSERT_EQ(setups[1].overlaps.size(), 2u);
  for (const auto &s : setups) {
    for (const auto &e : s.overlaps) EXPECT_NE(e.first, e.second);
  }
  frameSet.config = config;
  const std::vector<Frame *> frames = {frameSet.frames[0].get(), frameSet.frames[1].get()};
  std::vector<OverlappingFramePair> pairs;
  FrameSet::findOverlappingFramePairs(frames, pairs);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].i, 0u);
  EXPECT_EQ(pairs[0].j, 1u);
  EXPECT_EQ(pairs[0].otherFrame, frameSet.frames[1].get());
  EXPECT_EQ(pairs[3].i, 1u);
  EXPECT_EQ(pairs[3].x1, 640.0f);

  FrameSet::findOverlappingFramePairs({frames[1]}, pairs);
  EXPECT_TRUE(pairs.empty());

  // A second build that adds no camera adds no entries.
  auto again = build(frameSet, {I, I}, const_cast<FrameSetConfig *>(config.get()));
  EXPECT_EQ(again->getCameraSetups()[0].overlaps.size(), 2u);
  EXPECT_TRUE(again->equals(*config));
}

TEST_F(CameraOverlapTest, ProjectBetweenCamerasReportsLandingInside) {
  const Eigen::Matrix4d I = Eigen::Matrix4d::Identity();
  FrameSet frameSet;
  frameSet.config =
      build(frameSet, {I, pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-1, 0, 0))});
  Eigen::Vector2d out;
  // 2 m along the ray of column 420 (0.25 off the axis) is at depth
  // z = 2 / sqrt(1.0625); a one-metre baseline shifts it by 400 / z pixels.
  const double shift = 400.0 * std::sqrt(1.0625) / 2.0;
  EXPECT_TRUE(projectBetweenCameras(Eigen::Vector2d(420, 240), out, *frameSet.frames[0],
                                    *frameSet.frames[1], 2.0f));
  EXPECT_NEAR(out.x(), 420 - shift, 1e-9);
  EXPECT_NEAR(out.y(), 240.0, 1e-9);
  EXPECT_FALSE(projectBetweenCameras(Eigen::Vector2d(120, 240), out, *frameSet.frames[0],
                                     *frameSet.frames[1], 2.0f));
  EXPECT_LT(out.x(), 0.0);
  // A source model that refuses the pixel without writing a ray: a
  // cylindrical camera with a 60 degree limit has no ray for column 620.
  CameraModelDefinition narrow;
  narrow.focalLengthX = narrow.focalLengthY = 400.0;
  narrow.principalPointX = 320.0;
  narrow.principalPointY = 240.0;
  narrow.model = static_cast<int>(CameraModel::CYLINDRICAL);
  narrow.fov = 60.0f;
  frameSet.frames[0]->camera = Camera::build(narrow, kImageWidth, kImageHeight);
  for (const float depth : {-1.0f, 2.0f}) {
    EXPECT_FALSE(projectBetweenCameras(Eigen::Vector2d(620, 240), out, *frameSet.frames[0],
                                       *frameSet.frames[1], depth));
    EXPECT_TRUE(std::isinf(out.x()));
  }
  // Without camera models nothing can be probed.
  frameSet.frames[1]->camera.reset();
  EXPECT_FALSE(projectBetweenCameras(Eigen::Vector2d(300, 100), out, *frameSet.frames[0],
                                     *frameSet.frames[1], 2.0f));
  EXPECT_TRUE(std::isinf(out.x()));
}

}  // namespace
}  // namespace tracker
