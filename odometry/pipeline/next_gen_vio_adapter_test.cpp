/*
 * Checks the adapter against one fixed engine output whose status label varies. It checks that
 * there are no poses before any output. It checks camera matrices built with
 * util::worldToCameraMatrix from the current pose and the first trail pose. It checks point lookup
 * regardless of status, and a predicted pose replacing the trail with the former current pose.
 * Each test builds its own adapter.
 */
#include "odometry/pipeline/next_gen_vio_adapter.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <stdexcept>
#include <vector>

#include "util/filter_pose.h"

namespace odometry {
namespace {

// Packs the yaw rotation about z in w, x, y, z order.
Eigen::Vector4d yawQuaternion(double yaw) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// The position (x, 1, 2) lets the tests tell poses apart by x alone.
Output::PoseTrailPose trailPose(double t, int frame, double x, double yaw) {
  Output::PoseTrailPose pose;
  pose.time = t;
  pose.frameNumber = frame;
  pose.position = Eigen::Vector3d(x, 1.0, 2.0);
  pose.orientation = yawQuaternion(yaw);
  return pose;
}

PointFeature point(int id, double x) {
  PointFeature p;
  p.id = id;
  p.position = Eigen::Vector3d(x, 0.0, 0.0);
  return p;
}

// An engine output at t = 3 with a three-pose trail and five points (one
// without a track, one track twice).
Output engineOutput(int statusLabel) {
  Output out;
  out.statusLabel = statusLabel;
  out.time = 3.0;
  out.currentPose = trailPose(3.0, 30, 3.0, 0.3);
  // The trail is newest first (times 2, 1, 0), so index 0 is the pose just before the current one
  // and is the one previousWorldToCamera reads.
  out.poseTrail =
      std::make_shared<std::vector<Output::PoseTrailPose>>(std::vector<Output::PoseTrailPose>{
          trailPose(2.0, 20, 2.0, 0.2), trailPose(1.0, 10, 1.0, 0.1), trailPose(0.0, 0, 0.0, 0.0)});
  // Track 4 appears twice (x 1, then 5) to check that the later one wins. Id 0 checks that zero
  // counts as a track, and -7 checks that negative ids are left out.
  out.pointFeatures = std::make_shared<std::vector<PointFeature>>(std::vector<PointFeature>{
      point(4, 1.0), point(-7, 2.0), point(9, 3.0), point(4, 5.0), point(0, 6.0)});
  return out;
}

// The rotation of 0.5 rad about x plus an offset makes an ignored or misapplied camera transform
// change the compared matrices.
const Eigen::Matrix4d kImuToCamera = [] {
  Eigen::Matrix4d x = Eigen::Matrix4d::Identity();
  x.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitX()).toRotationMatrix();
  x.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, 0.0, -0.02);
  return x;
}();

TEST(NextGenVioAdapterTest, BeforeAnyOutputThereAreNoPosesOrPoints) {
  const auto adapter = NextGenVioAdapter::create();
  EXPECT_FALSE(adapter->hasPoses());
  EXPECT_TRUE(adapter->worldToCamera(kImuToCamera).isIdentity());
  EXPECT_TRUE(adapter->previousCameraToWorld(kImuToCamera).isIdentity());
  EXPECT_EQ(adapter->poseCount(), 0);
  // With no output there is an empty trail, so the scan falls back to index 0.
  EXPECT_EQ(adapter->nearestPose(5.0), 0);
  Eigen::Vector3d p;
  EXPECT_FALSE(adapter->trackPoint(4, true, 0.0, 0.0, 0.0, p));
}

