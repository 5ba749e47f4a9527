#include "testing/image_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace testing_support {
namespace {

TEST(ImageNoiseTest, GaussianOfTheRequestedSigma) {
  cv::Mat image(480, 640, CV_8UC1, cv::Scalar(100));
  addImageNoise(image, 2.0, 7);
  cv::Scalar mean, deviation;
  cv::meanStdDev(image, mean, deviation);
  EXPECT_NEAR(mean[0], 100.0, 0.02);
  // Rounding adds 1/12 grey level squared of variance.
  EXPECT_NEAR(deviation[0], std::sqrt(4.0 + 1.0 / 12.0), 0.02);
  // Gaussian tails: a rounded value 5 or more away needs |noise| >= 2.25
  // sigma (2.44 %), 7 or more away |noise| >= 3.25 sigma (0.115 %).
  const double n = static_cast<double>(image.total());
  const double beyondTwo = cv::countNonZero(cv::abs(image - 100) > 4) / n;
  const double beyondThree = cv::countNonZero(cv::abs(image - 100) > 6) / n;
  EXPECT_NEAR(beyondTwo, 0.0244, 0.002);
  EXPECT_NEAR(beyondThree, 0.00115, 0.0004);

  // Every channel gets its own noise; values saturate at the ends.
  cv::Mat colour(100, 100, CV_8UC3, cv::Scalar(0, 128, 255));
  addImageNoise(colour, 3.0, 1);
  std::vector<cv::Mat> channels;
  cv::split(colour, channels);
  EXPECT_GT(cv::countNonZero(channels[0]), 3000);  // raised from 0, never below
  EXPECT_GT(cv::countNonZero(channels[2] < 255), 3000);
  cv::meanStdDev(channels[1], mean, deviation);
  EXPECT_NEAR(deviation[0], 3.0, 0.1);
}

TEST(ImageNoiseTest, SeededAndChecked) {
  const cv::Mat clean(60, 80, CV_8UC1, cv::Scalar(50));
  cv::Mat a = clean.clone(), b = clean.clone(), c = clean.clone(), d = clean.clone();
  addImageNoise(a, 2.0, 11);
  addImageNoise(b, 2.0, 11);
  addImageNoise(c, 2.0, 12);
  addImageNoise(d, 0.0, 11);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(a, c, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(d, clean, cv::NORM_INF), 0.0);
  cv::Mat wide(10, 10, CV_16UC1, cv::Scalar(0));
  EXPECT_THROW(addImageNoise(wide, 2.0, 1), std::invalid_argument);
  EXPECT_THROW(addImageNoise(a, -1.0, 1), std::invalid_argument);
}

}  // namespace
}  // namespace testing_support
