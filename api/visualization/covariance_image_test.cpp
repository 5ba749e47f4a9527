#include "api/visualization/covariance_image.h"

#include <gtest/gtest.h>

#include <memory>

#include "api/visualization/track_statistics_image.h"
#include "odometry/filter/ekf.h"
#include "parameters/parameters.h"

namespace api {
namespace {

// The value of state entries (i, j) in a picture of 10 x 10 blocks, away
// from the block lines.
float entry(const cv::Mat &image, int i, int j) { return image.at<float>(10 * i + 5, 10 * j + 5); }

// A filter of the given trail length and point count whose covariance is
// diagonal with standard deviations 0.1 .. and one known correlation of 0.5
// between entries 0 and 1 (and one between the first point and POS).
struct KnownFilter {
  KnownFilter(int trail, int points) {
    parameters.odometry.cameraTrailLength = trail;
    parameters.odometry.pointStateCount = points;
    ekf = odometry::EKF::create(parameters);
    const int n = static_cast<int>(ekf->covariance().rows());
    Eigen::MatrixXd p = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; ++i) p(i, i) = 0.01 * (1 + i % 5);
    p(0, 1) = p(1, 0) = 0.5 * std::sqrt(p(0, 0) * p(1, 1));
    if (points > 0) {
      const int k = ekf->pointIndex(0);
      p(k + 3, 0) = p(0, k + 3) = -0.9 * std::sqrt(p(0, 0) * p(k + 3, k + 3));
    }
    ekf->setCovariance(p);
  }

  cv::Mat draw(bool correlation) const {
    cv::Mat image;
    drawCovariance(image, ekf->covarianceCopy(), ekf->pointIndex(0), correlation, parameters);
    return image;
  }

