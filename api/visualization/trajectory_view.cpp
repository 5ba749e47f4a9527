#include "api/visualization/trajectory_view.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <complex>
#include <opencv2/imgproc.hpp>
#include <string>

#include "api/output/output_record.h"
#include "api/visualization/pose_history.h"

namespace api {
namespace {

const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kBlack(0, 0, 0);
const cv::Scalar kGrey(153, 153, 153);
const cv::Scalar kBlue(255, 0, 0);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kDarkBlue(170, 0, 0);
const cv::Scalar kDarkGreen(0, 128, 0);
const cv::Scalar kDarkGrey(50, 50, 50);
const cv::Scalar kPaleCyan(180, 190, 128);

// Views keep this many pixels free around their drawing area.
constexpr int kMargin = 20;

double axisValue(const orvandel::Vector3d &v, int axis) {
  return axis == 0 ? v.x : (axis == 1 ? v.y : v.z);
}

bool hasOrientation(const orvandel::Quaternion &q) {
  return q.x != 0.0 || q.y != 0.0 || q.z != 0.0 || q.w != 0.0;
}

// The rotation block of the quaternion, formed without normalising it.
Eigen::Matrix3d rotationOf(const orvandel::Quaternion &q) {
  const orvandel::Matrix4d m = orvandel::Pose{0.0, {0, 0, 0}, q}.asMatrix();
  Eigen::Matrix3d r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r(i, j) = m[i][j];
  }
  return r;
}

// Rounded to the nearest pixel, ties to even.
cv::Point pixel(const cv::Point2f &p) { return cv::Point(cvRound(p.x), cvRound(p.y)); }

bool isEnabled(const SourceTable &table, int source) {
  auto it = table.sources.find(source);
  return it != table.sources.end() && it->second.enabled;
}

const PoseTrack &trackOf(const PoseTracks &tracks, int source) {
  static const PoseTrack empty;
  auto it = tracks.find(source);
  return it == tracks.end() ? empty : it->second;
}

// Metres to pixels of one view: p -> (xo + h p[a], yo - h p[b]).
struct ViewMapping {
  int a = 0;
  int b = 1;
  double h = 1.0;
  double xo = 0.0;
  double yo = 0.0;

