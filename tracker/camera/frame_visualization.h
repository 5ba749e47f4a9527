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

// One track examined by a visual update, for drawing. The pixel lists hold
// interleaved x, y pairs, one pair per window entry; a pair of exactly (0, 0)
// is a missing observation.
struct TrackDebugRecord {
  int statusA = 0;         // result of preparing the track's measurement, 0 success
  std::uint8_t stage = 0;  // 1 existing point, 5 out of range, else the triangulation's code
  int statusB = 0;
  bool flagA = false;  // the track took part in the update
  Eigen::VectorXd observed0;
  Eigen::VectorXd predicted0;
  Eigen::VectorXd observed1;
  Eigen::VectorXd predicted1;
  int camera0 = 0;
  int camera1 = -1;  // -1: no second view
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

  // The observation window's tracks by track id, refilled once per processed
  // frame set.
  std::map<int, TrackTrail> trackTrails;

  // Written by the odometry stages above the trackers; empty until they do.
  // The primary tracker image of the frame set (its own debug pictures).
  std::shared_ptr<tracker::Image> trackerImage;
  // The tracker's features after the step; `cornerOfFeature` is parallel to
  // it: index into the feature's camera's list in `corners`, -1 none.
  std::vector<tracker::Feature> trackerFeatures;
  std::vector<std::vector<cv::Point2f>> corners;  // per camera
  std::vector<int> cornerOfFeature;
  std::vector<FeatureSegment> segments;
  // One record per track examined by the visual update.
  std::vector<TrackDebugRecord> updateTracks;
  // Visual-positioning matches: parallel lists in the pixels of `vpsCamera`.
  int vpsCamera = 0;
  std::vector<cv::Point2f> vpsImagePoints;
  std::vector<cv::Point2f> vpsFirstProjections;
  std::vector<cv::Point2f> vpsSecondProjections;
  std::vector<int> vpsFlags;  // outcome code per match; non-zero ones are drawn black
};

}  // namespace odometry

#endif  // ORVANDEL_TRACKER_CAMERA_FRAME_VISUALIZATION_H_
