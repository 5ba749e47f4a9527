#include "tracker/features/multi_camera_tracker.h"

#include <algorithm>
#include <cstddef>
#include <opencv2/core.hpp>

#include "parameters/parameters.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/camera/shuffle.h"
#include "tracker/features/legacy_tracker.h"
#include "tracker/image/feature_detector.h"
#include "tracker/image/image_pyramid.h"
#include "tracker/image/optical_flow.h"

namespace tracker {

void shuffleFeatures(std::vector<Feature> &features, std::mt19937 &random) {
  shuffleInPlace(features, random);
}

namespace {

using Point = Feature::Point;
constexpr int kTrackedStatus = static_cast<int>(TrackStatus::TRACKED);

// Prediction visualisation modes of a flow (tracker group's `flowVisualization`).
constexpr int kNoPredictions = 0;
constexpr int kTemporalPredictions = 1;
constexpr int kCrossCameraPredictions = 2;

bool statusTracked(int status) { return isTracked(static_cast<TrackStatus>(status)); }

bool wasSingleCamera(const Feature &f) { return isTracked(f.status[0]) && !isTracked(f.status[1]); }

class TrackerMultiImpl : public TrackerMulti {
 public:
  TrackerMultiImpl(const FrameSet &first, const std::vector<OverlapRect> *overlaps,
                   const odometry::Parameters &parameters)
      : parameters_(parameters),
        random_(static_cast<std::mt19937::result_type>(parameters.odometry.randomSeed)),
        opticalFlow_(OpticalFlow::build(parameters.tracker)),
        pyramidFactory_(ImagePyramid::Factory::build(parameters.tracker)) {
    if (overlaps) overlaps_ = *overlaps;
    for (std::size_t k = 0; k < overlaps_.size(); ++k) overlapOrder_.push_back(k);

    std::vector<Frame *> frames;
    first.getFramesToTrack(frames);
    std::vector<cv::Mat> masks;
    for (const Frame *frame : frames) {
      masks.emplace_back(frame->getCameraHeight(), frame->getCameraWidth(), CV_8UC1, cv::Scalar(1));
    }
    // A higher-numbered camera detects nothing where a lower-numbered one
    // already sees the scene: features there are found in the lower camera
    // and matched across.
    for (const OverlapRect &o : overlaps_) {
      if (o.second < o.first || o.second >= masks.size()) continue;
      const int width = static_cast<int>(o.x1 - o.x0);
      const int height = static_cast<int>(o.y1 - o.y0);
      if (width <= 0 || height <= 0) continue;
      cv::Mat &mask = masks[o.second];
      const cv::Rect inside =
          cv::Rect(static_cast<int>(o.x0), static_cast<int>(o.y0), width, height) &
          cv::Rect(0, 0, mask.cols, mask.rows);
      if (inside.area() > 0) mask(inside).setTo(cv::Scalar(0));
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      detectors_.push_back(FeatureDetector::build(frames[i]->getCameraWidth(),
                                                  frames[i]->getCameraHeight(), parameters.tracker,
                                                  &masks[i], i));
    }
  }

  void track(const TrackerInput &input, const FrameSet &previousFrameSet,
             const std::vector<Feature> &previous, std::vector<Feature> &current,
             odometry::FrameVisualization *visualization) override {
    previousFrameSet.getFramesToTrack(previousFrames_);
    input.frameSet->getFramesToTrack(frames_);
    const std::size_t k = previousFrames_.size();
    if (visualization) {
      visualization->predictedPoints.assign(k, {});
      visualization->detectionMasks.assign(k, cv::Mat());
    }
    // The layout of the first frame set holds for the tracker's life; should a
    // later frame set bring fewer frames, the tracks of the missing ones are
    // lost rather than reported at stale positions.
    const std::size_t cameras = std::min({k, frames_.size(), detectors_.size()});
    for (Feature &f : current) {
      if (f.cameras[0] < 0 || static_cast<std::size_t>(f.cameras[0]) >= cameras) {
        f.status = {{TrackStatus::FLOW, TrackStatus::NONE}};
      }
    }
    for (std::size_t i = 0; i < cameras; ++i) {
      Frame &from = *previousFrames_[i];
      Frame &to = *frames_[i];
      from.ensurePyramid(*pyramidFactory_);
      to.ensurePyramid(*pyramidFactory_);
      collect(current, [&](const Feature &f) { return f.cameras[0] == static_cast<int>(i); });
      runFlow(input, from, to, 1, 0, kTemporalPredictions, visualization, firstStatuses_);
      for (std::size_t c = 0; c < indices_.size(); ++c) {
        Feature &f = current[indices_[c]];
        f.status = {{static_cast<TrackStatus>(firstStatuses_[c]), TrackStatus::NONE}};
        f.points[0] = output_[c];
        f.points[1] = Point();
      }
    }
    matchAcrossCameras(input, previous, current, visualization);
  }