TEST(NextGenVioAdapterTest, ATrackingOutputAnswersPosesFromItsCurrentPoseAndTrail) {
  const auto adapter = NextGenVioAdapter::create();
  const Output out = engineOutput(2);
  adapter->setOutput(out);
  ASSERT_TRUE(adapter->hasPoses());
  EXPECT_EQ(adapter->poseCount(), 3);
  const Eigen::Matrix4d current = util::worldToCameraMatrix(
      out.currentPose.position, out.currentPose.orientation, kImuToCamera);
  const Eigen::Matrix4d previous = util::worldToCameraMatrix(
      out.poseTrailPosition(0), out.poseTrailOrientation(0), kImuToCamera);
  EXPECT_TRUE(adapter->worldToCamera(kImuToCamera).isApprox(current));
  EXPECT_TRUE(adapter->cameraToWorld(kImuToCamera).isApprox(current.inverse()));
  EXPECT_TRUE(adapter->previousWorldToCamera(kImuToCamera).isApprox(previous));
  EXPECT_TRUE(adapter->previousCameraToWorld(kImuToCamera).isApprox(previous.inverse()));
  EXPECT_EQ(adapter->poseTime(-1), 3.0);
  EXPECT_EQ(adapter->poseFrameId(-1), 30);
  EXPECT_EQ(adapter->poseTime(1), 1.0);
  EXPECT_EQ(adapter->poseFrameId(2), 0);
  EXPECT_EQ(adapter->posePosition(1), Eigen::Vector3d(1.0, 1.0, 2.0));
  EXPECT_EQ(adapter->poseOrientation(-1), yawQuaternion(0.3));
  // The trail has three poses, so index 3 is one past its end.
  EXPECT_THROW(adapter->poseTime(3), std::out_of_range);
  // Nearest in time, the first of two equally near.
  EXPECT_EQ(adapter->nearestPose(1.2), 1);
  // From 1.5 the distances are 0.5, 0.5 and 1.5, and the tie goes to index 0. From 1.2 they are
  // 0.8, 0.2, 1.2, and from -4.0 they are 6, 5, 4.
  EXPECT_EQ(adapter->nearestPose(1.5), 0);
  EXPECT_EQ(adapter->nearestPose(-4.0), 2);
}

TEST(NextGenVioAdapterTest, PointsComeFromTheOutputWhateverItsStatus) {
  // Only label 2 gives poses, while the point checks must pass for every label.
  for (const int label : {0, 1, 2, 3}) {
    SCOPED_TRACE(label);
    const auto adapter = NextGenVioAdapter::create();
    adapter->setOutput(engineOutput(label));
    Eigen::Vector3d p;
    ASSERT_TRUE(adapter->trackPoint(4, false, 0.0, 0.0, 0.0, p));
    EXPECT_EQ(p.x(), 5.0);  // the later of the two
    ASSERT_TRUE(adapter->trackPoint(0, false, 0.0, 0.0, 0.0, p));
    EXPECT_FALSE(adapter->trackPoint(-7, false, 0.0, 0.0, 0.0, p));
    EXPECT_EQ(adapter->hasPoses(), label == 2);
    if (label != 2) {
      EXPECT_EQ(adapter->poseCount(), 0);
      EXPECT_TRUE(adapter->cameraToWorld(kImuToCamera).isIdentity());
      EXPECT_TRUE(adapter->previousWorldToCamera(kImuToCamera).isIdentity());
    }
  }
  // A new output replaces the points.
  const auto adapter = NextGenVioAdapter::create();
  adapter->setOutput(engineOutput(2));
  // Track 9 from the earlier output must no longer be found after the default output replaces it.
  adapter->setOutput(Output());
  Eigen::Vector3d p;
  EXPECT_FALSE(adapter->trackPoint(9, false, 0.0, 0.0, 0.0, p));
}

TEST(NextGenVioAdapterTest, APredictedPoseBecomesCurrentWithThePreviousAsTheOnlyTrailPose) {
  const auto adapter = NextGenVioAdapter::create();
  const Output out = engineOutput(2);
  adapter->setOutput(out);
  const Eigen::Vector3d position(7.0, 8.0, 9.0);
  adapter->setPredictedPose(3.1, position, yawQuaternion(0.4));
  // The engine's three-pose trail is replaced by one pose. poseTime(-1) reads the adapter's time,
  // 3.1. Trail pose 0 keeps the former current pose's time 3.0 and frame 30.
  EXPECT_EQ(adapter->poseCount(), 1);
  EXPECT_EQ(adapter->poseTime(-1), 3.1);
  EXPECT_EQ(adapter->posePosition(-1), position);
  EXPECT_EQ(adapter->poseTime(0), 3.0);
  EXPECT_EQ(adapter->poseFrameId(0), 30);
  EXPECT_TRUE(adapter->previousWorldToCamera(kImuToCamera)
                  .isApprox(util::worldToCameraMatrix(out.currentPose.position,
                                                      out.currentPose.orientation, kImuToCamera)));
  EXPECT_TRUE(adapter->worldToCamera(kImuToCamera)
                  .isApprox(util::worldToCameraMatrix(position, yawQuaternion(0.4), kImuToCamera)));
  // The engine's own trail is not touched.
  EXPECT_EQ(out.poseTrailSize(), 3);
  // A second prediction moves on from the first.
  adapter->setPredictedPose(3.2, Eigen::Vector3d::Zero(), yawQuaternion(0.5));
  EXPECT_EQ(adapter->poseCount(), 1);
  // The single trail pose is now the first prediction, not the engine's pose.
  EXPECT_EQ(adapter->posePosition(0), position);
}

}  // namespace
}  // namespace odometry
