/*
 * Follows features from the previous frame set into the current one, and detects new ones in one
 * camera or a stereo pair. track() runs flow in the first camera, optionally starting from
 * predicted points. It then runs flow into the second camera either from that camera's previous
 * image or from the first camera's new image. After that it applies the single-camera track rules
 * and the epipolar check and writes the statuses back. detect() finds corners in the first image
 * and, in stereo, matches them into the second, either all at once or in runs until enough pairs
 * are found. The epipolar check projects a first-camera pixel at doubling depths into the second
 * camera and accepts matches near that polyline.
 */
#include "tracker/features/legacy_tracker.h"

#include <Eigen/Geometry>
#include <algorithm>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/image/image.h"

namespace tracker {
namespace {

using Point = Feature::Point;
// Statuses are kept as ints in vectors parallel to the point lists, so the tracked value is cast
// once here.
constexpr int kTracked = static_cast<int>(TrackStatus::TRACKED);

// Prediction visualisation modes (tracker group's `flowVisualization`).
constexpr int kFirstCameraPredictions = 1;
constexpr int kSecondCameraPredictions = 2;
// Epipolar visualisation modes (`epipolarVisualization`).
constexpr int kDrawTrackedPairs = 1;
constexpr int kDrawNewPairs = 2;
constexpr int kDrawRejectedPairs = 3;

// The int form of isTracked(), for the status vectors.
bool tracked(int status) { return isTracked(static_cast<TrackStatus>(status)); }

// The member vectors are scratch that is reused on every call to avoid reallocation. They carry
// results only between the steps of one call, indexed in parallel with the feature or candidate
// lists.
class TrackerLegacyImpl : public TrackerLegacy {
 public:
  // output_ and input_ hold one point list per camera.
  TrackerLegacyImpl(int frameCount, const odometry::Parameters &parameters)
      : parameters_(parameters), frameCount_(frameCount), output_(frameCount), input_(frameCount) {}

  // current is indexed by the same positions as previous, and its points, statuses and cameras are
  // overwritten. Its ids are used for the second camera's predictions.
  void track(const TrackerInput &input, const FrameSet &previousFrameSet,
             const std::vector<Feature> &previous, std::vector<Feature> &current,
             odometry::FrameVisualization *visualization) override {
    const auto &p = parameters_.tracker;
    const FrameSet &frameSet = *input.frameSet;
    frameSet.getFramesToTrack(frames_);
    ids_.clear();
    for (auto &list : input_) list.clear();
    // ids_ and each camera's input_ list follow the order of previous, as the predictor and the
    // point lists expect.
    for (const Feature &f : previous) {
      ids_.push_back(f.id);
      for (int k = 0; k < frameCount_; ++k) input_[k].push_back(f.points[k]);
    }

    Image &primary = *frameSet.images[0];
    // Source time 1 and target time 0: from the previous frame set to the current one in the first
    // camera.
    trackWithPrediction(*previousFrameSet.images[0], primary, input_[0], output_[0], firstStatuses_,
                        input, *frames_[0], *frames_[0], 1, 0, kFirstCameraPredictions,
                        visualization);

    // Stereo needs two frames and an actual second image, and the same test decides at the end
    // whether second-camera fields are written.
    const bool stereo = frameCount_ == 2 && frameSet.images[1] != nullptr;
    if (stereo) {
      Image &secondary = *frameSet.images[1];
      const bool temporal = p.trackSecondCameraTemporally;
      // Temporal mode flows the second camera from its own previous image and points, from time 1
      // to 0. Otherwise it flows from the first camera's new image at the points just found there,
      // from time 0 to 0.
      Image &source = temporal ? *previousFrameSet.images[1] : primary;
      const std::vector<Point> &sourcePoints = temporal ? input_[1] : output_[0];
      const Frame &sourceFrame = temporal ? *frames_[1] : *frames_[0];
      // ids_ now follows current, in the order of output_[0], for the second camera's predictor
      // and prediction records.
      ids_.clear();
      for (const Feature &f : current) ids_.push_back(f.id);
      // The next frame set's flow in the first camera starts from this image
      // at these points (those that survive).
      if (!temporal) primary.keepFlowWindows();
      trackWithPrediction(source, secondary, sourcePoints, output_[1], secondStatuses_, input,
                          sourceFrame, *frames_[1], temporal ? 1 : 0, 0, kSecondCameraPredictions,
                          visualization);

      // A feature that was tracked only in the first camera and is now tracked in both is either
      // promoted in both cameras, when promotion and mono tracks in the update are both enabled,
      // or has its second status marked FLOW.
      if (p.allowMonoTracks) {
        const bool promote = p.promoteMonoTracks && p.monoTracksInUpdate;
        for (std::size_t j = 0; j < current.size(); ++j) {
          const Feature &before = previous[j];
          const bool wasSingle = isTracked(before.status[0]) && !isTracked(before.status[1]);
          if (firstStatuses_[j] != kTracked || secondStatuses_[j] != kTracked || !wasSingle) {
            continue;
          }
          if (promote) {
            firstStatuses_[j] = secondStatuses_[j] =
                static_cast<int>(TrackStatus::TRACKED_PROMOTED);
          } else {
            secondStatuses_[j] = static_cast<int>(TrackStatus::FLOW);
          }
        }
      }
      // The epipolar check compares only simultaneous images, so it is skipped in temporal mode.
      if (p.epipolarTolerance > 0.0f && primary.supportsEpipolarCheck(p.epipolarTolerance) &&
          !temporal) {
        checkEpipolar(output_[0], output_[1], *frames_[0], *frames_[1], firstStatuses_,
                      secondStatuses_, curve_, parameters_, p.allowMonoTracks, visualization);
      }
      if (visualization && p.epipolarVisualization == kDrawTrackedPairs) {
        drawEpipolarCurves(output_[0], output_[1], *frames_[0], *frames_[1], firstStatuses_, curve_,
                           parameters_, *visualization);
      }
      // Without single-camera tracks, a feature lost in the second camera takes that camera's
      // failure status in the first camera as well.
      if (!p.allowMonoTracks) {
        for (std::size_t j = 0; j < current.size(); ++j) {
          if (tracked(firstStatuses_[j]) && !tracked(secondStatuses_[j])) {
            firstStatuses_[j] = secondStatuses_[j];
          }
        }
      }
    }

    // Second-camera fields are filled only in stereo and only when the first camera tracked the
    // feature; otherwise they are NONE and camera -1.
    for (std::size_t j = 0; j < current.size(); ++j) {
      Feature &f = current[j];
      f.points[0] = output_[0][j];
      f.status = {{static_cast<TrackStatus>(firstStatuses_[j]), TrackStatus::NONE}};
      f.cameras = {{0, -1}};
      if (stereo && tracked(firstStatuses_[j])) {
        f.points[1] = output_[1][j];
        f.status[1] = static_cast<TrackStatus>(secondStatuses_[j]);
        f.cameras[1] = 1;
      }
    }
  }

