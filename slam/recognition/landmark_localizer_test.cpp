#include "slam/recognition/landmark_localizer.h"

#include <gtest/gtest.h>

#include <vector>

#include "parameters/parameters.h"
#include "slam/map/deduplicator.h"
#include "slam/recognition/recognition_test_helpers.h"

namespace slam {
namespace {

using recognition_test::angleDegrees;
using recognition_test::distance;

// A tag 3 m in front of a row of level cameras: committed key frames 1 and
// 2 and the staging key frame 3, chained by odometry constraints. The map's
// frame is the world's turned by 30 degrees and shifted 2 m, as a map that
// started without landmarks would have it.
class LandmarkLocalizerTest : public ::testing::Test {
 protected:
  LandmarkLocalizerTest() {
    parameters_.slam.useLandmarks = true;
    parameters_.slam.useVioAbsolutePrior = false;
    for (int i = 0; i < 2; ++i) {
      Camera &camera = map_->addCamera(i);
      camera.model = Camera::Model::fromTrackerCamera(parameters_.slam, trackerCamera_);
    }
    map_->camera(1).pose =
        util::SE3(Eigen::Vector3d(-0.11, 0.0, 0.0), Eigen::Quaterniond::Identity());
    Landmark &landmark = map_->addLandmark(1);
    landmark.pose =
        util::SE3::fromMatrix(slam_test::lookingPose(Eigen::Vector3d(0.3, 3.0, 1.0), -M_PI / 2));
    const double h = 0.25;
    for (const Eigen::Vector3d &corner : {Eigen::Vector3d(-h, h, 0), Eigen::Vector3d(h, h, 0),
                                          Eigen::Vector3d(h, -h, 0), Eigen::Vector3d(-h, -h, 0)}) {
      landmark.corners.push_back(landmark.pose * corner);
    }
    for (int id = 1; id <= 3; ++id) {
      truth_.push_back(util::SE3::fromMatrix(
          slam_test::lookingPose(Eigen::Vector3d(0.3 * (id - 1), 0.0, 1.0), M_PI / 2)));
    }
    for (int id = 1; id <= 3; ++id) {
      KeyFrame &keyFrame = id < 3 ? map_->addKeyFrame(id) : *map_->beginKeyFrame(id);
      keyFrame.time = id;
      keyFrame.mapPose = keyFrame.odometryPose = mapFrame_ * truth(id);
      if (id > 1) {
        map_->setPreviousKeyFrame(id, id - 1);
        const util::SE3 relative = keyFrame.odometryPose.inverse() * (mapFrame_ * truth(id - 1));
        Uncertainty uncertainty{};
        for (int i = 0; i < 3; ++i) uncertainty[i * 4] = uncertainty[9 + i * 4] = 1e-6f;
        map_->addVioConstraint(id - 1, id) = VioConstraint(relative, uncertainty);
      }
    }
  }

  const util::SE3 &truth(int id) const { return truth_[std::size_t(id - 1)]; }

  // The tag as the key frame's camera sees it: the camera-to-tag pose and
  // the corners' normalised coordinates, reversed when `wrongCorners`. An
  // existing observation is rewritten (adding it again would list it twice).
  void observeTag(int keyFrame, int camera = 0, bool wrongCorners = false) {
    const Landmark &landmark = map_->landmark(1);
    const util::SE3 cameraToWorld = truth(keyFrame) * map_->camera(camera).pose.inverse();
    LandmarkObservation &observation = map_->hasLandmarkObservation(keyFrame, 1)
                                           ? map_->landmarkObservation(keyFrame, 1)
                                           : map_->addLandmarkObservation(keyFrame, 1);
    observation.camera = camera;
    observation.pose = landmark.pose.inverse() * cameraToWorld;
    observation.corners.clear();
    for (const Eigen::Vector3d &corner : landmark.corners) {
      const Eigen::Vector3d seen = cameraToWorld.inverse() * corner;
      observation.corners.emplace_back(seen.x() / seen.z(), seen.y() / seen.z());
    }
    if (wrongCorners) std::reverse(observation.corners.begin(), observation.corners.end());
  }

