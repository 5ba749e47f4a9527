#include "slam/recognition/re_recognition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "parameters/parameters.h"
#include "slam/map/recording_debug_publisher.h"
#include "slam/recognition/recognition_test_helpers.h"

namespace slam {
namespace {

using recognition_test::angleDegrees;
using recognition_test::distance;

// A place seen before: old map points 0 .. 199 with random descriptors,
// observed by old key frames; the key frame being built (staging key frame
// 50, 100 s later, at a drifted map pose) sees the same place, its own map
// point 1000 + i standing for old point i with a descriptor 3 bits away.
class ReRecognitionTest : public ::testing::Test {
 protected:
  static constexpr int kPoints = 200;
  static constexpr int kKeyFrame = 50;

  ReRecognitionTest() {
    world_ = recognition_test::pointsInView(*trackerCamera_, truth_, kPoints, random_);
    for (int i = 0; i < kPoints; ++i) {
      descriptors_.push_back(recognition_test::randomDescriptor(random_));
    }
    resetMap();
  }

  // Cameras and old map points, no key frames.
  void resetMap() {
    map_ = Map::create();
    publisher_.calls.clear();
    for (int i = 0; i < 2; ++i) {
      Camera &camera = map_->addCamera(i);
      camera.model = Camera::Model::fromTrackerCamera(parameters_.slam, trackerCamera_);
    }
    map_->camera(1).pose =
        util::SE3(Eigen::Vector3d(-0.11, 0.0, 0.0),
                  Eigen::Quaterniond(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY())));
    for (int i = 0; i < kPoints; ++i) {
      map_->addMapPoint(i).position = world_[std::size_t(i)];
      addDescriptor(i, descriptors_[std::size_t(i)], oldPose_);
    }
  }

  void addDescriptor(int id, DescriptorObservationImpl<32> descriptor, const util::SE3 &seenFrom) {
    const Eigen::Vector3f direction =
        (map_->mapPoint(id, true).position - seenFrom.position).normalized().cast<float>();
    descriptor.direction = {direction.x(), direction.y(), direction.z()};
    map_->addDescriptor(id, descriptor, 32);
  }

  // A committed key frame at the old pose observing the given old points.
  void addOldKeyFrame(int id, double time, int first, int count) {
    KeyFrame &keyFrame = map_->addKeyFrame(id);
    keyFrame.time = time;
    keyFrame.mapPose = keyFrame.odometryPose = oldPose_;
    for (int i = first; i < first + count; ++i) observe(id, oldPose_, i, i);
  }

  void observe(int keyFrame, const util::SE3 &truePose, int mapPoint, int worldPoint,
               int camera = 0) {
    const Eigen::Vector3d seen =
        map_->camera(camera).pose * (truePose.inverse() * world_[std::size_t(worldPoint)]);
    MapPointObservation &observation = map_->addObservation(keyFrame, mapPoint);
    observation.keyPoints.push_back(
        {camera, float(seen.x() / seen.z()), float(seen.y() / seen.z())});
    observation.depth = float(seen.norm());
  }

  // Stages the key frame at `mapPose`, seeing own points for old points
  // first .. first + count - 1 through `camera`, and the old points
  // `tracked` themselves (as tracking would have found them).
  KeyFrame &stage(const util::SE3 &mapPose, int first, int count, int camera = 0, int tracked = 0) {
    if (map_->stagingKeyFrame() != nullptr) map_->discardKeyFrame();
    KeyFrame &keyFrame = *map_->beginKeyFrame(kKeyFrame);
    keyFrame.time = 100.0;
    keyFrame.mapPose = keyFrame.odometryPose = mapPose;
    for (int i = first; i < first + count; ++i) {
      map_->addNewMapPoint(1000 + i).position =
          mapPose * (truth_.inverse() * world_[std::size_t(i)]);
      addDescriptor(1000 + i, recognition_test::withFlippedBits(descriptors_[i], 3, random_),
                    mapPose);
      observe(kKeyFrame, truth_, 1000 + i, i, camera);
    }
    for (int i = 0; i < tracked; ++i) observe(kKeyFrame, truth_, i, i, camera);
    return keyFrame;
  }

