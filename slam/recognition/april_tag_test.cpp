#include "slam/recognition/april_tag.h"

#include <gtest/gtest.h>

#include <cmath>

#include "parameters/parameters.h"
#include "slam/features/features_test_helpers.h"
#include "slam/map/map.h"
#include "slam/recognition/april_tag_test_helpers.h"
#include "testing/temporary_directory.h"
#include "tracker/image/image.h"
#include "tracker/image/rgbd_image.h"
#include "util/bitmap.h"

namespace slam {
namespace {

using april_tag_test::tagAhead;
using april_tag_test::TagPlacement;

constexpr double kDegree = M_PI / 180.0;

double rotationDegrees(const util::SE3 &a, const util::SE3 &b) {
  return a.orientation.normalized().angularDistance(b.orientation.normalized()) / kDegree;
}

// A stereo rig of EuRoC-like cameras (752 x 480) whose first camera stands
// in the world at `cameraToWorld`; tags are placed relative to that camera.
class AprilTagTest : public ::testing::Test {
 protected:
  AprilTagTest() {
    parameters.slam.useAprilTags = true;
    parameters.slam.useLandmarks = true;
    parameters.tracker.useStereo = false;
    parameters.slam.aprilTagPath = directory.file("tags.json");
    slam_test::addRigCameras(*map, rig, parameters.slam);
  }

  // The definitions of the placed tags, in the world.
  void define(const std::vector<TagPlacement> &tags, const std::string &family = "tag36h11") {
    std::vector<april_tag_test::Definition> definitions;
    for (const TagPlacement &tag : tags) {
      definitions.push_back(
          {tag.id, tag.size, family, (cameraToWorld * tag.tagToCamera).toMatrix()});
    }
    april_tag_test::writeDefinitions(parameters.slam.aprilTagPath, definitions);
  }

  cv::Mat render(int camera, const std::vector<TagPlacement> &tags,
                 const std::string &family = "tag36h11") {
    // Camera `camera`'s view: the tags moved from camera 0's frame into it.
    const util::SE3 firstToCamera = map->camera(camera).pose;
    std::vector<TagPlacement> moved = tags;
    for (TagPlacement &tag : moved) tag.tagToCamera = firstToCamera * tag.tagToCamera;
    const april_tag_test::Family f = april_tag_test::makeFamily(family);
    return april_tag_test::renderTags(*rig.cameras[static_cast<std::size_t>(camera)].camera,
                                      f.get(), moved);
  }

  // Stages key frame 1 at the camera's pose and processes the images.
  void process(AprilTag &aprilTag, const std::vector<cv::Mat> &images) {
    slam_test::TestFrameSet frameSet(images, rig, parameters);
    KeyFrame *keyFrame = map->beginKeyFrame(1);
    keyFrame->odometryPose = cameraToWorld;
    keyFrame->mapPose = cameraToWorld;
    aprilTag.process(*frameSet.frameSet, *map);
  }

  void expectObserved(const TagPlacement &tag, int camera, double toleranceMetres = 0.01,
                      double toleranceDegrees = 1.0) {
    SCOPED_TRACE(::testing::Message() << "tag " << tag.id);
    ASSERT_TRUE(map->hasLandmarkObservation(1, tag.id));
    const LandmarkObservation &observation = map->landmarkObservation(1, tag.id);
    EXPECT_EQ(observation.camera, camera);
    ASSERT_EQ(observation.corners.size(), 4u);
    // The observation's pose maps camera coordinates into the tag's frame.
    const util::SE3 truth = tag.tagToCamera.inverse();
    EXPECT_LT((observation.pose.position - truth.position).norm(), toleranceMetres);
    EXPECT_LT(rotationDegrees(observation.pose, truth), toleranceDegrees);
  }

