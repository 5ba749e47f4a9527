#include "slam/features/map_point_creator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "slam/features/descriptors.h"
#include "slam/features/features_test_helpers.h"
#include "slam/map/map.h"
#include "slam/map/map_search.h"
#include "slam/map/recording_debug_publisher.h"
#include "tracker/camera/track.h"

namespace slam {
namespace {

// Map-point creation on rendered views of the room.
class MapPointCreatorTest : public ::testing::Test {
 protected:
  struct View {
    Eigen::Matrix4d pose;  // camera 0 to world
    ::testing_support::RenderedImage first;
    cv::Mat second;
    std::unique_ptr<slam_test::TestFrameSet> frameSet;
  };

  // A view of camera 0 (and, when `stereo`, camera 1 of the stereo rig).
  View view(const Eigen::Matrix4d &pose, bool stereo) {
    View made;
    made.pose = pose;
    const auto poses = slam_test::rigCameraPoses(rig_, pose);
    made.first = slam_test::renderRoom(*rig_.cameras[0].camera, poses[0], true);
    std::vector<cv::Mat> images = {made.first.image};
    if (stereo) {
      made.second = slam_test::renderRoom(*rig_.cameras[1].camera, poses[1]).image;
      images.push_back(made.second);
    }
    ::testing_support::CameraRig rig = rig_;
    rig.cameras.resize(images.size());
    made.frameSet = std::make_unique<slam_test::TestFrameSet>(images, rig, parameters_);
    return made;
  }

  void makeCreator(const View &first, DebugPublisher *publisher = nullptr) {
    slam_test::addRigCameras(*map_, rig_, parameters_.slam);
    creator_ = MapPointCreator::create(&nextId_, *first.frameSet->frameSet, parameters_, publisher);
  }

  KeyFrame &beginKeyFrame(std::int32_t id, const View &at) {
    KeyFrame &keyFrame = *map_->beginKeyFrame(id);
    keyFrame.mapPose = util::SE3::fromMatrix(at.pose);
    if (map_->keyFrameCount() > 0) keyFrame.previous = &*map_->keyFramesReversed().begin();
    return keyFrame;
  }

  std::uint64_t create(KeyFrame &keyFrame, const View &at, const util::SE3 &relativePose,
                       const std::vector<tracker::Feature> *features = nullptr,
                       bool searchLocalMap = false) {
    return creator_->createMapPoints(*map_, keyFrame, *at.frameSet->frameSet, features,
                                     map_->camera(0), 458.0f, 1, trackToMapPoint_, mapPointToTrack_,
                                     searchLocalMap, relativePose, false);
  }

  // Relative distance error of the key frame's map points against the scene
  // point seen through their key point; sorted.
  std::vector<double> positionErrors(const KeyFrame &keyFrame, const View &at) {
    std::vector<double> errors;
    for (const MapPointObservation &observation : map_->keyFrameObservations(keyFrame.id)) {
      Eigen::Vector2f pixel;
      EXPECT_TRUE(map_->camera(0).model->measurementToPixel(
          Eigen::Vector2f(observation.keyPoints[0].x, observation.keyPoints[0].y), pixel));
      Eigen::Vector3d truth = Eigen::Vector3d::Zero();
      if (!slam_test::scenePoint(*slam_test::roomScene(), *rig_.cameras[0].camera, at.pose,
                                 pixel.cast<double>(), truth)) {
        continue;
      }
      const Eigen::Vector3d centre = at.pose.block<3, 1>(0, 3);
      errors.push_back((map_->mapPoint(observation.mapPoint, true).position - truth).norm() /
                       (truth - centre).norm());
    }
    std::sort(errors.begin(), errors.end());
    return errors;
  }

  // Three monocular key frames whose tracks lie half a pixel from ORB
  // corners, each track with a staged map point (see the tests below).
  void attachOverThreeKeyFrames(bool widerTableFirst);