  util::SE3 driftedPose() const {
    return recognition_test::drifted(truth_, 5.0, Eigen::Vector3d(0.3, -0.2, 0.05));
  }

  bool search(bool tryMapPose, bool tryRansac, int camera = 0) {
    reRecognition_ = ReRecognition::create(parameters_, &publisher_);
    reRecognition_->setFirstSessionKeyFrameId(firstSessionKeyFrameId_);
    return reRecognition_->matchMapPointsOutsideLocalMap(
        *map_, *map_->stagingKeyFrame(), map_->camera(camera), tryMapPose, tryRansac, result_);
  }

  bool reported(int stage) const {
    return std::count(publisher_.calls.begin(), publisher_.calls.end(),
                      "stage " + std::to_string(stage)) == 1;
  }

  void expectNotRecognised() const {
    EXPECT_EQ(result_.matchedKeyFrame, nullptr);
    EXPECT_TRUE(result_.matches.empty());
    EXPECT_EQ(result_.pose.position, map_->stagingKeyFrame()->mapPose.position);
  }

  odometry::Parameters parameters_;
  std::shared_ptr<const tracker::Camera> trackerCamera_ = slam_test::eurocLikeCamera();
  std::unique_ptr<Map> map_ = Map::create();
  std::mt19937 random_{5};
  util::SE3 truth_ =
      util::SE3(Eigen::Vector3d(1.0, 2.0, 0.5),
                Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY())));
  util::SE3 oldPose_ = util::SE3(Eigen::Vector3d(1.2, 2.0, 0.4), truth_.orientation);
  std::vector<Eigen::Vector3d> world_;
  std::vector<DescriptorObservationImpl<32>> descriptors_;
  RecordingDebugPublisher publisher_;
  std::unique_ptr<ReRecognition> reRecognition_;
  ReRecognition::Result result_;
  std::int32_t firstSessionKeyFrameId_ = 0;
};

TEST_F(ReRecognitionTest, RecognisesAnOldPlaceAndFindsWhereTheKeyFrameIs) {
  addOldKeyFrame(1, 0.0, 0, kPoints);
  const KeyFrame &keyFrame = stage(driftedPose(), 0, 150);
  ASSERT_TRUE(search(false, true));
  ASSERT_NE(result_.matchedKeyFrame, nullptr);
  EXPECT_EQ(result_.matchedKeyFrame->id, 1);
  EXPECT_FALSE(result_.recognizedAtMapPose);
  EXPECT_LT(distance(result_.pose, truth_), 0.005);
  EXPECT_LT(angleDegrees(result_.pose, truth_), 0.05);
  EXPECT_EQ(result_.matches.size(), 150u);
  for (const cv::DMatch &match : result_.matches) {
    EXPECT_EQ(match.queryIdx, 1000 + match.trainIdx);
    EXPECT_EQ(match.distance, 3.0f);
  }
  // The verification's pose search is what the result reports.
  EXPECT_TRUE(result_.ransacResult.refined);
  EXPECT_LT(angleDegrees(result_.ransacResult.pose, truth_.inverse()), 0.05);

  const DebugPublisher::CurrentLoopClosureStats &stats = result_.stats;
  EXPECT_EQ(stats.keyFrameMapPointsWithDescriptors, 150u);
  EXPECT_EQ(stats.candidateCount, std::uint64_t(kPoints));
  EXPECT_EQ(stats.descriptorMatchCount, 150u);
  EXPECT_EQ(stats.ransacInlierCount, 150u);
  // The reprojection search finds the 150 pairs again: both lists together.
  EXPECT_EQ(stats.reprojectionMatchCount, 300u);
  EXPECT_EQ(stats.verifiedInlierCount, 150u);
  EXPECT_EQ(stats.bestVotes, 150);
  EXPECT_NEAR(stats.votedKeyFrameDistance, (keyFrame.mapPose.position - oldPose_.position).norm(),
              1e-9);
  for (const std::string &call : publisher_.calls)
    EXPECT_EQ(call.rfind("stage", 0), std::string::npos);
}