  odometry::Parameters parameters;
  testing_support::TemporaryDirectory directory;
  testing_support::CameraRig rig = slam_test::eurocLikeStereoRig();
  std::unique_ptr<Map> map = Map::create();
  util::SE3 cameraToWorld{
      Eigen::Vector3d(1.0, -2.0, 1.5),
      Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.2, 0.3, 1.0).normalized()))};
};

TEST_F(AprilTagTest, DetectsTagsAtKnownPoses) {
  const std::vector<TagPlacement> tags = {
      {3, 0.2, tagAhead(1.0, -0.3, 0.05, {0.2, 0.4, 0.1})},
      {7, 0.2, tagAhead(1.5, 0.25, -0.1, {-0.3, -0.2, 0.5})},
      {11, 0.25, tagAhead(2.0, 0.0, 0.2, {0.1, 0.6, -0.2})},
  };
  // The default family (its decoder takes a second to prepare; the other
  // tests use tag36h11).
  define(tags, "tagStandard41h12");
  const auto aprilTag = AprilTag::create(parameters, nullptr);
  process(*aprilTag, {render(0, tags, "tagStandard41h12")});
  for (const TagPlacement &tag : tags) {
    expectObserved(tag, 0);
    const LandmarkObservation &observation = map->landmarkObservation(1, tag.id);
    EXPECT_FALSE(observation.hasCornerDepths);
    ASSERT_TRUE(map->hasLandmark(tag.id));
    const Landmark &landmark = map->landmark(tag.id);
    const util::SE3 tagToWorld = cameraToWorld * tag.tagToCamera;
    EXPECT_LT((landmark.pose.position - tagToWorld.position).norm(), 1e-6);
    ASSERT_EQ(landmark.corners.size(), 4u);
    // Corner 1 at (h, h, 0) in the tag's frame.
    const double h = tag.size / 2;
    EXPECT_LT((landmark.corners[1] - tagToWorld * Eigen::Vector3d(h, h, 0)).norm(), 1e-5);
  }
}

// Two cameras: a tag both see gets corner depths triangulated from the two
// views; a tag only the second camera sees (cut off by the first camera's
// border) enters without depth, as camera 1's detection.
TEST_F(AprilTagTest, StereoCornerDepths) {
  parameters.tracker.useStereo = true;
  const std::vector<TagPlacement> tags = {
      {4, 0.2, tagAhead(1.2, -0.2, 0.0, {0.1, -0.3, 0.05})},
      // Camera 1 sits 11 cm to the right: at 1 m this tag (pixels 706 to 774
      // in camera 0) lies across camera 0's right border, and wholly inside
      // camera 1's image (pixels 656 to 724).
      {5, 0.15, tagAhead(1.0, 0.795, 0.0, {0.0, 0.1, 0.0})},
  };
  define(tags);
  const auto aprilTag = AprilTag::create(parameters, nullptr);
  process(*aprilTag, {render(0, tags), render(1, tags)});

  expectObserved(tags[0], 0);
  const LandmarkObservation &both = map->landmarkObservation(1, 4);
  ASSERT_TRUE(both.hasCornerDepths);
  ASSERT_EQ(both.cornerDepths.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const double h = 0.1;
    const Eigen::Vector3d corner(i == 0 || i == 3 ? -h : h, i < 2 ? h : -h, 0);
    const double distance = (tags[0].tagToCamera * corner).norm();
    EXPECT_NEAR(both.cornerDepths[static_cast<std::size_t>(i)], distance, 0.02 * distance);
  }

  // Camera 1's pose of the tag is its own: camera 1 to tag.
  TagPlacement inSecond = tags[1];
  inSecond.tagToCamera = map->camera(1).pose * tags[1].tagToCamera;
  expectObserved(inSecond, 1);
  EXPECT_FALSE(map->landmarkObservation(1, 5).hasCornerDepths);
}

