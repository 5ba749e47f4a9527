#include "tracker/image/image_pyramid.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"
#include "testing/camera_rig.h"
#include "testing/plane_view.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using testing_support::cameraPose;

cv::Mat renderPlane(const Eigen::Vector3d &position = Eigen::Vector3d::Zero()) {
  static const auto scene = testing_support::makePlaneViewScene();
  static const testing_support::Renderer renderer(scene);
  static const std::shared_ptr<const Camera> camera =
      Camera::build(testing_support::pinholeDefinition(320, 240), 320, 240);
  return renderer.render(*camera, cameraPose(Eigen::Vector3d::Zero(), position)).image;
}

TEST(ImagePyramid, LevelsAndDerivatives) {
  odometry::Parameters parameters;
  const cv::Mat image = renderPlane();
  {
    auto factory = ImagePyramid::Factory::build(parameters.tracker);
    auto pyramid = factory->fromMat(image);
    const std::vector<cv::Mat> &levels = pyramid->levels();
    ASSERT_EQ(levels.size(), 8u);  // levels 0..3, each followed by its derivative
    for (int level = 0; level < 4; ++level) {
      EXPECT_EQ(levels[2 * level].type(), CV_8UC1);
      EXPECT_EQ(levels[2 * level + 1].type(), CV_16SC2);
      EXPECT_EQ(levels[2 * level].cols, (320 + (1 << level) - 1) >> level);
      EXPECT_EQ(levels[2 * level + 1].size(), levels[2 * level].size());
    }
    EXPECT_EQ(cv::norm(levels[0], image, cv::NORM_INF), 0.0);
    // The derivative image is the Scharr gradient: check it against a direct one.
    cv::Mat dx;
    cv::Scharr(image, dx, CV_16S, 1, 0);
    std::vector<cv::Mat> channels;
    cv::split(levels[1], channels);
    const cv::Rect inner(2, 2, image.cols - 4, image.rows - 4);
    EXPECT_EQ(cv::norm(channels[0](inner), dx(inner), cv::NORM_INF), 0.0);
  }
  parameters.tracker.pyramidLevels = 0;
  auto factory = ImagePyramid::Factory::build(parameters.tracker);
  EXPECT_EQ(factory->fromMat(image)->levels().size(), 2u);
  auto bitmap = util::Bitmap::createLike(image);
  image.copyTo(bitmap->getMat());
  EXPECT_EQ(factory->fromBitmap(*bitmap)->levels().size(), 2u);
}

TEST(ImagePyramid, PooledPyramidsAreDistinctAndReused) {
  odometry::Parameters parameters;
  auto factory = ImagePyramid::Factory::build(parameters.tracker);
  const cv::Mat a = renderPlane(), b = renderPlane(Eigen::Vector3d(0.1, 0, 0));
  auto first = factory->fromMat(a);
  auto second = factory->fromMat(b);
  EXPECT_NE(first.get(), second.get());
  EXPECT_NE(first->levels()[0].data, second->levels()[0].data);
  EXPECT_GT(cv::norm(first->levels()[0], second->levels()[0], cv::NORM_L1), 0.0);
  ImagePyramid *released = second.get();
  second.reset();
  // Released pyramids go back to the pool and are handed out again in turn.
  bool reused = false;
  for (int i = 0; i < 6 && !reused; ++i) reused = factory->fromMat(b).get() == released;
  EXPECT_TRUE(reused);
}

TEST(ImagePyramidDeathTest, PoolCapacityAndUnsupportedOperations) {
  odometry::Parameters parameters;
  parameters.tracker.pyramidLevels = 0;
  const cv::Mat image(32, 32, CV_8UC1, cv::Scalar(9));
  auto factory = ImagePyramid::Factory::build(parameters.tracker);
  std::vector<std::shared_ptr<ImagePyramid>> held;
  for (int i = 0; i < 100; ++i) held.push_back(factory->fromMat(image));
  EXPECT_DEATH(factory->fromMat(image),
               "Orvandel ERROR: Allocator `CPU image pyramid` reached max capacity: 100.");
  EXPECT_DEATH(held[0]->uploadToAccelerator(), "Orvandel ERROR: TODO");
  EXPECT_DEATH(held[0]->downloadFromAccelerator(), "Orvandel ERROR: TODO");
}

