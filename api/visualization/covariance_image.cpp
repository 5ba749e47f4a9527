#include "api/visualization/covariance_image.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "odometry/filter/ekf_state_layout.h"

namespace api {
namespace {

// Entries shown before the point blocks, and point blocks shown at most.
constexpr int kStateEntries = 47;
constexpr int kPointBlocks = 3;

// W: the rows and columns shown, with the first point blocks moved right
// after the first `stateEnd` entries. Returns the shown size m.
Eigen::MatrixXd shownBlock(const Eigen::MatrixXd &p, int firstPoint, int &stateEnd) {
  const int n = static_cast<int>(p.rows());
  const int b = n < kStateEntries + 1 ? n : kStateEntries;
  const int pointEntries = 3 * std::min((n - firstPoint) / 3, kPointBlocks);
  if (pointEntries > 0 && b + pointEntries > n) {
    // Too short to show the point blocks apart: the whole matrix, the point
    // blocks in place.
    stateEnd = std::clamp(firstPoint, 0, n);
    return p;
  }
  Eigen::MatrixXd w = p;
  if (pointEntries > 0) {
    w.middleRows(b, pointEntries) = p.middleRows(firstPoint, pointEntries);
    const Eigen::MatrixXd rowsMoved = w;
    w.middleCols(b, pointEntries) = rowsMoved.middleCols(firstPoint, pointEntries);
  }
  stateEnd = b;
  const int m = b + std::max(pointEntries, 0);
  return w.topLeftCorner(m, m);
}

}  // namespace

void drawCovariance(cv::Mat &target, const Eigen::MatrixXd &covariance, int firstPoint,
                    bool correlation, const odometry::Parameters &parameters) {
  int stateEnd = 0;
  const Eigen::MatrixXd w = shownBlock(covariance, firstPoint, stateEnd);
  const int m = static_cast<int>(w.rows());
  cv::Mat values(m, m, CV_32FC1, cv::Scalar(0));
  if (correlation) {
    // C = D^-1/2 W D^-1/2; an entry without a positive variance on its
    // diagonal has no correlation to show and stays white.
    const Eigen::VectorXd d = w.diagonal().array().pow(-0.5).matrix();
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < m; ++j) {
        const double c = d[i] * w(i, j) * d[j];
        values.at<float>(i, j) = std::isfinite(c) ? static_cast<float>(1.0 - std::abs(c)) : 1.0f;
      }
    }
  } else {
    // log10 of the magnitude, 1e-12 (white) to 0.1 (black).
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < m; ++j) {
        double s = std::log10(std::abs(w(i, j)));
        if (std::isnan(s)) s = -12.0;
        s = std::clamp(s, -12.0, -1.0);
        values.at<float>(i, j) = static_cast<float>(1.0 - (s + 12.0) / 11.0);
      }
    }
  }
  drawCovarianceImage(target, values, 10, stateEnd, parameters);
}

void drawCovarianceImage(cv::Mat &target, const cv::Mat &values, int scale, int stateEnd,
                         const odometry::Parameters &parameters) {
  if (values.empty()) {
    target.create(0, 0, CV_32FC1);
    return;
  }
  cv::resize(values, target, cv::Size(), scale, scale, cv::INTER_NEAREST);
  const int m = values.rows;
  const odometry::EkfStateLayout layout(parameters);
  std::vector<int> boundaries;
  for (odometry::EkfVariable v : {odometry::POS, odometry::VEL, odometry::ORI, odometry::BGA,
                                  odometry::BAA, odometry::BAT, odometry::SFT}) {
    boundaries.push_back(layout.index(v));
  }
  for (int c = layout.cam; c < stateEnd; c += 7) boundaries.push_back(c);
  for (int c = stateEnd; c < m; c += 3) boundaries.push_back(c);
  for (int d : boundaries) {
    if (d < 0) continue;
    cv::line(target, cv::Point(0, d * scale), cv::Point(m * scale, d * scale), cv::Scalar(0), 1,
             cv::LINE_8);
    cv::line(target, cv::Point(d * scale, 0), cv::Point(d * scale, m * scale), cv::Scalar(0), 1,
             cv::LINE_8);
  }
}

}  // namespace api