// A colour camera with an aligned depth image: corner depths are read from
// the depth image; a corner without depth (0) leaves the detection without.
TEST_F(AprilTagTest, DepthImageCornerDepths) {
  parameters.tracker.useStereo = true;
  const TagPlacement tag{4, 0.2, tagAhead(1.3, 0.1, 0.0, {0.2, -0.3, 0.1})};
  define({tag});
  const auto aprilTag = AprilTag::create(parameters, nullptr);
  const cv::Mat grey = render(0, {tag});
  const tracker::Camera &camera = *rig.cameras[0].camera;
  // Depth in millimetres along the optical axis: the tag's plane everywhere.
  const util::SE3 cameraToTag = tag.tagToCamera.inverse();
  cv::Mat depth(grey.rows, grey.cols, CV_16UC1);
  for (int row = 0; row < depth.rows; ++row) {
    for (int column = 0; column < depth.cols; ++column) {
      Eigen::Vector3d ray;
      ASSERT_TRUE(camera.pixelToRay(Eigen::Vector2d(column, row), ray));
      const Eigen::Vector3d origin = cameraToTag.position;
      const Eigen::Vector3d direction = cameraToTag.rotationMatrix() * ray;
      const double distance = -origin.z() / direction.z();
      depth.at<std::uint16_t>(row, column) =
          static_cast<std::uint16_t>(std::lround(1000.0 * distance * ray.z()));
    }
  }
  std::vector<Eigen::Vector2d> cornerPixels;
  for (int i = 0; i < 4; ++i) {
    const double h = tag.size / 2;
    Eigen::Vector2d pixel;
    camera.rayToPixel(
        tag.tagToCamera * Eigen::Vector3d(i == 0 || i == 3 ? -h : h, i < 2 ? h : -h, 0), pixel);
    cornerPixels.push_back(pixel);
  }

  const std::vector<Eigen::Matrix4d> imuToCameras = {rig.cameras[0].imuToCamera,
                                                     rig.cameras[0].imuToCamera};
  const auto factory = tracker::Image::RGBDFactory::build(parameters, imuToCameras);
  for (bool hole : {false, true}) {
    SCOPED_TRACE(hole);
    cv::Mat depthImage = depth.clone();
    if (hole) {
      const cv::Point centre(static_cast<int>(cornerPixels[2].x()),
                             static_cast<int>(cornerPixels[2].y()));
      depthImage(cv::Rect(centre - cv::Point(3, 3), cv::Size(7, 7))).setTo(0);
    }
    std::unique_ptr<util::Bitmap> colour = util::Bitmap::createLike(grey);
    grey.copyTo(colour->getMat());
    std::unique_ptr<util::Bitmap> depthBitmap = util::Bitmap::createLike(depthImage);
    depthImage.copyTo(depthBitmap->getMat());
    auto [primary, secondary] = factory->makeImages(rig.cameras[0].camera, *colour, nullptr,
                                                    *depthBitmap, 0.001, imuToCameras);
    slam_test::TestFrameSet frameSet({grey}, rig, parameters);
    frameSet.frameSet->images = {std::shared_ptr<tracker::Image>(std::move(primary)),
                                 std::shared_ptr<tracker::Image>(std::move(secondary))};
    map->beginKeyFrame(1)->odometryPose = cameraToWorld;
    aprilTag->process(*frameSet.frameSet, *map);
    expectObserved(tag, 0);
    const LandmarkObservation &observation = map->landmarkObservation(1, 4);
    EXPECT_EQ(observation.hasCornerDepths, !hole);
    if (!hole) {
      ASSERT_EQ(observation.cornerDepths.size(), 4u);
      for (int i = 0; i < 4; ++i) {
        const double h = tag.size / 2;
        const double distance =
            (tag.tagToCamera * Eigen::Vector3d(i == 0 || i == 3 ? -h : h, i < 2 ? h : -h, 0))
                .norm();
        EXPECT_NEAR(observation.cornerDepths[static_cast<std::size_t>(i)], distance,
                    0.01 * distance);
      }
    }
    map->discardKeyFrame();
  }
}