  void detect(const TrackerInput &input, const std::vector<Feature> &previous,
              std::vector<Feature> &candidates, int spacing,
              odometry::FrameVisualization *visualization) override {
    input.frameSet->getFramesToTrack(frames_);
    candidates.clear();
    const std::size_t cameras = std::min(frames_.size(), detectors_.size());
    for (std::size_t i = 0; i < cameras; ++i) {
      occupied_.clear();
      for (const Feature &f : previous) {
        if (f.cameras[0] == static_cast<int>(i) && isTracked(f.status[0])) {
          occupied_.push_back(f.points[0]);
        }
      }
      detectors_[i]->detect(*frames_[i]->image, corners_, occupied_, spacing, visualization);
      for (const Point &corner : corners_) {
        Feature f;
        f.points[0] = corner;
        f.status = {{TrackStatus::TRACKED, TrackStatus::NONE}};
        f.cameras = {{static_cast<int>(i), -1}};
        candidates.push_back(f);
      }
    }
    matchAcrossCameras(input, {}, candidates, nullptr);
    shuffleFeatures(candidates, random_);
  }

 private:
  // Gathers the ids, list indices and first points of the entries of `list`
  // that `take` accepts, in list order.
  template <typename Predicate>
  void collect(const std::vector<Feature> &list, Predicate take) {
    ids_.clear();
    indices_.clear();
    source_.clear();
    for (std::size_t j = 0; j < list.size(); ++j) {
      if (!take(list[j])) continue;
      ids_.push_back(list[j].id);
      indices_.push_back(j);
      source_.push_back(list[j].points[0]);
    }
  }

  // Follows source_ from one frame into another, from the predicted
  // positions when there is a prediction. The selectors say whose pose each
  // frame is seen with (1 previous frame set, 0 current).
  void runFlow(const TrackerInput &input, Frame &from, Frame &to, int fromTime, int toTime,
               int predictionKind, odometry::FrameVisualization *visualization,
               std::vector<int> &statuses) {
    const bool predict = parameters_.tracker.usePredictedFlow && input.predictor != nullptr &&
                         static_cast<bool>(*input.predictor);
    if (predict) {
      (*input.predictor)(source_, ids_, from.getCameraIndex(), to.getCameraIndex(), fromTime,
                         toTime, output_);
      if (visualization && !ids_.empty() && predictionKind != kNoPredictions &&
          parameters_.tracker.flowVisualization == predictionKind) {
        // Temporal predictions are drawn in the camera they come from,
        // cross-camera ones in the camera they go to.
        const int camera =
            predictionKind == kTemporalPredictions ? from.getCameraIndex() : to.getCameraIndex();
        recordPredictions(camera, *visualization);
      }
    }
    opticalFlow_->track(*from.pyramid, *to.pyramid, source_, output_, statuses, predict, -1);
  }

  void recordPredictions(int camera, odometry::FrameVisualization &visualization) const {
    if (camera < 0) return;
    auto &perCamera = visualization.predictedPoints;
    if (perCamera.size() <= static_cast<std::size_t>(camera)) perCamera.resize(camera + 1);
    auto &points = perCamera[static_cast<std::size_t>(camera)];
    for (std::size_t k = 0; k < output_.size() && k < ids_.size(); ++k)
      points[ids_[k]] = output_[k];
  }

