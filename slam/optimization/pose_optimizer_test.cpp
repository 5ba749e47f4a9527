/*
 * Checks the pose optimiser on a small synthetic scene whose newest key frame is rebuilt as the
 * staging key frame with a known true pose. The cases cover placing it from map points with and
 * without a link to key frame 5, and refusal below the map-point count. They also cover removal of
 * outlier observations even when the solve fails, ICP mode following only the odometry constraint,
 * a pose prior that moves the whole chain, and the copy returned by visualize.
 */
#include "slam/optimization/pose_optimizer.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <random>

#include "parameters/parameters.h"
#include "slam/optimization/synthetic_map.h"

namespace slam {
namespace {

using testing_support::makeSyntheticMap;
using testing_support::rotationDegrees;
using testing_support::SyntheticMap;
using testing_support::SyntheticMapOptions;

constexpr int kStaging = 6;

// Six committed key frames on an arc and the key frame being built, one
// step further along it, observing up to `observations` of the map's points
// (those seen by a committed key frame too). With `linked` it follows key
// frame 5 with an exact odometry constraint.
struct PoseScene {
  SyntheticMap scene;
  util::SE3 truth;
  // Points into the map held by scene, so it stays valid as long as that map does.
  KeyFrame *staging = nullptr;
};

PoseScene poseScene(bool linked, int observations = 300) {
  SyntheticMapOptions options;
  options.keyFrames = 7;
  options.points = 800;
  options.radius = 4;
  options.arcDegrees = 60;
  options.cloudSize = 3;
  PoseScene s;
  s.scene = makeSyntheticMap(options);
  Map &map = *s.scene.map;
  // Rebuild the newest key frame as the staging one.
  s.truth = s.scene.keyFrameTruth[kStaging];
  map.removeVioConstraint(kStaging - 1, kStaging);
  map.removeKeyFrame(kStaging, false);
  KeyFrame &staging = *map.beginKeyFrame(kStaging);
  staging.mapPose = s.truth;
  staging.odometryPose = s.truth;
  if (linked) testing_support::linkKeyFrames(map, kStaging - 1, kStaging);
  options.maxObservationsPerKeyFrame = observations;
  // Points missing from the map are moved 1e9 down the z axis, so the staging key frame observes
  // only points already in the map.
  std::vector<Eigen::Vector3d> seen(s.scene.pointTruth.size(), Eigen::Vector3d(0, 0, -1e9));
  for (const MapPoint &p : map.mapPoints()) seen[p.id] = s.scene.pointTruth[p.id];
  // Fixed seeds give every run the same observations.
  std::mt19937 random(5);
  testing_support::observePoints(map, kStaging, s.truth, seen, options, random);
  s.staging = &staging;
  return s;
}

TEST(PoseOptimizerTest, PlacesTheKeyFrameFromItsMapPoints) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "after its previous key frame" : "without a previous key frame");
    PoseScene s = poseScene(linked);
    std::mt19937 random(9);
    // 10 cm away, turned by 3 degrees about the vertical.
    const Eigen::Quaterniond yaw(Eigen::AngleAxisd(3 * M_PI / 180, Eigen::Vector3d::UnitZ()));
    // The offset 0.1·(0.6, −0.8, 0) has length 0.1, since 0.36 + 0.64 = 1.
    s.staging->mapPose.position += 0.1 * Eigen::Vector3d(0.6, -0.8, 0);
    s.staging->mapPose.orientation = yaw * s.staging->mapPose.orientation;
    odometry::Parameters parameters;
    auto optimizer = PoseOptimizer::create(parameters);
    ASSERT_TRUE(optimizer->optimize(*s.scene.map, *s.staging, false));
    EXPECT_LT((s.staging->mapPose.position - s.truth.position).norm(), 0.005);
    EXPECT_LT(rotationDegrees(s.staging->mapPose.orientation, s.truth.orientation), 0.2);
    // All 300 observations survive, so the solve flagged none as an outlier.
    EXPECT_EQ(s.scene.map->keyFrameObservations(kStaging).size(), 300u);
  }
}

TEST(PoseOptimizerTest, RefusesWithTooFewMapPoints) {
  // 9 and 10 straddle the map-point minimum of the default parameters: 9 must be refused with the
  // pose untouched, and 10 accepted.
  for (const int count : {9, 10}) {
    PoseScene s = poseScene(true, count);
    const util::SE3 before = s.staging->mapPose;
    odometry::Parameters parameters;
    auto optimizer = PoseOptimizer::create(parameters);
    EXPECT_EQ(optimizer->optimize(*s.scene.map, *s.staging, false), count >= 10) << count;
    if (count < 10) {
      EXPECT_EQ(s.staging->mapPose.position, before.position);
    }
  }
}