  cv::Point2f project(const orvandel::Vector3d &p) const {
    return cv::Point2f(static_cast<float>(xo + h * axisValue(p, a)),
                       static_cast<float>(yo - h * axisValue(p, b)));
  }
};

// The body's forward (z) axis, 30 pixels long.
void drawHeading(cv::Mat &image, const cv::Point2f &p, const orvandel::Quaternion &q,
                 const ViewMapping &view, const cv::Scalar &colour, int thickness) {
  if (!hasOrientation(q)) return;
  const Eigen::Vector3d d = rotationOf(q).col(2);
  const cv::Point2f end(static_cast<float>(p.x + 30.0 * d[view.a]),
                        static_cast<float>(p.y - 30.0 * d[view.b]));
  cv::line(image, pixel(p), pixel(end), colour, thickness, cv::LINE_8);
}

// A 15 x 30 pixel rectangle turned with the body, or a circle without
// orientation.
void drawOutline(cv::Mat &image, const cv::Point2f &p, const orvandel::Quaternion &q,
                 const ViewMapping &view, const cv::Scalar &colour) {
  if (!hasOrientation(q)) {
    cv::circle(image, pixel(p), 10, colour, 1, cv::LINE_8);
    return;
  }
  const Eigen::Matrix3d m = rotationOf(q);
  const Eigen::Vector3d corners[4] = {{7.5, 15, 0}, {7.5, -15, 0}, {-7.5, -15, 0}, {-7.5, 15, 0}};
  cv::Point2f placed[4];
  for (int k = 0; k < 4; ++k) {
    const Eigen::Vector3d c = m * corners[k];
    placed[k] =
        cv::Point2f(static_cast<float>(p.x + c[view.a]), static_cast<float>(p.y - c[view.b]));
  }
  for (int k = 0; k < 4; ++k) {
    cv::line(image, pixel(placed[(k + 3) % 4]), pixel(placed[k]), colour, 1, cv::LINE_8);
  }
}

// The one-sigma ellipse of the position covariance on the view's two axes:
// its half-axes are the square roots of the singular values, turned to the
// first singular vector (angle negated because image rows grow downwards).
void drawUncertainty(cv::Mat &image, const cv::Point2f &p, const orvandel::Matrix3d &covariance,
                     const ViewMapping &view) {
  Eigen::Matrix2d c;
  c << covariance[view.a][view.a], covariance[view.a][view.b], covariance[view.b][view.a],
      covariance[view.b][view.b];
  if (!c.allFinite()) return;
  Eigen::JacobiSVD<Eigen::Matrix2d> svd(c, Eigen::ComputeFullV);
  const Eigen::Vector2d s = svd.singularValues();
  const Eigen::Vector2d v = svd.matrixV().col(0);
  const double major = std::sqrt(s[0]) * view.h, minor = std::sqrt(s[1]) * view.h;
  // A diverged filter must not make the drawing library trace a huge curve.
  if (!(major < 1e5)) return;
  const double angle = -std::atan2(v[1], v[0]) * 180.0 / M_PI;
  cv::ellipse(image, pixel(p), cv::Size(static_cast<int>(major), static_cast<int>(minor)), angle,
              0.0, 360.0, kGrey, 1, cv::LINE_8);
}

const cv::Scalar &featureColour(int status) {
  switch (status) {
    case 0:
      return kGrey;
    case 2:
      return kDarkGreen;
    case 3:
      return kPaleCyan;
    case 4:
      return kDarkBlue;
    case 5:
      return kRed;
    default:
      return kBlack;
  }
}

// The newest pose of the first of sources 0, 2, then the others in
// ascending order, that is enabled and has poses.
bool currentPose(const SourceTable &sources, const PoseTracks &tracks, orvandel::Pose &pose) {
  std::vector<int> order = {kSourceOurs, kSourceOursEnu};
  for (const auto &entry : tracks) order.push_back(entry.first);
  for (int source : order) {
    const PoseTrack &track = trackOf(tracks, source);
    if (isEnabled(sources, source) && !track.empty()) {
      pose = track.back();
      return true;
    }
  }
  return false;
}

// A polyline that advances only to poses more than 4 pixels from the last
// point drawn, so its cost follows the drawn length, not the pose count.
void drawTrack(cv::Mat &image, const PoseTrack &track, const ViewMapping &view,
               const cv::Scalar &colour, int thickness) {
  cv::Point2f last = view.project(track.front().position);
  for (std::size_t k = 1; k < track.size(); ++k) {
    const cv::Point2f p = view.project(track[k].position);
    const cv::Point2f d = p - last;
    if (d.x * d.x + d.y * d.y <= 16.0f) continue;
    cv::line(image, pixel(last), pixel(p), colour, thickness, cv::LINE_8);
    last = p;
  }
}

void drawScaleBar(cv::Mat &image, double metres, double h) {
  const double x = image.cols - 2 * kMargin;
  const double ym = (image.rows - 2 * kMargin) / 2.0 + kMargin;
  const double half = metres * h / 2.0;
  const auto at = [](double px, double py) {
    return pixel(cv::Point2f(static_cast<float>(px), static_cast<float>(py)));
  };
  cv::line(image, at(x, ym + half), at(x, ym - half), kBlack, 1, cv::LINE_8);
  for (double y : {ym - half, ym + half}) {
    cv::line(image, at(x - 10, y), at(x + 10, y), kBlack, 1, cv::LINE_8);
  }
  if (metres >= 10) {
    cv::putText(image, std::to_string(static_cast<long long>(metres)), at(x, ym),
                cv::FONT_HERSHEY_PLAIN, 1.0, kBlack, 1, cv::LINE_8);
  }
}

struct ViewInputs {
  const SourceTable &sources;
  const PoseTracks &tracks;
  const orvandel::VioOutput *output;
  const TrajectoryBounds &bounds;
  bool bold;
};

// One view on axes a (right) and b (up); a following view shows a window of
// the bounds' step around the current position, the others the whole extent.
void drawView(cv::Mat image, int a, int b, bool follow, const ViewInputs &in) {
  const int width = image.cols - 2 * kMargin, height = image.rows - 2 * kMargin;
  if (width <= 0 || height <= 0) return;
  bool anyEnabled = false;
  for (const auto &entry : in.sources.sources) anyEnabled = anyEnabled || entry.second.enabled;
  if (!anyEnabled) return;

  orvandel::Pose current{-1.0, {0, 0, 0}, {0, 0, 0, 0}};
  const bool hasCurrent = currentPose(in.sources, in.tracks, current);
  const double t = hasCurrent ? current.time : -1.0;
  double minA = in.bounds.minA, maxA = in.bounds.maxA, minB = in.bounds.minB, maxB = in.bounds.maxB;
  if (follow) {
    const double e = hasCurrent ? axisValue(current.position, a) : 0.0;
    const double v = hasCurrent ? axisValue(current.position, b) : 0.0;
    minA = e - in.bounds.step / 2;
    maxA = e + in.bounds.step / 2;
    minB = v - in.bounds.step / 2;
    maxB = v + in.bounds.step / 2;
  }
  const double rangeA = maxA - minA, rangeB = maxB - minB;
  const double metres = scaleBarLength(std::max(rangeA, rangeB));

  // Fit the window into the drawing area, centred, with equal scales.
  ViewMapping view;
  view.a = a;
  view.b = b;
  view.h = std::min(width / rangeA, height / rangeB);
  view.xo = (width - rangeA * view.h) / 2 - view.h * minA + kMargin;
  view.yo = view.h * maxB + (height - rangeB * view.h) / 2 + kMargin;
  const int thickness = in.bold ? 2 : 1;
  const bool ownShown = isEnabled(in.sources, kSourceOurs);

  if (ownShown && in.output) {
    const std::vector<orvandel::Pose> &trail = in.output->poseTrail;
    for (std::size_t j = 0; j < trail.size(); ++j) {
      const cv::Point2f p = view.project(trail[j].position);
      if (j + 1 < trail.size()) {
        cv::line(image, pixel(p), pixel(view.project(trail[j + 1].position)), kBlue, 1, cv::LINE_8);
      }
      drawHeading(image, p, trail[j].orientation, view, kGrey, 1);
    }
  }

  for (auto it = in.tracks.rbegin(); it != in.tracks.rend(); ++it) {
    const int source = it->first;
    const PoseTrack &track = it->second;
    if (track.empty() || !isEnabled(in.sources, source)) continue;
    const cv::Scalar &colour = sourceInfo(in.sources, source).colour;
    drawTrack(image, track, view, colour, thickness);
    if (source == kSourceOurs) continue;
    // The pose of this source at the current time (its first when none is that late).
    auto at = std::find_if(track.begin(), track.end(),
                           [t](const orvandel::Pose &p) { return p.time >= t; });
    const orvandel::Pose &pose = at == track.end() ? track.front() : *at;
    const cv::Point2f p = view.project(pose.position);
    drawHeading(image, p, pose.orientation, view, colour, thickness);
    drawOutline(image, p, pose.orientation, view, colour);
    if (source == kSourceOursEnu && in.output && in.output->globalPose) {
      drawUncertainty(image, p, in.output->globalPose->enuPositionCovariance, view);
    }
  }

  if (ownShown && !trackOf(in.tracks, kSourceOurs).empty() && in.output) {
    const cv::Point2f p = view.project(in.output->pose.position);
    drawUncertainty(image, p, in.output->positionCovariance, view);
    drawHeading(image, p, in.output->pose.orientation, view, kWhite, thickness);
    drawOutline(image, p, in.output->pose.orientation, view, kBlack);
  }

  drawScaleBar(image, metres, view.h);

  if (ownShown && in.output) {
    for (const orvandel::FeaturePoint &point : in.output->featurePoints) {
      const int radius = point.status == 5 ? 0 : 2;
      cv::circle(image, pixel(view.project(point.position)), radius, featureColour(point.status), 1,
                 cv::LINE_8);
    }
  }
}

// Bars from the middle of the upper part of the picture, one per axis, of
// the accelerometer bias, the accelerometer scale's departure from 1 and the
// gyroscope bias, each magnified to be visible.
void drawBiasGauges(cv::Mat &target, const OutputRecord &record, int y0, bool bold) {
  struct Group {
    const cv::Scalar &colour;
    double scale;
    const orvandel::Vector3d &value;
    double nominal;
  };
  const Group groups[] = {{kRed, 1000.0, record.accelerometerBias, 0.0},
                          {kGreen, 20000.0, record.accelerometerScale, 1.0},
                          {kBlue, 5000.0, record.gyroscopeBias, 0.0}};
  for (int g = 0; g < 3; ++g) {
    for (int j = 0; j < 3; ++j) {
      const double length = (axisValue(groups[g].value, j) - groups[g].nominal) * groups[g].scale;
      // Far beyond the picture the bar is clipped anyway; keep the end representable.
      const double end = std::isfinite(length) ? std::clamp(y0 + length, -1e6, 1e6) : y0;
      const int x = 10 + 10 * g + 3 * j;
      cv::line(target, cv::Point(x, y0), cv::Point(x, cvRound(end)), groups[g].colour, bold ? 2 : 1,
               cv::LINE_8);
    }
  }
}

// Chooses the reference track and the tracks to move onto it. With the
// engine's global pose shown, the satellite track (RTK first) is the
// reference and the engine's own local track is hidden, since the two live
// in different frames.
void alignForDrawing(SourceTable &sources, PoseTracks &tracks, bool &changed) {
  int reference = kSourceOurs;
  std::vector<int> list;
  bool chosen = false;
  if (isEnabled(sources, kSourceOursEnu) && !trackOf(tracks, kSourceOursEnu).empty()) {
    for (int candidate : {kSourceRtkGps, kSourceGps}) {
      if (trackOf(tracks, candidate).empty() || !isEnabled(sources, candidate)) continue;
      reference = candidate;
      SourceInfo &own = sourceInfo(sources, kSourceOurs);
      if (own.enabled) changed = true;
      own.enabled = false;
      for (const auto &[source, track] : tracks) {
        if (!track.empty() && isEnabled(sources, source) && source != kSourceOursEnu) {
          list.push_back(source);
        }
      }
      chosen = true;
      break;
    }
  }
  if (!chosen) {
    for (const auto &[source, track] : tracks) {
      if (!track.empty() && isEnabled(sources, source)) list.push_back(source);
    }
  }
  const bool wasAligned = sources.alignedOnce;
  sources.alignedOnce = true;
  if (!list.empty()) alignTracks(tracks, reference, list);
  if (!wasAligned) changed = true;
}

}  // namespace