  odometry::Parameters parameters_;
  std::shared_ptr<const tracker::Camera> trackerCamera_ = slam_test::eurocLikeCamera();
  std::unique_ptr<Map> map_ = Map::create();
  std::vector<util::SE3> truth_;
  util::SE3 mapFrame_ = recognition_test::drifted(util::SE3(), 30.0, Eigen::Vector3d(2, -1, 0));
  std::unique_ptr<Deduplicator> deduplicator_ = Deduplicator::create();
  std::unique_ptr<LoopClosureOptimizer> optimizer_ =
      LoopClosureOptimizer::create(parameters_, deduplicator_.get(), nullptr);
  std::unique_ptr<LandmarkLocalizer> localizer_ =
      LandmarkLocalizer::create(parameters_.slam, optimizer_.get());
  ReRecognition::Result result_;
};

TEST_F(LandmarkLocalizerTest, MovesTheMapOntoTheLandmarksOnceEnoughAreSeen) {
  // The staging key frame sees no landmark.
  observeTag(1);
  observeTag(2);
  EXPECT_FALSE(localizer_->localize(*map_, result_));

  // Two observations in the whole map are fewer than landmarkMinObservations.
  map_->removeLandmarkObservation(2, 1);
  observeTag(3);
  result_.matchedKeyFrame = &map_->keyFrame(1, false);
  EXPECT_FALSE(localizer_->localize(*map_, result_));
  EXPECT_EQ(result_.matchedKeyFrame, nullptr);
  EXPECT_FALSE(localizer_->isLocalized());
  EXPECT_LT(distance(map_->keyFrame(1, false).mapPose, mapFrame_ * truth(1)), 1e-9);

  // With three, the map is moved and solved: every key frame where it is.
  observeTag(2);
  ASSERT_TRUE(localizer_->localize(*map_, result_));
  EXPECT_TRUE(localizer_->isLocalized());
  for (int id = 1; id <= 3; ++id) {
    const KeyFrame &keyFrame = map_->keyFrame(id, true);
    EXPECT_LT(distance(keyFrame.mapPose, truth(id)), 1e-3) << id;
    EXPECT_LT(angleDegrees(keyFrame.mapPose, truth(id)), 0.05) << id;
  }
  // None of this counted as a failure.
  parameters_.slam.landmarkResetKeyFrames = 1;
  EXPECT_FALSE(localizer_->shouldResetMap(*map_));
}

// Before the first success, the key frame is placed where its first
// landmark observation puts it (through the observing camera's place on the
// rig) and the committed key frames move with it; map points stay. A solve
// that fails leaves that placement in the map.
TEST_F(LandmarkLocalizerTest, FirstObservationPlacesTheMapThroughItsCamera) {
  observeTag(1, 0, true);
  observeTag(2, 0, true);
  observeTag(3, 1);
  map_->addMapPoint(9).position = Eigen::Vector3d(1, 2, 3);
  EXPECT_FALSE(localizer_->localize(*map_, result_));
  for (int id = 1; id <= 3; ++id) {
    const KeyFrame &keyFrame = map_->keyFrame(id, true);
    EXPECT_LT(distance(keyFrame.mapPose, truth(id)), 1e-9) << id;
    EXPECT_LT(angleDegrees(keyFrame.mapPose, truth(id)), 1e-6) << id;
  }
  EXPECT_EQ(map_->mapPoint(9, false).position, Eigen::Vector3d(1, 2, 3));

  // With every observation right, the solve keeps the key frame there.
  observeTag(1);
  observeTag(2);
  ASSERT_TRUE(localizer_->localize(*map_, result_));
  EXPECT_LT(distance(map_->stagingKeyFrame()->mapPose, truth(3)), 1e-3);
  EXPECT_LT(angleDegrees(map_->stagingKeyFrame()->mapPose, truth(3)), 0.05);
}

TEST_F(LandmarkLocalizerTest, TenFailedSolvesInARowAskForAFreshMap) {
  observeTag(1, 0, true);
  observeTag(2, 0, true);
  observeTag(3, 0, true);
  ASSERT_EQ(parameters_.slam.landmarkResetKeyFrames, 10u);
  for (int attempt = 1; attempt <= 10; ++attempt) {
    EXPECT_FALSE(localizer_->localize(*map_, result_)) << attempt;
    EXPECT_EQ(localizer_->shouldResetMap(*map_), attempt == 10) << attempt;
  }
  // The count starts again.
  EXPECT_FALSE(localizer_->shouldResetMap(*map_));
  EXPECT_FALSE(localizer_->isLocalized());

  // A success in between restarts it too; 0 never asks.
  for (int attempt = 0; attempt < 9; ++attempt) localizer_->localize(*map_, result_);
  observeTag(1);
  observeTag(2);
  observeTag(3);
  EXPECT_TRUE(localizer_->localize(*map_, result_));
  observeTag(3, 0, true);
  EXPECT_FALSE(localizer_->localize(*map_, result_));
  EXPECT_FALSE(localizer_->shouldResetMap(*map_));

  parameters_.slam.landmarkResetKeyFrames = 0;
  for (int attempt = 0; attempt < 12; ++attempt) localizer_->localize(*map_, result_);
  EXPECT_FALSE(localizer_->shouldResetMap(*map_));
}

TEST_F(LandmarkLocalizerTest, AnEmptyMapIsNeverReset) {
  parameters_.slam.landmarkResetKeyFrames = 1;
  observeTag(3, 0, true);
  observeTag(1, 0, true);
  observeTag(2, 0, true);
  EXPECT_FALSE(localizer_->localize(*map_, result_));
  auto empty = Map::create();
  EXPECT_FALSE(localizer_->shouldResetMap(*empty));
  EXPECT_TRUE(localizer_->shouldResetMap(*map_));
}

}  // namespace
}  // namespace slam
