#include "slam/features/triangulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "slam/features/descriptors.h"
#include "slam/features/features_test_helpers.h"
#include "slam/map/frame_set_access.h"
#include "slam/map/map.h"
#include "tracker/image/depth_frame.h"
#include "util/bitmap.h"

namespace slam {
namespace {

MultiLevelKeyPoint keyPointAt(const Eigen::Vector2d &pixel, int level = 0) {
  MultiLevelKeyPoint keyPoint;
  keyPoint.position = pixel.cast<float>();
  keyPoint.descriptors.push_back({{}, level, 0.0f});
  keyPoint.descriptors[0].descriptor[0] = 0x5a;
  return keyPoint;
}

// Monocular triangulation between two key frames of one camera, with key
// points placed at the exact projections of known points.
class MonocularTriangulationTest : public ::testing::Test {
 protected:
  MonocularTriangulationTest() {
    ::testing_support::CameraRig rig;
    rig.cameras.push_back({trackerCamera_, Eigen::Matrix4d::Identity()});
    frameSet_ = std::make_unique<slam_test::TestFrameSet>(
        std::vector<cv::Mat>{cv::Mat(480, 752, CV_8UC1, cv::Scalar(0))}, rig, parameters_);
    slam_test::addRigCameras(*map_, rig, parameters_.slam);
    triangulator_ = Triangulator::create(*frameSet_->frameSet, &nextId_, parameters_);
    // The previous key frame sits at the origin, the current one 40 cm to the
    // right and 10 cm ahead, turned by 5 degrees.
    previousPose_ = util::SE3::identity();
    currentPose_ = util::SE3(Eigen::Vector3d(0.4, 0.0, 0.1),
                             Eigen::Quaterniond(Eigen::AngleAxisd(0.09, Eigen::Vector3d::UnitY())));
    map_->addKeyFrame(1).mapPose = previousPose_;
    current_ = map_->beginKeyFrame(2);
    current_->mapPose = currentPose_;
  }

  // Pixel of a map point in a key frame at `pose` (camera 0 = key frame).
  Eigen::Vector2d pixelOf(const util::SE3 &pose, const Eigen::Vector3d &point) const {
    Eigen::Vector2d pixel;
    EXPECT_TRUE(trackerCamera_->rayToPixel(pose.inverse() * point, pixel));
    return pixel;
  }

  void addPair(const Eigen::Vector3d &point) {
    previous_.push_back(keyPointAt(pixelOf(previousPose_, point)));
    current_keyPoints_.push_back(keyPointAt(pixelOf(currentPose_, point)));
    matches_.emplace_back(int(current_keyPoints_.size() - 1), int(previous_.size() - 1), 0.0f);
  }

  // Relative pose: the previous key frame's frame into the current one's.
  util::SE3 relativePose() const { return currentPose_.inverse() * previousPose_; }

  std::size_t triangulate() {
    return triangulator_->triangulateMonocular(*map_, map_->camera(0), 458.0f, matches_, previous_,
                                               current_keyPoints_, relativePose(), *current_);
  }