  odometry::Parameters parameters_;
  ::testing_support::CameraRig rig_ = slam_test::eurocLikeStereoRig();
  std::unique_ptr<Map> map_ = Map::create();
  std::int32_t nextId_ = 0;
  std::unique_ptr<MapPointCreator> creator_;
  MapPointCreator::IdTable trackToMapPoint_, mapPointToTrack_;
};

TEST_F(MapPointCreatorTest, NothingWithoutDetector) {
  parameters_.slam.orbFeatureCount = 0;
  View at;
  at.pose = Eigen::Matrix4d::Identity();
  const cv::Mat blank(480, 752, CV_8UC1, cv::Scalar(100));
  at.frameSet = std::make_unique<slam_test::TestFrameSet>(std::vector<cv::Mat>{blank, blank}, rig_,
                                                          parameters_);
  makeCreator(at);
  KeyFrame &keyFrame = beginKeyFrame(1, at);
  EXPECT_EQ(create(keyFrame, at, util::SE3::identity()), 0u);
  EXPECT_TRUE(map_->keyFrameMapPoints(1).empty());
  EXPECT_EQ(nextId_, 0);
}

// One camera: the first key frame only keeps its key points; the second
// triangulates with the first from 30 cm away.
TEST_F(MapPointCreatorTest, MonocularKeyFrames) {
  parameters_.tracker.useStereo = false;
  const View first = view(slam_test::lookingPose({0.0, 0.0, 1.4}, 0.0), false);
  Eigen::Matrix4d secondPose = first.pose;
  secondPose.block<3, 1>(0, 3) += Eigen::Vector3d(0.0, 0.3, 0.0);
  const View second = view(secondPose, false);
  makeCreator(first);

  KeyFrame &firstKeyFrame = beginKeyFrame(1, first);
  EXPECT_EQ(create(firstKeyFrame, first, util::SE3::identity()), 0u);
  EXPECT_TRUE(map_->keyFrameMapPoints(1).empty());
  map_->commitKeyFrame();

  KeyFrame &secondKeyFrame = beginKeyFrame(2, second);
  const util::SE3 relative =
      util::SE3::fromMatrix(Eigen::Matrix4d(secondPose.inverse() * first.pose));
  const std::uint64_t made = create(secondKeyFrame, second, relative);
  EXPECT_GT(made, 150u);
  EXPECT_EQ(map_->keyFrameMapPoints(2).size(), made);
  const std::vector<double> errors = positionErrors(secondKeyFrame, second);
  const double median = errors[errors.size() / 2];
  const std::size_t far =
      std::count_if(errors.begin(), errors.end(), [](double e) { return e > 0.1; });
  std::printf(
      "monocular: %zu map points, median distance error %.2f %%, %zu off by more than 10 %%\n",
      errors.size(), 100 * median, far);
  EXPECT_LT(median, 0.02);
  EXPECT_LT(far, errors.size() / 20);
}

// Two cameras: every key point followed into the second image makes a map
// point with a depth measurement; the next key frame of one camera has no
// key points to triangulate with.
TEST_F(MapPointCreatorTest, StereoKeyFrame) {
  const View stereo = view(slam_test::lookingPose({0.0, 0.0, 1.4}, 1.57), true);
  makeCreator(stereo);
  KeyFrame &keyFrame = beginKeyFrame(1, stereo);
  const std::uint64_t made = create(keyFrame, stereo, util::SE3::identity());
  EXPECT_GT(made, 300u);
  EXPECT_EQ(map_->keyFrameMapPoints(1).size(), made);
  for (const MapPointObservation &observation : map_->keyFrameObservations(1)) {
    EXPECT_TRUE(observation.useDepth);
  }
  const std::vector<double> errors = positionErrors(keyFrame, stereo);
  std::printf("stereo: %zu map points, median distance error %.2f %%\n", errors.size(),
              100 * errors[errors.size() / 2]);
  EXPECT_LT(errors[errors.size() / 2], 0.01);
  map_->commitKeyFrame();

  const View mono = view(slam_test::lookingPose({0.0, 0.2, 1.4}, 1.57), false);
  KeyFrame &next = beginKeyFrame(2, mono);
  EXPECT_EQ(
      create(next, mono, util::SE3::fromMatrix(Eigen::Matrix4d(mono.pose.inverse() * stereo.pose))),
      0u);
}

// The debug images go out on the channels the publisher wants: the key points,
// the pyramid, the triangulation and the local-map search.
TEST_F(MapPointCreatorTest, DebugImages) {
  const View stereo = view(slam_test::lookingPose({0.0, 0.0, 1.4}, 0.5), true);
  for (const std::set<int> &wanted :
       {std::set<int>{0, 1, 2, 3}, std::set<int>{1, 3}, std::set<int>{}}) {
    RecordingDebugPublisher publisher(wanted);
    map_ = Map::create();
    makeCreator(stereo, &publisher);
    KeyFrame &keyFrame = beginKeyFrame(1, stereo);
    creator_->createMapPoints(*map_, keyFrame, *stereo.frameSet->frameSet, nullptr, map_->camera(0),
                              458.0f, 1, trackToMapPoint_, mapPointToTrack_, true,
                              util::SE3::identity(), false);
    std::vector<std::string> images;
    for (const std::string &call : publisher.calls) {
      if (call.rfind("image", 0) == 0) images.push_back(call);
    }
    std::vector<std::string> expected;
    for (int channel : {1, 0, 2, 3}) {
      if (wanted.count(channel)) expected.push_back("image " + std::to_string(channel));
    }
    EXPECT_EQ(images, expected);
    for (const cv::Mat &image : publisher.images) EXPECT_FALSE(image.empty());
  }
}

// Key points outside the part of the first image the second camera sees are
// matched against the local map instead: the key frame then sees local-map
// points without a depth.
TEST_F(MapPointCreatorTest, KeyPointsOutsideTheStereoOverlap) {
  parameters_.slam.matchNonStereoOverlap = true;
  const View first = view(slam_test::lookingPose({0.0, 0.0, 1.4}, 0.0), false);
  // Pairs of cameras (the one-camera view above has none): the second camera
  // sees the right half of the first one's image.
  parameters_.tracker.cameraOverlapMode = 3;
  parameters_.tracker.cameraOverlapFraction = 0.5f;
  Eigen::Matrix4d secondPose = first.pose;
  secondPose.block<3, 1>(0, 3) += Eigen::Vector3d(0.0, 0.2, 0.0);
  const View second = view(secondPose, true);
  makeCreator(second);
  // Key frame 1 sees the local map (ids from 1000); key frame 2 shares one
  // point with it and is the previous key frame of the new one.
  const auto descriptors = Descriptors::create(parameters_.slam);
  std::vector<MultiLevelKeyPoint> keyPoints;
  descriptors->createDetector(752, 480, parameters_.tracker)->detect(first.first.image, keyPoints);
  map_->addKeyFrame(1).mapPose = util::SE3::fromMatrix(first.pose);
  map_->addKeyFrame(2).mapPose = util::SE3::fromMatrix(first.pose);
  map_->setPreviousKeyFrame(2, 1);
  const std::vector<std::int32_t> local = slam_test::addViewMapPoints(
      *map_, 1, keyPoints, first.first, first.pose, *rig_.cameras[0].camera, 1000);
  const MapPointObservation shared = map_->observation(1, local[0]);
  map_->addObservation(2, local[0]) = shared;

  KeyFrame &keyFrame = beginKeyFrame(3, second);
  const std::uint64_t made = create(keyFrame, second, util::SE3::identity());
  std::size_t stereo = 0, matched = 0;
  for (const MapPointObservation &observation : map_->keyFrameObservations(3)) {
    if (observation.mapPoint >= 1000 && observation.mapPoint < 1000 + int(keyPoints.size())) {
      ++matched;
      EXPECT_EQ(observation.depth, -1.0f);
      EXPECT_FALSE(observation.useDepth);
      ASSERT_EQ(observation.keyPoints.size(), 1u);
      Eigen::Vector2f pixel;
      ASSERT_TRUE(map_->camera(0).model->measurementToPixel(
          Eigen::Vector2f(observation.keyPoints[0].x, observation.keyPoints[0].y), pixel));
      EXPECT_LT(pixel.x(), 376.0f);
    } else {
      ++stereo;
      EXPECT_TRUE(observation.useDepth);
    }
  }
  std::printf("%zu stereo map points, %zu local-map points matched outside the overlap\n", stereo,
              matched);
  EXPECT_EQ(made, stereo + matched);
  EXPECT_GT(stereo, 100u);
  EXPECT_GT(matched, 50u);
  // The shared point is the previous key frame's own: not a candidate.
  EXPECT_FALSE(map_->hasObservation(3, local[0]));
  MapSearch::create()->fullConsistencyCheck(*map_);
}

// With a positive radius, tracked map points take the descriptors of the
// nearest full-resolution ORB key point; before the map knows its descriptor
// size (the first triangulation sets it) nothing is stored.
void MapPointCreatorTest::attachOverThreeKeyFrames(bool widerTableFirst) {
  parameters_.tracker.useStereo = false;
  parameters_.slam.trackedFeatureOrbRadius = 2.0f;
  std::vector<View> views;
  for (int k = 0; k < 3; ++k) {
    views.push_back(view(slam_test::lookingPose({0.0, 0.15 * k, 1.4}, 0.0), false));
  }
  makeCreator(views[0]);
  const auto descriptors = Descriptors::create(parameters_.slam);
  const auto detector = descriptors->createDetector(752, 480, parameters_.tracker);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    KeyFrame &keyFrame = beginKeyFrame(k + 1, views[k]);
    // Tracks half a pixel from the first ten full-resolution ORB corners, each
    // with a staged map point 3 m away.
    std::vector<MultiLevelKeyPoint> keyPoints;
    detector->detect(views[k].first.image, keyPoints);
    std::vector<tracker::Feature> features;
    std::vector<std::int32_t> tracked;
    for (const MultiLevelKeyPoint &keyPoint : keyPoints) {
      if (keyPoint.descriptors[0].level != 0 || features.size() == 10) continue;
      tracker::Feature feature;
      feature.id = int(features.size()) + 100 * k;
      feature.cameras = {0, -1};
      feature.status[0] = tracker::TrackStatus::TRACKED;
      feature.points[0] = {keyPoint.position.x() + 0.5f, keyPoint.position.y()};
      feature.depth = 3.0f;
      features.push_back(feature);
      const std::int32_t id = 10000 + feature.id;
      map_->addNewMapPoint(id).position = keyFrame.mapPose * Eigen::Vector3d(0.0, 0.0, 3.0);
      map_->addObservation(keyFrame.id, id).keyPoints.push_back({0, 0.0f, 0.0f});
      trackToMapPoint_[feature.id] = id;
      tracked.push_back(id);
    }
    const util::SE3 relative =
        k == 0
            ? util::SE3::identity()
            : util::SE3::fromMatrix(Eigen::Matrix4d(views[k].pose.inverse() * views[k - 1].pose));
    if (widerTableFirst && k == 2) {
      // Another map point's descriptor of 64 bytes is the map's last entry.
      DescriptorObservationImpl<64> wide;
      map_->addNewMapPoint(99999);
      map_->addDescriptor(99999, wide, 64);
      ASSERT_EQ(map_->descriptorSize(), 64u);
    }
    create(keyFrame, views[k], relative, &features);
    for (std::int32_t id : tracked) {
      EXPECT_EQ(map_->hasDescriptors(id), k == 2) << id;
      if (k == 2) {
        EXPECT_FLOAT_EQ(map_->observation(keyFrame.id, id).depth, 3.0f);
      }
    }
    if (k == 2) {
      // The ORB descriptors are stored as what they are, 32 bytes.
      EXPECT_EQ(map_->descriptorSize(), 32u);
      const auto corner = std::find_if(keyPoints.begin(), keyPoints.end(),
                                       [&](const auto &p) { return p.descriptors[0].level == 0; });
      ASSERT_NE(corner, keyPoints.end());
      const std::uint8_t *stored = map_->descriptors(10200).begin()->descriptor();
      EXPECT_TRUE(std::equal(stored, stored + 32, corner->descriptors[0].descriptor.begin()));
    }
    map_->commitKeyFrame();
  }
  // The descriptors seen from the key frame at the map point's distance.
  const DescriptorObservation &first = *map_->descriptors(10200).begin();
  EXPECT_NEAR(first.logDistance, std::log(3.0 / 458.0), 1e-5);
  EXPECT_NEAR(first.direction[2], views[2].pose(2, 2), 1e-5);
}

TEST_F(MapPointCreatorTest, TrackedMapPointsTakeOrbDescriptors) { attachOverThreeKeyFrames(false); }

// The map's descriptor size is that of its last entries; wider ones (64
// bytes) before the key frame must not make the 32-byte ORB descriptors be
// read as 64 bytes.
TEST_F(MapPointCreatorTest, OrbDescriptorsKeepTheirSizeAfterWiderOnes) {
  attachOverThreeKeyFrames(true);
}

// Fresh map points of a key frame, seen by it alone, are re-linked to the
// local-map points they match by reprojection; with merge, the fresh points
// take the local-map points' places instead.
TEST_F(MapPointCreatorTest, LocalMapSearch) {
  const View first = view(slam_test::lookingPose({0.0, 0.0, 1.4}, 0.0), false);
  Eigen::Matrix4d secondPose = first.pose;
  secondPose.block<3, 1>(0, 3) += Eigen::Vector3d(0.0, 0.3, 0.0);
  const View second = view(secondPose, false);
  const auto descriptors = Descriptors::create(parameters_.slam);
  const auto detector = descriptors->createDetector(752, 480, parameters_.tracker);
  std::vector<MultiLevelKeyPoint> firstKeyPoints, secondKeyPoints;
  detector->detect(first.first.image, firstKeyPoints);
  detector->detect(second.first.image, secondKeyPoints);

  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge);
    map_ = Map::create();
    makeCreator(first);
    // Key frames 1 and 2 at the first view see the local map (ids from 1000).
    map_->addKeyFrame(1).mapPose = util::SE3::fromMatrix(first.pose);
    map_->addKeyFrame(2).mapPose = util::SE3::fromMatrix(first.pose);
    map_->setPreviousKeyFrame(2, 1);
    for (std::int32_t id : slam_test::addViewMapPoints(*map_, 1, firstKeyPoints, first.first,
                                                       first.pose, *rig_.cameras[0].camera, 1000)) {
      const MapPointObservation seen = map_->observation(1, id);
      map_->addObservation(2, id) = seen;
    }
    // Key frame 3 at the second view, with fresh points (ids from 5000); the
    // first of them is also seen by key frame 2, the second is tracked.
    KeyFrame &keyFrame = beginKeyFrame(3, second);
    const std::vector<std::int32_t> fresh = slam_test::addViewMapPoints(
        *map_, 3, secondKeyPoints, second.first, second.pose, *rig_.cameras[0].camera, 5000, true);
    map_->addObservation(2, fresh[0]).keyPoints.push_back({0, 0.0f, 0.0f});
    mapPointToTrack_ = {{fresh[1], 77}};
    const Eigen::Vector3d sharedPosition = map_->mapPoint(fresh[0], true).position;
    const std::size_t local0 = map_->mapPointCount();

