#include "tracker/image/scharr_gradients.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tracker/image/image_test_helpers.h"
#include "tracker/image/scharr_image_avx2.h"
#include "tracker/image/scharr_image_avx512.h"
#include "tracker/image/scharr_rows.h"
#include "util/cpu_features.h"

namespace tracker {
namespace {

// The library's flow gradients of `image`, whole with a zeroed border of
// `border` pixels.
cv::Mat libraryGradients(const cv::Mat &image, int border) {
  std::vector<cv::Mat> pyramid;
  cv::buildOpticalFlowPyramid(image, pyramid, cv::Size(border, border), 0, true,
                              cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, false);
  cv::Mat whole = pyramid.at(1);
  whole.adjustROI(border, border, border, border);
  return whole;
}

TEST(ScharrGradients, EqualTheLibraryFlowGradientsBorderIncluded) {
  const cv::Size sizes[] = {{1, 1},    {2, 1},     {1, 2},     {2, 2},    {3, 3},
                            {4, 4},    {1, 6},     {6, 1},     {5, 3},    {33, 17},
                            {16, 3},   {17, 5},    {31, 2},    {34, 9},   {64, 48},
                            {101, 77}, {376, 240}, {751, 479}, {752, 480}};
  const cv::Mat rendered = test::renderedPlane(752, 480);
  const int border = 21;
  // One scratch and one bordered buffer for every case, resized as needed.
  std::vector<std::int16_t> scratch;
  cv::Mat buffer;
  std::uint64_t seed = 11;
  for (const cv::Size &size : sizes) {
    const cv::Rect region((752 - size.width) / 2, (480 - size.height) / 2, size.width, size.height);
    const std::pair<std::string, cv::Mat> images[] = {
        {"random", test::randomImage(size.width, size.height, seed++)},
        {"white", cv::Mat(size, CV_8UC1, cv::Scalar(255))},
        {"rendered region", rendered(region)}};
    for (const auto &[name, image] : images) {
      const std::string label =
          name + " " + std::to_string(size.width) + "x" + std::to_string(size.height);
      buffer.create(size.height + 2 * border, size.width + 2 * border, CV_16SC2);
      buffer.setTo(cv::Scalar::all(-7));
      cv::Mat gradients = buffer(cv::Rect(border, border, size.width, size.height));
      scharrGradients(image, gradients, scratch);
      ASSERT_EQ(gradients.data, buffer.ptr(border, border)) << label;
      zeroBorder(gradients, border);
      const cv::Mat expected = libraryGradients(image, border);
      ASSERT_EQ(expected.size(), buffer.size()) << label;
      EXPECT_EQ(cv::norm(buffer, expected, cv::NORM_INF), 0.0) << label;
    }
  }
}

TEST(ScharrGradients, MakesADestinationOfTheWrongShape) {
  const cv::Mat image = test::randomImage(40, 30, 5);
  std::vector<std::int16_t> scratch;
  cv::Mat gradients(4, 4, CV_8UC1);
  scharrGradients(image, gradients, scratch);
  EXPECT_EQ(gradients.size(), image.size());
  EXPECT_EQ(gradients.type(), CV_16SC2);
  cv::Mat dx;
  cv::Scharr(image, dx, CV_16S, 1, 0, 1, 0, cv::BORDER_REFLECT_101);
  std::vector<cv::Mat> channels;
  cv::split(gradients, channels);
  EXPECT_EQ(cv::norm(channels[0], dx, cv::NORM_INF), 0.0);
}

// The gradients of one row as plain scalar loops, the form the vector rows
// replace.
std::vector<std::int16_t> plainScharrRow(const cv::Mat &rows) {
  const int width = rows.cols;
  const std::uint8_t *above = rows.ptr<std::uint8_t>(0), *centre = rows.ptr<std::uint8_t>(1),
                     *below = rows.ptr<std::uint8_t>(2);
  std::vector<int> smooth(static_cast<std::size_t>(width) + 2), difference(smooth.size());
  for (int x = 0; x < width; ++x) {
    smooth[x + 1] = (above[x] + below[x]) * 3 + centre[x] * 10;
    difference[x + 1] = below[x] - above[x];
  }
  for (std::vector<int> *pass : {&smooth, &difference}) {
    (*pass)[0] = (*pass)[1 + mirroredBefore(0, width)];
    (*pass)[width + 1] = (*pass)[1 + mirroredAfter(width - 1, width)];
  }
  std::vector<std::int16_t> out;
  for (int x = 1; x <= width; ++x) {
    out.push_back(static_cast<std::int16_t>(smooth[x + 1] - smooth[x - 1]));
    out.push_back(static_cast<std::int16_t>((difference[x + 1] + difference[x - 1]) * 3 +
                                            difference[x] * 10));
  }
  return out;
}

// The whole-image tests above run the AVX2 kernel where the processor has
// it; this holds the baseline rows to the plain loops, at every width around
// the vector widths (8 and 16 pixels a step), on random, flat and steepest
// rows, with work rows that hold stale values.
TEST(ScharrGradients, RowsEqualThePlainLoops) {
  std::vector<int> widths;
  for (int width = 1; width <= 70; ++width) widths.push_back(width);
  widths.insert(widths.end(), {127, 128, 129, 751, 752});
  const std::pair<const char *, decltype(&scharrRow)> rowFunctions[] = {{"baseline", &scharrRow}};
  for (const int width : widths) {
    // Steepest edges: black above, white below, every other column black.
    cv::Mat extreme(3, width, CV_8UC1, cv::Scalar(255));
    extreme.row(0).setTo(0);
    for (int x = 0; x < width; x += 2) extreme.at<std::uint8_t>(1, x) = 0;
    cv::Mat reversed;
    cv::flip(extreme, reversed, 0);
    const std::pair<const char *, cv::Mat> cases[] = {
        {"random", test::randomImage(width, 3, static_cast<std::uint64_t>(width))},
        {"black", cv::Mat(3, width, CV_8UC1, cv::Scalar(0))},
        {"white", cv::Mat(3, width, CV_8UC1, cv::Scalar(255))},
        {"steepest", extreme},
        {"steepest reversed", reversed}};
    for (const auto &[name, rows] : cases) {
      const std::vector<std::int16_t> expected = plainScharrRow(rows);
      for (const auto &[kernel, row] : rowFunctions) {
        std::vector<std::int16_t> out(2 * static_cast<std::size_t>(width), -1);
        std::vector<std::int16_t> work(2 * static_cast<std::size_t>(width + 2), -7);
        row(rows.ptr<std::uint8_t>(0), rows.ptr<std::uint8_t>(1), rows.ptr<std::uint8_t>(2), width,
            work.data() + 1, work.data() + width + 3, out.data());
        ASSERT_EQ(out.size(), expected.size());
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(std::int16_t)), 0)
            << kernel << " " << name << " width " << width;
      }
    }
  }
}