  // occupied_ holds the first-camera points of still-tracked features, passed to detection
  // together with the spacing.
  void detect(const TrackerInput &input, const std::vector<Feature> &previous,
              std::vector<Feature> &candidates, int spacing, std::size_t limit,
              odometry::FrameVisualization *visualization) override {
    const FrameSet &frameSet = *input.frameSet;
    frameSet.getFramesToTrack(frames_);
    candidates.clear();
    occupied_.clear();
    for (const Feature &f : previous) {
      if (isTracked(f.status[0])) occupied_.push_back(f.points[0]);
    }
    // One empty mask per frame, for detection to fill.
    if (visualization) visualization->detectionMasks.assign(frameCount_, cv::Mat());
    Image &primary = *frameSet.images[0];
    const bool stereo = frameCount_ == 2 && frameSet.images[1] != nullptr;
    // A single camera detects up to the limit, and every corner counts as tracked.
    if (!stereo) {
      primary.detect(occupied_, spacing, limit, output_[0], visualization);
      firstStatuses_.assign(output_[0].size(), kTracked);
    } else if (limit == Image::kNoLimit || visualization ||
               !frameSet.images[1]->tracksPointsApart()) {
      // The whole list is detected and matched at once when there is no limit, when visualization
      // is on, or when the second image does not track points apart. Otherwise matchUpTo() refines
      // and matches only as many corners as the limit needs.
      primary.detect(occupied_, spacing, Image::kNoLimit, output_[0], visualization);
      firstStatuses_.assign(output_[0].size(), kTracked);
      primary.keepFlowWindows();
      matchInSecond(primary, *frameSet.images[1], output_[0], output_[1], firstStatuses_,
                    secondStatuses_, visualization);
    } else {
      matchUpTo(limit, primary, *frameSet.images[1], spacing, visualization);
    }
    // One candidate per processed corner, in detection order; the limit is left for the caller to
    // apply.
    const std::size_t count = output_[0].size();
    candidates.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      Feature &f = candidates[i];
      f = Feature();
      f.points[0] = output_[0][i];
      f.status = {{static_cast<TrackStatus>(firstStatuses_[i]), TrackStatus::NONE}};
      f.cameras = {{0, -1}};
      if (stereo) {
        f.points[1] = output_[1][i];
        // The second point is copied even for an untracked candidate, but its status and camera
        // are set only when the first camera tracked it.
        if (tracked(firstStatuses_[i])) {
          f.status[1] = static_cast<TrackStatus>(secondStatuses_[i]);
          f.cameras[1] = 1;
        }
      }
    }
  }

