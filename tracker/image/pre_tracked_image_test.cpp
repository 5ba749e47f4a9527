/*
 * Tests an image type whose features arrive as input (an id plus one or two points each) instead
 * of being found in pixels. Detection hands out the features not yet matched, in shuffled order.
 * Tracking looks up each source point among the previous image's first points by exact value and
 * returns the current image's point for the same id, with status 3 and the point unchanged when
 * nothing matches. Stereo and depth pairs give the second camera's positions from the input or
 * from the depth, and a float hash treats both zero signs alike.
 */
#include "tracker/image/pre_tracked_image.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>

#include "parameters/parameters.h"
#include "tracker/image/image_test_helpers.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using Point = Feature::Point;

// One point pair per feature: `first` is the primary camera's position and `second` the second
// camera's, which stays at {} for mono images.
Feature feature(int id, Point first, Point second = {}) {
  Feature f;
  f.id = id;
  f.points = {{first, second}};
  return f;
}

// Exact float comparison in order, so results whose order is not under test are sorted before the
// call; +0 and -0 compare equal here.
bool samePoints(const std::vector<Point> &a, const std::vector<Point> &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].x != b[i].x || a[i].y != b[i].y) return false;
  }
  return true;
}

class PreTrackedImageTest : public ::testing::Test {
 protected:
  // The factory is built once per test and keeps the size of its first image, so every image in a
  // test shares it.
  PreTrackedImageTest()
      : factory(Image::PreTrackedFactory::build(parameters)), camera(test::pinhole(300.0)) {}

  odometry::Parameters parameters;
  std::unique_ptr<Image::PreTrackedFactory> factory;
  std::shared_ptr<const Camera> camera;
  const std::vector<Eigen::Matrix4d> imuToCameras = {Eigen::Matrix4d::Identity(),
                                                     Eigen::Matrix4d::Identity()};
  // Output buffers that the image calls overwrite on every call.
  std::vector<Point> points, tracked;
  std::vector<int> statuses;
};

// Detection hands out the new features in ascending id order, shuffled by
// the generator seeded with `randomSeed` (0): with the draws 2357136044,
// 2546248239, 3071714933, positions {0, 1, 2, 3} become {2, 1, 3, 0}.
TEST_F(PreTrackedImageTest, DetectShufflesTheNewFeatures) {
  const std::vector<Feature> features = {feature(7, {70, 7}), feature(1, {10, 1}),
                                         feature(5, {50, 5}), feature(3, {30, 3})};
  std::unique_ptr<Image> image = factory->makeMono(640, 480, features, camera, imuToCameras);
  image->detect({}, 10, Image::kNoLimit, points, nullptr);
  // The expected order is the one the seeded shuffle in the comment above gives.
  EXPECT_TRUE(samePoints(points, {{50, 5}, {30, 3}, {70, 7}, {10, 1}}));
  // Detecting again hands out the same features (the generator has moved
  // on, so in another order).
  std::vector<Point> again;
  image->detect({}, 10, Image::kNoLimit, again, nullptr);
  auto byX = [](const Point &a, const Point &b) { return a.x < b.x; };
  std::sort(again.begin(), again.end(), byX);
  EXPECT_TRUE(samePoints(again, {{10, 1}, {30, 3}, {50, 5}, {70, 7}}));
  // The other operations of a pre-tracked image.
  EXPECT_TRUE(image->skipsFeaturePrediction());
  EXPECT_FALSE(image->supportsEpipolarCheck(1.0f));
  // An image differs even from itself.
  EXPECT_TRUE(image->differsFrom(*image));
  EXPECT_FALSE(image->hasBitmap());
  EXPECT_EQ(image->getSharedBitmap(), nullptr);
  EXPECT_EQ(image->width, 640);
  EXPECT_EQ(image->cameraIndex, 0);
  // Without pixels, the bitmap is blank: zero everywhere, at the fixed size.
  const cv::Mat &blank = image->getBitmap().getMat();
  EXPECT_EQ(blank.cols, 640);
  EXPECT_EQ(cv::countNonZero(blank), 0);
  // The first call fixed the size.
  std::unique_ptr<Image> other = factory->makeMono(320, 200, features, camera, imuToCameras);
  EXPECT_EQ(other->width, 640);
  EXPECT_EQ(dynamic_cast<CpuImage &>(*other).getOpenCvMat().rows, 480);
  EXPECT_DEATH(image->visualize(const_cast<cv::Mat &>(blank), 0), "x:88");
}