TEST(ImagePyramid, ColorImageLayout) {
  odometry::Parameters parameters;
  auto factory = ImagePyramid::Factory::build(parameters.tracker);
  const cv::Mat image = renderPlane();
  auto pyramid = factory->fromMat(image);
  cv::Mat output(260, 330, CV_8UC4, cv::Scalar::all(33));
  factory->toColorImage(*pyramid, output);
  const std::vector<cv::Mat> &levels = pyramid->levels();
  // The smallest level sits over the top-left corner.
  const cv::Mat &smallest = levels[6];
  EXPECT_EQ(output.at<cv::Vec4b>(0, 0),
            cv::Vec4b(smallest.at<uint8_t>(0, 0), smallest.at<uint8_t>(0, 0),
                      smallest.at<uint8_t>(0, 0), 255));
  // Level 0 is visible right of level 1's area.
  const uint8_t grey = image.at<uint8_t>(100, 200);
  EXPECT_EQ(output.at<cv::Vec4b>(100, 200), cv::Vec4b(grey, grey, grey, 255));
  // The level-1 derivative is flush with the bottom of level 0's area.
  const cv::Mat &derivative = levels[3];
  const int row = 240 - derivative.rows + 10, column = 20;
  const cv::Vec2s d = derivative.at<cv::Vec2s>(10, column);
  EXPECT_EQ(output.at<cv::Vec4b>(row, column),
            cv::Vec4b(127, cv::saturate_cast<uint8_t>(d[0] * 0.09375 + 127),
                      cv::saturate_cast<uint8_t>(d[1] * 0.09375 + 127), 255));
  // Outside level 0's area everything is cleared.
  EXPECT_EQ(output.at<cv::Vec4b>(250, 325), cv::Vec4b(0, 0, 0, 0));
}

// A bright square with its corner at a sub-pixel position, drawn with
// anti-aliased edges by supersampling.
cv::Mat cornerImage(double cornerX, double cornerY) {
  const int scale = 16;
  cv::Mat big(96 * scale, 128 * scale, CV_8UC1, cv::Scalar(40));
  cv::rectangle(big,
                cv::Point(static_cast<int>((cornerX + 0.5) * scale),
                          static_cast<int>((cornerY + 0.5) * scale)),
                cv::Point(big.cols, big.rows), cv::Scalar(220), cv::FILLED);
  cv::Mat small;
  cv::resize(big, small, cv::Size(128, 96), 0, 0, cv::INTER_AREA);
  return small;
}

TEST(SubPixelAdjuster, RefinesCornersAndKeepsPointsInside) {
  odometry::Parameters parameters;
  auto adjuster = SubPixelAdjuster::build(parameters.tracker);
  std::vector<Feature::Point> none;
  adjuster->adjust(cornerImage(60, 40), none);
  EXPECT_TRUE(none.empty());

  const cv::Mat image = cornerImage(60.3125, 40.6875);
  std::vector<Feature::Point> points = {{61.f, 41.f}, {59.f, 40.f}};
  adjuster->adjust(image, points);
  for (const Feature::Point &p : points) {
    EXPECT_NEAR(p.x, 60.3125, 0.2);
    EXPECT_NEAR(p.y, 40.6875, 0.2);
  }

  // A corner just outside the left border: the refinement converges outside
  // the image and the point comes back unchanged; the other point is refined.
  const cv::Mat border = cornerImage(-0.8, 40.0);
  std::vector<Feature::Point> mixed = {{0.5f, 40.5f}};
  adjuster->adjust(border, mixed);
  EXPECT_GE(mixed[0].x, 0.0f);
  EXPECT_LT(mixed[0].x, 128.0f);
}

}  // namespace
}  // namespace tracker
