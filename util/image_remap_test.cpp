/*
 * Tests ImageRemap through cv::Mat buffers: the order in which the mapping is called, identity
 * copying, fixed-point weights at a half-pixel position, black output wherever a position has no
 * whole 2 x 2 source block, nearest copying of 8- and 16-bit samples, refusal of oversized or
 * negative sources, fatal stops on unsupported pixel sizes, and agreement with OpenCV's bilinear
 * remap. Each test builds a source, makes a remap with create and reads back the destination
 * through the remapped helper.
 */
#include "util/image_remap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

namespace util {
namespace {

using Point = ImageRemap::Point;
constexpr float kNanPixel = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

cv::Mat remapped(const ImageRemap &remap, const cv::Mat &source, int destinationWidth,
                 int destinationHeight, bool interpolate = true) {
  // The destination starts at 77, not 0, so a pixel that remap never writes cannot pass for black;
  // every expected 0 shows remap wrote a zero there.
  cv::Mat destination(destinationHeight, destinationWidth, source.type(), cv::Scalar::all(77));
  // elemSize1 is bytes per channel, so CV_16UC1 passes 1 channel of 2 bytes and CV_8UC3 passes 3
  // channels of 1 byte.
  remap.remap(source.data, source.channels(), static_cast<int>(source.elemSize1()), interpolate,
              destination.data);
  return destination;
}

// A remap whose every destination pixel reads the same source position.
std::unique_ptr<ImageRemap> constantRemap(int sourceSide, Point p) {
  // A 1 x 1 destination makes the single output pixel the one under test.
  return ImageRemap::create(sourceSide, sourceSide, 1, 1, [p](int, int) { return p; });
}

TEST(ImageRemapTest, IdentityCopiesExceptLastColumnAndRow) {
  cv::Mat source(7, 9, CV_8UC3);
  cv::randu(source, 0, 256);
  const auto remap = ImageRemap::create(9, 7, 9, 7, [](int x, int y) {
    return Point{static_cast<float>(x), static_cast<float>(y)};
  });
  for (bool interpolate : {true, false}) {
    const cv::Mat out = remapped(*remap, source, 9, 7, interpolate);
    // Whole-number positions put the full weight on the block's top-left pixel, so both modes copy
    // exactly; column 8 and row 6 would need source column 9 or row 7, which a 9 x 7 source lacks,
    // so they come out black.
    EXPECT_EQ(cv::norm(out(cv::Rect(0, 0, 8, 6)), source(cv::Rect(0, 0, 8, 6)), cv::NORM_INF), 0);
    EXPECT_EQ(cv::countNonZero(out.col(8).reshape(1)), 0);
    EXPECT_EQ(cv::countNonZero(out.row(6).reshape(1)), 0);
  }
}

TEST(ImageRemapTest, MappingIsCalledOncePerPixelRowsOuter) {
  std::vector<std::pair<int, int>> calls;
  // A 3 x 2 destination gives six calls; the expected list has x changing fastest.
  ImageRemap::create(4, 4, 3, 2, [&calls](int x, int y) {
    calls.emplace_back(x, y);
    return Point{0, 0};
  });
  EXPECT_EQ(calls,
            (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
}

TEST(ImageRemapTest, HalfPixelWeights) {
  // Weights 63, 63, 63, 66 on the block top-left 0, top-right 255,
  // bottom-left 0, bottom-right 255: (63 + 66) · 255 / 255 = 129.
  cv::Mat block = (cv::Mat_<std::uint8_t>(2, 2) << 0, 255, 0, 255);
  cv::Mat source = cv::Mat::zeros(3, 3, CV_8UC1);
  block.copyTo(source(cv::Rect(0, 0, 2, 2)));
  const auto remap = constantRemap(3, {0.5f, 0.5f});
  EXPECT_EQ(remapped(*remap, source, 1, 1).at<std::uint8_t>(0, 0), 129);

  // The four weights sum to 255, so a flat colour comes back unchanged in each channel, e.g. 7 ·
  // 255 / 255 = 7.
  const cv::Mat constant(3, 3, CV_8UC4, cv::Scalar(7, 100, 200, 255));
  const cv::Mat out = remapped(*remap, constant, 1, 1);
  EXPECT_EQ(out.at<cv::Vec4b>(0, 0), cv::Vec4b(7, 100, 200, 255));
}

TEST(ImageRemapTest, PositionsWithoutSourceAreBlack) {
  // The source is white everywhere, so any pixel read from it would show.
  const int side = 100;
  const cv::Mat source(side, side, CV_8UC1, cv::Scalar(255));
  // With side 100 a block at column 99 would need column 100, so side - 1 has no source, while
  // side - 1.001 starts at column 98 and stays inside.
  const Point invalid[] = {{-0.5f, 10},
                           {10, -0.5f},
                           {side - 1.0f, 10},
                           {10, side - 1.0f},
                           {side + 0.5f, 10},
                           // Would wrap to a small 16-bit column.
                           {65536.0f + 3, 10},
                           {10, 65536.0f * 2 + 5},
                           {1e30f, 10},
                           {-1e30f, 10},
                           {kInf, 10},
                           {-kInf, 10},
                           {kNanPixel, 10},
                           {10, kNanPixel}};
  for (const Point &p : invalid) {
    // Both modes must give black, since nearest copying also needs a whole block.
    for (bool interpolate : {true, false}) {
      EXPECT_EQ(remapped(*constantRemap(side, p), source, 1, 1, interpolate).at<std::uint8_t>(0, 0),
                0)
          << p.x << ", " << p.y;
    }
  }
  // Just inside the last column: valid.
  EXPECT_EQ(
      remapped(*constantRemap(side, {side - 1.001f, 10}), source, 1, 1).at<std::uint8_t>(0, 0),
      255);
}

TEST(ImageRemapTest, NearestCopiesWholePixels) {
  cv::Mat gray(4, 4, CV_8UC1, cv::Scalar(0));
  gray.at<std::uint8_t>(1, 2) = 200;
  // Nearest copies the block's top-left (2, 1) and does not round 2.9 up to 3, so the 200 is
  // found.
  const auto remap = constantRemap(4, {2.9f, 1.9f});
  EXPECT_EQ(remapped(*remap, gray, 1, 1, false).at<std::uint8_t>(0, 0), 200);

  // 16-bit samples are copied as two-byte units, with or without the
  // interpolate flag (bilinear blending works on 8-bit samples only).
  cv::Mat deep(4, 4, CV_16UC1, cv::Scalar(0));
  deep.at<std::uint16_t>(1, 2) = 0xABCD;
  // 0x1111 sits in the block's top-right; any blending of the 16-bit samples would pull the result
  // away from 0xABCD.
  deep.at<std::uint16_t>(1, 3) = 0x1111;
  for (bool interpolate : {false, true}) {
    EXPECT_EQ(remapped(*remap, deep, 1, 1, interpolate).at<std::uint16_t>(0, 0), 0xABCD);
  }
}

TEST(ImageRemapTest, RefusesUnsupportedLayouts) {
  // 65535 is one past the largest accepted source side; 65534 below must pass.
  EXPECT_THROW(ImageRemap::create(65535, 10, 1, 1,
                                  [](int, int) {
                                    return Point{0, 0};
                                  }),
               std::invalid_argument);
  EXPECT_THROW(ImageRemap::create(10, -1, 1, 1,
                                  [](int, int) {
                                    return Point{0, 0};
                                  }),
               std::invalid_argument);
  EXPECT_NO_THROW(ImageRemap::create(65534, 2, 1, 1, [](int, int) { return Point{0, 0}; }));
}

TEST(ImageRemapDeathTest, UnsupportedBytesPerPixelIsFatal) {
  const auto remap = constantRemap(4, {1, 1});
  // The buffers are large enough for every layout tried, so only the pixel-size check can end
  // these calls.
  std::vector<std::uint8_t> source(4 * 4 * 8), destination(8);
  // 3 channels of 2 bytes make 6 bytes per pixel; the full message shows fatal's prefix and
  // newline.
  EXPECT_DEATH(remap->remap(source.data(), 3, 2, false, destination.data()),
               "Orvandel ERROR: unsupported bytes per pixel\n");
  EXPECT_DEATH(remap->remap(source.data(), 5, 1, true, destination.data()),
               "unsupported bytes per pixel");
  // Both counts negative: the call must die although their product, 2, lies within 1 to 4.
  EXPECT_DEATH(remap->remap(source.data(), -1, -2, true, destination.data()),
               "unsupported bytes per pixel");
}

// Compares with OpenCV's bilinear remap on the same maps, over the pixels
// whose 2 x 2 block lies inside the source (the rest must be black).
int maxDifferenceFromOpenCv(const cv::Mat &source, const cv::Mat &mapX, const cv::Mat &mapY,
                            double *meanDifference) {
  const auto remap =
      ImageRemap::create(source.cols, source.rows, mapX.cols, mapX.rows, [&](int x, int y) {
        return Point{mapX.at<float>(y, x), mapY.at<float>(y, x)};
      });
  const cv::Mat ours = remapped(*remap, source, mapX.cols, mapX.rows);
  cv::Mat reference;
  cv::remap(source, reference, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  int worst = 0;
  double sum = 0;
  int count = 0;
  const int channels = source.channels();
  for (int y = 0; y < mapX.rows; ++y) {
    for (int x = 0; x < mapX.cols; ++x) {
      const float px = mapX.at<float>(y, x), py = mapY.at<float>(y, x);
      // The same rule as the remap: px must stay below cols - 1 so that column px + 1 exists, and
      // likewise for rows.
      const bool valid = px >= 0 && py >= 0 && px < source.cols - 1 && py < source.rows - 1;
      for (int c = 0; c < channels; ++c) {
        const int a = ours.ptr<std::uint8_t>(y)[x * channels + c];
        if (!valid) {
          EXPECT_EQ(a, 0);
          continue;
        }
        const int b = reference.ptr<std::uint8_t>(y)[x * channels + c];
        worst = std::max(worst, std::abs(a - b));
        sum += std::abs(a - b);
        ++count;
      }
    }
  }
  *meanDifference = sum / std::max(count, 1);
  return worst;
}

TEST(ImageRemapTest, AgreesWithOpenCvBilinear) {
  const int width = 160, height = 120;
  cv::Mat mapX(height, width, CV_32FC1), mapY(height, width, CV_32FC1);
  cv::Mat gridX(height, width, CV_32FC1), gridY(height, width, CV_32FC1);
  cv::RNG rng(5);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // A mild lens-like warp reaching slightly outside the source.
      const float u = (x - width / 2.0f) / width, v = (y - height / 2.0f) / height;
      const float r2 = u * u + v * v;
      // The scale grows from 1.05 at the centre to 1.2 at the corners (r2 = 0.5); for x = 0 that
      // gives 80 - 0.5 · 160 · 1.2 = -16, outside the source, so the black-border check is
      // exercised.
      mapX.at<float>(y, x) = width / 2.0f + u * width * (1.05f + 0.3f * r2);
      mapY.at<float>(y, x) = height / 2.0f + v * height * (1.05f + 0.3f * r2);
      // Positions on OpenCV's 1/32 sub-pixel grid: no position rounding there.
      gridX.at<float>(y, x) = static_cast<float>(rng.uniform(0, 32 * (width - 1))) / 32.0f;
      gridY.at<float>(y, x) = static_cast<float>(rng.uniform(0, 32 * (height - 1))) / 32.0f;
    }
  }
  // One to four 8-bit channels covers every pixel size that interpolates.
  for (int channels = 1; channels <= 4; ++channels) {
    // Smooth image: both roundings stay within a level or two.
    cv::Mat smooth(height, width, CV_8UC(channels));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < channels; ++c) {
          // Values run from 127.5 - 120 = 7.5 to 247.5, so the cast never wraps.
          smooth.ptr<std::uint8_t>(y)[x * channels + c] = static_cast<std::uint8_t>(
              127.5 + 120 * std::sin(0.05 * x + 0.8 * c) * std::cos(0.04 * y));
        }
      }
    }
    double mean = 0;
    EXPECT_LE(maxDifferenceFromOpenCv(smooth, mapX, mapY, &mean), 2) << channels << " channels";
    EXPECT_LT(mean, 1.0);

    // Noise: the three truncated weights may each lose up to one 255th of a
    // full-range step (at most 3 levels) and the result is rounded down.
    cv::Mat noise(height, width, CV_8UC(channels));
    cv::randu(noise, 0, 256);
    // Noise is allowed 4 levels against 2 for the smooth image, since neighbouring samples can
    // differ by a full range.
    EXPECT_LE(maxDifferenceFromOpenCv(noise, gridX, gridY, &mean), 4) << channels << " channels";
    EXPECT_LT(mean, 1.0);
  }
}

}  // namespace
}  // namespace util