  // Matches the entries of `list` tracked in one camera only into an
  // overlapping camera. `reference` is the previous track list (index-aligned
  // with `list`), or empty for new features.
  void matchAcrossCameras(const TrackerInput &input, const std::vector<Feature> &reference,
                          std::vector<Feature> &list, odometry::FrameVisualization *visualization) {
    const auto &p = parameters_.tracker;
    shuffleInPlace(overlapOrder_, random_);
    for (const std::size_t o : overlapOrder_) {
      const OverlapRect &overlap = overlaps_[o];
      // The lower-numbered camera of a pair carries the track; its points
      // inside the rectangle are looked for in the other camera.
      if (overlap.first < overlap.second) continue;
      if (overlap.first >= frames_.size() || overlap.second >= frames_.size()) continue;
      const int source = static_cast<int>(overlap.second);
      const int target = static_cast<int>(overlap.first);
      collect(list, [&](const Feature &f) {
        return f.cameras[0] == source && isTracked(f.status[0]) && !isTracked(f.status[1]) &&
               (f.cameras[1] == -1 || f.cameras[1] == target);
      });
      if (indices_.empty()) continue;
      Frame &from = *frames_[overlap.second];
      Frame &to = *frames_[overlap.first];
      from.ensurePyramid(*pyramidFactory_);
      to.ensurePyramid(*pyramidFactory_);
      // The next frame set's flow in the source camera starts from this
      // image at these points (those that survive) and samples the same
      // windows.
      opticalFlow_->keepWindowsOf(*from.pyramid);
      runFlow(input, from, to, 0, 0, reference.empty() ? kNoPredictions : kCrossCameraPredictions,
              visualization, secondStatuses_);
      for (std::size_t c = 0; c < indices_.size(); ++c) {
        const Point &x = source_[c];
        if (!(overlap.x0 <= x.x && x.x < overlap.x1 && overlap.y0 <= x.y && x.y < overlap.y1)) {
          secondStatuses_[c] = static_cast<int>(TrackStatus::RANGE);
        }
      }
      firstStatuses_.assign(indices_.size(), kTrackedStatus);
      if (p.epipolarTolerance > 0.0f) {
        checkEpipolar(source_, output_, from, to, firstStatuses_, secondStatuses_, curve_,
                      parameters_, true, visualization);
      }
      if (!reference.empty()) {
        // A single-camera track is not turned into a two-camera one unless
        // promotion is allowed.
        const bool promote = p.promoteMonoTracks && p.monoTracksInUpdate;
        for (std::size_t c = 0; c < indices_.size(); ++c) {
          if (secondStatuses_[c] != kTrackedStatus || !wasSingleCamera(reference[indices_[c]]))
            continue;
          secondStatuses_[c] =
              static_cast<int>(promote ? TrackStatus::TRACKED_PROMOTED : TrackStatus::FLOW);
        }
      }
      if (!p.allowMonoTracks) {
        for (std::size_t c = 0; c < indices_.size(); ++c) {
          if (!statusTracked(secondStatuses_[c])) firstStatuses_[c] = secondStatuses_[c];
        }
      }
      for (std::size_t c = 0; c < indices_.size(); ++c) {
        Feature &f = list[indices_[c]];
        f.status = {{static_cast<TrackStatus>(firstStatuses_[c]),
                     static_cast<TrackStatus>(secondStatuses_[c])}};
        f.points[1] = output_[c];
        f.cameras[1] = target;
      }
    }
  }

  const odometry::Parameters &parameters_;
  std::mt19937 random_;
  std::vector<OverlapRect> overlaps_;
  std::vector<std::size_t> overlapOrder_;
  std::vector<std::unique_ptr<FeatureDetector>> detectors_;
  std::unique_ptr<OpticalFlow> opticalFlow_;
  std::unique_ptr<ImagePyramid::Factory> pyramidFactory_;

  std::vector<Frame *> frames_;
  std::vector<Frame *> previousFrames_;
  std::vector<int> ids_;
  std::vector<std::size_t> indices_;
  std::vector<Point> source_;
  std::vector<Point> output_;
  std::vector<int> firstStatuses_;
  std::vector<int> secondStatuses_;
  std::vector<Point> curve_;
  std::vector<Point> occupied_;
  std::vector<Point> corners_;
};

}  // namespace

std::unique_ptr<TrackerMulti> TrackerMulti::build(const FrameSet &first,
                                                  const std::vector<OverlapRect> *overlaps,
                                                  const odometry::Parameters &parameters) {
  return std::make_unique<TrackerMultiImpl>(first, overlaps, parameters);
}

}  // namespace tracker