// The key frame's pose comes from the pose of the camera whose key points
// were used, through that camera's place on the rig.
TEST_F(ReRecognitionTest, KeyPointsOfTheSecondCameraGiveTheKeyFramePose) {
  addOldKeyFrame(1, 0.0, 0, kPoints);
  stage(driftedPose(), 0, 150, 1);
  ASSERT_TRUE(search(false, true, 1));
  EXPECT_LT(distance(result_.pose, truth_), 0.005);
  EXPECT_LT(angleDegrees(result_.pose, truth_), 0.05);
  // Searched with the first camera, none of the key points take part.
  EXPECT_FALSE(search(false, true, 0));
  EXPECT_TRUE(reported(DebugPublisher::kTooFewMatchInliers));
}

TEST_F(ReRecognitionTest, MostVotesWinAndEqualVotesElectTheSmallerId) {
  struct Case {
    const char *name;
    int firstOf7, countOf7, firstOf3, countOf3;
    int elected;
  };
  const Case cases[] = {
      {"equal votes", 0, 150, 0, 150, 3},
      {"key frame 7 sees 10 more", 0, 150, 0, 140, 7},
      {"key frame 3 sees 10 more", 0, 140, 0, 150, 3},
  };
  for (const Case &c : cases) {
    resetMap();
    // Key frame 7 is made first: the vote goes by id, not by age or order.
    addOldKeyFrame(7, 0.0, c.firstOf7, c.countOf7);
    addOldKeyFrame(3, 1.0, c.firstOf3, c.countOf3);
    stage(driftedPose(), 0, 150);
    ASSERT_TRUE(search(false, true)) << c.name;
    EXPECT_EQ(result_.matchedKeyFrame->id, c.elected) << c.name;
    EXPECT_EQ(result_.stats.bestVotes, 150) << c.name;
  }
}

TEST_F(ReRecognitionTest, RecentAndNeighbouringKeyFramesGiveNoCandidates) {
  // Less than loopCandidateMinAge (5 s) older.
  addOldKeyFrame(1, 95.5, 0, kPoints);
  stage(driftedPose(), 0, 150);
  EXPECT_FALSE(search(false, true));
  EXPECT_TRUE(reported(DebugPublisher::kNoCandidates));
  EXPECT_EQ(result_.stats.candidateCount, 0u);
  expectNotRecognised();

  // Old enough, but sharing 50 map points with the key frame: its
  // neighbourhood. With 49 shared it is a candidate's key frame.
  for (int shared : {50, 49}) {
    resetMap();
    addOldKeyFrame(1, 0.0, 0, kPoints);
    stage(driftedPose(), 50, 150, 0, shared);
    const bool recognised = search(false, true);
    if (shared == 50) {
      EXPECT_FALSE(recognised);
      EXPECT_TRUE(reported(DebugPublisher::kNoCandidates));
    } else {
      EXPECT_TRUE(recognised);
      // The points the key frame already sees are not candidates.
      EXPECT_EQ(result_.stats.candidateCount, std::uint64_t(kPoints - shared));
    }
  }
}

