/*
 * Checks ImagePyramid's level sizes, level access, how compute fills the levels, the composite
 * debug view and the checks on orbPyramidScale and orbPyramidLevels. Pyramids are built by create
 * from a width, a height and the parameters, which fix the level sizes. compute, where it is
 * called, fills the levels from an image afterwards.
 */
#include "slam/features/image_pyramid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "parameters/parameters.h"
#include "slam/features/features_test_helpers.h"

namespace slam {
namespace {

TEST(ImagePyramid, LevelSizesRoundToNearest) {
  odometry::SlamParameters parameters;
  // With the default parameters each size shrinks by about 1.2 per level and is rounded to
  // nearest. For level 2 that is 752 / 1.2^2 = 522.2, giving 522, and 480 / 1.44 = 333.3, giving
  // 333.
  const auto pyramid = ImagePyramid::create(752, 480, parameters);
  ASSERT_EQ(pyramid->levelCount(), 8);
  const std::vector<cv::Size> expected = {{752, 480}, {627, 400}, {522, 333}, {435, 278},
                                          {363, 231}, {302, 193}, {252, 161}, {210, 134}};
  for (int level = 0; level < 8; ++level) {
    EXPECT_EQ(pyramid->level(level).size(), expected[level]) << level;
  }
  // An index outside 0 .. levelCount() - 1 throws std::out_of_range instead of returning a level.
  EXPECT_THROW(pyramid->level(8), std::out_of_range);
  EXPECT_THROW(pyramid->level(-1), std::out_of_range);
}

TEST(ImagePyramid, EachLevelIsTheOneBeforeResized) {
  odometry::SlamParameters parameters;
  parameters.orbPyramidLevels = 4;
  const cv::Mat image = slam_test::renderPlaneImage(640, 480);
  const auto pyramid = ImagePyramid::create(640, 480, parameters);
  pyramid->compute(image);
  // Level 0 is the input itself, compared with a zero tolerance on every pixel.
  EXPECT_EQ(cv::norm(pyramid->level(0), image, cv::NORM_INF), 0.0);
  for (int level = 1; level < 4; ++level) {
    cv::Mat expected;
    // Exact equality holds only when each level is a linear resize of the level just before it to
    // the same target size.
    cv::resize(pyramid->level(level - 1), expected, pyramid->level(level).size(), 0, 0,
               cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(pyramid->level(level), expected, cv::NORM_INF), 0.0) << level;
  }
  // The debug view: level 0 with the smaller levels over its top-left corner.
  const cv::Mat composite = pyramid->composite();
  ASSERT_EQ(composite.size(), image.size());
  const cv::Mat &last = pyramid->level(3);
  // The smallest level appears unaltered in the top-left corner of the composite.
  EXPECT_EQ(cv::norm(composite(cv::Rect(0, 0, last.cols, last.rows)), last, cv::NORM_INF), 0.0);
  // Row 479 lies below every smaller level (level 1 is 400 rows high), so it still equals the
  // image.
  EXPECT_EQ(cv::norm(composite.row(479), image.row(479), cv::NORM_INF), 0.0);
}

// A factor below 1 would grow every level (a 64 x 48 image had a level of
// 8192 x 6144), and levels beyond any use would only cost: both are refused,
// naming the parameter and its bounds; the bounds themselves are accepted.
TEST(ImagePyramid, ParametersOutOfTheirBoundsAreRefused) {
  // One refused combination, with the prefix its error message must start with.
  struct Case {
    float scale;
    std::uint32_t levels;
    const char *message;
  };
  // NaN and infinity are refused along with values outside 1 to 10. 4294967295 is the largest
  // std::uint32_t, so a level count at the top of its range is refused too.
  const Case refused[] = {
      {0.5f, 8, "orbPyramidScale must be a number from 1 to 10, not 0.500000"},
      {0.999f, 8, "orbPyramidScale must be a number from 1 to 10"},
      {0.0f, 8, "orbPyramidScale must be a number from 1 to 10"},
      {-1.2f, 8, "orbPyramidScale must be a number from 1 to 10"},
      {std::nanf(""), 8, "orbPyramidScale must be a number from 1 to 10"},
      {std::numeric_limits<float>::infinity(), 8, "orbPyramidScale must be a number from 1 to 10"},
      {10.5f, 8, "orbPyramidScale must be a number from 1 to 10"},
      {1.2f, 33, "orbPyramidLevels must be at most 32, not 33"},
      {1.2f, 4294967295u, "orbPyramidLevels must be at most 32"},
  };
  for (const Case &c : refused) {
    odometry::SlamParameters parameters;
    parameters.orbPyramidScale = c.scale;
    parameters.orbPyramidLevels = c.levels;
    try {
      ImagePyramid::create(64, 48, parameters);
      // Reached only when create returns instead of throwing.
      ADD_FAILURE() << c.scale << ", " << c.levels << " accepted";
    } catch (const std::invalid_argument &e) {
      // rfind(message, 0) is 0 only when the text starts with the message, so only the listed
      // prefix is matched and any text after it is allowed.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  odometry::SlamParameters parameters;
  parameters.orbPyramidScale = 1.0f;
  parameters.orbPyramidLevels = 32;
  // With scale 1 none of the 32 levels shrinks; each stays 64 x 48.
  const auto flat = ImagePyramid::create(64, 48, parameters);
  EXPECT_EQ(flat->levelCount(), 32);
  EXPECT_EQ(flat->level(31).size(), cv::Size(64, 48));
  parameters.orbPyramidScale = 10.0f;
  // At scale 10 the rounding is to nearest: 64 / 10 = 6.4 gives 6 and 48 / 10 = 4.8 gives 5.
  EXPECT_EQ(ImagePyramid::create(64, 48, parameters)->level(1).size(), cv::Size(6, 5));
}

// An image of another size becomes level 0 at its own size; the other levels
// keep the sizes of construction.
TEST(ImagePyramid, ImageOfAnotherSize) {
  odometry::SlamParameters parameters;
  parameters.orbPyramidLevels = 3;
  const auto pyramid = ImagePyramid::create(640, 480, parameters);
  pyramid->compute(slam_test::renderPlaneImage(320, 240));
  EXPECT_EQ(pyramid->level(0).size(), cv::Size(320, 240));
  // 533 x 400 is the size create derived from 640 x 480, not one taken from the 320 x 240 image.
  EXPECT_EQ(pyramid->level(1).size(), cv::Size(533, 400));
}

}  // namespace
}  // namespace slam
