#include "slam/features/image_pyramid.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"
#include "slam/features/features_test_helpers.h"

namespace slam {
namespace {

TEST(ImagePyramid, LevelSizesRoundToNearest) {
  odometry::SlamParameters parameters;
  const auto pyramid = ImagePyramid::create(752, 480, parameters);
  ASSERT_EQ(pyramid->levelCount(), 8);
  const std::vector<cv::Size> expected = {{752, 480}, {627, 400}, {522, 333}, {435, 278},
                                          {363, 231}, {302, 193}, {252, 161}, {210, 134}};
  for (int level = 0; level < 8; ++level) {
    EXPECT_EQ(pyramid->level(level).size(), expected[level]) << level;
  }
  EXPECT_THROW(pyramid->level(8), std::out_of_range);
  EXPECT_THROW(pyramid->level(-1), std::out_of_range);
}

TEST(ImagePyramid, EachLevelIsTheOneBeforeResized) {
  odometry::SlamParameters parameters;
  parameters.orbPyramidLevels = 4;
  const cv::Mat image = slam_test::renderPlaneImage(640, 480);
  const auto pyramid = ImagePyramid::create(640, 480, parameters);
  pyramid->compute(image);
  EXPECT_EQ(cv::norm(pyramid->level(0), image, cv::NORM_INF), 0.0);
  for (int level = 1; level < 4; ++level) {
    cv::Mat expected;
    cv::resize(pyramid->level(level - 1), expected, pyramid->level(level).size(), 0, 0,
               cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(pyramid->level(level), expected, cv::NORM_INF), 0.0) << level;
  }
  // The debug view: level 0 with the smaller levels over its top-left corner.
  const cv::Mat composite = pyramid->composite();
  ASSERT_EQ(composite.size(), image.size());
  const cv::Mat &last = pyramid->level(3);
  EXPECT_EQ(cv::norm(composite(cv::Rect(0, 0, last.cols, last.rows)), last, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(composite.row(479), image.row(479), cv::NORM_INF), 0.0);
}

// An image of another size becomes level 0 at its own size; the other levels
// keep the sizes of construction.
TEST(ImagePyramid, ImageOfAnotherSize) {
  odometry::SlamParameters parameters;
  parameters.orbPyramidLevels = 3;
  const auto pyramid = ImagePyramid::create(640, 480, parameters);
  pyramid->compute(slam_test::renderPlaneImage(320, 240));
  EXPECT_EQ(pyramid->level(0).size(), cv::Size(320, 240));
  EXPECT_EQ(pyramid->level(1).size(), cv::Size(533, 400));
}

}  // namespace
}  // namespace slam
