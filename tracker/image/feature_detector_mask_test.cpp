#include "tracker/image/feature_detector_mask.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <string>

namespace tracker {
namespace {

// The plain rule: the base copied, then each block closed pixel by pixel.
cv::Mat plainMask(const cv::Mat &base, const std::vector<Feature::Point> &points, int radius) {
  cv::Mat mask = base.clone();
  const int width = base.cols, height = base.rows;
  for (const Feature::Point &p : points) {
    if (!(p.x > 0 && p.x < width && p.y > 0 && p.y < height)) continue;
    const int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
    for (int row = std::max(y - radius, 0); row < std::min(y + radius, height - 1); ++row) {
      for (int column = std::max(x - radius, 0); column < std::min(x + radius, width - 1);
           ++column) {
        mask.at<unsigned char>(row, column) = 0;
      }
    }
  }
  return mask;
}

// Tracks scattered, on and beyond the borders, in rows of blocks that just
// touch, overlap by one or leave one column open, and non-finite ones.
std::vector<Feature::Point> trackPoints(cv::Size size, int radius, int count,
                                        std::mt19937 &random) {
  const auto coordinate = [&](float limit) {
    switch (std::uniform_int_distribution<int>(0, 5)(random)) {
      case 0:
        return std::uniform_real_distribution<float>(-2.0f, 3.0f)(random);
      case 1:
        return limit + std::uniform_real_distribution<float>(-3.0f, 2.0f)(random);
      default:
        return std::uniform_real_distribution<float>(0.0f, limit)(random);
    }
  };
  std::vector<Feature::Point> points;
  for (int k = 0; k < count; ++k) {
    points.push_back(
        {coordinate(static_cast<float>(size.width)), coordinate(static_cast<float>(size.height))});
  }
  for (int gap : {-1, 0, 1}) {
    const float y = 0.5f + static_cast<float>(size.height) * (2 + gap) / 4.0f;
    const float step = static_cast<float>(std::max(2 * radius + gap, 1));
    for (float x = 0.5f; x < size.width; x += step) {
      points.push_back({x, y});
    }
  }
  points.push_back({NAN, 5.0f});
  points.push_back({5.0f, INFINITY});
  return points;
}

// Against the plain rule: base masks of varied values (a misplaced copy or
// store shows), block widths from 1 to several vector widths, sizes that are
// and are not multiples of the vector width, a view into a larger base, and
// one builder and output reused from call to call.
TEST(DetectionMask, SameAsClosingEachBlockOnTheBase) {
  std::mt19937 random(21);
  DetectionMask builder;
  cv::Mat mask;
  cv::Mat wide(500, 800, CV_8UC1);
  cv::randu(wide, 0, 4);
  for (const cv::Size size : {cv::Size(752, 480), cv::Size(37, 23), cv::Size(1, 1)}) {
    cv::Mat packed(size, CV_8UC1);
    cv::randu(packed, 0, 4);
    const cv::Mat view = wide(cv::Rect(3, 7, size.width, size.height));
    for (const cv::Mat &base : {packed, view}) {
      for (int radius : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 17, 24, 31, 32, 33, 40, 90}) {
        for (int count : {0, 1, 30, 300}) {
          const std::vector<Feature::Point> points = trackPoints(size, radius, count, random);
          builder.build(base, points, radius, mask);
          const cv::Mat expected = plainMask(base, points, radius);
          ASSERT_EQ(mask.size(), expected.size());
          ASSERT_EQ(mask.type(), CV_8UC1);
          EXPECT_EQ(cv::countNonZero(mask != expected), 0)
              << size.width << "x" << size.height << (base.isContinuous() ? "" : " view")
              << " radius " << radius << " tracks " << count;
        }
      }
    }
  }
}

// Both kernels at every width from 1 to 300 (the vector loops' blocks, ends
// and narrow images), in buffers of exactly the image's size, with blocks
// that start and end at every offset within a vector.
TEST(DetectionMask, BothKernelsAtEveryWidth) {
  std::mt19937 random(23);
  for (const auto kernel : {DetectionMask::Kernel::kPortable, DetectionMask::Kernel::kFastest}) {
    DetectionMask builder(kernel);
    for (int width = 1; width <= 300; ++width) {
      cv::Mat base(9, width, CV_8UC1);
      cv::randu(base, 0, 4);
      for (int radius : {1, 5, 8, 17}) {
        const std::vector<Feature::Point> points =
            trackPoints(base.size(), radius, width / 3, random);
        cv::Mat mask;
        builder.build(base, points, radius, mask);
        EXPECT_EQ(cv::countNonZero(mask != plainMask(base, points, radius)), 0)
            << "width " << width << " radius " << radius
            << (kernel == DetectionMask::Kernel::kPortable ? " portable" : " fastest");
      }
    }
  }
}

// 65536 blocks on the same pixels, one more than a 16-bit count per pixel
// holds (it would wrap to 0), and a few more: none of them may open again.
TEST(DetectionMask, MoreBlocksThanACountHolds) {
  std::mt19937 random(22);
  cv::Mat base(40, 50, CV_8UC1);
  cv::randu(base, 1, 4);
  std::vector<Feature::Point> points(65536, Feature::Point{20.5f, 10.5f});
  for (int k = 0; k < 100; ++k) {
    points.push_back({std::uniform_real_distribution<float>(0.0f, 50.0f)(random),
                      std::uniform_real_distribution<float>(0.0f, 40.0f)(random)});
  }
  DetectionMask builder;
  cv::Mat mask;
  for (int radius : {1, 3}) {
    builder.build(base, points, radius, mask);
    EXPECT_EQ(cv::countNonZero(mask != plainMask(base, points, radius)), 0) << "radius " << radius;
  }
}

// A radius past the image's larger side closes what that side closes (all
// but the last row and column around a point inside), a negative one closes
// nothing, as 0 does; the largest and smallest ints must not overflow the
// block's edges and close nothing or the wrong rows.
TEST(DetectionMask, ExtremeRadiiCloseWhatTheirBoundsClose) {
  cv::Mat base(20, 30, CV_8UC1);
  cv::randu(base, 1, 4);
  const std::vector<Feature::Point> points = {{10.5f, 10.5f}, {29.5f, 0.5f}};
  DetectionMask builder;
  cv::Mat mask;
  const struct {
    int radius, same;
  } cases[] = {{INT_MAX, 30}, {INT_MAX - 5, 30}, {INT_MAX / 2 + 1, 30}, {1 << 30, 30},
               {31, 30},      {INT_MIN, 0},      {INT_MIN + 20, 0},     {-1, 0}};
  for (const auto &c : cases) {
    builder.build(base, points, c.radius, mask);
    EXPECT_EQ(cv::countNonZero(mask != plainMask(base, points, c.same)), 0)
        << "radius " << c.radius;
  }
}

TEST(DetectionMask, RefusesBasesOfOtherTypes) {
  DetectionMask builder;
  cv::Mat mask;
  EXPECT_THROW(builder.build(cv::Mat(4, 4, CV_16UC1, cv::Scalar(1)), {}, 2, mask), cv::Exception);
}

}  // namespace
}  // namespace tracker
