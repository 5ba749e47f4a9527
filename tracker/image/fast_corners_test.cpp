#include "tracker/image/fast_corners.h"

#include <gtest/gtest.h>

#include <limits>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include "testing/scene_sequence.h"
#include "tracker/image/image_test_helpers.h"

namespace tracker {
namespace {

// The corners of `all` inside `region`.
std::vector<cv::KeyPoint> inside(const std::vector<cv::KeyPoint> &all, const cv::Rect &region) {
  std::vector<cv::KeyPoint> result;
  for (const cv::KeyPoint &k : all) {
    if (region.contains(cv::Point(static_cast<int>(k.pt.x), static_cast<int>(k.pt.y)))) {
      result.push_back(k);
    }
  }
  return result;
}

// The image library's FAST (9 of 16, non-maximum suppression).
std::vector<cv::KeyPoint> libraryCorners(const cv::Mat &image, int threshold) {
  std::vector<cv::KeyPoint> all;
  cv::FAST(image, all, threshold, true, cv::FastFeatureDetector::TYPE_9_16);
  return all;
}

// Regions of every kind of placement: the whole image, larger than it, on
// each border and corner, single pixels and lines, and random ones that may
// stick out of the image.
std::vector<cv::Rect> placements(cv::Size size, std::mt19937 &random) {
  const int w = size.width, h = size.height;
  std::vector<cv::Rect> result = {
      {0, 0, w, h},     {-5, -7, w + 20, h + 30}, {0, 0, 4, 4},     {w - 4, h - 4, 4, 4},
      {0, h / 2, w, 1}, {w / 2, 0, 1, h},         {3, 3, 1, 1},     {w - 4, h - 4, 1, 1},
      {2, 2, 3, 3},     {w / 3, h / 3, 17, 9},    {-10, -10, 5, 5}, {w, h, 10, 10},
      {0, 0, w, 5},     {0, h - 5, w, 5},         {0, 0, 5, h},     {w - 5, 0, 5, h},
  };
  const auto uniform = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  for (int k = 0; k < 12; ++k) {
    result.emplace_back(uniform(-8, w), uniform(-8, h), uniform(1, w / 2 + 8),
                        uniform(1, h / 2 + 8));
  }
  return result;
}

void expectSameAsLibraryFast(const cv::Mat &image, const std::string &name,
                             FastCorners::Kernel kernel, std::mt19937 &random) {
  FastCorners fast(kernel);
  const std::string kernelName = kernel == FastCorners::Kernel::kFastest ? " (fastest kernel)"
                                 : kernel == FastCorners::Kernel::kAvx2  ? " (AVX2 kernel)"
                                                                         : " (16-pixel kernel)";
  std::vector<cv::KeyPoint> keyPoints;
  for (int threshold : {0, 1, 7, 10, 20, 41, 100, 254, 255}) {
    const std::string label = name + kernelName + " threshold " + std::to_string(threshold);
    fast.detect(image, threshold, keyPoints);
    const std::vector<cv::KeyPoint> expected = libraryCorners(image, threshold);
    test::expectSameKeyPoints(keyPoints, expected, label + " whole image");
    for (const cv::Rect &region : placements(image.size(), random)) {
      keyPoints.assign(2, cv::KeyPoint());  // appended to, not replaced
      fast.detect(image, region, threshold, nullptr, keyPoints);
      ASSERT_GE(keyPoints.size(), 2u);
      keyPoints.erase(keyPoints.begin(), keyPoints.begin() + 2);
      std::ostringstream where;
      where << label << " region " << region;
      test::expectSameKeyPoints(keyPoints, inside(expected, region), where.str());
    }
  }
}

// Every kernel, each against the library.
void expectSameAsLibraryFast(const cv::Mat &image, const std::string &name, std::mt19937 &random) {
  for (const FastCorners::Kernel kernel :
       {FastCorners::Kernel::kVector16, FastCorners::Kernel::kAvx2,
        FastCorners::Kernel::kFastest}) {
    expectSameAsLibraryFast(image, name, kernel, random);
  }
}

TEST(FastCorners, SameAsLibraryOnRenderedFrames) {
  std::mt19937 random(21);
  testing_support::SequenceOptions options;
  options.seed = 3;
  options.duration = 1.0;
  const testing_support::SyntheticSequence sequence(options);
  for (int index : {0, 17}) {
    const testing_support::SyntheticFrameSet frameSet = sequence.frameSet(index);
    for (std::size_t c = 0; c < frameSet.frames.size(); ++c) {
      expectSameAsLibraryFast(frameSet.frames[c].image,
                              "frame " + std::to_string(index) + " camera " + std::to_string(c),
                              random);
    }
  }
}

// Noise puts corners next to corners, so suppression decides everywhere;
// saturated noise has differences up to 255 and centres at 0 and 255, where
// the bounds of the corner test leave the intensity range. Views into a
// larger image (rows not packed) and images too small for any corner are
// covered too.
TEST(FastCorners, SameAsLibraryOnNoiseSaturationAndOddShapes) {
  std::mt19937 random(22);
  cv::Mat noise(123, 211, CV_8UC1);
  cv::randu(noise, 0, 256);
  expectSameAsLibraryFast(noise, "noise", random);
  cv::Mat smooth;
  cv::GaussianBlur(noise, smooth, cv::Size(5, 5), 1.0);
  cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
  expectSameAsLibraryFast(smooth, "blurred noise", random);
  cv::Mat binary;
  cv::threshold(noise, binary, 127, 255, cv::THRESH_BINARY);
  expectSameAsLibraryFast(binary, "black and white", random);
  cv::Mat flat(40, 50, CV_8UC1, cv::Scalar(90));
  expectSameAsLibraryFast(flat, "flat", random);
  expectSameAsLibraryFast(noise(cv::Rect(5, 9, 100, 61)), "view", random);
  expectSameAsLibraryFast(noise(cv::Rect(0, 0, 7, 7)), "7x7", random);
  expectSameAsLibraryFast(noise(cv::Rect(10, 10, 6, 30)), "6 wide", random);
  expectSameAsLibraryFast(noise(cv::Rect(10, 10, 33, 8)), "8 high", random);
  // Widths around the 16-, 32- and 64-column blocks of the vector passes, so
  // that corners fall on the blocks' edges and in the columns after the last
  // block, and around the narrowest images (38, 70) whose last columns take a
  // block of 32 or 64.
  for (int width : {22, 23, 24, 25, 36, 37,  38,  39,  40,  41,  69,
                    70, 71, 72, 73, 86, 101, 133, 134, 135, 136, 150}) {
    expectSameAsLibraryFast(noise(cv::Rect(3, 4, width, 20)), std::to_string(width) + " wide",
                            random);
    expectSameAsLibraryFast(binary(cv::Rect(1, 2, width, 20)),
                            "black and white " + std::to_string(width) + " wide", random);
  }
}

// Lone dots have known scores: their whole circle differs from them by
// exactly the step, so the score is the step less one, and the dot is found
// up to that threshold and not above it.
TEST(FastCorners, ScoreIsTheLargestThresholdThatStillDetects) {
  cv::Mat image(40, 40, CV_8UC1, cv::Scalar(50));
  image.at<unsigned char>(10, 12) = 130;  // brighter by 80
  image.at<unsigned char>(30, 25) = 0;    // darker by 50
  FastCorners fast;
  std::vector<cv::KeyPoint> keyPoints;
  const auto found = [&](int threshold) {
    fast.detect(image, threshold, keyPoints);
    std::vector<std::pair<cv::Point2f, float>> result;
    for (const cv::KeyPoint &k : keyPoints) result.emplace_back(k.pt, k.response);
    return result;
  };
  using Found = std::vector<std::pair<cv::Point2f, float>>;
  EXPECT_EQ(found(10), (Found{{{12.f, 10.f}, 79.f}, {{25.f, 30.f}, 49.f}}));
  EXPECT_EQ(found(49), (Found{{{12.f, 10.f}, 79.f}, {{25.f, 30.f}, 49.f}}));
  EXPECT_EQ(found(50), (Found{{{12.f, 10.f}, 79.f}}));
  EXPECT_EQ(found(79), (Found{{{12.f, 10.f}, 79.f}}));
  EXPECT_EQ(found(80), Found{});
  // Thresholds outside the intensity differences act as the nearest inside
  // (the library's table gives stray corners there).
  EXPECT_EQ(found(-3), found(0));
  EXPECT_EQ(found(400), Found{});
}

// With a mask only corners on open pixels remain, decided as without it,
// for every kernel. The vector kernels skip blocks with no pixel open or
// next to an open one: single open columns on either side of the blocks'
// edges (32 and 64 columns from column 3) and a single open row need the
// scores of neighbours in blocks or rows with nothing open.
TEST(FastCorners, MaskKeepsOpenPixelsOnly) {
  cv::Mat noise(60, 150, CV_8UC1);
  cv::randu(noise, 0, 256);
  const std::vector<cv::KeyPoint> all = libraryCorners(noise, 15);
  std::vector<std::pair<std::string, cv::Mat>> masks;
  const auto addMask = [&](const std::string &name, const cv::Rect &open) {
    cv::Mat mask(noise.size(), CV_8UC1, cv::Scalar(0));
    mask(open).setTo(cv::Scalar(1));
    masks.emplace_back(name, mask);
  };
  addMask("rectangle", cv::Rect(10, 5, 30, 40));
  addMask("row 20", cv::Rect(0, 20, 150, 1));
  for (int column : {34, 35, 66, 67, 130, 131}) {
    addMask("column " + std::to_string(column), cv::Rect(column, 0, 1, 60));
  }
  cv::Mat sparse(noise.size(), CV_8UC1);
  cv::randu(sparse, 0, 40);
  masks.emplace_back("sparse", sparse == 0);
  for (const FastCorners::Kernel kernel :
       {FastCorners::Kernel::kVector16, FastCorners::Kernel::kAvx2,
        FastCorners::Kernel::kFastest}) {
    FastCorners fast(kernel);
    for (const auto &[name, mask] : masks) {
      std::vector<cv::KeyPoint> expected;
      for (const cv::KeyPoint &k : all) {
        if (mask.at<unsigned char>(cv::Point(k.pt)) != 0) expected.push_back(k);
      }
      ASSERT_FALSE(expected.empty()) << name;
      std::vector<cv::KeyPoint> masked;
      fast.detect(noise, cv::Rect(0, 0, 150, 60), 15, &mask, masked);
      test::expectSameKeyPoints(masked, expected,
                                name + " kernel " + std::to_string(static_cast<int>(kernel)));
    }
  }
}

// Regions whose far edge lies past the largest int, or with negative sizes:
// the first is the whole image, the others are empty.
TEST(FastCorners, ExtremeRegionsClampInsteadOfWrapping) {
  std::mt19937 random(5);
  cv::Mat noise(40, 50, CV_8UC1);
  cv::randu(noise, 0, 256);
  std::vector<cv::KeyPoint> whole, keyPoints;
  FastCorners fast;
  fast.detect(noise, 10, whole);
  ASSERT_FALSE(whole.empty());
  const int big = std::numeric_limits<int>::max();
  fast.detect(noise, cv::Rect(10, 10, big, big), 10, nullptr, keyPoints);
  EXPECT_EQ(keyPoints.size(), inside(whole, cv::Rect(10, 10, 40, 30)).size());
  for (const cv::Rect &empty : {cv::Rect(10, 10, -5, 20), cv::Rect(10, 10, 20, -big)}) {
    keyPoints.clear();
    fast.detect(noise, empty, 10, nullptr, keyPoints);
    EXPECT_TRUE(keyPoints.empty());
  }
}

}  // namespace
}  // namespace tracker
