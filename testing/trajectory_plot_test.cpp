#include "testing/trajectory_plot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "testing/temporary_directory.h"
#include "testing/tum_file.h"

namespace testing_support {
namespace {

const cv::Scalar kEstimateColour(200, 90, 20);
const cv::Scalar kTruthColour(90, 90, 90);

// A pixel within `radius` of `at` close to `colour`.
bool colourNear(const cv::Mat &image, cv::Point2d at, const cv::Scalar &colour, int radius = 2) {
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      const cv::Point p(cvRound(at.x) + dx, cvRound(at.y) + dy);
      if (p.x < 0 || p.y < 0 || p.x >= image.cols || p.y >= image.rows) continue;
      const cv::Vec3b pixel = image.at<cv::Vec3b>(p);
      double distance = 0.0;
      for (int c = 0; c < 3; ++c) distance += std::abs(pixel[c] - colour[c]);
      if (distance < 40.0) return true;
    }
  }
  return false;
}

// Dark pixels, as text draws them, inside `region`.
int darkPixels(const cv::Mat &image, const cv::Rect &region) {
  cv::Mat grey;
  cv::cvtColor(image(region), grey, cv::COLOR_BGR2GRAY);
  return cv::countNonZero(grey < 100);
}

// A loop far from the origin, wider than high.
std::vector<Eigen::Vector3d> loop(double shiftY) {
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i <= 100; ++i) {
    const double a = 0.1 + 6.0 * i / 100.0;
    points.emplace_back(-50.0 + 85.0 * std::cos(a), shiftY + 21.0 * std::sin(a), 3.0);
  }
  return points;
}

TEST(TrajectoryPlotTest, EveryTrackFitsAtOneScaleWithMarkersLabelsAndLegend) {
  const std::vector<PlotTrack> tracks = {{"ground truth", loop(40.0), kTruthColour},
                                         {"estimate", loop(48.0), kEstimateColour}};
  const TrajectoryPlot plot = drawTrajectoryPlot(tracks, "title");
  ASSERT_EQ(plot.image.size(), cv::Size(1000, 800));
  const cv::Rect &area = plot.area;
  for (const PlotTrack &track : tracks) {
    SCOPED_TRACE(track.label);
    // Every point inside the plot; the extreme ones drawn in the track's
    // colour.
    for (const Eigen::Vector3d &p : track.positions) {
      const cv::Point2d pixel = plot.pixelOf(p);
      ASSERT_TRUE(area.contains(cv::Point(cvFloor(pixel.x), cvFloor(pixel.y))))
          << p.transpose() << " at " << pixel;
    }
    const std::vector<Eigen::Vector3d> &p = track.positions;
    // The extremes between the ends, which the markers cover.
    const std::vector<Eigen::Vector3d> inner(p.begin() + 3, p.end() - 3);
    const auto byX = [](const Eigen::Vector3d &a, const Eigen::Vector3d &b) {
      return a.x() < b.x();
    };
    const auto byY = [](const Eigen::Vector3d &a, const Eigen::Vector3d &b) {
      return a.y() < b.y();
    };
    for (const Eigen::Vector3d &extreme : {*std::min_element(inner.begin(), inner.end(), byX),
                                           *std::max_element(inner.begin(), inner.end(), byX),
                                           *std::min_element(inner.begin(), inner.end(), byY),
                                           *std::max_element(inner.begin(), inner.end(), byY)}) {
      EXPECT_TRUE(colourNear(plot.image, plot.pixelOf(extreme), track.colour, 3))
          << extreme.transpose();
    }
    // Start and end markers.
    EXPECT_TRUE(colourNear(plot.image, plot.pixelOf(p.front()), cv::Scalar(40, 170, 40), 1));
    EXPECT_TRUE(colourNear(plot.image, plot.pixelOf(p.back()), cv::Scalar(40, 40, 210), 1));
  }
  // The path fills the plot across its wider side, at the same scale in x
  // and y.
  const double width = plot.pixelOf({35.0, 0, 0}).x - plot.pixelOf({-135.0, 0, 0}).x;
  EXPECT_GT(width, 0.85 * area.width);
  EXPECT_LT(width, area.width);
  EXPECT_NEAR(plot.pixelOf({0, 0, 0}).y - plot.pixelOf({0, 1, 0}).y,
              plot.pixelOf({1, 0, 0}).x - plot.pixelOf({0, 0, 0}).x, 1e-9);

  // Text: tick labels left of and below the plot, the axis titles, the legend
  // row and the title.
  const cv::Mat &image = plot.image;
  EXPECT_GT(darkPixels(image, cv::Rect(30, area.y, area.x - 34, area.height)), 100);
  EXPECT_GT(darkPixels(image, cv::Rect(0, area.y, 30, area.height)), 20);
  EXPECT_GT(darkPixels(image, cv::Rect(area.x, area.br().y + 4, area.width, 22)), 100);
  EXPECT_GT(darkPixels(image, cv::Rect(area.x, area.br().y + 30, area.width, 25)), 20);
  EXPECT_GT(darkPixels(image, cv::Rect(area.x, area.br().y + 65, area.width, 35)), 100);
  EXPECT_GT(darkPixels(image, cv::Rect(area.x, 0, area.width, area.y - 10)), 20);
  const cv::Rect legend(area.x, area.br().y + 65, area.width, 35);
  int estimateInLegend = 0;
  for (int x = legend.x; x < legend.br().x; ++x) {
    estimateInLegend += colourNear(image, {double(x), legend.y + 17.0}, kEstimateColour, 1);
  }
  EXPECT_GT(estimateInLegend, 10);
}