double scaleBarLength(double windowExtent) {
  if (windowExtent <= 11.0) return 1.0;
  double g = 10.0;
  while (windowExtent > 11.0 * g) g *= 10.0;
  return g;
}

TrajectoryBounds trajectoryBounds(const SourceTable &sources, const PoseTracks &tracks, int a,
                                  int b) {
  TrajectoryBounds bounds;
  for (const auto &[source, info] : sources.sources) {
    if (!info.enabled) continue;
    for (const orvandel::Pose &pose : trackOf(tracks, source)) {
      const double pa = axisValue(pose.position, a), pb = axisValue(pose.position, b);
      if (!bounds.valid) {
        bounds.minA = bounds.maxA = pa;
        bounds.minB = bounds.maxB = pb;
        bounds.valid = true;
        continue;
      }
      bounds.minA = std::min(bounds.minA, pa);
      bounds.maxA = std::max(bounds.maxA, pa);
      bounds.minB = std::min(bounds.minB, pb);
      bounds.maxB = std::max(bounds.maxB, pb);
    }
  }
  if (!bounds.valid) return bounds;
  bounds.minA -= 1.0;
  bounds.minB -= 1.0;
  bounds.maxA += 1.0;
  bounds.maxB += 1.0;
  bounds.step =
      std::max(3.0, std::max(bounds.maxB - bounds.minB, bounds.maxA - bounds.minA) / 20.0);
  return bounds;
}

