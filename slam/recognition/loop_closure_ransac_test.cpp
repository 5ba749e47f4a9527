#include "slam/recognition/loop_closure_ransac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "parameters/parameters.h"
#include "slam/map/recording_debug_publisher.h"
#include "slam/recognition/recognition_test_helpers.h"

namespace slam {
namespace {

using recognition_test::angleDegrees;
using recognition_test::distance;

// Old map points 0 .. 199 where the world has them; the key frame being
// built (staging key frame 50) at a drifted map pose, with its own map points
// 1000 + i at its own (drifted) estimate of old point i, seen at the true
// projection (plus 0.3 px of noise) through camera 0 or camera 1, a stereo
// partner 11 cm to the right.
class LoopClosureRansacTest : public ::testing::Test {
 protected:
  static constexpr int kPoints = 200;
  static constexpr int kKeyFrame = 50;

  LoopClosureRansacTest() {
    for (int i = 0; i < 2; ++i) {
      Camera &camera = map_->addCamera(i);
      camera.model = Camera::Model::fromTrackerCamera(parameters_.slam, trackerCamera_);
    }
    map_->camera(1).pose =
        util::SE3(Eigen::Vector3d(-0.11, 0.0, 0.0),
                  Eigen::Quaterniond(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY())));
    world_ = recognition_test::pointsInView(*trackerCamera_, truth_, kPoints, random_);
    for (int i = 0; i < kPoints; ++i) map_->addMapPoint(i).position = world_[std::size_t(i)];
    KeyFrame &keyFrame = *map_->beginKeyFrame(kKeyFrame);
    keyFrame.mapPose = recognition_test::drifted(truth_, 6.0, Eigen::Vector3d(0.3, -0.25, 0.05));
  }

  // Own map point 1000 + i, observed through `camera`.
  void observe(int i, int camera = 0) {
    const KeyFrame &keyFrame = *map_->stagingKeyFrame();
    const Eigen::Vector3d inFirstCamera = truth_.inverse() * world_[std::size_t(i)];
    map_->addNewMapPoint(1000 + i).position = keyFrame.mapPose * inFirstCamera;
    const Eigen::Vector3d seen = map_->camera(camera).pose * inFirstCamera;
    std::normal_distribution<double> noise(0.0, 0.3 / trackerCamera_->getFocalLength());
    MapPointObservation &observation = map_->addObservation(kKeyFrame, 1000 + i);
    observation.keyPoints.push_back({camera, float(seen.x() / seen.z() + noise(random_)),
                                     float(seen.y() / seen.z() + noise(random_))});
    observation.depth = float(seen.norm());
  }

  // Matches of own points `first` .. `first + count - 1` with their old
  // points, at random distances below 40.
  std::vector<cv::DMatch> correctMatches(int first, int count, int camera = 0) {
    std::vector<cv::DMatch> matches;
    std::uniform_real_distribution<float> descriptorDistance(0.0f, 40.0f);
    for (int i = first; i < first + count; ++i) {
      observe(i, camera);
      matches.emplace_back(1000 + i, i, -1, std::round(descriptorDistance(random_)));
    }
    return matches;
  }

  bool isCorrect(const cv::DMatch &match) const { return match.queryIdx == 1000 + match.trainIdx; }

  // Camera-from-map pose of a camera of the key frame at the truth.
  util::SE3 truePose(int camera = 0) const { return map_->camera(camera).pose * truth_.inverse(); }

  void run(std::vector<cv::DMatch> &matches, LoopClosureRansac::Result &result,
           DebugPublisher *publisher = nullptr, int camera = 0) {
    auto ransac = LoopClosureRansac::create(parameters_, 0, publisher);
    ransac->run(*map_, *map_->stagingKeyFrame(), map_->camera(camera), matches, result);
  }

  odometry::Parameters parameters_;
  std::shared_ptr<const tracker::Camera> trackerCamera_ = slam_test::eurocLikeCamera();
  std::unique_ptr<Map> map_ = Map::create();
  std::mt19937 random_{11};
  util::SE3 truth_ =
      util::SE3(Eigen::Vector3d(1.0, 2.0, 0.5),
                Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY())));
  std::vector<Eigen::Vector3d> world_;
};

TEST_F(LoopClosureRansacTest, RecoversKnownPoseWithThirtyPercentOutliers) {
  // 70 right matches and 30 of own points with wrong old points, whose
  // distances are as small as those of the right ones.
  std::vector<cv::DMatch> matches = correctMatches(0, 70);
  std::uniform_int_distribution<int> other(100, kPoints - 1);
  std::uniform_real_distribution<float> descriptorDistance(0.0f, 40.0f);
  for (int i = 70; i < 100; ++i) {
    observe(i);
    matches.emplace_back(1000 + i, other(random_), -1, std::round(descriptorDistance(random_)));
  }
  std::shuffle(matches.begin(), matches.end(), random_);

  LoopClosureRansac::Result result;
  run(matches, result);
  EXPECT_LT(distance(result.pose.inverse(), truePose().inverse()), 0.01);
  EXPECT_LT(angleDegrees(result.pose, truePose()), 0.1);
  EXPECT_TRUE(result.refined);
  EXPECT_GE(matches.size(), 68u);
  EXPECT_TRUE(std::all_of(matches.begin(), matches.end(),
                          [&](const cv::DMatch &m) { return isCorrect(m); }));
  EXPECT_TRUE(std::is_sorted(matches.begin(), matches.end(),
                             [](const auto &a, const auto &b) { return a.distance < b.distance; }));
  // Without a publisher no debug data is made.
  EXPECT_TRUE(result.debug.matches.empty());
  EXPECT_TRUE(result.debug.pose.isIdentity());
}