#if defined(__x86_64__)
// One image of `width` x `height` of each kind through `kernel`, compared
// with the plain loops.
void checkScharrImageKernel(const char *kernelName, decltype(&scharrImageAvx2) kernel, int width,
                            int height) {
  // Steepest edges: rows alternately black and white, every other
  // column of every third row black.
  cv::Mat extreme(height, width, CV_8UC1, cv::Scalar(255));
  for (int y = 0; y < height; y += 2) extreme.row(y).setTo(0);
  for (int y = 1; y < height; y += 3) {
    for (int x = 0; x < width; x += 2) extreme.at<std::uint8_t>(y, x) = 0;
  }
  cv::Mat wide(height, width + 5, CV_8UC1, cv::Scalar(255));
  const cv::Mat random = wide.colRange(2, 2 + width);
  test::randomImage(width, height, static_cast<std::uint64_t>(width * 100 + height)).copyTo(random);
  const std::pair<const char *, cv::Mat> cases[] = {
      {"random", random},
      {"white", cv::Mat(height, width, CV_8UC1, cv::Scalar(255))},
      {"steepest", extreme}};
  for (const auto &[name, image] : cases) {
    const std::string label = std::string(kernelName) + " " + name + " " + std::to_string(width) +
                              "x" + std::to_string(height);
    cv::Mat buffer(height + 2, width + 3, CV_16SC2, cv::Scalar::all(-7));
    cv::Mat gradients = buffer(cv::Rect(1, 1, width, height));
    std::vector<std::int16_t> terms(6 * static_cast<std::size_t>(width), -7);
    kernel(image.ptr<std::uint8_t>(0), image.step[0], width, height, gradients.ptr<std::int16_t>(0),
           gradients.step[0], terms.data());
    cv::Mat expected(buffer.size(), CV_16SC2, cv::Scalar::all(-7));
    for (int y = 0; y < height; ++y) {
      cv::Mat rows(3, width, CV_8UC1);
      image.row(mirroredBefore(y, height)).copyTo(rows.row(0));
      image.row(y).copyTo(rows.row(1));
      image.row(mirroredAfter(y, height)).copyTo(rows.row(2));
      const std::vector<std::int16_t> row = plainScharrRow(rows);
      std::memcpy(expected.ptr<std::int16_t>(y + 1, 1), row.data(),
                  row.size() * sizeof(std::int16_t));
    }
    for (int y = 0; y < buffer.rows; ++y) {
      ASSERT_EQ(std::memcmp(buffer.ptr(y), expected.ptr(y), buffer.cols * buffer.elemSize()), 0)
          << label << " row " << y - 1;
    }
  }
}
#endif

// The image kernels against the plain loops row by row, on every shape
// where their steps could go wrong: each width from a kernel's narrowest
// through two of its steps and a half (the last step overlapping the one
// before by 0 to a step less one columns), heights of 1 to 7 rows (rows
// mirrored at both ends, the ring of row terms at each turn) and a few more,
// on random, flat and steepest images read through a row step wider than
// the image. Around the written pixels the destination must keep its filler.
TEST(ScharrGradients, ImageKernelsEqualThePlainLoops) {
#if defined(__x86_64__)
  struct Kernel {
    const char *name;
    bool available;
    int minWidth;
    decltype(&scharrImageAvx2) run;
  };
  const Kernel kernels[] = {
      {"AVX2", util::cpuHasAvx2(), kScharrImageAvx2MinWidth, &scharrImageAvx2},
      {"AVX-512", util::cpuHasAvx512Bw(), kScharrImageAvx512MinWidth, &scharrImageAvx512}};
  bool tested = false;
  for (const Kernel &kernel : kernels) {
    if (!kernel.available) continue;
    tested = true;
    std::vector<int> widths;
    for (int width = kernel.minWidth; width <= 120; ++width) widths.push_back(width);
    widths.insert(widths.end(), {127, 128, 129, 751, 752});
    const int heights[] = {1, 2, 3, 4, 5, 6, 7, 19, 50};
    for (const int width : widths) {
      for (const int height : heights) {
        checkScharrImageKernel(kernel.name, kernel.run, width, height);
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
