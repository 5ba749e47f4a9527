#ifndef ORVANDEL_TRACKER_CAMERA_TRACK_H_
#define ORVANDEL_TRACKER_CAMERA_TRACK_H_

// The records in which tracks leave the feature trackers. They sit with the
// frame sets because frames, images and the visualisation record carry them
// below the trackers themselves.

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <vector>

namespace tracker {

// Status of one observation of a track. Only TRACKED and TRACKED_PROMOTED
// count as tracked; every other code says the observation is absent or who
// rejected it.
enum class TrackStatus : std::int32_t {
  NONE = 0,
  TRACKED = 1,
  TRACKED_PROMOTED = 2,  // a single-camera track matched into its second camera
  FLOW = 3,              // optical flow lost the point or a second match was refused
  RANSAC = 4,            // outlier of the sample-consensus pipeline
  FLOW_RANGE = 5,        // optical flow ended outside the image
  RANGE = 6,             // outside the usable area or not unprojectable
  EPIPOLAR = 7,          // too far from the epipolar curve
  CULLED = 8,
  MASKED = 9,  // inside a configured mask rectangle
};

constexpr int kTrackStatusCount = 10;

inline bool isTracked(TrackStatus status) {
  return status == TrackStatus::TRACKED || status == TrackStatus::TRACKED_PROMOTED;
}

// Display name of a status, padded with spaces to exactly 20 characters.
// Codes outside the table give an empty string.
const char *trackStatusDisplayName(TrackStatus status);

// One track as of one frame set; a plain record copied by value.
struct Feature {
  // Image position in pixels; (-1, -1) means absent. Two packed floats, so a
  // list of points can be handed to the image library as a two-channel float
  // matrix without copying.
  struct Point {
    float x = -1.0f;
    float y = -1.0f;
  };

  std::int32_t id = -1;  // -1: detected but not accepted as a track
  // Index, in the frame set's list of frames to track, of the frame of the
  // first and second observation; -1 = none.
  std::array<std::int32_t, 2> cameras = {{-1, -1}};
  std::array<TrackStatus, 2> status = {{TrackStatus::NONE, TrackStatus::NONE}};
  std::array<Point, 2> points = {};
  float depth = -1.0f;  // distance of the point; -1 = unknown
  std::int64_t age = 0;
  std::int32_t frameNumber = -1;
  std::array<std::int32_t, 2> keyPointIndex = {{-1, -1}};
};

static_assert(sizeof(Feature::Point) == 2 * sizeof(float), "points must be packed float pairs");

// A snapshot of the track statistics: four coarse grids (all time and the
// last 15 seconds, by start cell and by end cell). Element (row, column) is
// one image cell.
struct TrackStatisticsGrids {
  double cellWidth = 0.0;
  double cellHeight = 0.0;
  Eigen::MatrixXd allTimeStart;
  Eigen::MatrixXd allTimeEnd;
  Eigen::MatrixXd recentStart;
  Eigen::MatrixXd recentEnd;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_CAMERA_TRACK_H_