TEST_F(LoopClosureRansacTest, TooFewMatchesGiveNoneAndKeepTheLastPose) {
  std::vector<cv::DMatch> none;
  LoopClosureRansac::Result result;
  run(none, result);
  EXPECT_TRUE(none.empty());

  std::vector<cv::DMatch> enough = correctMatches(0, 15);
  run(enough, result);
  ASSERT_EQ(enough.size(), 15u);
  const util::SE3 accepted = result.pose;

  // 14 right matches are fewer than loopClosureMinInliers (15).
  std::vector<cv::DMatch> fourteen = correctMatches(20, 14);
  run(fourteen, result);
  EXPECT_TRUE(fourteen.empty());
  EXPECT_EQ(result.pose.position, accepted.position);
  EXPECT_EQ(result.pose.orientation.coeffs(), accepted.orientation.coeffs());
}

// Matches whose key point lies in the other camera build no correspondence;
// the inliers among the rest still name their own matches.
TEST_F(LoopClosureRansacTest, OnlyTheGivenCameraTakesPart) {
  std::vector<cv::DMatch> first = correctMatches(0, 60, 0);
  std::vector<cv::DMatch> second = correctMatches(100, 30, 1);
  // The second camera's matches come first in distance order.
  for (cv::DMatch &match : second) match.distance -= 50.0f;
  std::vector<cv::DMatch> matches = first;
  matches.insert(matches.end(), second.begin(), second.end());
  std::shuffle(matches.begin(), matches.end(), random_);

  std::vector<cv::DMatch> inFirst = matches;
  LoopClosureRansac::Result result;
  run(inFirst, result, nullptr, 0);
  EXPECT_EQ(inFirst.size(), 60u);
  for (const cv::DMatch &match : inFirst) {
    EXPECT_TRUE(isCorrect(match));
    EXPECT_LT(match.trainIdx, 100);
  }
  EXPECT_LT(angleDegrees(result.pose, truePose(0)), 0.1);

  // The second camera alone: its own camera-from-map pose.
  std::vector<cv::DMatch> inSecond = matches;
  run(inSecond, result, nullptr, 1);
  EXPECT_EQ(inSecond.size(), 30u);
  for (const cv::DMatch &match : inSecond) EXPECT_GE(match.trainIdx, 100);
  EXPECT_LT(distance(result.pose.inverse(), truePose(1).inverse()), 0.01);
  EXPECT_LT(angleDegrees(result.pose, truePose(1)), 0.1);
}

// Each map point is used once: of two inliers sharing an old or an own
// point, the one of smaller distance stays.
TEST_F(LoopClosureRansacTest, SharedPointsKeepTheNearestMatch) {
  std::vector<cv::DMatch> matches = correctMatches(0, 40);
  for (cv::DMatch &match : matches) match.distance = 20.0f;
  // Own point 1500 sits where own point 1000 is, seen at the same key point:
  // both match old point 0.
  map_->addNewMapPoint(1500).position = map_->mapPoint(1000, true).position;
  map_->addObservation(kKeyFrame, 1500) = map_->observation(kKeyFrame, 1000);
  matches.emplace_back(1500, 0, -1, 5.0f);
  // Old point 500 duplicates old point 1: own point 1001 matches both.
  map_->addMapPoint(500).position = world_[1];
  matches.emplace_back(1001, 500, -1, 30.0f);

  LoopClosureRansac::Result result;
  run(matches, result);
  auto has = [&](int query, int train) {
    return std::count_if(matches.begin(), matches.end(), [&](const cv::DMatch &m) {
             return m.queryIdx == query && m.trainIdx == train;
           }) == 1;
  };
  EXPECT_EQ(matches.size(), 40u);
  EXPECT_TRUE(has(1500, 0));
  EXPECT_FALSE(has(1000, 0));
  EXPECT_TRUE(has(1001, 1));
  EXPECT_FALSE(has(1001, 500));
}

TEST_F(LoopClosureRansacTest, PublisherGetsEveryMatchWithItsInlierFlag) {
  std::vector<cv::DMatch> matches = correctMatches(0, 40);
  for (int i = 40; i < 50; ++i) {
    observe(i);
    matches.emplace_back(1000 + i, i + 100, -1, 60.0f);
  }
  RecordingDebugPublisher publisher;
  LoopClosureRansac::Result result;
  run(matches, result, &publisher);
  ASSERT_EQ(matches.size(), 40u);
  ASSERT_EQ(result.debug.matches.size(), 50u);
  EXPECT_EQ(result.debug.list.size(), 40u);
  EXPECT_TRUE(result.debug.refinedFirst || result.debug.refinedSecond);
  EXPECT_TRUE(result.debug.pose.isApprox(result.pose.toMatrix().cast<float>(), 1e-4f));
  for (std::size_t i = 0; i < result.debug.matches.size(); ++i) {
    const DebugPublisher::RecognitionMatch &record = result.debug.matches[i];
    // Sorted by distance: the 40 right matches first.
    EXPECT_EQ(record.inlier, i < 40) << i;
    if (i < 40) {
      // The old point carried into the drifted map lands on the own point.
      EXPECT_LT((record.mappedCandidatePoint - record.currentPoint).norm(), 0.02f) << i;
    }
  }
  EXPECT_TRUE(publisher.calls.empty());
}

TEST_F(LoopClosureRansacTest, MatchOfAPointTheKeyFrameDoesNotSeeIsRefused) {
  std::vector<cv::DMatch> matches = correctMatches(0, 20);
  map_->addNewMapPoint(1300).position = Eigen::Vector3d(0, 0, 3);
  matches.emplace_back(1300, 0, -1, 1.0f);
  LoopClosureRansac::Result result;
  EXPECT_THROW(run(matches, result), std::out_of_range);
}

}  // namespace
}  // namespace slam