// A session that loads a map starts its clock again: the stored key frames
// may carry later times than the key frame being built, yet they are old.
// The session's own key frames still need the age.
TEST_F(ReRecognitionTest, KeyFramesOfAStoredMapAreOldEnoughWhateverTheirTimes) {
  for (std::int32_t firstSessionKeyFrame : {0, 2}) {
    firstSessionKeyFrameId_ = firstSessionKeyFrame;
    resetMap();
    addOldKeyFrame(1, 300.0, 0, 100);
    addOldKeyFrame(3, 99.0, 0, kPoints);
    stage(driftedPose(), 0, 150);
    const bool recognised = search(false, true);
    if (firstSessionKeyFrame == 0) {
      EXPECT_FALSE(recognised);
      EXPECT_TRUE(reported(DebugPublisher::kNoCandidates));
      continue;
    }
    ASSERT_TRUE(recognised);
    // Only the stored key frame's points are candidates, and only it votes.
    EXPECT_EQ(result_.stats.candidateCount, 100u);
    EXPECT_EQ(result_.matchedKeyFrame->id, 1);
    EXPECT_EQ(result_.stats.bestVotes, 100);
    EXPECT_LT(distance(result_.pose, truth_), 0.005);
    // The whole-map search of relocalisation takes every point, and the
    // stored key frame wins its vote too.
    result_ = ReRecognition::Result();
    ASSERT_TRUE(reRecognition_->matchAllMapPoints(*map_, *map_->stagingKeyFrame(), map_->camera(0),
                                                  result_));
    EXPECT_EQ(result_.matchedKeyFrame->id, 1);
  }
}

// At a correct map pose the key frame is recognised without a pose search
// once the reprojection search finds 75 matches; with 74 it stops there.
TEST_F(ReRecognitionTest, RecognitionAtTheMapPoseNeedsSeventyFiveMatches) {
  addOldKeyFrame(1, 0.0, 0, kPoints);
  stage(truth_, 0, 74);
  EXPECT_FALSE(search(true, false));
  EXPECT_TRUE(reported(DebugPublisher::kTooFewMatches));
  EXPECT_EQ(result_.stats.reprojectionMatchCount, 74u);
  EXPECT_EQ(result_.stats.verifiedInlierCount, 0u);
  EXPECT_FALSE(result_.recognizedAtMapPose);
  expectNotRecognised();

  stage(truth_, 0, 75);
  publisher_.calls.clear();
  ASSERT_TRUE(search(true, false));
  EXPECT_TRUE(result_.recognizedAtMapPose);
  EXPECT_EQ(result_.matches.size(), 75u);
  EXPECT_EQ(result_.matchedKeyFrame->id, 1);
  EXPECT_LT(distance(result_.pose, truth_), 0.005);
}

TEST_F(ReRecognitionTest, FailedStagesAreReported) {
  addOldKeyFrame(1, 0.0, 0, kPoints);
  // Ten matches are fewer than loopClosureMinInliers (15).
  stage(driftedPose(), 0, 10);
  EXPECT_FALSE(search(false, true));
  EXPECT_TRUE(reported(DebugPublisher::kTooFewMatchInliers));
  expectNotRecognised();

  // 40 good matches pass the first pose search, but 80 together with the
  // reprojection matches are only 40 once each: the verification fails.
  stage(driftedPose(), 0, 40);
  publisher_.calls.clear();
  EXPECT_FALSE(search(false, true));
  EXPECT_TRUE(reported(DebugPublisher::kVerificationFailed));
  EXPECT_EQ(result_.stats.reprojectionMatchCount, 80u);
  EXPECT_EQ(result_.stats.verifiedInlierCount, 40u);
  expectNotRecognised();

  // Verified, but no key frame has enough votes.
  parameters_.slam.relocalizationMinScore = 151;
  stage(driftedPose(), 0, 150);
  publisher_.calls.clear();
  EXPECT_FALSE(search(false, true));
  EXPECT_TRUE(reported(DebugPublisher::kNoKeyFrameElected));
  EXPECT_EQ(result_.stats.bestVotes, 150);
  expectNotRecognised();
  parameters_.slam.relocalizationMinScore = 150;
  EXPECT_TRUE(search(false, true));
}

}  // namespace
}  // namespace slam