    const std::uint64_t relinked =
        creator_->searchLocalMapByReprojection(*map_, keyFrame, nullptr, *second.frameSet->frameSet,
                                               mapPointToTrack_, map_->camera(0), true, merge);
    std::printf("%zu fresh map points, %llu re-linked\n", fresh.size(),
                static_cast<unsigned long long>(relinked));
    EXPECT_GT(relinked, fresh.size() / 2);
    // Never offered: the point seen twice and the tracked one.
    EXPECT_TRUE(map_->hasObservation(3, fresh[0]));
    EXPECT_EQ(map_->mapPoint(fresh[0], true).position, sharedPosition);
    EXPECT_TRUE(map_->hasObservation(3, fresh[1]));

    MapSearch::create()->fullConsistencyCheck(*map_);
    // Key frame 3 sees exactly as many points as before.
    EXPECT_EQ(map_->keyFrameMapPoints(3).size(), fresh.size());
    std::size_t local = 0, survivors = 0;
    for (std::int32_t id : map_->keyFrameMapPoints(3)) {
      if (id < 5000) {
        ++local;
        EXPECT_EQ(map_->observerCount(id), 3u);
      } else if (map_->observerCount(id) == 3) {
        ++survivors;  // merged: a fresh point that took a local point's place
      }
    }
    if (merge) {
      EXPECT_EQ(local, 0u);
      EXPECT_EQ(survivors, relinked);
      EXPECT_EQ(map_->mapPointCount(), local0 - relinked);
    } else {
      EXPECT_EQ(local, relinked);
      EXPECT_EQ(survivors, 0u);
      // The re-linked fresh points are gone.
      std::size_t freshLeft = 0;
      for (std::int32_t id : fresh) freshLeft += map_->hasMapPoint(id, true);
      EXPECT_EQ(freshLeft, fresh.size() - relinked);
    }
  }
}

}  // namespace
}  // namespace slam