  odometry::Parameters parameters_;
  std::shared_ptr<const tracker::Camera> trackerCamera_ = slam_test::eurocLikeCamera();
  std::unique_ptr<slam_test::TestFrameSet> frameSet_;
  std::unique_ptr<Map> map_ = Map::create();
  std::int32_t nextId_ = 100;
  std::unique_ptr<Triangulator> triangulator_;
  util::SE3 previousPose_, currentPose_;
  KeyFrame *current_ = nullptr;
  std::vector<MultiLevelKeyPoint> previous_, current_keyPoints_;
  std::vector<cv::DMatch> matches_;
};

TEST_F(MonocularTriangulationTest, RecoversPointsWithTheirRecords) {
  const std::vector<Eigen::Vector3d> points = {
      {0.3, -0.2, 2.0}, {-0.5, 0.4, 3.5}, {1.0, 0.1, 6.0}, {0.2, 0.3, 12.0}};
  for (const Eigen::Vector3d &point : points) addPair(point);
  previous_[2].descriptors.push_back({{}, 3, 10.0f});  // a second level
  ASSERT_EQ(triangulate(), points.size());
  ASSERT_EQ(nextId_, 104);
  ASSERT_EQ(matches_.size(), points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::int32_t id = 100 + int(i);
    SCOPED_TRACE(id);
    ASSERT_TRUE(map_->hasMapPoint(id, true));
    EXPECT_FALSE(map_->hasMapPoint(id, false));  // staged with the key frame
    // Key points are single-precision pixels: 1e-4 px at 458 px focal length.
    EXPECT_LT((map_->mapPoint(id, true).position - points[i]).norm(),
              2e-6 * points[i].squaredNorm());
    const MapPointObservation &observation = map_->observation(2, id);
    EXPECT_FALSE(observation.useDepth);
    EXPECT_NEAR(observation.depth, (currentPose_.inverse() * points[i]).norm(), 1e-3);
    ASSERT_EQ(observation.keyPoints.size(), 1u);
    EXPECT_EQ(observation.keyPoints[0].camera, 0);
    // The descriptor observations: one per descriptor of the current key
    // point, seen from the current key frame.
    int descriptors = 0;
    for (const DescriptorObservation &d : map_->descriptors(id)) {
      ++descriptors;
      const Eigen::Vector3f direction =
          (points[i] - currentPose_.position).normalized().cast<float>();
      EXPECT_NEAR(
          (Eigen::Vector3f(d.direction[0], d.direction[1], d.direction[2]) - direction).norm(),
          0.0f, 1e-4f);
      EXPECT_NEAR(d.logDistance, std::log((currentPose_.inverse() * points[i]).norm() / 458.0),
                  1e-4);
      EXPECT_EQ(d.descriptor()[0], 0x5a);
    }
    EXPECT_EQ(descriptors, 1);
    EXPECT_LE(matches_[i].distance, 1e-8f);
  }
  EXPECT_EQ(map_->descriptorSize(), 32u);
}

TEST_F(MonocularTriangulationTest, RefusesParallelRaysAndPointsBehind) {
  // No motion: every pair of rays is parallel.
  currentPose_ = previousPose_;
  current_->mapPose = currentPose_;
  addPair({0.3, -0.2, 2.0});
  addPair({-1.0, 0.5, 4.0});
  EXPECT_EQ(triangulate(), 0u);
  EXPECT_TRUE(matches_.empty());

  // Rays that meet behind both key frames, with no reprojection error: the
  // current key frame sees (0.1, 0) on its normalised plane, the previous one
  // (-0.1, 0) from 20 cm to the left.
  currentPose_ = util::SE3::identity();
  current_->mapPose = currentPose_;
  previousPose_ = util::SE3(Eigen::Vector3d(-0.2, 0.0, 0.0), Eigen::Quaterniond::Identity());
  previous_ = {keyPointAt(pixelOf(previousPose_, previousPose_ * Eigen::Vector3d(-0.1, 0.0, 1.0)))};
  current_keyPoints_ = {keyPointAt(pixelOf(currentPose_, Eigen::Vector3d(0.1, 0.0, 1.0)))};
  matches_ = {cv::DMatch(0, 0, 0.0f)};
  EXPECT_EQ(triangulate(), 0u);
  EXPECT_EQ(nextId_, 100);
}

// Two current key points matched to one previous key point both become map
// points; the rewritten matches keep the one with the smaller error.
TEST_F(MonocularTriangulationTest, SharedPreviousKeyPoint) {
  const Eigen::Vector3d point(0.3, -0.2, 3.0);
  addPair(point);
  // A second current key point half a pixel away, matched to the same
  // previous key point: its rays nearly meet, with a larger error.
  current_keyPoints_.push_back(
      keyPointAt(pixelOf(currentPose_, point) + Eigen::Vector2d(0.0, 0.5)));
  matches_.emplace_back(1, 0, 0.0f);
  std::swap(matches_[0], matches_[1]);
  EXPECT_EQ(triangulate(), 2u);
  EXPECT_TRUE(map_->hasMapPoint(100, true));
  EXPECT_TRUE(map_->hasMapPoint(101, true));
  ASSERT_EQ(matches_.size(), 1u);
  EXPECT_EQ(matches_[0].queryIdx, 0);
  EXPECT_EQ(matches_[0].trainIdx, 0);
}

// A rendered stereo pair of the room seen by the EuRoC-like rig.
class StereoTriangulationTest : public ::testing::Test {
 protected:
  void render(const Eigen::Matrix4d &firstCameraToWorld) {
    cameraPoses_ = slam_test::rigCameraPoses(rig_, firstCameraToWorld);
    const auto first = slam_test::renderRoom(*rig_.cameras[0].camera, cameraPoses_[0], true);
    const auto second = slam_test::renderRoom(*rig_.cameras[1].camera, cameraPoses_[1]);
    depth_ = first.depth;
    frameSet_ = std::make_unique<slam_test::TestFrameSet>(
        std::vector<cv::Mat>{first.image, second.image}, rig_, parameters_);
    const auto descriptors = Descriptors::create(parameters_.slam);
    descriptors->createDetector(752, 480, parameters_.tracker)->detect(first.image, keyPoints_);
    resetMap();
  }

