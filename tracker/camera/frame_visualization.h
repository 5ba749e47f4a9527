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
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "tracker/camera/frame_set_config.h"
#include "tracker/camera/track.h"

namespace odometry {

// One track's pixels through the observation window, for drawing.
struct TrackTrail {
  std::vector<Eigen::Vector2d> pixels;  // primary camera, newest window entry first
  bool alive = false;                   // the track is in the newest entry
};

struct FrameVisualization {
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
};

}  // namespace odometry

#endif  // ORVANDEL_TRACKER_CAMERA_FRAME_VISUALIZATION_H_