 private:
  // Matches the new corners `first` of the first image into the second by
  // flow, then rejects matches off their epipolar curve; without
  // single-camera tracks, a corner without a match is not tracked either.
  void matchInSecond(Image &primary, Image &secondary, const std::vector<Point> &first,
                     std::vector<Point> &second, std::vector<int> &firstStatuses,
                     std::vector<int> &secondStatuses,
                     odometry::FrameVisualization *visualization) {
    const auto &p = parameters_.tracker;
    // Flow goes from the primary to the secondary image without predicted starting points.
    secondary.track(primary, first, second, secondStatuses, false, -1);
    if (p.epipolarTolerance > 0.0f && primary.supportsEpipolarCheck(p.epipolarTolerance)) {
      checkEpipolar(first, second, *frames_[0], *frames_[1], firstStatuses, secondStatuses, curve_,
                    parameters_, p.allowMonoTracks, visualization);
    }
    if (!p.allowMonoTracks) {
      for (std::size_t i = 0; i < first.size(); ++i) {
        // FLOW marks the unmatched corners as not kept on the first camera alone.
        if (!tracked(secondStatuses[i])) firstStatuses[i] = static_cast<int>(TrackStatus::FLOW);
      }
    }
    if (visualization && p.epipolarVisualization == kDrawNewPairs) {
      drawEpipolarCurves(first, second, *frames_[0], *frames_[1], secondStatuses, curve_,
                         parameters_, *visualization);
    }
  }

  // The caller takes candidates matched in both images first, in order, and
  // no more than `limit`: once a prefix of the corners holds `limit` of them,
  // the rest are never read. The corners are refined and matched in
  // consecutive runs until then. Each corner is refined on its own, and the
  // second image follows each point on its own, so every processed corner
  // comes out with the bits of a pass over the whole list.
  void matchUpTo(std::size_t limit, Image &primary, Image &secondary, int spacing,
                 odometry::FrameVisualization *visualization) {
    // Shorter runs would mostly add call overhead.
    constexpr std::size_t kShortestRun = 8;
    // Corners are refined later, one run at a time, so corners that are never reached are never
    // refined.
    primary.detectUnrefined(occupied_, spacing, corners_, visualization);
    primary.keepFlowWindows();
    for (auto &list : output_) list.clear();
    firstStatuses_.clear();
    secondStatuses_.clear();
    std::size_t pairs = 0;  // processed corners matched in both images
    for (std::size_t begin = 0; begin < corners_.size() && pairs < limit;) {
      // Each run asks for the pairs still missing, but at least kShortestRun, capped by the
      // corners left. With a limit of 20: the first run takes 20 corners, and if 14 of them match,
      // the next run takes max(6, 8) = 8. limit - pairs cannot wrap around because the loop needs
      // pairs < limit.
      const std::size_t size =
          std::min(corners_.size() - begin, std::max(limit - pairs, kShortestRun));
      const auto from = corners_.begin() + static_cast<std::ptrdiff_t>(begin);
      runFirst_.assign(from, from + static_cast<std::ptrdiff_t>(size));
      primary.refine(runFirst_);
      runFirstStatuses_.assign(size, kTracked);
      matchInSecond(primary, secondary, runFirst_, runSecond_, runFirstStatuses_,
                    runSecondStatuses_, visualization);
      for (std::size_t i = 0; i < size; ++i) {
        // A pair counts only when both cameras tracked it, as after the epipolar check.
        pairs += tracked(runFirstStatuses_[i]) && tracked(runSecondStatuses_[i]);
      }
      // Runs are appended in order, so output_ and the status vectors stay parallel to the prefix
      // of corners_ already processed.
      output_[0].insert(output_[0].end(), runFirst_.begin(), runFirst_.end());
      output_[1].insert(output_[1].end(), runSecond_.begin(), runSecond_.end());
      firstStatuses_.insert(firstStatuses_.end(), runFirstStatuses_.begin(),
                            runFirstStatuses_.end());
      secondStatuses_.insert(secondStatuses_.end(), runSecondStatuses_.begin(),
                             runSecondStatuses_.end());
      begin += size;
    }
  }