  void resetMap() {
    map_ = Map::create();
    slam_test::addRigCameras(*map_, rig_, parameters_.slam);
    keyFrame_ = map_->beginKeyFrame(1);
  }

  // Gives the first frame a depth image of one value (millimetres), with no
  // reading (0) in its first `columnsWithout` columns.
  std::shared_ptr<tracker::DepthFrame> constantDepth(int millimetres, int columnsWithout = 0) {
    std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(parameters_);
    depth->initialize(752, 480, 0.001, true, rig_.cameras[0].camera, rig_.cameras[0].camera,
                      nullptr, nullptr);
    std::shared_ptr<util::Bitmap> bitmap =
        util::Bitmap::createFilledWithType(752, 480, 1, util::Bitmap::DataType::UINT16);
    bitmap->getMat().setTo(cv::Scalar(millimetres));
    bitmap->getMat().colRange(0, columnsWithout).setTo(cv::Scalar(0));
    depth->setDepth(bitmap, nullptr);
    frameSet_->frameSet->frames[0]->derivedData = depth;
    return depth;
  }

  std::size_t triangulate() {
    const auto triangulator = Triangulator::create(*frameSet_->frameSet, &nextId_, parameters_);
    return triangulator->triangulateStereo(*map_, *frameSet_->frameSet, map_->camera(0),
                                           map_->camera(1), 458.0f, keyPoints_, setAside_, ids_,
                                           *keyFrame_);
  }

