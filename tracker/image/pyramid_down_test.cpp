#include "tracker/image/pyramid_down.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tracker/image/image_test_helpers.h"
#include "tracker/image/pyramid_down_image_avx2.h"
#include "tracker/image/pyramid_down_image_avx512.h"
#include "tracker/image/pyramid_down_rows.h"
#include "util/cpu_features.h"

namespace tracker {
namespace {

// Odd and even sizes from 1x1 up to a camera image.
const cv::Size kSizes[] = {{1, 1},     {2, 1},     {1, 2},    {2, 2},  {3, 3},   {4, 4},
                           {3, 2},     {1, 7},     {7, 1},    {5, 6},  {9, 4},   {33, 17},
                           {16, 3},    {17, 5},    {31, 2},   {34, 9}, {64, 48}, {101, 77},
                           {376, 240}, {751, 479}, {752, 480}};

void expectEqualToLibrary(const cv::Mat &source, cv::Mat &destination,
                          std::vector<std::uint16_t> &scratch, const std::string &label) {
  cv::Mat expected;
  cv::pyrDown(source, expected);
  halveImage(source, destination, scratch);
  ASSERT_EQ(destination.size(), expected.size()) << label;
  ASSERT_EQ(destination.size(), halvedSize(source.size())) << label;
  EXPECT_EQ(cv::norm(destination, expected, cv::NORM_INF), 0.0) << label;
}

TEST(HalveImage, EqualsTheLibraryPyramidStepOnRandomAndRenderedImages) {
  const cv::Mat rendered = test::renderedPlane(752, 480);
  // One scratch row and one destination for every case: they shrink and
  // grow between sizes.
  std::vector<std::uint16_t> scratch;
  cv::Mat destination;
  std::uint64_t seed = 1;
  for (const cv::Size &size : kSizes) {
    const std::string label = std::to_string(size.width) + "x" + std::to_string(size.height);
    expectEqualToLibrary(test::randomImage(size.width, size.height, seed++), destination, scratch,
                         "random " + label);
    // Extremes: the rounding and the largest sums.
    for (int value : {0, 127, 128, 255}) {
      expectEqualToLibrary(cv::Mat(size, CV_8UC1, cv::Scalar(value)), destination, scratch,
                           "constant " + std::to_string(value) + " " + label);
    }
    // A region: only its own pixels count, not those around it.
    const cv::Rect region((752 - size.width) / 2, (480 - size.height) / 2, size.width, size.height);
    expectEqualToLibrary(rendered(region), destination, scratch, "rendered region " + label);
    expectEqualToLibrary(rendered(region).clone(), destination, scratch, "rendered " + label);
  }
}

TEST(HalveImage, WritesIntoARegionInPlaceAndKeepsItsBuffer) {
  const cv::Mat source = test::randomImage(101, 77, 7);
  cv::Mat whole(39 + 10, 51 + 10, CV_8UC1, cv::Scalar(3));
  cv::Mat region = whole(cv::Rect(5, 5, 51, 39));
  std::vector<std::uint16_t> scratch;
  halveImage(source, region, scratch);
  EXPECT_EQ(region.data, whole.ptr(5, 5));
  cv::Mat expected;
  cv::pyrDown(source, expected);
  EXPECT_EQ(cv::norm(region, expected, cv::NORM_INF), 0.0);
  // The pixels around the region are untouched.
  EXPECT_EQ(whole.at<std::uint8_t>(4, 4), 3);
  EXPECT_EQ(whole.at<std::uint8_t>(44, 56), 3);
  EXPECT_EQ(whole.at<std::uint8_t>(0, 60), 3);
  // A destination of the wrong size is made anew.
  cv::Mat small(3, 3, CV_8UC1);
  halveImage(source, small, scratch);
  EXPECT_EQ(small.size(), cv::Size(51, 39));
  EXPECT_EQ(cv::norm(small, expected, cv::NORM_INF), 0.0);
}

// Images narrower than the AVX2 kernel's steps take the baseline rows on
// every processor, and those narrower than the AVX-512 kernel's the AVX2
// kernel where there is one: each width up to past both switch-overs, on
// short images whose rows are mirrored more than once, held to the
// library's step.
TEST(HalveImage, EqualsTheLibraryAtEveryWidthAroundTheKernelSwitchOver) {
  std::vector<std::uint16_t> scratch;
  cv::Mat destination;
  for (int width = 1; width <= kHalveImageAvx512MinWidth + 5; ++width) {
    for (const int height : {1, 2, 3, 4, 5, 8}) {
      const std::string label = std::to_string(width) + "x" + std::to_string(height);
      expectEqualToLibrary(
          test::randomImage(width, height, static_cast<std::uint64_t>(width * 10 + height)),
          destination, scratch, "random " + label);
      expectEqualToLibrary(cv::Mat(height, width, CV_8UC1, cv::Scalar(255)), destination, scratch,
                           "white " + label);
    }
  }
}

#if defined(__x86_64__)
// One source of `width` x `height` of each kind through `kernel`, compared
// with the baseline rows.
void checkHalveImageKernel(const char *kernelName, decltype(&halveImageAvx2) kernel, int width,
                           int height) {
  cv::Mat wide(height, width + 7, CV_8UC1, cv::Scalar(0));
  const cv::Mat random = wide.colRange(3, 3 + width);
  test::randomImage(width, height, static_cast<std::uint64_t>(width * 100 + height)).copyTo(random);
  cv::Mat extremes(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) extremes.at<std::uint8_t>(y, x) = (x + y) % 3 ? 255 : 0;
  }
  const std::pair<const char *, cv::Mat> cases[] = {
      {"random", random},
      {"white", cv::Mat(height, width, CV_8UC1, cv::Scalar(255))},
      {"extremes", extremes}};
  const cv::Size size = halvedSize({width, height});
  for (const auto &[name, source] : cases) {
    const std::string label = std::string(kernelName) + " " + name + " " + std::to_string(width) +
                              "x" + std::to_string(height);
    cv::Mat expected(size.height + 2, size.width + 3, CV_8UC1, cv::Scalar(7));
    std::vector<std::uint16_t> padded(static_cast<std::size_t>(width + 4));
    for (int y = 0; y < size.height; ++y) {
      const std::uint8_t *rows[5];
      for (int k = 0; k < 5; ++k)
        rows[k] = source.ptr<std::uint8_t>(mirrorIndex(2 * y + k - 2, height));
      halveRow(rows, width, padded.data(), size.width, expected.ptr<std::uint8_t>(y + 1, 1));
    }
    cv::Mat buffer(expected.size(), CV_8UC1, cv::Scalar(7));
    std::vector<std::uint16_t> state(static_cast<std::size_t>(width + 1), 7);
    kernel(source.ptr<std::uint8_t>(0), source.step[0], width, height,
           buffer.ptr<std::uint8_t>(1, 1), buffer.step[0], state.data());
    EXPECT_EQ(cv::norm(buffer, expected, cv::NORM_INF), 0.0) << label;
  }
}
#endif

// The tests above run the image kernels where the processor has them; this
// holds each to the baseline rows on every shape where its steps could go
// wrong: each width from its narrowest through two steps and a half (the
// last step overlapping the one before by 0 to a step less one outputs),
// odd and even, heights from 1 (rows mirrored more than once) up, on random
// images, the largest sums and alternating extremes, read and written
// through row steps wider than the images. Around the written pixels the
// destination must keep its filler.
TEST(HalveImage, ImageKernelsEqualTheBaselineRows) {
#if defined(__x86_64__)
  struct Kernel {
    const char *name;
    bool available;
    int minWidth, stepOutputs;
    decltype(&halveImageAvx2) run;
  };
  const Kernel kernels[] = {
      {"AVX2", util::cpuHasAvx2(), kHalveImageAvx2MinWidth, 16, &halveImageAvx2},
      {"AVX-512", util::cpuHasAvx512Bw(), kHalveImageAvx512MinWidth, 32, &halveImageAvx512}};
  bool tested = false;
  for (const Kernel &kernel : kernels) {
    if (!kernel.available) continue;
    tested = true;
    std::vector<int> widths;
    // Two steps and a half: five steps' worth of source columns.
    for (int width = kernel.minWidth; width <= kernel.minWidth + 5 * kernel.stepOutputs; ++width) {
      widths.push_back(width);
    }
    widths.insert(widths.end(), {751, 752});
    for (const int width : widths) {
      for (const int height : {1, 2, 3, 4, 5, 6, 7, 10, 33}) {
        checkHalveImageKernel(kernel.name, kernel.run, width, height);
      }
    }
  }
  if (!tested) GTEST_SKIP() << "no AVX2 or AVX-512BW on this processor";
#else
  GTEST_SKIP() << "the image kernels are built for x86-64 only";
#endif
}

}  // namespace
}  // namespace tracker