TEST(PoseOptimizerTest, OutliersLeaveTheMapEvenWhenTooFewInliersRemain) {
  PoseScene s = poseScene(true, 12);
  Map &map = *s.scene.map;
  std::vector<int> corrupted;
  for (MapPointObservation &o : map.keyFrameObservations(kStaging)) {
    if (corrupted.size() == 3) break;
    // Shifting the first key point of three observations by 0.3 leaves 12 − 3 = 9 consistent ones.
    o.keyPoints[0].y += 0.3f;
    corrupted.push_back(o.mapPoint);
  }
  const util::SE3 before = s.staging->mapPose;
  odometry::Parameters parameters;
  auto optimizer = PoseOptimizer::create(parameters);
  EXPECT_FALSE(optimizer->optimize(map, *s.staging, false));  // 9 inliers
  for (int p : corrupted) {
    EXPECT_FALSE(map.hasObservation(kStaging, p)) << p;
    EXPECT_TRUE(optimizer->isOutlier(p)) << p;
  }
  EXPECT_EQ(map.keyFrameObservations(kStaging).size(), 9u);
  // The pose is copied back only after the inlier check passes, so the refused solve leaves it
  // unchanged.
  EXPECT_EQ(s.staging->mapPose.position, before.position);
}

TEST(PoseOptimizerTest, IcpModeUsesOnlyTheOdometryConstraint) {
  PoseScene s = poseScene(true, 50);
  Map &map = *s.scene.map;
  // The observations disagree with the pose; in ICP mode they do not count
  // and none is removed.
  for (MapPointObservation &o : map.keyFrameObservations(kStaging)) o.keyPoints[0].x += 0.5f;
  // The exact odometry link to key frame 5 must pull this 2 cm start error under 2 mm on its own.
  s.staging->mapPose.position += Eigen::Vector3d(0.02, 0, 0);
  odometry::Parameters parameters;
  auto optimizer = PoseOptimizer::create(parameters);
  EXPECT_TRUE(optimizer->optimize(map, *s.staging, true));
  EXPECT_LT((s.staging->mapPose.position - s.truth.position).norm(), 0.002);
  EXPECT_EQ(map.keyFrameObservations(kStaging).size(), 50u);
  EXPECT_FALSE(optimizer->isOutlier(map.keyFrameMapPoints(kStaging).front()));
}

TEST(PoseOptimizerTest, APosePriorSolvesTheWholeChain) {
  PoseScene s = poseScene(true, 50);
  Map &map = *s.scene.map;
  odometry::PosePrior prior;
  prior.position = s.truth.position + Eigen::Vector3d(0, 0, 0.3);
  prior.positionCovariance = 1e-4 * Eigen::Matrix3d::Identity();
  prior.orientation = s.truth.orientation;
  prior.orientationCovariance = 1e-4 * Eigen::Matrix3d::Identity();
  *map.addAttachment(kStaging) = KeyFrameAttachment(prior);
  odometry::Parameters parameters;
  parameters.slam.useAbsolutePosePrior = true;
  parameters.slam.useVioAbsolutePrior = false;
  auto optimizer = PoseOptimizer::create(parameters);
  // The attachment sends the solve to the pose graph, so icpMode true has no effect here.
  EXPECT_TRUE(optimizer->optimize(map, *s.staging, true));
  // The prior lifts the key frame, and the chain before it follows.
  EXPECT_GT(s.staging->mapPose.position(2) - s.truth.position(2), 0.1);
  EXPECT_GT(map.keyFrame(kStaging - 1, false).mapPose.position(2) -
                s.scene.keyFrameTruth[kStaging - 1].position(2),
            0.05);
}

TEST(PoseOptimizerTest, VisualizeReturnsTheImage) {
  PoseScene s = poseScene(false, 10);
  auto optimizer = PoseOptimizer::create(odometry::Parameters());
  const cv::Mat image(4, 5, CV_8UC1, cv::Scalar(7));
  const cv::Mat shown = optimizer->visualize(*s.scene.map, image, *s.staging);
  EXPECT_EQ(cv::norm(shown, image, cv::NORM_INF), 0);
  // Equal pixels in a separate buffer show the image was copied, not shared.
  EXPECT_NE(shown.data, image.data);
}

}  // namespace
}  // namespace slam
