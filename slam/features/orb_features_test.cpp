#include "slam/features/orb_features.h"

#include <gtest/gtest.h>

#include <opencv2/features2d.hpp>

#include "slam/features/features_test_helpers.h"

namespace slam {
namespace {

// Corners of the image library's FAST detector, well inside the image.
std::vector<cv::KeyPoint> fastCorners(const cv::Mat &image) {
  std::vector<cv::KeyPoint> corners;
  cv::FAST(image, corners, 20, true);
  std::vector<cv::KeyPoint> inside;
  for (const cv::KeyPoint &corner : corners) {
    if (orbCornerInside(corner.pt.x, corner.pt.y, image.cols, image.rows)) inside.push_back(corner);
  }
  return inside;
}

TEST(OrbFeatures, CircleIsTheSymmetrisedDisc) {
  const OrbCircle expected = {15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3, 0};
  EXPECT_EQ(orbCircleHalfWidths(), expected);
}

// Descriptors of given key points and angles (including angles that put
// pattern points on half-pixel rounding edges) equal the image library's ORB,
// bit for bit.
TEST(OrbFeatures, DescriptorsEqualTheImageLibrary) {
  const cv::Mat image = slam_test::renderPlaneImage(640, 480);
  std::vector<cv::KeyPoint> keyPoints;
  const std::vector<float> angles = {0.0f, 45.0f, 90.0f, 137.25f, 180.0f, 271.5f, 359.9f};
  std::size_t n = 0;
  for (cv::KeyPoint corner : fastCorners(image)) {
    corner.angle = angles[n++ % angles.size()];
    corner.octave = 0;
    corner.size = 31.0f;
    keyPoints.push_back(corner);
  }
  ASSERT_GT(keyPoints.size(), 300u);

  cv::Ptr<cv::ORB> orb = cv::ORB::create(500, 1.2f, 8, 19, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
  std::vector<cv::KeyPoint> computed = keyPoints;
  cv::Mat expected;
  orb->compute(image, computed, expected);
  ASSERT_EQ(computed.size(), keyPoints.size());

  cv::Mat buffer;
  const cv::Mat blurred = orbBlur(image, buffer);
  int differing = 0;
  for (std::size_t i = 0; i < computed.size(); ++i) {
    std::uint8_t descriptor[32];
    orbDescriptor(blurred, computed[i].pt.x, computed[i].pt.y, computed[i].angle, descriptor);
    if (std::memcmp(descriptor, expected.ptr<std::uint8_t>(static_cast<int>(i)), 32) != 0) {
      ++differing;
    }
  }
  EXPECT_EQ(differing, 0) << "of " << computed.size();
}

// The orientation equals the one the image library's ORB gives its own
// full-resolution key points.
TEST(OrbFeatures, AnglesEqualTheImageLibrary) {
  const cv::Mat image = slam_test::renderPlaneImage(640, 480, Eigen::Vector3d(0.1, -0.2, 0.4));
  cv::Ptr<cv::ORB> orb = cv::ORB::create(800, 1.2f, 1, 31);
  std::vector<cv::KeyPoint> detected;
  orb->detect(image, detected);
  ASSERT_GT(detected.size(), 300u);
  const OrbCircle circle = orbCircleHalfWidths();
  for (const cv::KeyPoint &keyPoint : detected) {
    ASSERT_EQ(orbAngle(image, keyPoint.pt.x, keyPoint.pt.y, circle), keyPoint.angle) << keyPoint.pt;
  }
}

// The moments summed pixel by pixel, as the disc is defined.
float angleByPixels(const cv::Mat &level, float x, float y, const OrbCircle &circle) {
  const int column = static_cast<int>(std::floor(x + 0.5)),
            row = static_cast<int>(std::floor(y + 0.5));
  int m10 = 0, m01 = 0;
  for (int v = -15; v <= 15; ++v) {
    const int halfWidth = circle[static_cast<std::size_t>(std::abs(v))];
    for (int u = -halfWidth; u <= halfWidth; ++u) {
      const int value = level.at<std::uint8_t>(row + v, column + u);
      m10 += u * value;
      m01 += v * value;
    }
  }
  return cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10));
}

// The vectorised moments on noise with saturated runs, at the outermost
// corners the border rule lets through and at half-pixel coordinates.
TEST(OrbFeatures, AngleEqualsThePixelByPixelMoments) {
  cv::Mat image(60, 70, CV_8UC1);
  cv::RNG random(5);
  random.fill(image, cv::RNG::UNIFORM, 0, 256);
  image(cv::Rect(30, 0, 12, 60)).setTo(255);
  image(cv::Rect(0, 25, 70, 6)).setTo(0);
  const OrbCircle circle = orbCircleHalfWidths();
  int checked = 0;
  for (float y = 18.5f; y <= 41.0f; y += 0.5f) {
    for (float x = 18.5f; x <= 51.0f; x += 0.5f) {
      if (!orbCornerInside(x, y, image.cols, image.rows)) continue;
      ASSERT_EQ(orbAngle(image, x, y, circle), angleByPixels(image, x, y, circle)) << x << " " << y;
      ++checked;
    }
  }
  EXPECT_GT(checked, 500);
}

TEST(OrbFeatures, BorderRuleAtItsEdges) {
  struct Case {
    float x, y;
    bool inside;
  };
  // 640 x 480: pixels 19 .. 620 and 19 .. 460 are inside.
  const Case cases[] = {
      {18.6f, 100.0f, true},   {18.4f, 100.0f, false},  {19.0f, 19.0f, true},
      {620.0f, 100.0f, true},  {620.4f, 100.0f, true},  {620.5f, 100.0f, false},
      {100.0f, 460.49f, true}, {100.0f, 460.5f, false}, {100.0f, 18.5f, true},
      {100.0f, 18.49f, false}, {-3.0f, 100.0f, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(orbCornerInside(c.x, c.y, 640, 480), c.inside) << c.x << ", " << c.y;
  }
}

// The areas of the levels share the budget; level 0 takes the remainder, so
// the budgets always add up.
TEST(OrbFeatures, LevelBudgetsAddUp) {
  struct Case {
    int width, height;
    std::uint32_t total;
  };
  for (const Case &c : {Case{640, 480, 500}, Case{752, 480, 500}, Case{1280, 720, 1000},
                        Case{640, 480, 0}, Case{64, 48, 7}}) {
    std::vector<cv::Size> sizes;
    double factor = 1.0;
    for (int level = 0; level < 8; ++level) {
      sizes.emplace_back(int(c.width * factor + 0.5), int(c.height * factor + 0.5));
      factor /= double(1.2f);
    }
    const std::vector<int> budgets = orbLevelBudgets(c.total, sizes);
    ASSERT_EQ(budgets.size(), sizes.size());
    int sum = 0;
    for (int b : budgets) sum += b;
    EXPECT_EQ(sum, int(c.total)) << c.width << "x" << c.height;
    int area = 0;
    for (const cv::Size &s : sizes) area += s.area();
    for (std::size_t level = 1; level < sizes.size(); ++level) {
      EXPECT_EQ(budgets[level], int(float(sizes[level].width) * (float(c.total) / float(area)) *
                                    float(sizes[level].height)));
      EXPECT_LE(budgets[level], budgets[level - 1]);
    }
  }
  // 640 x 480 with the defaults: level 0 also takes what truncation left over.
  std::vector<cv::Size> sizes = {{640, 480}, {533, 400}, {444, 333}, {370, 278},
                                 {309, 231}, {257, 193}, {214, 161}, {179, 134}};
  const std::vector<int> budgets = orbLevelBudgets(500, sizes);
  EXPECT_EQ(budgets, (std::vector<int>{164, 112, 77, 54, 37, 26, 18, 12}));

  // The largest pyramid the bounds allow of a large image: 32 levels of
  // 8192 x 8192 at scale 1 hold 2^31 pixels, and each level still gets its
  // share.
  const std::vector<cv::Size> flat(32, cv::Size(8192, 8192));
  EXPECT_EQ(orbLevelBudgets(3200, flat), std::vector<int>(32, 100));
}

}  // namespace
}  // namespace slam