// With useStereo on but a single frame and no images there is no second
// camera to read: the frame is treated as a single camera.
TEST_F(AprilTagTest, SingleFrameWithStereoIsMono) {
  parameters.tracker.useStereo = true;
  const std::vector<TagPlacement> tags = {{2, 0.2, tagAhead(1.5, 0.1, 0.0, {0.2, 0.2, 0.0})}};
  define(tags);
  const auto aprilTag = AprilTag::create(parameters, nullptr);
  process(*aprilTag, {render(0, tags)});
  expectObserved(tags[0], 0);
  EXPECT_FALSE(map->landmarkObservation(1, 2).hasCornerDepths);
}

// The same id twice in one image: the warning, and only the first detection.
TEST_F(AprilTagTest, DuplicateIdInOneImage) {
  const std::vector<TagPlacement> tags = {{6, 0.2, tagAhead(1.5, -0.3, 0.0, {0.0, 0.2, 0.0})},
                                          {6, 0.2, tagAhead(1.5, 0.3, 0.0, {0.0, -0.2, 0.0})}};
  define({tags[0]});
  const auto aprilTag = AprilTag::create(parameters, nullptr);
  const cv::Mat image = render(0, tags);
  ::testing::internal::CaptureStderr();
  process(*aprilTag, {image});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Orvandel WARN: Detected AprilTag with id=6 multiple times in the same image!\n");
  EXPECT_EQ(map->keyFrameLandmarks(1).size(), 1u);
  EXPECT_TRUE(map->hasLandmarkObservation(1, 6));
}

// Without a definition file the first detected tag is defined on the fly at
// the world origin, in the world's x-z plane; other ids are then ignored.
TEST_F(AprilTagTest, DefinitionOnTheFly) {
  parameters.slam.aprilTagPath = "";
  parameters.slam.aprilTagFamily = "tag36h11";
  parameters.slam.aprilTagSize = 0.2f;
  Eigen::Matrix3d lying;
  lying << 1, 0, 0, 0, 0, 1, 0, -1, 0;
  const util::SE3 tagToWorld(Eigen::Vector3d::Zero(), Eigen::Quaterniond(lying));
  {
    const std::vector<TagPlacement> tags = {{7, 0.2, tagAhead(1.5, 0.0, 0.0, {0.1, 0.3, 0.0})}};
    // The world is where the tag defines it.
    cameraToWorld = tagToWorld * tags[0].tagToCamera.inverse();
    const auto aprilTag = AprilTag::create(parameters, nullptr);
    process(*aprilTag, {render(0, tags)});
    expectObserved(tags[0], 0);
    ASSERT_TRUE(map->hasLandmark(7));
    EXPECT_LT(rotationDegrees(map->landmark(7).pose, tagToWorld), 1e-6);
    EXPECT_LT(map->landmark(7).pose.position.norm(), 1e-12);

    // A later frame with tag 9 beside tag 7: 9 is unknown.
    const std::vector<TagPlacement> both = {tags[0],
                                            {9, 0.2, tagAhead(1.5, 0.4, 0.0, {0.0, 0.0, 0.0})}};
    map->commitKeyFrame();
    slam_test::TestFrameSet frameSet({render(0, both)}, rig, parameters);
    map->beginKeyFrame(2)->odometryPose = cameraToWorld;
    aprilTag->process(*frameSet.frameSet, *map);
    EXPECT_TRUE(map->hasLandmarkObservation(2, 7));
    EXPECT_FALSE(map->hasLandmark(9));
  }
  {
    // With aprilTagOriginId the defined tag has that id: a tag 7 is then
    // not it.
    parameters.slam.aprilTagOriginId = 3;
    map = Map::create();
    slam_test::addRigCameras(*map, rig, parameters.slam);
    const std::vector<TagPlacement> tags = {{7, 0.2, tagAhead(1.5, 0.0, 0.0, {0.1, 0.3, 0.0})}};
    const auto aprilTag = AprilTag::create(parameters, nullptr);
    process(*aprilTag, {render(0, tags)});
    EXPECT_EQ(map->landmarkCount(), 0u);
  }
}

