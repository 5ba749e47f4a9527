#include "tracker/image/subpixel_patch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tracker/image/image_test_helpers.h"

namespace tracker {
namespace {

// Centres over the whole image and past its edges, at fractions that
// include whole pixels, halves, values just above and below whole pixels
// and the tiny left weights the library keeps away from zero.
std::vector<cv::Point2f> centres(const cv::Mat &image) {
  const float fractions[] = {0.f, 0.5f, 0.25f, 0.99999f, 0.00001f, 0.00005f, 0.7071f};
  const int wholeX[] = {
      -3, 0, 1, 4, 9, image.cols / 2, image.cols - 9, image.cols - 2, image.cols + 2};
  const int wholeY[] = {-2, 0, 3, 8, image.rows / 3, image.rows - 8, image.rows - 1};
  std::vector<cv::Point2f> out;
  for (int y : wholeY) {
    for (int x : wholeX) {
      for (float fx : fractions) {
        for (float fy : {fractions[0], fractions[2], fractions[3], fractions[5], fx}) {
          out.emplace_back(static_cast<float>(x) + fx, static_cast<float>(y) + fy);
        }
      }
    }
  }
  return out;
}

TEST(SubpixelPatch, EqualsTheLibraryToTheLastBit) {
  const std::pair<std::string, cv::Mat> images[] = {
      {"rendered", test::renderedPlane(320, 240)},
      {"noise", test::randomImage(97, 61, 5)},
      {"flat", cv::Mat(40, 50, CV_8UC1, cv::Scalar(200))},
      {"tiny", test::randomImage(7, 5, 9)},
      {"region", test::randomImage(120, 90, 11)(cv::Rect(13, 7, 71, 53))}};
  // Widths around the 4- and 8-sample blocks of the vector loops.
  const cv::Size sizes[] = {{17, 17}, {9, 9}, {3, 3},  {1, 1}, {12, 5},
                            {2, 31},  {8, 3}, {16, 4}, {23, 2}};
  for (const auto &[name, image] : images) {
    for (const cv::Size size : sizes) {
      for (const PatchKernel kernel : {PatchKernel::kVector4, PatchKernel::kFastest}) {
        cv::Mat ours(size, CV_32FC1), expected;
        int differing = 0, compared = 0;
        for (const cv::Point2f centre : centres(image)) {
          cv::getRectSubPix(image, size, centre, expected, CV_32F);
          ours.setTo(-1.f);
          sampleSubpixelPatch(image, centre, ours, kernel);
          ++compared;
          differing += std::memcmp(ours.data, expected.data, ours.total() * sizeof(float)) != 0;
        }
        EXPECT_EQ(differing, 0) << name << " " << size << " of " << compared
                                << (kernel == PatchKernel::kFastest ? " fastest" : " 4 wide");
      }
    }
  }
}

// Centres on a fine grid (and just off each point) across the
// band where the rectangle meets an edge or a corner, and a little past the
// image, for patches wider and narrower than the band: each of the clamped
// rows and columns must match.
TEST(SubpixelPatch, EqualsTheLibraryAcrossTheBorder) {
  const cv::Mat image = test::randomImage(61, 47, 3);
  const cv::Size sizes[] = {{17, 17}, {5, 9}, {1, 1}, {30, 2}, {64, 50}};
  for (const cv::Size size : sizes) {
    cv::Mat ours(size, CV_32FC1), expected;
    int differing = 0, compared = 0;
    const auto compare = [&](float x, float y) {
      cv::getRectSubPix(image, size, cv::Point2f(x, y), expected, CV_32F);
      ours.setTo(-1.f);
      sampleSubpixelPatch(image, cv::Point2f(x, y), ours);
      ++compared;
      differing += std::memcmp(ours.data, expected.data, ours.total() * sizeof(float)) != 0;
    };
    for (float y = -size.height - 2.f; y <= image.rows + size.height + 2.f; y += 0.875f) {
      for (float x = -size.width - 2.f; x <= image.cols + size.width + 2.f; x += 0.625f) {
        compare(x, y);
        compare(std::nextafter(x, 1e9f), std::nextafter(y, -1e9f));
      }
    }
    EXPECT_EQ(differing, 0) << size << " of " << compared;
  }
}

// Centres the library's own function would crash on (its corner's floor
// does not fit an int) are refused with an error, in either coordinate.
TEST(SubpixelPatch, RefusesCentresThatAreNotFiniteOrTooFar) {
  const cv::Mat image = test::randomImage(40, 30, 4);
  cv::Mat patch(5, 5, CV_32FC1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const float bad : {nan, inf, -inf, 3e9f, -3e9f, 2147483648.f}) {
    EXPECT_THROW(sampleSubpixelPatch(image, cv::Point2f(bad, 10.f), patch), std::invalid_argument)
        << bad;
    EXPECT_THROW(sampleSubpixelPatch(image, cv::Point2f(10.f, bad), patch), std::invalid_argument)
        << bad;
  }
  // An image without pixels has no edge to clamp to.
  EXPECT_THROW(sampleSubpixelPatch(cv::Mat(), cv::Point2f(0.f, 0.f), patch), cv::Exception);
  EXPECT_THROW(sampleSubpixelPatch(cv::Mat(0, 8, CV_8UC1), cv::Point2f(1.f, 0.f), patch),
               cv::Exception);
  // Far away yet within reach the library's result still holds.
  cv::Mat expected;
  for (const cv::Point2f far : {cv::Point2f(2.1e9f, 10.f), cv::Point2f(-2.1e9f, -2.1e9f)}) {
    cv::getRectSubPix(image, patch.size(), far, expected, CV_32F);
    sampleSubpixelPatch(image, far, patch);
    EXPECT_EQ(std::memcmp(patch.data, expected.data, patch.total() * sizeof(float)), 0) << far;
  }
}

}  // namespace
}  // namespace tracker
