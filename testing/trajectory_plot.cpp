/*
 * Draws x-y tracks of world positions onto a white 8-bit blue-green-red image at one
 * pixels-per-metre scale for both axes, and writes such a picture for a TUM estimate file.
 * drawTrajectoryPlot sets the inner area from fixed margins, then sets centre and scale from the
 * bounds of every finite position. It then draws, in this order, the grid, the track lines, the
 * start and end markers, the title and the legend. pixelOf is the single world-to-pixel mapping
 * used by the grid, the lines and the markers, so scale and centre must be set before anything is
 * drawn. writeTrajectoryPlot reads the files, aligns the estimate through evaluateTrajectory when
 * a truth is given, and encodes the picture with cv::imwrite.
 */
#include "testing/trajectory_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "testing/trajectory_evaluation.h"
#include "testing/tum_file.h"

namespace testing_support {
namespace {

const cv::Scalar kBackground(255, 255, 255);
const cv::Scalar kText(30, 30, 30);
const cv::Scalar kGrid(225, 225, 225);
const cv::Scalar kFrame(120, 120, 120);
// Colours are blue, green, red as cv::Mat stores them: kStart is green and kEnd is red.
const cv::Scalar kStart(40, 170, 40);
const cv::Scalar kEnd(40, 40, 210);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kFontScale = 0.5;

// Margins around the plot: tick labels and the y title on the left, tick
// labels, the x title and the legend below, the title above.
constexpr int kLeft = 90, kRight = 30, kTop = 50, kBottom = 110;

// Every piece of text uses the one dark colour, anti-aliased.
void putText(cv::Mat &image, const std::string &text, cv::Point origin, double scale = kFontScale,
             int thickness = 1) {
  cv::putText(image, text, origin, kFont, scale, kText, thickness, cv::LINE_AA);
}

cv::Size textSize(const std::string &text, double scale = kFontScale, int thickness = 1) {
  int baseline = 0;
  // The returned height is measured above the baseline; the baseline offset is discarded.
  return cv::getTextSize(text, kFont, scale, thickness, &baseline);
}

// Text turned a quarter to the left, its centre at `centre`.
void putUpwardText(cv::Mat &image, const std::string &text, cv::Point centre) {
  const cv::Size size = textSize(text);
  // The strip gets 4 extra pixels of width and 8 of height. With the baseline at height + 2, this
  // leaves room below the text for descenders.
  cv::Mat strip(size.height + 8, size.width + 4, image.type(), kBackground);
  putText(strip, text, cv::Point(2, size.height + 2));
  cv::Mat turned;
  // Turning counter-clockwise makes the text read from bottom to top.
  cv::rotate(strip, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
  const cv::Rect place(centre.x - turned.cols / 2, centre.y - turned.rows / 2, turned.cols,
                       turned.rows);
  // The rotated strip is clipped to the image, so a label placed near the border is cut off
  // instead of making the ROI go out of range.
  const cv::Rect inside = place & cv::Rect(0, 0, image.cols, image.rows);
  turned(cv::Rect(inside.x - place.x, inside.y - place.y, inside.width, inside.height))
      .copyTo(image(inside));
}

// 1, 2 or 5 times a power of ten, at least `raw`.
double niceStep(double raw) {
  // The largest power of ten not above raw. For example, raw 17.3 gives power 10; factor 1 gives
  // 10 < 17.3, and factor 2 gives 20, which is returned. raw must be positive and finite.
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double factor : {1.0, 2.0, 5.0, 10.0}) {
    if (factor * power >= raw) return factor * power;
  }
  return 10.0 * power;
}

std::string tickText(double value, double step) {
  // Shows as many decimals as the step needs: step 0.5 gives 1 and step 20 gives 0. The 1e-9 keeps
  // a power of ten such as 0.1 from getting an extra decimal when its logarithm rounds just below
  // the integer.
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  char text[32];
  // A value within a millionth of a step of zero prints as 0. This keeps the error accumulated by
  // x += step from showing as "-0.0".
  std::snprintf(text, sizeof(text), "%.*f", decimals, std::abs(value) < step * 1e-6 ? 0.0 : value);
  return text;
}

void drawStart(cv::Mat &image, cv::Point2d at) {
  cv::circle(image, at, 7, kStart, cv::FILLED, cv::LINE_AA);
  cv::circle(image, at, 7, kText, 1, cv::LINE_AA);
}

void drawEnd(cv::Mat &image, cv::Point2d at) {
  // A 13 x 13 square centred on the rounded point, 6 pixels on each side.
  const cv::Rect square(cvRound(at.x) - 6, cvRound(at.y) - 6, 13, 13);
  cv::rectangle(image, square, kEnd, cv::FILLED);
  cv::rectangle(image, square, kText, 1);
}

void drawGrid(TrajectoryPlot &plot) {
  cv::Mat &image = plot.image;
  const cv::Rect &area = plot.area;
  // About ten grid lines across the longer side.
  const double step = niceStep(std::max(area.width, area.height) / plot.scale / 10.0);
  // World coordinates of the area's lower-left and upper-right corners.
  const Eigen::Vector3d low(plot.centre.x() - area.width / (2 * plot.scale),
                            plot.centre.y() - area.height / (2 * plot.scale), 0.0);
  const Eigen::Vector3d high(plot.centre.x() + area.width / (2 * plot.scale),
                             plot.centre.y() + area.height / (2 * plot.scale), 0.0);
  // Starts at the first multiple of the step at or above the left edge, so lines fall on round
  // values.
  for (double x = std::ceil(low.x() / step) * step; x <= high.x(); x += step) {
    const int column = cvRound(plot.pixelOf({x, 0.0, 0.0}).x);
    cv::line(image, {column, area.y}, {column, area.y + area.height - 1}, kGrid);
    const std::string text = tickText(x, step);
    // Tick label centred under its line, 20 pixels below the area.
    putText(image, text, {column - textSize(text).width / 2, area.y + area.height + 20});
  }
  for (double y = std::ceil(low.y() / step) * step; y <= high.y(); y += step) {
    // pixelOf flips y, so larger y lands on a smaller row.
    const int row = cvRound(plot.pixelOf({0.0, y, 0.0}).y);
    cv::line(image, {area.x, row}, {area.x + area.width - 1, row}, kGrid);
    const std::string text = tickText(y, step);
    const cv::Size size = textSize(text);
    // Right-aligned 8 pixels left of the area and centred vertically on the line.
    putText(image, text, {area.x - 8 - size.width, row + size.height / 2});
  }
  // The frame is drawn after the grid lines so it covers their ends.
  cv::rectangle(image, area, kFrame, 1);
  const std::string xTitle = "x (m)";
  putText(image, xTitle,
          {area.x + area.width / 2 - textSize(xTitle).width / 2, area.y + area.height + 48});
  putUpwardText(image, "y (m)", {22, area.y + area.height / 2});
}

// One row below the plot: a line of each track's colour with its label, then
// the start and end markers.
void drawLegend(cv::Mat &image, const std::vector<PlotTrack> &tracks, int row) {
  int x = kLeft;
  for (const PlotTrack &track : tracks) {
    // At least 3 pixels thick, so a thin track still shows in the legend.
    cv::line(image, {x, row}, {x + 30, row}, track.colour, std::max(track.thickness, 3),
             cv::LINE_AA);
    putText(image, track.label, {x + 38, row + 5});
    // Advances past the 30-pixel line, the 8-pixel gap, the label and a 30-pixel gap.
    x += 38 + textSize(track.label).width + 30;
  }
  drawStart(image, cv::Point2d(x + 7, row));
  putText(image, "start", {x + 20, row + 5});
  x += 20 + textSize("start").width + 30;
  drawEnd(image, cv::Point2d(x + 7, row));
  putText(image, "end", {x + 20, row + 5});
}

}  // namespace

cv::Point2d TrajectoryPlot::pixelOf(const Eigen::Vector3d &position) const {
  // The area's centre shows centre. y is subtracted because image rows grow downward. For example,
  // area (90, 50, 880, 640), centre (0, 0) and scale 5 map world (10, 4) to (580, 350).
  return {area.x + area.width / 2.0 + (position.x() - centre.x()) * scale,
          area.y + area.height / 2.0 - (position.y() - centre.y()) * scale};
}

TrajectoryPlot drawTrajectoryPlot(const std::vector<PlotTrack> &tracks, const std::string &title,
                                  cv::Size size) {
  // The area must be at least 100 pixels each way, so the smallest accepted image is 220 x 260.
  if (size.width < kLeft + kRight + 100 || size.height < kTop + kBottom + 100) {
    throw std::invalid_argument("a trajectory plot needs at least " +
                                std::to_string(kLeft + kRight + 100) + "x" +
                                std::to_string(kTop + kBottom + 100) + " pixels");
  }
  TrajectoryPlot plot;
  plot.image = cv::Mat(size, CV_8UC3, kBackground);
  plot.area = cv::Rect(kLeft, kTop, size.width - kLeft - kRight, size.height - kTop - kBottom);

  // The bounds of every finite position, with a twentieth of room around.
  Eigen::Vector2d low = Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
  // Bounds start inverted (low at +infinity, high at -infinity) so that the first finite position
  // sets both.
  Eigen::Vector2d high = -low;
  for (const PlotTrack &track : tracks) {
    for (const Eigen::Vector3d &p : track.positions) {
      if (!p.allFinite()) continue;
      low = low.cwiseMin(p.head<2>());
      high = high.cwiseMax(p.head<2>());
    }
  }
  // With no finite position, or no tracks, low stays above high, and the bounds collapse to the
  // origin.
  if (!(low.x() <= high.x())) low = high = Eigen::Vector2d::Zero();
  // A path shorter than 10 cm is drawn on 10 cm.
  const Eigen::Vector2d span = (high - low).cwiseMax(0.1) * 1.1;
  // For the x extent 170 m and y extent 42 m, span is 187 x 46.2 m. In a 880 x 640 area the scale
  // is min(4.71, 13.9) = 4.71 px/m, so the wider axis decides.
  plot.centre = (low + high) / 2.0;
  plot.scale = std::min(plot.area.width / span.x(), plot.area.height / span.y());

  // The grid goes first so that tracks are drawn over it.
  drawGrid(plot);
  for (const PlotTrack &track : tracks) {
    std::vector<cv::Point> points;
    for (const Eigen::Vector3d &p : track.positions) {
      // The Point2d from pixelOf is rounded to integer pixels, as polylines needs.
      if (p.allFinite()) points.push_back(plot.pixelOf(p));
    }
    if (points.empty()) continue;
    // An open polyline: the last point is not joined back to the first.
    cv::polylines(plot.image, points, false, track.colour, track.thickness, cv::LINE_AA);
  }
  // The markers above every line.
  for (const PlotTrack &track : tracks) {
    std::vector<cv::Point2d> points;
    for (const Eigen::Vector3d &p : track.positions) {
      if (p.allFinite()) points.push_back(plot.pixelOf(p));
    }
    if (points.empty()) continue;
    // The markers sit on the first and last finite positions.
    drawStart(plot.image, points.front());
    drawEnd(plot.image, points.back());
  }
  putText(plot.image, title, {kLeft, 30}, 0.6, 1);
  // The legend row lies 82 pixels below the area, inside the 110-pixel bottom margin.
  drawLegend(plot.image, tracks, plot.area.y + plot.area.height + 82);
  return plot;
}

void writeTrajectoryPlot(const std::string &estimatePath, const std::string &truthPath,
                         const std::string &pngPath) {
  const std::vector<PoseSample> estimate = readTumFile(estimatePath);
  PlotTrack estimated{"estimate", {}, cv::Scalar(200, 90, 20)};
  // z is kept but not drawn.
  for (const PoseSample &pose : estimate) estimated.positions.push_back(pose.position);
  std::vector<PlotTrack> tracks;
  std::string title = "Estimated trajectory seen from above";
  if (!truthPath.empty()) {
    const std::vector<PoseSample> truth = readTumFile(truthPath);
    RigidAlignment alignment;
    bool aligned = false;
    try {
      // Only std::runtime_error from the evaluation is treated as "cannot align"; any other
      // exception propagates.
      alignment = evaluateTrajectory(estimate, truth).alignment;
      aligned = true;
    } catch (const std::runtime_error &) {
      // Too few poses in common to align: the estimate alone.
    }
    if (aligned) {
      // The positions are replaced in place with their aligned values.
      for (Eigen::Vector3d &p : estimated.positions) p = alignment.apply(p);
      estimated.label = "estimate (aligned by yaw and translation)";
      // Wider than the estimate drawn over it, so that it shows where the
      // two agree.
      PlotTrack truthTrack{"ground truth", {}, cv::Scalar(90, 90, 90), 6};
      for (const PoseSample &pose : truth) {
        // Keeps only truth poses inside the estimate's first-to-last time span.
        if (pose.time >= estimate.front().time && pose.time <= estimate.back().time) {
          truthTrack.positions.push_back(pose.position);
        }
      }
      // The truth is added first, so the estimate added later is drawn on top of it.
      tracks.push_back(std::move(truthTrack));
      title = "Estimate and ground truth seen from above";
    } else {
      title =
          "Estimated trajectory seen from above (too few poses paired with the ground truth "
          "to align it)";
    }
  }
  tracks.push_back(std::move(estimated));
  const TrajectoryPlot plot = drawTrajectoryPlot(tracks, title);
  bool written = false;
  try {
    // imwrite can fail by throwing or by returning false; both cases become std::runtime_error.
    written = cv::imwrite(pngPath, plot.image);
  } catch (const cv::Exception &error) {
    throw std::runtime_error("Could not write " + pngPath + ": " + error.what());
  }
  if (!written) throw std::runtime_error("Could not write " + pngPath + ".");
}

}  // namespace testing_support
