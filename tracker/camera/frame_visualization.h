#ifndef ORVANDEL_TRACKER_CAMERA_FRAME_VISUALIZATION_H_
#define ORVANDEL_TRACKER_CAMERA_FRAME_VISUALIZATION_H_

// What one frame set leaves for drawing: an optional record that the frame set
// owns (none when visualisation is off) and that the components handling the
// frame set fill as they go. Every field is optional data for a display;
// nothing in the engine reads back what it wrote, with one exception: the
// per-camera frame masks are an input of the feature detectors. The record
// lives beside the trackers because they are the lowest layer that writes it;
// the layers above add their own fields here.

#include <Eigen/Core>
#include <cstdint>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "tracker/camera/frame_set_config.h"
#include "tracker/camera/track.h"

namespace tracker {
class Image;
}

namespace odometry {

// One track's pixels through the observation window, for drawing.
struct TrackTrail {
  std::vector<Eigen::Vector2d> pixels;  // primary camera, newest window entry first
  bool alive = false;                   // the track is in the newest entry
};

// One processed track of the visual update: how its measurement went and
// where it was predicted and observed, for drawing.
struct TrackDebugRecord {
  std::int32_t measurementResult = 0;  // 0 available, 1 depth 0, 2 behind a camera, 3 not finite
  std::uint8_t status = 0;             // how its point was formed (odometry::TrackUpdateStatus)
  std::int32_t pairedObservations = 0;
  bool used = false;           // the gate passed
  bool newlyRejected = false;  // put on the rejected list in this frame
  // Two pixel coordinates per window entry (entry e at 2e, 2e + 1), zero
  // where the track has no observation or the projection failed.
  Eigen::VectorXd predictedPrimary;
  Eigen::VectorXd observedPrimary;
  Eigen::VectorXd predictedPartner;
  Eigen::VectorXd observedPartner;
  std::int32_t primaryCamera = -1;
  std::int32_t partnerCamera = -1;
};

// A line segment of a feature overlay, in the pixels of one view.
struct FeatureSegment {
  int view = 0;
  cv::Point2f a;
  cv::Point2f b;
};

struct FrameVisualization {
  // The composite picture of the frame set's cameras (8-bit BGR) and the
  // rectangle each camera occupies in it, by camera index. Set by the
  // interface's visualisation helper when the frame comes in.
  cv::Mat image;
  std::vector<cv::Rect> cells;

  // Per frame to track: predicted pixel of each track, by track id. Sized to
  // the number of frames and emptied at the start of each tracker step.
  std::vector<std::map<int, tracker::Feature::Point>> predictedPoints;

  // Copies of the previous and current track lists handed to outlier
  // rejection.
  std::vector<tracker::Feature> ransacPreviousFeatures;
  std::vector<tracker::Feature> ransacCurrentFeatures;

  // Stereo matches drawn with their epipolar curves; the three lists always
  // grow together: first point, second point, the curve of the first point
  // in the second image.
  std::vector<tracker::Feature::Point> epipolarSourcePoints;
  std::vector<tracker::Feature::Point> epipolarTargetPoints;
  std::vector<std::vector<tracker::Feature::Point>> epipolarCurves;

  // Snapshot of the track statistics, replaced each frame set.
  std::unique_ptr<tracker::TrackStatisticsGrids> trackStatistics;

  // Per frame: the mask a feature detector searched with (8-bit, zero where
  // no new feature may appear); an empty matrix where none was recorded.
  std::vector<cv::Mat> detectionMasks;

  // Per camera index: an 8-bit single-channel mask that may replace the
  // detectors' own masks.
  std::vector<cv::Mat> frameMasks;

  // The run's overlapping camera pairs, shared by the frame sets.
  std::shared_ptr<const std::vector<tracker::OverlapRect>> overlaps;
  // The tracker's features of this frame set, appended by the tracker control.
  std::vector<tracker::Feature> features;
  // One record per track that the visual update processed.
  std::vector<TrackDebugRecord> trackDebugRecords;

  // The observation window's tracks by track id, refilled once per processed
  // frame set.
  std::map<int, TrackTrail> trackTrails;

  // Written by the odometry stages above the trackers; empty until they do.
  // The primary tracker image of the frame set (its own debug pictures).
  std::shared_ptr<tracker::Image> trackerImage;
  // `cornerOfFeature` is parallel to `features`: index into the feature's
  // camera's list in `corners`, -1 none.
  std::vector<std::vector<cv::Point2f>> corners;  // per camera
  std::vector<int> cornerOfFeature;
  std::vector<FeatureSegment> segments;
  // Visual positioning of this frame set: the camera its rays refer to, per
  // correspondence the pixel of its ray and of its world point before and
  // after the update ((-1, -1) where a point does not project), and the
  // outcome of each correspondence that was tried (0 applied, 1 not in front
  // of the camera, 2 rejected by the gate).
  int vpsCameraIndex = -1;
  std::vector<Eigen::Vector2f> vpsObservedPixels;
  std::vector<Eigen::Vector2f> vpsPredictedPixels;
  std::vector<Eigen::Vector2f> vpsUpdatedPixels;
  std::vector<int> vpsOutcomes;
  // Mapping points of this frame set: per frame to track, the pixel of each
  // map point in order ((-1, -1) where it does not project); and per
  // tracker feature, in `features` order, its map point's index (-1 none).
  std::vector<std::vector<Eigen::Vector2f>> slamPointPixels;
  std::vector<int> slamPointOfFeature;
};

}  // namespace odometry

#endif  // ORVANDEL_TRACKER_CAMERA_FRAME_VISUALIZATION_H_
