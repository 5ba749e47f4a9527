/*
 * Draws the debug overlays of one frame-visualisation record onto a camera picture: overlap and
 * mask tints, odometry track trails, optical flow, features and corners, visual-update tracks,
 * epipolar curves and visual-positioning matches. Most functions draw through cellRegion, a view
 * into one camera's cell, so cell-local coordinates land in place and the drawing reaches the
 * whole picture. Radii scale with a larger side measured against 1280 pixels. List lookups go
 * through element, so a record that names an entry it lacks throws std::out_of_range, possibly
 * after part of the drawing is done.
 */
#include "api/visualization/frame_overlays.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace api {
namespace overlay {
namespace {

const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kBlack(0, 0, 0);
const cv::Scalar kGrey(153, 153, 153);
const cv::Scalar kDarkGrey(50, 50, 50);
const cv::Scalar kBlue(255, 0, 0);
const cv::Scalar kDarkBlue(170, 0, 0);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kMagenta(255, 0, 255);
const cv::Scalar kCyan(255, 255, 0);
const cv::Scalar kYellow(0, 255, 255);
const cv::Scalar kAzure(255, 128, 0);
const cv::Scalar kPink(255, 192, 203);

// Rounded to the nearest pixel, ties to even.
cv::Point pixel(float x, float y) { return cv::Point(cvRound(x), cvRound(y)); }
cv::Point pixel(const cv::Point2f &p) { return pixel(p.x, p.y); }
cv::Point pixel(const tracker::Feature::Point &p) { return pixel(p.x, p.y); }
// Doubles are rounded directly, without passing through float.
cv::Point pixel(const Eigen::Vector2d &p) { return cv::Point(cvRound(p.x()), cvRound(p.y())); }

// Drawing into a cell view clips at the cell's border, not the picture's.
void line(cv::Mat &image, const cv::Point &a, const cv::Point &b, const cv::Scalar &colour) {
  cv::line(image, a, b, colour, 1, cv::LINE_8);
}

void circle(cv::Mat &image, const cv::Point &centre, int radius, const cv::Scalar &colour,
            int thickness = 1) {
  cv::circle(image, centre, radius, colour, thickness, cv::LINE_8);
}

// TRACKED_PROMOTED and any status not listed share black, so they look alike in the picture.
const cv::Scalar &statusColour(tracker::TrackStatus status) {
  switch (status) {
    case tracker::TrackStatus::TRACKED:
      return kWhite;
    case tracker::TrackStatus::TRACKED_PROMOTED:
      return kBlack;
    case tracker::TrackStatus::FLOW:
      return kYellow;
    case tracker::TrackStatus::RANSAC:
      return kGreen;
    case tracker::TrackStatus::FLOW_RANGE:
      return kBlue;
    case tracker::TrackStatus::RANGE:
      return kDarkBlue;
    case tracker::TrackStatus::EPIPOLAR:
      return kMagenta;
    case tracker::TrackStatus::CULLED:
      return kPink;
    default:
      return kBlack;
  }
}

// The motion of each track from the previous to the current frame set, in
// the cell of the camera that sees it now: blue (and the prediction in
// white when asked for), or coloured by the track's new status.
void flowLines(cv::Mat &image, const odometry::FrameVisualization &record, int selector,
               bool byStatus) {
  // Radius follows the first cell's height: 720 rows give 6, and any height under 240 gives 1.
  const int radius = std::max(1, element(record.cells, 0).height / 120);
  const auto &from = record.ransacPreviousFeatures;
  const auto &to = record.ransacCurrentFeatures;
  // Previous and current features are paired by index, so a shorter current list is refused with
  // the same exception element throws.
  if (to.size() < from.size()) throw std::out_of_range("invalid vector subscript");
  for (std::size_t i = 0; i < from.size(); ++i) {
    for (int j = 0; j < 2; ++j) {
      const int camera = to[i].cameras[j];
      const tracker::TrackStatus status = to[i].status[j];
      // A view without a camera or a status this frame has nothing to draw.
      if (camera < 0 || status == tracker::TrackStatus::NONE) continue;
      const tracker::Feature::Point &a = from[i].points[j];
      const tracker::Feature::Point &b = to[i].points[j];
      // In the status view, a previous point of (-1, -1) has no earlier position to draw a line
      // from.
      if (byStatus && a.x == -1.0f && a.y == -1.0f) continue;
      cv::Mat cell = cellRegion(image, record, camera);
      const cv::Scalar &colour = byStatus ? statusColour(status) : kBlue;
      line(cell, pixel(a), pixel(b), colour);
      circle(cell, pixel(b), radius, colour);
      // Predictions are drawn only in the blue view, and only for the view the selector picks (1
      // for view 0, 2 for view 1); any other selector draws none.
      if (byStatus || !((j == 0 && selector == 1) || (j == 1 && selector == 2))) continue;
      // Predictions are recorded per camera only while the tracker is asked for them.
      if (static_cast<std::size_t>(camera) >= record.predictedPoints.size()) continue;
      const auto &predictions = record.predictedPoints[static_cast<std::size_t>(camera)];
      // Predictions are keyed by the previous feature's id and drawn white from the previous
      // point.
      auto prediction = predictions.find(from[i].id);
      if (prediction == predictions.end()) continue;
      line(cell, pixel(a), pixel(prediction->second), kWhite);
      circle(cell, pixel(prediction->second), radius, kWhite);
    }
  }
}

// One of the update track's pixel lists (interleaved x, y; (0, 0) absent):
// lines between consecutive present points once the first point is present,
// a larger circle at the first present point. `other` is the observed list
// of the other view: a point whose partner there is absent gets `alternative`.
void pointList(cv::Mat &image, const Eigen::VectorXd &list, const cv::Scalar &colour,
               const Eigen::VectorXd *other, const cv::Scalar &alternative) {
  // The halving drops an odd trailing value.
  const long n = static_cast<long>(list.size() / 2);
  if (n == 0) return;
  // With a 1280 x 720 image, r = 4 and r0 = 10; with a 640-wide image, r = 2 and r0 = 5.
  const double s = std::max(image.rows, image.cols) / 1280.0;
  const int r = std::max(1, static_cast<int>(std::round(4 * s)));
  const int r0 = std::max(2, static_cast<int>(std::round(10 * s)));
  const auto point = [&list](long k) {
    return cv::Point2f(static_cast<float>(list[2 * k]), static_cast<float>(list[2 * k + 1]));
  };
  const auto present = [](const cv::Point2f &p) { return !(p.x == 0.0f && p.y == 0.0f); };
  // Only an entry of `other` at the same index that is exactly (0, 0) selects `alternative`; past
  // the end of `other`, `colour` is kept.
  const auto colourOf = [&](long k) -> const cv::Scalar & {
    if (other && k < static_cast<long>(other->size() / 2) && (*other)[2 * k] == 0.0 &&
        (*other)[2 * k + 1] == 0.0) {
      return alternative;
    }
    return colour;
  };
  // `previous` moves only when a segment is drawn: with point 0 absent no line is ever drawn, and
  // a later absent point is bridged from the last present point to the next one.
  cv::Point2f previous = point(0);
  for (long k = 1; k < n; ++k) {
    const cv::Point2f p = point(k);
    if (!present(previous) || !present(p)) continue;
    line(image, pixel(previous), pixel(p), colourOf(k));
    previous = p;
  }
  // The first present point gets r0 even when it is not point 0.
  bool first = true;
  for (long k = 0; k < n; ++k) {
    const cv::Point2f p = point(k);
    if (!present(p)) continue;
    circle(image, pixel(p), first ? r0 : r, colourOf(k));
    first = false;
  }
}

}  // namespace

// The returned header shares the image's pixels.
cv::Mat cellRegion(cv::Mat &image, const odometry::FrameVisualization &record, long long camera) {
  return image(element(record.cells, camera));
}

void overlapTint(cv::Mat &image, const odometry::FrameVisualization &record) {
  if (!record.overlaps) return;
  for (const tracker::OverlapRect &overlap : *record.overlaps) {
    // overlap.second picks the cell, and the x0..x1 and y0..y1 bounds are offsets from that cell's
    // corner.
    const cv::Rect &cell = element(record.cells, static_cast<long long>(overlap.second));
    const cv::Rect region(
        static_cast<int>(cell.x + overlap.x0), static_cast<int>(cell.y + overlap.y0),
        static_cast<int>(overlap.x1 - overlap.x0), static_cast<int>(overlap.y1 - overlap.y0));
    // A rectangle with x1 <= x0 or y1 <= y0 is empty and skipped.
    if (region.empty()) continue;
    // One colour channel per first camera, brightened halfway to white.
    cv::Mat part = image(region), channel;
    // Cameras 0, 3, ... tint blue, 1, 4, ... green and 2, 5, ... red.
    const int c = static_cast<int>(overlap.first % 3);
    cv::extractChannel(part, channel, c);
    // For an 8-bit picture, 0 becomes 128, 100 becomes 178 and 255 stays 255 after saturation.
    channel.convertTo(channel, -1, 0.5, 128.0);
    // The tinted channel goes back into the picture through the shared view.
    cv::insertChannel(channel, part, c);
  }
}

void maskTint(cv::Mat &image, const odometry::FrameVisualization &record) {
  // Mask i tints cell i; an empty mask leaves its cell alone.
  for (std::size_t i = 0; i < record.detectionMasks.size(); ++i) {
    const cv::Mat &mask = record.detectionMasks[i];
    if (mask.empty()) continue;
    cv::Mat part = cellRegion(image, record, static_cast<long long>(i)), channel, wide, maskWide;
    cv::extractChannel(part, channel, 0);
    // In 32-bit integers, 128 times the mask cannot saturate before the final conversion.
    channel.convertTo(wide, CV_32S);
    mask.convertTo(maskWide, CV_32S);
    // v - 128 m + 128 in one step, saturated to 8 bits.
    const cv::Mat tinted = wide - 128 * maskWide + 128;
    tinted.convertTo(channel, CV_8U);
    cv::insertChannel(channel, part, 0);
  }
}

void odometryTracks(cv::Mat &image, const std::map<int, odometry::TrackTrail> &trails, bool all) {
  // With a larger side of 1280 the radius is 3, never below 1; each trail's first pixel gets twice
  // that.
  const int r =
      std::max(1, static_cast<int>(std::round(std::max(image.rows, image.cols) / 1280.0 * 3)));
  // Trails are drawn in ascending id order, so where trails cross, a higher id covers a lower one.
  for (const auto &[id, trail] : trails) {
    if (!all && !trail.alive) continue;
    const cv::Scalar &colour = trail.alive ? kWhite : kGrey;
    const auto &pixels = trail.pixels;
    // A trail of a single pixel gets only its start circle.
    for (std::size_t k = 1; k < pixels.size(); ++k) {
      line(image, pixel(pixels[k - 1]), pixel(pixels[k]), colour);
      circle(image, pixel(pixels[k]), r, colour);
    }
    if (!pixels.empty()) circle(image, pixel(pixels[0]), 2 * r, colour);
  }
}

void flow(cv::Mat &image, const odometry::FrameVisualization &record, int selector) {
  flowLines(image, record, selector, false);
}

void flowStatus(cv::Mat &image, const odometry::FrameVisualization &record) {
  // The selector is ignored here, because the status view draws no predictions.
  flowLines(image, record, 0, true);
}

void features(cv::Mat &image, const odometry::FrameVisualization &record, bool firstCameraOnly) {
  // Sizes follow the first cell: a 1280-wide cell gives a corner radius of 2 and a feature radius
  // of 6, and a larger side under 640 gives corners a radius of 1.
  const cv::Rect &cell0 = element(record.cells, 0);
  const double s = std::max(cell0.width, cell0.height) / 1280.0;
  const int cornerRadius = s >= 0.5 ? 2 : 1;
  const int featureRadius = std::max(1, static_cast<int>(std::round(6 * s)));

  for (const odometry::FeatureSegment &segment : record.segments) {
    if (firstCameraOnly && segment.view == 1) continue;
    // Segments are view-local; view 1 is shifted right by the second cell's x, and element throws
    // when that cell is missing.
    const float shift = segment.view == 1 ? static_cast<float>(element(record.cells, 1).x) : 0.0f;
    line(image, pixel(segment.a.x + shift, segment.a.y), pixel(segment.b.x + shift, segment.b.y),
         kMagenta);
  }
  // Camera 0 alone fills the picture in that case.
  const auto regionOf = [&](long long camera) {
    return firstCameraOnly ? image : cellRegion(image, record, camera);
  };
  // Filled azure corners are drawn for at most the first two cameras and no more than there are
  // cells; a camera without a corner list throws.
  if (!record.corners.empty()) {
    const std::size_t cameras = firstCameraOnly ? 1 : 2;
    for (std::size_t i = 0; i < cameras && i < record.cells.size(); ++i) {
      cv::Mat cell = regionOf(static_cast<long long>(i));
      for (const cv::Point2f &corner : element(record.corners, static_cast<long long>(i))) {
        circle(cell, pixel(corner), cornerRadius, kAzure, cv::FILLED);
      }
    }
  }
  for (std::size_t i = 0; i < record.features.size(); ++i) {
    const tracker::Feature &feature = record.features[i];
    const bool stereo =
        tracker::isTracked(feature.status[0]) && tracker::isTracked(feature.status[1]);
    cv::Scalar colour = stereo ? kMagenta : kGreen;
    if (feature.age >= 1) {
      // New tracks fade in from grey over their first ten frames.
      const double f = std::min(1.0, (feature.age - 1) / 10.0);
      // Age 1 is plain grey, age 6 mixes half and half (green becomes 76.5, 204, 76.5), and age 11
      // and up is full colour; age 0 is never faded.
      colour = colour * f + kGrey * (1.0 - f);
    }
    for (int j = 0; j < 2; ++j) {
      if (!tracker::isTracked(feature.status[j])) continue;
      const int camera = feature.cameras[j];
      // In the camera-0 picture, views from any other camera are dropped.
      if (firstCameraOnly && camera != 0) continue;
      cv::Mat cell = regionOf(camera);
      const cv::Point p = pixel(feature.points[j]);
      // A corner index other than -1 draws a cyan link to that corner of the same camera; an index
      // past the corner list throws.
      if (i < record.cornerOfFeature.size() && record.cornerOfFeature[i] != -1) {
        const auto &corners = element(record.corners, camera);
        line(cell, p, pixel(element(corners, record.cornerOfFeature[i])), kCyan);
      }
      circle(cell, p, featureRadius, colour);
    }
  }
}

void updateTrack(cv::Mat &image, const odometry::TrackDebugRecord &track, int view) {
  // View 0 uses the primary lists and any other view the partner lists; `otherObserved` is the
  // opposite observed list.
  const Eigen::VectorXd &observed = view == 0 ? track.observedPrimary : track.observedPartner;
  const Eigen::VectorXd &predicted = view == 0 ? track.predictedPrimary : track.predictedPartner;
  const Eigen::VectorXd &otherObserved = view == 0 ? track.observedPartner : track.observedPrimary;
  if (track.status >= 2) {
    pointList(image, predicted, kDarkBlue, nullptr, kDarkBlue);
    return;
  }
  // The observation is drawn after the white prediction, so it lies on top of it.
  pointList(image, predicted, kWhite, nullptr, kWhite);
  // The first matching case sets the observation colour: status 1 green, a nonzero measurement
  // result dark grey, unused red, two paired observations green, any other nonzero pairing black,
  // and no pairing black with azure where the other view is absent.
  if (track.status == 1) {
    pointList(image, observed, kGreen, nullptr, kGreen);
  } else if (track.measurementResult != 0) {
    pointList(image, observed, kDarkGrey, nullptr, kDarkGrey);
  } else if (!track.used) {
    pointList(image, observed, kRed, nullptr, kRed);
  } else if (track.pairedObservations == 2) {
    pointList(image, observed, kGreen, nullptr, kGreen);
  } else if (track.pairedObservations != 0) {
    pointList(image, observed, kBlack, nullptr, kBlack);
  } else {
    // Points missing in the other view stand out.
    pointList(image, observed, kBlack, &otherObserved, kAzure);
  }
}

void epipolarCurves(cv::Mat &image, const odometry::FrameVisualization &record) {
  // One colour per source index, which caps the drawing at the first twenty points.
  static const cv::Scalar palette[20] = {
      kWhite,        kBlack,        kBlue,           kGreen,          kRed,
      kCyan,         kMagenta,      kYellow,         {128, 0, 0},     {0, 128, 0},
      {0, 0, 128},   {128, 255, 0}, {128, 0, 255},   {255, 128, 0},   {0, 128, 255},
      {255, 0, 128}, {0, 255, 128}, {128, 255, 255}, {255, 128, 255}, {255, 255, 128}};
  const cv::Rect &cell0 = element(record.cells, 0);
  const cv::Rect &cell1 = element(record.cells, 1);
  // Targets and curves are in the second cell's coordinates and shifted right by its x; sources
  // are used as given and must lie left of that x.
  const float x1 = static_cast<float>(cell1.x);
  const std::size_t n = std::min<std::size_t>(20, record.epipolarSourcePoints.size());
  for (std::size_t i = 0; i < n; ++i) {
    const tracker::Feature::Point &a = record.epipolarSourcePoints[i];
    const tracker::Feature::Point &b =
        element(record.epipolarTargetPoints, static_cast<long long>(i));
    // A skipped pair keeps its colour slot, so the colours stay tied to their indices.
    if (!(a.x >= 0 && a.x < x1 && a.y >= 0 && a.y < cell0.height && b.x >= 0 && b.x < image.cols &&
          b.y >= 0 && b.y < cell1.height)) {
      continue;
    }
    const cv::Scalar &colour = palette[i];
    cv::circle(image, pixel(a), 6, colour, 2, cv::LINE_8);
    cv::circle(image, pixel(b.x + x1, b.y), 6, colour, 2, cv::LINE_8);
    // Each segment gets a 3 x 3 square at its start, so the last curve point has none; element
    // throws when the target or curve list is shorter.
    const auto &curve = element(record.epipolarCurves, static_cast<long long>(i));
    for (std::size_t k = 1; k < curve.size(); ++k) {
      const cv::Point2f p0(curve[k - 1].x + x1, curve[k - 1].y), p1(curve[k].x + x1, curve[k].y);
      line(image, pixel(p0), pixel(p1), colour);
      cv::rectangle(image, pixel(p0 - cv::Point2f(1, 1)), pixel(p0 + cv::Point2f(1, 1)), colour, 1,
                    cv::LINE_8);
    }
  }
}

void vpsMatches(cv::Mat &image, const odometry::FrameVisualization &record) {
  // The predicted list sets the count; the observed, outcome and updated lists must be at least
  // that long or element throws.
  const cv::Rect &cell = element(record.cells, record.vpsCameraIndex);
  cv::Mat region = image(cell);
  const float width = static_cast<float>(cell.width), height = static_cast<float>(cell.height);
  const auto inside = [&](const cv::Point2f &p) {
    return p.x > 0 && p.x <= width && p.y > 0 && p.y <= height;
  };
  const auto point = [](const Eigen::Vector2f &p) { return cv::Point2f(p.x(), p.y()); };
  for (std::size_t i = 0; i < record.vpsPredictedPixels.size(); ++i) {
    const long long k = static_cast<long long>(i);
    const cv::Point2f a = point(element(record.vpsObservedPixels, k));
    // An observed point must lie in [0, width) x [0, height), while `inside` accepts (0, width] x
    // (0, height].
    if (!(a.x >= 0 && a.x < width && a.y >= 0 && a.y < height)) continue;
    circle(region, pixel(a), 4, kBlack, 2);
    circle(region, pixel(a), 3, kWhite);
    // A nonzero outcome draws both links in black; otherwise the prediction is blue and the update
    // green.
    const bool flagged = element(record.vpsOutcomes, k) != 0;
    const cv::Point2f b = point(record.vpsPredictedPixels[i]);
    if (inside(b)) {
      line(region, pixel(a), pixel(b), flagged ? kBlack : kBlue);
      circle(region, pixel(b), 3, flagged ? kBlack : kBlue);
    }
    const cv::Point2f c = point(element(record.vpsUpdatedPixels, k));
    if (inside(c)) {
      line(region, pixel(a), pixel(c), flagged ? kBlack : kGreen);
      circle(region, pixel(c), 3, flagged ? kBlack : kGreen);
    }
  }
}

}  // namespace overlay
}  // namespace api
