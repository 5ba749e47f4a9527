/*
 * Stacks four track start and end count grids into one float image, each divided by its own
 * largest count. It then enlarges the image by the cell size, and draws separators and labels.
 */
#include "api/visualization/track_statistics_image.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

namespace api {

void drawTrackStatistics(cv::Mat &target, const tracker::TrackStatisticsGrids &statistics) {
  const int rows = static_cast<int>(statistics.allTimeStart.rows());
  const int columns = static_cast<int>(statistics.allTimeStart.cols());
  if (rows == 0 || columns == 0) {
    target.create(0, 0, CV_32FC1);
    return;
  }
  struct Band {
    const Eigen::MatrixXd &counts;
    const char *label;
  };
  const Band bands[4] = {{statistics.recentStart, "recent origin"},
                         {statistics.recentEnd, "recent lost"},
                         {statistics.allTimeStart, "all origin"},
                         {statistics.allTimeEnd, "all lost"}};
  cv::Mat f(4 * rows, columns, CV_32FC1, cv::Scalar(0));
  for (int j = 0; j < 4; ++j) {
    const Eigen::MatrixXd &m = bands[j].counts;
    if (m.size() == 0) continue;
    const double largest = m.maxCoeff();
    // Written as a negation so a NaN maximum also skips the band, which keeps its zero fill.
    if (!(largest > 0)) continue;
    // A band of another grid size than the all-time origins is cut to it.
    const int r = std::min(rows, static_cast<int>(m.rows()));
    const int c = std::min(columns, static_cast<int>(m.cols()));
    for (int y = 0; y < r; ++y) {
      for (int x = 0; x < c; ++x)
        f.at<float>(j * rows + y, x) = static_cast<float>(m(y, x) / largest);
    }
  }
  // Each cell becomes a fifth of its size in pixels.
  const cv::Size size(cvRound(columns * 0.2 * statistics.cellWidth),
                      cvRound(4 * rows * 0.2 * statistics.cellHeight));
  // For example, 10 x 16 cells of 40 x 30 pixels give 128 x 240 pixels, 60 rows per band; a side
  // rounding to 0 returns the empty picture before resize.
  if (size.width <= 0 || size.height <= 0) {
    target.create(0, 0, CV_32FC1);
    return;
  }
  cv::resize(f, target, cv::Size(), 0.2 * statistics.cellWidth, 0.2 * statistics.cellHeight,
             cv::INTER_NEAREST);
  // Band height in pixels, so separators fall on band borders and each label sits 20 pixels into
  // its band.
  const int q = target.rows / 4;
  for (int i = 1; i <= 3; ++i) {
    cv::line(target, cv::Point(0, i * q), cv::Point(target.cols, i * q), cv::Scalar(1.0), 1,
             cv::LINE_8);
  }
  for (int j = 0; j < 4; ++j) {
    cv::putText(target, bands[j].label, cv::Point(10, j * q + 20), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                cv::Scalar(1.0), 1, cv::LINE_8);
  }
}

}  // namespace api