// Landmarks are made once; later observations only add observations. With
// useLandmarks off the map gets neither.
TEST_F(AprilTagTest, LandmarksAndObservations) {
  const std::vector<TagPlacement> tags = {{8, 0.2, tagAhead(1.4, 0.0, 0.1, {0.2, 0.1, 0.0})}};
  define(tags);
  const auto aprilTag = AprilTag::create(parameters, nullptr);
  process(*aprilTag, {render(0, tags)});
  ASSERT_TRUE(map->hasLandmark(8));
  map->landmark(8).corners[0] = Eigen::Vector3d(9, 9, 9);
  map->commitKeyFrame();
  slam_test::TestFrameSet frameSet({render(0, tags)}, rig, parameters);
  map->beginKeyFrame(2)->odometryPose = cameraToWorld;
  aprilTag->process(*frameSet.frameSet, *map);
  EXPECT_TRUE(map->hasLandmarkObservation(2, 8));
  EXPECT_EQ(map->landmarkObserverCount(8), 2u);
  EXPECT_EQ(map->landmark(8).corners[0], Eigen::Vector3d(9, 9, 9));

  parameters.slam.useLandmarks = false;
  std::unique_ptr<Map> other = Map::create();
  slam_test::addRigCameras(*other, rig, parameters.slam);
  map.swap(other);
  const auto detectOnly = AprilTag::create(parameters, nullptr);
  process(*detectOnly, {render(0, tags)});
  EXPECT_EQ(map->landmarkCount(), 0u);
  EXPECT_TRUE(map->keyFrameLandmarks(1).empty());
}

// Configurations that cannot work are refused when the component is made.
TEST_F(AprilTagTest, RefusedConfigurations) {
  const auto refused = [this](const std::string &message) {
    try {
      AprilTag::create(parameters, nullptr);
      ADD_FAILURE() << "accepted; expected: " << message;
    } catch (const std::invalid_argument &error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  };
  const util::SE3 somewhere = tagAhead(1.0, 0.0, 0.0, {0, 0, 0});
  // Tags of two families in one file.
  april_tag_test::writeDefinitions(
      parameters.slam.aprilTagPath,
      {{1, 0.2, "tag36h11", somewhere.toMatrix()}, {2, 0.2, "tag25h9", somewhere.toMatrix()}});
  refused("All AprilTags must have the same family!");
  april_tag_test::writeDefinitions(parameters.slam.aprilTagPath, {});
  refused("AprilTag: 0 markers defined in " + parameters.slam.aprilTagPath + "!");
  april_tag_test::writeDefinitions(parameters.slam.aprilTagPath,
                                   {{1, 0.2, "tag99h1", somewhere.toMatrix()}});
  refused("Unrecognized tag family name: tag99h1.");

  // Without a file, the size of the tag defined on the fly.
  parameters.slam.aprilTagPath = "";
  parameters.slam.aprilTagFamily = "tag36h11";
  refused("Invalid aprilTagSize: -1.000000");
  parameters.slam.aprilTagSize = 0.0f;
  refused("Invalid aprilTagSize: 0.000000");
  parameters.slam.aprilTagSize = 0.2f;
  EXPECT_NO_THROW(AprilTag::create(parameters, nullptr));
  parameters.slam.aprilTagFamily = "tag99h1";
  refused("Unrecognized tag family name: tag99h1.");

  // A file that cannot be read is the reader's error.
  parameters.slam.aprilTagPath = directory.file("missing.json");
  EXPECT_THROW(AprilTag::create(parameters, nullptr), std::runtime_error);
  // Off: nothing is read or prepared.
  parameters.slam.useAprilTags = false;
  EXPECT_NO_THROW(AprilTag::create(parameters, nullptr));
}

}  // namespace
}  // namespace slam
