/*
 * Tests publishDebugImage with a recording publisher that logs each call as text. The logged order
 * shows that wants is asked before the image is checked, and that an image is published only when
 * all three conditions hold. The numbers of the channels, stages and flag bits are pinned, as are
 * the default and cleared states of the debug structures.
 */
#include "slam/map/debug_publisher.h"

#include <gtest/gtest.h>

#include "slam/map/recording_debug_publisher.h"

namespace slam {
namespace {

TEST(DebugPublisher, ImagesGoOutOnlyWhenWantedAndPresent) {
  const cv::Mat image(4, 4, CV_8UC1, cv::Scalar(9));
  RecordingDebugPublisher publisher({DebugPublisher::kReRecognition});
  EXPECT_FALSE(publishDebugImage(nullptr, DebugPublisher::kReRecognition, image));
  EXPECT_FALSE(publishDebugImage(&publisher, DebugPublisher::kLocalMapTracking, image));
  EXPECT_FALSE(publishDebugImage(&publisher, DebugPublisher::kReRecognition, cv::Mat()));
  EXPECT_TRUE(publishDebugImage(&publisher, DebugPublisher::kReRecognition, image));
  // The null publisher logs nothing; the empty image still logs "wants 4" because wants comes
  // first.
  EXPECT_EQ(publisher.calls,
            (std::vector<std::string>{"wants 5", "wants 4", "wants 4", "image 4"}));
  ASSERT_EQ(publisher.images.size(), 1u);
  EXPECT_EQ(publisher.images[0].at<std::uint8_t>(0, 0), 9);
}

TEST(DebugPublisher, NumbersAsTheComponentsUseThem) {
  // Channels, stages and flag bits are shared with hosts that render them.
  EXPECT_EQ(DebugPublisher::kDetectorKeyPoints, 0);
  EXPECT_EQ(DebugPublisher::kSingleShotLocalizer, 6);
  EXPECT_EQ(DebugPublisher::kLoopSearchStarted, 0);
  EXPECT_EQ(DebugPublisher::kNoKeyFrameElected, 5);
  EXPECT_EQ(DebugPublisher::kLoopFound, 7);
  DebugPublisher::KeyFrameFlags flags;
  flags.set(DebugPublisher::kKeyFrameGauge);
  flags.set(DebugPublisher::kKeyFrameOdometryPose);
  // Both flags are bit positions: (1 << 10) | (1 << 4) = 1024 + 16 = 1040.
  EXPECT_EQ(flags.to_ulong(), (1u << 10) | (1u << 4));
  EXPECT_EQ(DebugPublisher::kMapPointPoseOptimizerOutlier, 1 << 9);

  const DebugPublisher::CurrentLoopClosureStats stats;
  EXPECT_EQ(stats.bestVotes, 0);
  EXPECT_FALSE(stats.loopClosed);
  DebugPublisher::RecognitionDebug debug;
  debug.matches.resize(2);
  debug.refinedSecond = true;
  debug.pose(0, 3) = 1.0f;
  // clear resets to a default-constructed value, so the matches are emptied and the pose returns
  // to the identity.
  debug.clear();
  EXPECT_TRUE(debug.matches.empty());
  EXPECT_FALSE(debug.refinedSecond);
  EXPECT_EQ(debug.pose, Eigen::Matrix4f::Identity());
}

}  // namespace
}  // namespace slam