void alignTracks(PoseTracks &tracks, int reference, const std::vector<int> &sources) {
  auto referenceIt = tracks.find(reference);
  if (referenceIt == tracks.end() || referenceIt->second.empty()) return;
  const PoseTrack &r = referenceIt->second;
  for (auto &[source, s] : tracks) {
    if (source == reference || s.empty()) continue;
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) continue;

    // Pairs inside the common time span; the search in s only moves forward.
    const double lo = std::max(r.front().time, s.front().time);
    const double hi = std::min(r.back().time, s.back().time);
    std::vector<Eigen::Vector3d> ps, pr;
    std::size_t k = 0;
    for (const orvandel::Pose &pose : r) {
      if (!(lo < pose.time && pose.time < hi)) continue;
      while (k < s.size() && s[k].time < pose.time) ++k;
      if (k == s.size()) break;
      ps.emplace_back(s[k].position.x, s[k].position.y, s[k].position.z);
      pr.emplace_back(pose.position.x, pose.position.y, pose.position.z);
    }
    if (ps.empty()) continue;

    Eigen::Vector3d muS = Eigen::Vector3d::Zero(), muR = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < ps.size(); ++i) {
      muS += ps[i];
      muR += pr[i];
    }
    muS /= static_cast<double>(ps.size());
    muR /= static_cast<double>(pr.size());

    // The heading difference: the mean of the unit complex ratios of the
    // centred horizontal positions, (reference) / (track).
    std::complex<double> sum(0.0, 0.0);
    int valid = 0;
    for (std::size_t i = 0; i < ps.size(); ++i) {
      const Eigen::Vector3d a = ps[i] - muS, b = pr[i] - muR;
      const std::complex<double> z =
          std::complex<double>(b.x(), b.y()) / std::complex<double>(a.x(), a.y());
      const std::complex<double> u = z / std::abs(z);
      if (!std::isfinite(u.real()) || !std::isfinite(u.imag())) continue;
      sum += u;
      ++valid;
    }
    Eigen::Quaterniond turn = Eigen::Quaterniond::Identity();
    if (valid > 0) {
      const double theta = std::atan2(sum.imag() / valid, sum.real() / valid);
      turn = Eigen::Quaterniond(Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitZ()));
    }
    const Eigen::Matrix3d rz = turn.toRotationMatrix();
    for (orvandel::Pose &pose : s) {
      const Eigen::Vector3d p(pose.position.x, pose.position.y, pose.position.z);
      const Eigen::Vector3d moved = rz * (p - muS) + muR;
      pose.position = {moved.x(), moved.y(), moved.z()};
      if (hasOrientation(pose.orientation)) {
        const orvandel::Quaternion &q = pose.orientation;
        const Eigen::Quaterniond turned = turn * Eigen::Quaterniond(q.w, q.x, q.y, q.z);
        pose.orientation = {turned.x(), turned.y(), turned.z(), turned.w()};
      }
    }
  }
}

