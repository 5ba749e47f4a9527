/*
 * Checks Output's defaults, the growth and bounds rules of its pose trail, that copies share one
 * trail list, and the status-label mapping including its fatal path.
 */
#include "odometry/pipeline/output.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace odometry {
namespace {

TEST(OutputTest, FreshOutputHasNoPoseAndNoTrail) {
  const Output output;
  EXPECT_EQ(output.focalLength, -1.0f);
  EXPECT_EQ(output.currentPose.time, -1.0);
  EXPECT_EQ(output.frameNumber(), -1);
  EXPECT_EQ(output.orientation(), Eigen::Vector4d::Zero());
  EXPECT_EQ(output.position(), Eigen::Vector3d::Zero());
  EXPECT_FALSE(output.poseTrail);
  EXPECT_EQ(output.poseTrailSize(), 0);
  EXPECT_EQ(output.tag, 0);
  EXPECT_EQ(output.statusLabel, 0);
  EXPECT_FALSE(output.globalPose);
  EXPECT_FALSE(output.pointFeatures);
}

TEST(OutputTest, SettingATrailPoseGrowsTheTrailWithZeroEntries) {
  Output output;
  // A one-entry trail whose frame number is set by hand, so the later rewrite of entry 0 can show
  // that the number is kept.
  output.setPoseTrail(std::make_shared<std::vector<Output::PoseTrailPose>>(1));
  (*output.poseTrail)[0].frameNumber = 7;
  const Eigen::Vector3d p(1, 2, 3);
  const Eigen::Vector4d q(0.5, 0.5, 0.5, 0.5);
  // Index 3 on a list of 1 resizes it to 4, and entries 1 and 2 are the zero defaults.
  output.setPoseTrailPose(3, 4.5, p, q);
  ASSERT_EQ(output.poseTrailSize(), 4);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(output.poseTrailTime(i), 0.0);
    EXPECT_EQ(output.poseTrailPosition(i), Eigen::Vector3d::Zero());
    EXPECT_EQ(output.poseTrailOrientation(i), Eigen::Vector4d::Zero());
  }
  EXPECT_EQ(output.poseTrailTime(3), 4.5);
  EXPECT_EQ(output.poseTrailPosition(3), p);
  EXPECT_EQ(output.poseTrailOrientation(3), q);

  // Writing an existing entry keeps its frame number.
  output.setPoseTrailPose(0, 1.0, p, q);
  EXPECT_EQ(output.poseTrailFrameNumber(0), 7);
  EXPECT_EQ(output.poseTrailTime(0), 1.0);
}

TEST(OutputTest, TrailFilledInOrderFromAnEmptyList) {
  Output output;
  output.setPoseTrail(std::make_shared<std::vector<Output::PoseTrailPose>>());
  for (int i = 0; i < 3; ++i) {
    // Each index equals the current size, so every call appends exactly one entry.
    output.setPoseTrailPose(i, 10.0 + i, Eigen::Vector3d::Constant(i), Eigen::Vector4d(1, 0, 0, 0));
  }
  ASSERT_EQ(output.poseTrailSize(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(output.poseTrailTime(i), 10.0 + i);
}

TEST(OutputTest, WithoutATrailListSettingDoesNothingAndReadingThrows) {
  Output output;
  output.setPoseTrailPose(0, 1.0, Eigen::Vector3d::Ones(), Eigen::Vector4d(1, 0, 0, 0));
  EXPECT_FALSE(output.poseTrail);
  // A read with no list meets the size-0 bounds check and throws.
  EXPECT_THROW(output.poseTrailTime(0), std::out_of_range);
}

TEST(OutputTest, TrailIndexOutOfRangeThrows) {
  Output output;
  output.setPoseTrail(std::make_shared<std::vector<Output::PoseTrailPose>>(2));
  // -1 fails the sign check, 2 equals the two-entry size (the first index past the end), and 100
  // is far beyond it.
  for (int i : {-1, 2, 100}) {
    try {
      output.poseTrailPosition(i);
      FAIL() << i;
    } catch (const std::out_of_range &e) {
      EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
  }
}

TEST(OutputTest, CopiesShareTheTrail) {
  Output output;
  output.setPoseTrail(std::make_shared<std::vector<Output::PoseTrailPose>>(1));
  // Copying copies the shared_ptr, so both outputs point at one vector.
  const Output copy = output;
  EXPECT_EQ(copy.poseTrail.get(), output.poseTrail.get());
}

TEST(OutputTest, StatusLabels) {
  EXPECT_EQ(trackingStatusFromLabel(0), orvandel::TrackingStatus::INIT);
  EXPECT_EQ(trackingStatusFromLabel(1), orvandel::TrackingStatus::INIT);
  EXPECT_EQ(trackingStatusFromLabel(2), orvandel::TrackingStatus::TRACKING);
  EXPECT_EQ(trackingStatusFromLabel(3), orvandel::TrackingStatus::LOST_TRACKING);
  // util::fatal ends the process, and its message carries the "Orvandel ERROR:" prefix that the
  // death test matches.
  EXPECT_DEATH(trackingStatusFromLabel(4), "Orvandel ERROR: invalid label");
  EXPECT_DEATH(trackingStatusFromLabel(-1), "Orvandel ERROR: invalid label");
}

}  // namespace
}  // namespace odometry