  void trackWithPrediction(Image &source, Image &target, const std::vector<Point> &sourcePoints,
                           std::vector<Point> &outputPoints, std::vector<int> &statuses,
                           const TrackerInput &input, const Frame &sourceFrame,
                           const Frame &targetFrame, int sourceTime, int targetTime,
                           int predictionKind, odometry::FrameVisualization *visualization) {
    // Prediction needs the setting, a predictor that exists and tests true, and a target image
    // that does not skip prediction.
    const bool predict = parameters_.tracker.usePredictedFlow && input.predictor != nullptr &&
                         *input.predictor && !target.skipsFeaturePrediction();
    if (predict) {
      (*input.predictor)(sourcePoints, ids_, sourceFrame.getCameraIndex(),
                         targetFrame.getCameraIndex(), sourceTime, targetTime, outputPoints);
      if (visualization && parameters_.tracker.flowVisualization == predictionKind) {
        // Temporal predictions are drawn in the camera they come from, stereo
        // predictions in the camera they go to.
        const int camera = predictionKind == kFirstCameraPredictions ? sourceFrame.getCameraIndex()
                                                                     : targetFrame.getCameraIndex();
        recordPredictions(outputPoints, camera, *visualization);
      }
    }
    // Without prediction, outputPoints is passed on as it stands, and the flag tells track() not
    // to start from it.
    target.track(source, sourcePoints, outputPoints, statuses, predict, -1);
  }

  void recordPredictions(const std::vector<Point> &predicted, int camera,
                         odometry::FrameVisualization &visualization) const {
    // A negative camera index has no slot and is skipped.
    if (camera < 0) return;
    auto &perCamera = visualization.predictedPoints;
    if (perCamera.size() <= static_cast<std::size_t>(camera)) perCamera.resize(camera + 1);
    auto &points = perCamera[static_cast<std::size_t>(camera)];
    // Predictions pair with ids_ by position, and only as far as both lists reach.
    for (std::size_t k = 0; k < predicted.size() && k < ids_.size(); ++k) {
      points[ids_[k]] = predicted[k];
    }
  }

  // A reference: the caller keeps the parameters alive as long as the tracker.
  const odometry::Parameters &parameters_;
  const int frameCount_;
  // Frames of the current set, filled by getFramesToTrack() at the start of each call.
  std::vector<Frame *> frames_;
  // Feature ids in the order of the point list handed to the predictor.
  std::vector<int> ids_;
  // Per-point statuses of the first and second cameras, parallel to output_[0] and output_[1].
  std::vector<int> firstStatuses_;
  std::vector<int> secondStatuses_;
  // Scratch buffer for epipolar curves.
  std::vector<Point> curve_;
  std::vector<std::vector<Point>> output_;
  std::vector<std::vector<Point>> input_;
  // First-camera points of tracked features, which detection keeps its spacing from.
  std::vector<Point> occupied_;
  // Unrefined corners, and the run of them being refined and matched.
  std::vector<Point> corners_;
  // One run of corners in the first image and its matches in the second, with their statuses.
  std::vector<Point> runFirst_;
  std::vector<Point> runSecond_;
  std::vector<int> runFirstStatuses_;
  std::vector<int> runSecondStatuses_;
};

}  // namespace

std::unique_ptr<TrackerLegacy> TrackerLegacy::build(int frameCount,
                                                    const odometry::Parameters &parameters) {
  return std::make_unique<TrackerLegacyImpl>(frameCount, parameters);
}

void epipolarCurve(const Camera &a, const Camera &b, const Eigen::Matrix4d &aToB,
                   const Feature::Point &pixel, double minDepth,
                   std::vector<Feature::Point> &curve) {
  curve.clear();
  Eigen::Vector3d ray;
  if (!a.pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) return;
  float depth = std::max(0.1f, static_cast<float>(minDepth));
  for (int i = 0; i < 12; ++i) {
    const Eigen::Vector3d x = ray * depth;
    const Eigen::Vector3d y = (aToB * x.homogeneous()).head<3>();
    Eigen::Vector2d projected;
    if (!b.rayToPixel(y, projected)) break;
    const Point next{static_cast<float>(projected.x()), static_cast<float>(projected.y())};
    if (!curve.empty()) {
      const float dx = next.x - curve.back().x;
      const float dy = next.y - curve.back().y;
      curve.push_back(next);
      // The curve stops once a doubling moves the projection by less than one pixel, because later
      // points would move it less still.
      if (curve.size() >= 2 && dx * dx + dy * dy < 1.0f) break;
    } else {
      curve.push_back(next);
    }
    depth *= 2.0f;
  }
}