  odometry::Parameters parameters;
  std::unique_ptr<odometry::EKF> ekf;
};

TEST(CovarianceImageTest, SizeOfTheShownState) {
  struct Case {
    int trail;
    int points;
    int shown;  // state entries shown
  };
  const Case cases[] = {
      {20, 0, 47},   // 157 entries, no points: the first 47
      {20, 10, 56},  // 187 entries: 47, then three point blocks
      {20, 2, 53},   // 163 entries: 47, then the two point blocks there are
      {3, 5, 53},    // 53 entries: too short to move the points, all of it
      {2, 0, 31},    // 31 entries: all of it
  };
  for (const Case &c : cases) {
    const KnownFilter filter(c.trail, c.points);
    for (bool correlation : {false, true}) {
      const cv::Mat image = filter.draw(correlation);
      EXPECT_EQ(image.type(), CV_32FC1);
      EXPECT_EQ(image.size(), cv::Size(10 * c.shown, 10 * c.shown)) << c.trail << " " << c.points;
    }
  }
}

TEST(CovarianceImageTest, CorrelationDiagonalIsBlack) {
  const KnownFilter filter(20, 10);
  const cv::Mat image = filter.draw(true);
  for (int i = 0; i < 56; ++i) EXPECT_NEAR(entry(image, i, i), 0.0f, 1e-6) << i;
  EXPECT_NEAR(entry(image, 0, 1), 0.5f, 1e-6);
  EXPECT_NEAR(entry(image, 1, 0), 0.5f, 1e-6);
  EXPECT_NEAR(entry(image, 2, 30), 1.0f, 1e-6);  // uncorrelated: white
  // The first point block sits right after entry 47; its second entry
  // (index 3 of the points) correlates with POS x.
  EXPECT_NEAR(entry(image, 47 + 3, 0), 0.1f, 1e-6);
  EXPECT_NEAR(entry(image, 0, 47 + 3), 0.1f, 1e-6);
}

TEST(CovarianceImageTest, MagnitudesFromBlackToWhite) {
  const KnownFilter filter(20, 0);
  const cv::Mat image = filter.draw(false);
  EXPECT_NEAR(entry(image, 0, 0), 1.0f - 10.0f / 11.0f, 1e-6);  // 0.01: log10 = -2
  EXPECT_EQ(entry(image, 2, 30), 1.0f);                         // exactly 0: white
  // 0.1 and above are black.
  odometry::Parameters parameters;
  Eigen::MatrixXd p = Eigen::MatrixXd::Identity(20, 20) * 1e-14;
  p(0, 0) = 0.1;
  p(1, 1) = 3.0;
  p(2, 2) = 1e-12;
  cv::Mat image2;
  drawCovariance(image2, p, 20, false, parameters);
  EXPECT_EQ(entry(image2, 0, 0), 0.0f);
  EXPECT_EQ(entry(image2, 1, 1), 0.0f);
  EXPECT_EQ(entry(image2, 2, 2), 1.0f);
  EXPECT_EQ(entry(image2, 3, 3), 1.0f);
}

TEST(CovarianceImageTest, LinesBetweenTheStateBlocks) {
  const KnownFilter filter(20, 10);
  const cv::Mat image = filter.draw(false);
  // Inertial blocks POS 0, VEL 3, ORI 6, BGA 10, BAA 13, SFT 16; trail poses
  // from 17 every 7 while below 47; point blocks from 47 every 3.
  const int lines[] = {0, 3, 6, 10, 13, 16, 17, 24, 31, 38, 45, 47, 50, 53};
  std::vector<bool> isLine(56, false);
  for (int d : lines) isLine[d] = true;
  for (int d = 1; d < 56; ++d) {
    // Column 10 d in a row of block 2 (whose magnitude is not black).
    const float value = image.at<float>(25, 10 * d);
    if (isLine[d]) {
      EXPECT_EQ(value, 0.0f) << d;
      EXPECT_EQ(image.at<float>(10 * d, 25), 0.0f) << d;
    } else {
      EXPECT_GT(value, 0.0f) << d;
    }
  }
}

TEST(TrackStatisticsImageTest, FourNormalisedBandsWithLabels) {
  tracker::TrackStatisticsGrids grids;
  grids.cellWidth = 50.0;    // 10 pixels per cell across
  grids.cellHeight = 100.0;  // 20 pixels per cell down
  grids.allTimeStart = Eigen::MatrixXd::Zero(7, 30);
  grids.allTimeEnd = Eigen::MatrixXd::Zero(7, 30);
  grids.recentStart = Eigen::MatrixXd::Zero(7, 30);
  grids.recentEnd = Eigen::MatrixXd::Zero(7, 30);
  grids.recentStart(3, 20) = 4.0;
  grids.recentStart(4, 20) = 2.0;
  grids.allTimeStart(6, 25) = 100.0;
  cv::Mat image;
  drawTrackStatistics(image, grids);
  ASSERT_EQ(image.type(), CV_32FC1);
  ASSERT_EQ(image.size(), cv::Size(300, 560));
  const auto cell = [&image](int band, int row, int column) {
    return image.at<float>(140 * band + 20 * row + 10, 10 * column + 5);
  };
  EXPECT_EQ(cell(0, 3, 20), 1.0f);
  EXPECT_EQ(cell(0, 4, 20), 0.5f);
  EXPECT_EQ(cell(2, 6, 25), 1.0f);
  EXPECT_EQ(cell(1, 3, 20), 0.0f);  // all zero: black
  EXPECT_EQ(cell(3, 6, 25), 0.0f);
  for (int row : {140, 280, 420}) EXPECT_EQ(image.at<float>(row, 150), 1.0f) << row;
  EXPECT_EQ(image.at<float>(141, 150), 0.0f);
  // Labels just above rows 20, 160, 300 and 440 from column 10.
  for (int band = 0; band < 4; ++band) {
    const cv::Mat label = image(cv::Rect(10, 140 * band + 8, 100, 12));
    EXPECT_GT(cv::countNonZero(label), 20) << band;
  }

  tracker::TrackStatisticsGrids empty;
  drawTrackStatistics(image, empty);
  EXPECT_TRUE(image.empty());
}

}  // namespace
}  // namespace api
