#include "tracker/image/image_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>

namespace tracker {
namespace {

cv::Mat noise(int width, int height, int seed) {
  cv::Mat image(height, width, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

TEST(MatsEqual, SizeAndSharedPixels) {
  const cv::Mat a = noise(64, 48, 1);
  EXPECT_FALSE(matsEqual(a, noise(48, 64, 1), 1e9));
  cv::Mat header = a;  // same pixels: equal without looking at them
  EXPECT_TRUE(matsEqual(a, header, 0.0));
  EXPECT_FALSE(matsEqual(a, cv::Mat(48, 64, CV_16UC1, cv::Scalar(0)), 1e9));
}

TEST(MatsEqual, ExactAndTolerantComparison) {
  const cv::Mat a(480, 640, CV_8UC1, cv::Scalar(100));
  cv::Mat b = a.clone();
  EXPECT_TRUE(matsEqual(a, b, 0.0));
  b.at<uint8_t>(3, 4) = 101;
  EXPECT_FALSE(matsEqual(a, b, 0.0));
  // Tolerance 0.1 on 640 x 480: a total difference of 30719 is equal, 30720 is not.
  b = a.clone();
  b.setTo(cv::Scalar(100 + 255), a);  // reset
  b = a.clone();
  int remaining = 30719;
  for (int row = 0; row < b.rows && remaining > 0; ++row) {
    for (int column = 0; column < b.cols && remaining > 0; ++column) {
      const int step = std::min(remaining, 100);
      b.at<uint8_t>(row, column) = static_cast<uint8_t>(100 + step);
      remaining -= step;
    }
  }
  EXPECT_TRUE(matsEqual(a, b, 0.1));
  b.at<uint8_t>(479, 639) = 101;
  EXPECT_FALSE(matsEqual(a, b, 0.1));
}

// The decision of the library's L1 norm, `norm < rows x cols x tolerance`,
// for grey images and two-channel gradients (regions of larger buffers, so
// rows are not packed), with tolerances that put the limit exactly on the
// sum, just above and below it, far below it (the early answer), NaN, and
// the largest 16-bit differences.
TEST(MatsEqual, SameDecisionAsTheLibraryNorm) {
  cv::RNG rng(7);
  for (int type : {CV_8UC1, CV_16SC2, CV_32FC1}) {
    for (int trial = 0; trial < 12; ++trial) {
      const int cols = 1 + rng.uniform(0, 100), rows = 1 + rng.uniform(0, 70);
      cv::Mat wholeA(rows + 4, cols + 6, type), wholeB(rows + 4, cols + 6, type);
      const bool extremes = trial % 3 == 2;
      const double low = extremes && type == CV_16SC2 ? -32768 : 0;
      const double high = extremes && type == CV_16SC2 ? 32768 : (type == CV_8UC1 ? 256 : 40);
      rng.fill(wholeA, cv::RNG::UNIFORM, low, high);
      rng.fill(wholeB, cv::RNG::UNIFORM, low, high);
      const cv::Mat a = wholeA(cv::Rect(3, 2, cols, rows));
      cv::Mat b = wholeB(cv::Rect(2, 1, cols, rows));
      if (trial % 3 == 1) {  // nearly equal: a few small differences
        a.copyTo(b);
        cv::Mat middle = b.row(rows / 2);
        cv::add(middle, cv::Scalar::all(1), middle);
      }
      const double norm = cv::norm(a, b, cv::NORM_L1);
      const double area = static_cast<double>(rows) * cols;
      for (double tolerance :
           {norm / area, std::nextafter(norm / area, 0.0), std::nextafter(norm / area, 1e300),
            (norm + 1) / area, (norm - 1) / area, norm / area / 50, 1e-9, std::nan("")}) {
        if (!(tolerance > 0)) continue;
        EXPECT_EQ(matsEqual(a, b, tolerance), norm < area * tolerance)
            << "type " << type << " " << cols << "x" << rows << " norm " << norm << " tolerance "
            << tolerance;
      }
      EXPECT_FALSE(matsEqual(a, b, std::nan("")));
    }
  }
}

// Matrices of three dimensions (rows and columns read -1) are compared as
// the library's norm compares them, not as if they had no elements.
TEST(MatsEqual, ThreeDimensionalMatricesBySum) {
  const int sizes[3] = {4, 5, 6};
  for (int type : {CV_8UC1, CV_16SC2}) {
    const cv::Mat a(3, sizes, type, cv::Scalar::all(0)), b(3, sizes, type, cv::Scalar::all(200));
    const double norm = cv::norm(a, b, cv::NORM_L1);
    // rows x columns is (-1) x (-1): the limit is the tolerance itself.
    EXPECT_FALSE(matsEqual(a, b, 1.0)) << "type " << type;
    EXPECT_FALSE(matsEqual(a, b, norm)) << "type " << type;
    EXPECT_TRUE(matsEqual(a, b, norm + 1)) << "type " << type;
  }
}

TEST(PyramidsDiffer, CoarseLevelDecidesFirst) {
  const cv::Mat fine = noise(64, 48, 2);
  const cv::Mat coarse(6, 8, CV_8UC1, cv::Scalar(50));
  cv::Mat coarseShifted(6, 8, CV_8UC1, cv::Scalar(52));
  // Coarse levels 2 grey levels apart: different whatever the fine levels hold.
  EXPECT_TRUE(pyramidsDiffer({fine, coarse}, {fine, coarseShifted}, 0.1));
  // Coarse levels within tolerance: the fine levels decide.
  coarseShifted.setTo(cv::Scalar(51));
  EXPECT_FALSE(pyramidsDiffer({fine, coarse}, {fine.clone(), coarseShifted}, 0.1));
  EXPECT_TRUE(pyramidsDiffer({fine, coarse}, {noise(64, 48, 3), coarseShifted}, 0.1));
  EXPECT_THROW(pyramidsDiffer({}, {fine}, 0.1), std::invalid_argument);
}

TEST(AdjustImageIntensity, ReachesTargetsAndBlends) {
  cv::Mat image = noise(200, 100, 4);
  cv::Mat half;
  cv::multiply(image, cv::Scalar(0.5), half);
  const cv::Mat original = half.clone();
  cv::Mat copy = half.clone();
  matchImageIntensity(image, copy, 0.0);
  EXPECT_EQ(cv::norm(copy, original, cv::NORM_INF), 0.0);

  cv::Scalar targetMean, targetDeviation, mean, deviation;
  const cv::Mat reference = noise(50, 50, 5) * 0.6 + 40;
  cv::meanStdDev(reference, targetMean, targetDeviation);
  matchImageIntensity(reference, half, 1.0);
  cv::meanStdDev(half, mean, deviation);
  EXPECT_NEAR(mean[0], targetMean[0], 0.6);
  EXPECT_NEAR(deviation[0], targetDeviation[0], 0.6);

  // A flat image has no contrast to scale and is left unchanged.
  cv::Mat flat(10, 10, CV_8UC1, cv::Scalar(7));
  adjustImageIntensity(flat, flat, 100.0, 20.0, 1.0);
  EXPECT_EQ(flat.at<uint8_t>(5, 5), 7);
  cv::Mat colour(4, 4, CV_8UC3);
  EXPECT_THROW(adjustImageIntensity(colour, colour, 1, 1, 1), std::invalid_argument);
}

TEST(RotateImage, QuarterTurns) {
  cv::Mat image = (cv::Mat_<uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6);
  cv::Mat rotated;
  rotateImage(image, rotated, 1);  // clockwise: the bottom-left comes to the top-left
  EXPECT_EQ(rotated.size(), cv::Size(2, 3));
  EXPECT_EQ(rotated.at<uint8_t>(0, 0), 4);
  rotateImage(image, rotated, -1);  // counter-clockwise
  EXPECT_EQ(rotated.at<uint8_t>(0, 0), 3);
  rotateImage(image, rotated, 2);
  EXPECT_EQ(rotated.at<uint8_t>(0, 0), 6);
  rotateImage(image, rotated, 7);  // 7 mod 4 = 3
  EXPECT_EQ(rotated.at<uint8_t>(0, 0), 3);
  const uint8_t *data = image.data;
  rotateImage(image, image, 4);
  EXPECT_EQ(image.data, data);
  EXPECT_EQ(image.at<uint8_t>(0, 0), 1);
  rotateImage(image, rotated, 0);
  EXPECT_EQ(cv::norm(image, rotated, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace tracker