void drawTrajectory(cv::Mat &target, const orvandel::VioOutput *output, PoseHistoryHandler &history,
                    bool bold) {
  SourceTable sources = history.getSources();
  const bool savedOwnEnabled = sourceInfo(sources, kSourceOurs).enabled;
  PoseTracks tracks = history.getAllPoses();
  if (trackOf(tracks, kSourceOurs).empty()) return;
  bool changed = false;

  // Times from the engine's first pose; every source gets a (maybe empty) track.
  const double t0 = tracks[kSourceOurs].front().time;
  for (auto &[source, track] : tracks) {
    if (track.empty()) continue;
    SourceInfo &info = sourceInfo(sources, source);
    if (!info.hasData) changed = true;
    info.hasData = true;
    for (orvandel::Pose &pose : track) pose.time -= t0;
  }
  for (const auto &entry : sources.sources) tracks[entry.first];

  // Alignment starts once the engine has moved more than a metre or run
  // more than five seconds, and then happens for every picture.
  const PoseTrack &own = tracks[kSourceOurs];
  const double dx = own.back().position.x - own.front().position.x;
  const double dy = own.back().position.y - own.front().position.y;
  const double dz = own.back().position.z - own.front().position.z;
  const bool moved = dx * dx + dy * dy + dz * dz > 1.0 || own.back().time - own.front().time > 5.0;
  if (!sources.alignmentLocked && (sources.alignedOnce || moved)) {
    alignForDrawing(sources, tracks, changed);
  }

  target.setTo(kGrey);
  const int rows = target.rows, columns = target.cols, u = 2 * rows / 3;
  const TrajectoryBounds bounds = trajectoryBounds(sources, tracks, 0, 1);
  if (bounds.valid && !target.empty()) {
    const ViewInputs in{sources, tracks, output, bounds, bold};
    drawView(target(cv::Rect(0, 0, columns, rows / 2)), 0, 1, false, in);
    drawView(target(cv::Rect(0, u, columns / 2, rows - u)), 0, 1, true, in);
    drawView(target(cv::Rect(columns / 2, u, columns / 2, rows - u)), 0, 2, true, in);
  }
  if (!target.empty()) {
    cv::line(target, cv::Point(columns / 2, u), cv::Point(columns / 2, rows), kDarkGrey, 1,
             cv::LINE_8);
    cv::line(target, cv::Point(0, u), cv::Point(columns, u), kDarkGrey, 1, cv::LINE_8);
    const auto *record = dynamic_cast<const OutputRecord *>(output);
    if (record) drawBiasGauges(target, *record, u / 2, bold);
  }

  sourceInfo(sources, kSourceOurs).enabled = savedOwnEnabled;
  if (changed) history.setSources(sources);
}

}  // namespace api