TEST(TrajectoryPlotTest, WritesTheEstimateAlignedOntoTheTruth) {
  TemporaryDirectory tmp;
  // The truth runs along x for 5 s; the estimate covers 1 s to 4 s of it,
  // along y from elsewhere (its yaw a quarter turn off, its origin moved).
  std::vector<PoseSample> truth, estimate;
  for (int i = 0; i <= 50; ++i) {
    PoseSample t;
    t.time = 0.1 * i;
    t.position = {0.2 * i, 0.1 * std::sin(0.2 * i), 1.0};
    truth.push_back(t);
    PoseSample e = t;
    e.position = {5.0 - t.position.y(), 7.0 + t.position.x(), 1.0};
    if (i >= 10 && i <= 40) estimate.push_back(e);
  }
  writeTumFile(tmp.file("truth.tum"), truth);
  writeTumFile(tmp.file("estimate.tum"), estimate);
  writeTrajectoryPlot(tmp.file("estimate.tum"), tmp.file("truth.tum"), tmp.file("plot.png"));
  const cv::Mat image = cv::imread(tmp.file("plot.png"));
  ASSERT_EQ(image.size(), cv::Size(1000, 800));
  // Drawn over the truth's span of the estimate's times (2 to 8 m along x),
  // the estimate on top of the truth: the plot spans 6 m.
  const double span = 8.0 - 2.0;
  const TrajectoryPlot reference =
      drawTrajectoryPlot({{"ground truth", {{2.0, 0, 0}, {8.0, 0, 0}}, kTruthColour}}, "");
  EXPECT_NEAR(reference.scale * span * 1.1, reference.area.width, 1.0);
  EXPECT_TRUE(
      colourNear(image, reference.pixelOf({5.0, 0.1 * std::sin(5.0), 0}), kEstimateColour, 2));

  // Without a truth the estimate is drawn as estimated.
  writeTrajectoryPlot(tmp.file("estimate.tum"), "", tmp.file("alone.png"));
  EXPECT_EQ(cv::imread(tmp.file("alone.png")).size(), cv::Size(1000, 800));
  EXPECT_THROW(writeTrajectoryPlot(tmp.file("estimate.tum"), "", tmp.file("none/plot.png")),
               std::runtime_error);
}

}  // namespace
}  // namespace testing_support