// True when the point lies strictly within r of a vertex, or of the foot of its perpendicular on a
// segment. Vertices are visited from the last one back; the last vertex has no following segment,
// and zero-length segments are skipped.
bool isNearPolyline(const Feature::Point &point, const std::vector<Feature::Point> &curve,
                    float r) {
  const float r2 = r * r;
  for (std::size_t i = curve.size(); i-- > 0;) {
    const float dx = point.x - curve[i].x;
    const float dy = point.y - curve[i].y;
    if (dx * dx + dy * dy < r2) return true;
    if (i + 1 >= curve.size()) continue;
    const float sx = curve[i + 1].x - curve[i].x;
    const float sy = curve[i + 1].y - curve[i].y;
    const float length2 = sx * sx + sy * sy;
    if (length2 <= 0.0f) continue;
    const float s = (dx * sx + dy * sy) / length2;
    // Only feet strictly inside a segment count, since the endpoints are already tested as
    // vertices.
    if (!(s > 0.0f && s < 1.0f)) continue;
    const float fx = point.x - (curve[i].x + s * sx);
    const float fy = point.y - (curve[i].y + s * sy);
    if (fx * fx + fy * fy < r2) return true;
  }
  return false;
}

// The tolerance is scaled from 720 lines to the shorter side of camera A's image: for a 640×480
// image and a tolerance of 2, r = 480 × 2 / 720 ≈ 1.33 pixels. aToB maps camera A through the IMU
// into camera B. Only pairs tracked in both cameras are tested.
void checkEpipolar(const std::vector<Feature::Point> &first,
                   const std::vector<Feature::Point> &second, const Frame &frameA,
                   const Frame &frameB, std::vector<int> &firstStatuses,
                   std::vector<int> &secondStatuses, std::vector<Feature::Point> &curve,
                   const odometry::Parameters &parameters, bool keepSingleCameraTracks,
                   odometry::FrameVisualization *visualization) {
  const float t = parameters.tracker.epipolarTolerance;
  if (t <= 0.0f) return;
  const float shorter =
      static_cast<float>(std::min(frameA.getCameraHeight(), frameA.getCameraWidth()));
  const float r = static_cast<float>(shorter * t) / 720.0f;
  const Eigen::Matrix4d aToB = frameB.getImuToCamera() * frameA.getImuToCamera().inverse();
  for (std::size_t i = 0; i < second.size(); ++i) {
    if (!tracked(firstStatuses[i]) || !tracked(secondStatuses[i])) continue;
    epipolarCurve(*frameA.camera, *frameB.camera, aToB, first[i],
                  parameters.odometry.triangulationMinDistance, curve);
    // An empty curve, where the pixel has no ray or its first projection fails, rejects the pair.
    if (!curve.empty() && isNearPolyline(second[i], curve, r)) continue;
    if (visualization && parameters.tracker.epipolarVisualization == kDrawRejectedPairs) {
      visualization->epipolarSourcePoints.push_back(first[i]);
      visualization->epipolarTargetPoints.push_back(second[i]);
      visualization->epipolarCurves.push_back(curve);
    }
    secondStatuses[i] = static_cast<int>(TrackStatus::EPIPOLAR);
    // The first camera keeps its track only when single-camera tracks are allowed.
    if (!keepSingleCameraTracks) firstStatuses[i] = static_cast<int>(TrackStatus::EPIPOLAR);
  }
}

// Replaces the visualization's epipolar lists with curves for the pairs to draw. Empty statuses
// draw every pair; otherwise pairs without a status or not tracked are skipped.
void drawEpipolarCurves(const std::vector<Feature::Point> &first,
                        const std::vector<Feature::Point> &second, const Frame &frameA,
                        const Frame &frameB, const std::vector<int> &statuses,
                        std::vector<Feature::Point> &curve, const odometry::Parameters &parameters,
                        odometry::FrameVisualization &visualization) {
  visualization.epipolarSourcePoints.clear();
  visualization.epipolarTargetPoints.clear();
  visualization.epipolarCurves.clear();
  const Eigen::Matrix4d aToB = frameB.getImuToCamera() * frameA.getImuToCamera().inverse();
  for (std::size_t i = 0; i < first.size() && i < second.size(); ++i) {
    if (!statuses.empty() && (i >= statuses.size() || !tracked(statuses[i]))) continue;
    epipolarCurve(*frameA.camera, *frameB.camera, aToB, first[i],
                  parameters.odometry.triangulationMinDistance, curve);
    visualization.epipolarSourcePoints.push_back(first[i]);
    visualization.epipolarTargetPoints.push_back(second[i]);
    visualization.epipolarCurves.push_back(curve);
  }
}

}  // namespace tracker