  odometry::Parameters parameters_;
  ::testing_support::CameraRig rig_ = slam_test::eurocLikeStereoRig();
  std::vector<Eigen::Matrix4d> cameraPoses_;
  cv::Mat depth_;
  std::unique_ptr<slam_test::TestFrameSet> frameSet_;
  std::unique_ptr<Map> map_ = Map::create();
  KeyFrame *keyFrame_ = nullptr;
  std::int32_t nextId_ = 0;
  std::vector<MultiLevelKeyPoint> keyPoints_, setAside_;
  std::vector<std::uint32_t> ids_;
};

// Key points followed into the second image by the tracker's optical flow
// give their distance within 1 % at 2 to 5 m (away from the edges of nearer
// surfaces, where the second camera sees another background).
TEST_F(StereoTriangulationTest, DepthsFromOpticalFlow) {
  render(slam_test::lookingPose(Eigen::Vector3d(0.3, 0.2, 1.3), 0.2, 0.15));
  const std::vector<MultiLevelKeyPoint> detected = keyPoints_;
  // Without and with a predicted starting point 3 m away.
  for (const bool prediction : {false, true}) {
    SCOPED_TRACE(prediction);
    parameters_.slam.stereoMatchPrediction = prediction;
    resetMap();
    keyPoints_ = detected;
    const std::size_t made = triangulate();
    ASSERT_EQ(made, keyPoints_.size());
    ASSERT_EQ(ids_.size(), keyPoints_.size());
    ASSERT_GT(made, 0.8 * detected.size());

    int inRange = 0, within = 0;
    std::vector<double> errors;
    for (std::size_t i = 0; i < keyPoints_.size(); ++i) {
      const std::int32_t id = std::int32_t(ids_[i]);
      const MapPointObservation &observation = map_->observation(1, id);
      EXPECT_TRUE(observation.useDepth);
      ASSERT_EQ(observation.keyPoints.size(), 1u);
      Eigen::Vector3d truth = Eigen::Vector3d::Zero();
      ASSERT_TRUE(slam_test::scenePoint(*slam_test::roomScene(), *rig_.cameras[0].camera,
                                        cameraPoses_[0], keyPoints_[i].position.cast<double>(),
                                        truth));
      const double trueDistance = (truth - cameraPoses_[0].block<3, 1>(0, 3)).norm();
      if (trueDistance < 2.0 || trueDistance > 5.0) continue;
      if (slam_test::depthJumps(depth_, keyPoints_[i].position, 8.0f)) continue;
      ++inRange;
      // The key frame is at the map origin: the point's position is in the
      // first camera's frame.
      const double distance = map_->mapPoint(id, true).position.norm();
      const double error = std::abs(distance - trueDistance) / trueDistance;
      EXPECT_NEAR(observation.depth, distance, 1e-5 * distance);
      errors.push_back(error);
      if (error <= 0.01) ++within;
    }
    ASSERT_GT(inRange, 150);
    std::sort(errors.begin(), errors.end());
    std::printf(
        "prediction %d: %d key points at 2-5 m, %d within 1 %%, median error %.3f %%, 95th "
        "percentile %.3f %%\n",
        int(prediction), inRange, within, 100 * errors[errors.size() / 2],
        100 * errors[errors.size() * 95 / 100]);
    EXPECT_GE(within, 0.97 * inRange);
  }
}

// With two key points per stereo point, each observation carries the key
// point of both cameras and no depth measurement; a depth image is then not
// used either.
TEST_F(StereoTriangulationTest, SecondCameraKeyPoints) {
  parameters_.slam.useStereoSecondObservations = true;
  render(slam_test::lookingPose(Eigen::Vector3d(0.0, 0.0, 1.4), 1.0, 0.0));
  const std::shared_ptr<tracker::DepthFrame> depth = constantDepth(1000);
  ASSERT_GT(triangulate(), 200u);
  for (std::uint32_t id : ids_) {
    const MapPointObservation &observation = map_->observation(1, std::int32_t(id));
    EXPECT_FALSE(observation.useDepth);
    ASSERT_EQ(observation.keyPoints.size(), 2u);
    EXPECT_EQ(observation.keyPoints[0].camera, 0);
    EXPECT_EQ(observation.keyPoints[1].camera, 1);
    // The room is farther than the 1 m of the depth image.
    EXPECT_GT(observation.depth, 1.3f);
  }
}

// With a depth image the distance is read there: the minimum distance is
// exclusive, the maximum inclusive.
TEST_F(StereoTriangulationTest, DepthImageBounds) {
  render(slam_test::lookingPose(Eigen::Vector3d(0.0, 0.0, 1.4), 1.0, 0.0));
  const std::shared_ptr<tracker::DepthFrame> depth = constantDepth(2000);
  const Eigen::Vector2f pixel(300.0f, 200.0f);
  const double d = depth->getDepth(pixel.x(), pixel.y());
  ASSERT_NEAR(d, 2.0, 0.2);
  struct Case {
    double minDistance, maxDistance;
    bool made;
  };
  for (const Case &c : {Case{std::nextafter(d, 0.0), d, true}, Case{d, 10.0, false},
                        Case{0.25, std::nextafter(d, 0.0), false}}) {
    parameters_.odometry.triangulationMinDistance = c.minDistance;
    parameters_.odometry.triangulationMaxDistance = c.maxDistance;
    keyPoints_ = {keyPointAt(pixel.cast<double>())};
    ASSERT_EQ(triangulate(), c.made ? 1u : 0u) << c.minDistance << " " << c.maxDistance;
    if (!c.made) continue;
    const MapPointObservation &observation = map_->observation(1, std::int32_t(ids_[0]));
    EXPECT_TRUE(observation.useDepth);
    EXPECT_EQ(observation.keyPoints.size(), 1u);
    EXPECT_NEAR(observation.depth, d, 1e-6);
  }
}

// Where the depth image has no reading (its holes, or a stereo depth image
// that found no disparity there), a key point is followed into the second
// image as without a depth image; where it has one, the distance is read
// there. Each key point makes its map point either way.
TEST_F(StereoTriangulationTest, KeyPointsWithoutDepthReadingAreFollowedIntoTheSecondImage) {
  render(slam_test::lookingPose(Eigen::Vector3d(0.3, 0.2, 1.3), 0.2, 0.15));
  const std::vector<MultiLevelKeyPoint> detected = keyPoints_;
  const std::shared_ptr<tracker::DepthFrame> depth = constantDepth(2000, 376);
  ASSERT_LT(depth->getDepth(100.0f, 200.0f), 0.0f);
  const std::size_t made = triangulate();
  ASSERT_EQ(ids_.size(), keyPoints_.size());
  ASSERT_GT(made, 0.8 * detected.size());

  int read = 0, followed = 0, within = 0;
  for (std::size_t i = 0; i < keyPoints_.size(); ++i) {
    const MapPointObservation &observation = map_->observation(1, std::int32_t(ids_[i]));
    EXPECT_TRUE(observation.useDepth);
    const Eigen::Vector2f &pixel = keyPoints_[i].position;
    const float reading = depth->getDepth(pixel.x(), pixel.y());
    if (reading > 0.0f) {
      ++read;
      EXPECT_NEAR(observation.depth, reading, 1e-6);
      continue;
    }
    Eigen::Vector3d truth = Eigen::Vector3d::Zero();
    ASSERT_TRUE(slam_test::scenePoint(*slam_test::roomScene(), *rig_.cameras[0].camera,
                                      cameraPoses_[0], pixel.cast<double>(), truth));
    const double trueDistance = (truth - cameraPoses_[0].block<3, 1>(0, 3)).norm();
    if (trueDistance < 2.0 || trueDistance > 5.0) continue;
    if (slam_test::depthJumps(depth_, pixel, 8.0f)) continue;
    ++followed;
    const double distance = map_->mapPoint(std::int32_t(ids_[i]), true).position.norm();
    if (std::abs(distance - trueDistance) <= 0.01 * trueDistance) ++within;
  }
  std::printf(
      "%d distances read from the depth image, %d key points at 2-5 m followed, %d within "
      "1 %%\n",
      read, followed, within);
  EXPECT_GT(read, 50);
  EXPECT_GT(followed, 100);
  EXPECT_GE(within, 0.97 * followed);
}

// Key points outside the part of the first image that the second camera
// sees are set aside instead of being followed into the second image.
TEST_F(StereoTriangulationTest, KeyPointsOutsideTheOverlapAreSetAside) {
  parameters_.slam.matchNonStereoOverlap = true;
  parameters_.tracker.cameraOverlapMode = 3;  // consecutive pairs share half the width
  parameters_.tracker.cameraOverlapFraction = 0.5f;
  render(slam_test::lookingPose(Eigen::Vector3d(0.0, 0.0, 1.4), 0.0, 0.0));
  FrameBuffer frames;
  frameSet_->frameSet->getTrackingFrames(frames);
  std::vector<tracker::OverlappingFramePair> pairs;
  tracker::FrameSet::findOverlappingFramePairs(frames, pairs);
  const auto pair =
      std::find_if(pairs.begin(), pairs.end(), [](const auto &p) { return p.i == 1 && p.j == 0; });
  ASSERT_NE(pair, pairs.end());
  auto inside = [&](const MultiLevelKeyPoint &k) {
    return pair->x0 <= k.position.x() && k.position.x() < pair->x1 && pair->y0 <= k.position.y() &&
           k.position.y() < pair->y1;
  };
  const std::size_t detected = keyPoints_.size();
  triangulate();
  ASSERT_GT(setAside_.size(), 50u);
  ASSERT_GT(keyPoints_.size(), 50u);
  for (const MultiLevelKeyPoint &k : setAside_) EXPECT_FALSE(inside(k));
  for (const MultiLevelKeyPoint &k : keyPoints_) EXPECT_TRUE(inside(k));
  EXPECT_LE(setAside_.size() + keyPoints_.size(), detected);
}

}  // namespace
}  // namespace slam