TEST_F(PreTrackedImageTest, TrackingMatchesByIdExactly) {
  std::unique_ptr<Image> previous = factory->makeMono(
      640, 480, {feature(3, {30, 3}), feature(5, {50, 5}), feature(9, {-0.0f, 9})}, camera,
      imuToCameras);
  // Two features with one id: the later one's points.
  std::unique_ptr<Image> current =
      factory->makeMono(640, 480,
                        {feature(5, {51, 6}), feature(3, {31, 4}), feature(9, {1, 10}),
                         feature(8, {80, 8}), feature(8, {81, 9})},
                        camera, imuToCameras);
  const std::vector<Point> source = {{30, 3}, {50, 5}, {30.000001f, 3}, {0.0f, 9}, {60, 6}};
  current->track(*previous, source, tracked, statuses, true, -1);
  // Traced: (30, 3) finds id 3 in the previous image and gives its current point (31, 4). (0, 9)
  // equals the stored (-0, 9), so it gives (1, 10). (30.000001, 3) and (60, 6) find nothing and
  // pass through unchanged.
  EXPECT_TRUE(samePoints(tracked, {{31, 4}, {51, 6}, {30.000001f, 3}, {1, 10}, {60, 6}}));
  // A point off by any amount is not matched; +0 and -0 match.
  EXPECT_EQ(statuses, (std::vector<int>{1, 1, 3, 1, 3}));
  // Matched ids are not handed out again.
  current->detect({}, 10, Image::kNoLimit, points, nullptr);
  // Ids 3, 5 and 9 were matched, so only id 8 is left, and it carries the later of its two points,
  // (81, 9).
  EXPECT_TRUE(samePoints(points, {{81, 9}}));
  // Tracking against the second image of a depth pair throws instead of matching.
  EXPECT_THROW(current->track(*factory
                                   ->makeWithDepth(640, 480, {}, camera, camera,
                                                   *util::Bitmap::createWithType(
                                                       640, 480, 1, util::Bitmap::DataType::UINT16),
                                                   0.001, true, imuToCameras)
                                   .second,
                              source, tracked, statuses, true, -1),
               std::invalid_argument);
}

TEST_F(PreTrackedImageTest, StereoSecondPositionsComeFromTheInput) {
  // Filled with 77 so the read below shows that the first image holds these pixels.
  cv::Mat grey(480, 640, CV_8UC1, cv::Scalar(77));
  std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createReference(grey);
  auto images =
      factory->makeStereo(640, 480, {feature(4, {40, 4}, {35, 4}), feature(6, {60, 6}, {52, 6})},
                          camera, camera, bitmap.get(), nullptr, imuToCameras);
  EXPECT_TRUE(images.first->hasBitmap());
  EXPECT_FALSE(images.second->hasBitmap());
  EXPECT_EQ(dynamic_cast<CpuImage &>(*images.first).getOpenCvMat().at<uint8_t>(10, 10), 77);
  // The source comes in a different order from the features. Each point found among the first
  // camera's points gives that feature's second point, and (1, 1) finds none.
  images.second->track(*images.first, {{60, 6}, {40, 4}, {1, 1}}, tracked, statuses, false, -1);
  EXPECT_TRUE(samePoints(tracked, {{52, 6}, {35, 4}, {1, 1}}));
  EXPECT_EQ(statuses, (std::vector<int>{1, 1, 3}));
  // A second-camera image of a stereo pair cannot detect.
  EXPECT_DEATH(images.second->detect({}, 10, Image::kNoLimit, points, nullptr), "x:138");
}

// With a depth image the second camera's positions are the primary's points
// at their depth, seen from the second camera (here 10 cm to the right).
TEST_F(PreTrackedImageTest, DepthVariantProjectsThroughTheDepth) {
  Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
  // A translation of -0.1 in x moves a point at x in the first camera to x - 0.1 in the second, as
  // the expectation below computes.
  second(0, 3) = -0.1;
  const std::vector<Eigen::Matrix4d> matrices = {Eigen::Matrix4d::Identity(), second};
  std::unique_ptr<util::Bitmap> depth =
      util::Bitmap::createWithType(640, 480, 1, util::Bitmap::DataType::UINT16);
  depth->getMat().setTo(cv::Scalar(2000));  // 2 m at a scale of 0.001
  auto images = factory->makeWithDepth(640, 480, {feature(1, {320, 240}), feature(2, {400, 300})},
                                       camera, camera, *depth, 0.001, true, matrices);
  images.second->track(*images.first, {{320, 240}, {400, 300}}, tracked, statuses, false, -1);
  ASSERT_EQ(statuses, (std::vector<int>{1, 1}));
  for (int k = 0; k < 2; ++k) {
    const Eigen::Vector2d pixel(k == 0 ? 320 : 400, k == 0 ? 240 : 300);
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(pixel, ray));
    // The depth image holds the depth along the optical axis.
    const Eigen::Vector3d inSecond = 2.0 * ray / ray.z() - Eigen::Vector3d(0.1, 0, 0);
    Eigen::Vector2d expected;
    ASSERT_TRUE(camera->rayToPixel(inSecond, expected));
    EXPECT_NEAR(tracked[k].x, expected.x(), 1e-3);
    EXPECT_NEAR(tracked[k].y, expected.y(), 1e-3);
  }
  EXPECT_GT(images.first->getDepth({320, 240}), 0.0f);
}

// Hashing alike is needed because exact matching treats -0 and +0 as the same point; swapping the
// coordinates gives a different hash here.
TEST(FloatHash, ZeroSignsHashAlike) {
  FloatHash hash;
  EXPECT_EQ(hash({0.0f, 1.5f}), hash({-0.0f, 1.5f}));
  EXPECT_EQ(hash({2.0f, -0.0f}), hash({2.0f, 0.0f}));
  EXPECT_NE(hash({1.0f, 2.0f}), hash({2.0f, 1.0f}));
}

}  // namespace
}  // namespace tracker
