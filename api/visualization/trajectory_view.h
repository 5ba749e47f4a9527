#ifndef ORVANDEL_API_VISUALIZATION_TRAJECTORY_VIEW_H_
#define ORVANDEL_API_VISUALIZATION_TRAJECTORY_VIEW_H_

// The picture of the "POSE" visualisation: a top view of every enabled track
// of the pose history, two close-ups around the current position (top and
// side), the engine's recent pose trail and 3-D points, uncertainty ellipses,
// a scale bar per view and bar gauges of the inertial biases. Comparison
// tracks are rigidly aligned to a reference track before drawing, so that
// trajectories of different systems can be compared.

#include <opencv2/core.hpp>
#include <vector>

#include "api/visualization/comparison_track_types.h"
#include "orvandel/output.h"

namespace api {

class PoseHistoryHandler;
struct SourceTable;

// Draws into an 8-bit 3-channel target (colours in blue, green, red order).
// `output` is the latest output or null; the bias gauges need the engine's
// own output record. A history whose source 0 track is empty leaves the
// target untouched. A track whose source is not in the history's table
// throws std::out_of_range "invalid map<K, T> key" before anything is drawn.
void drawTrajectory(cv::Mat &target, const orvandel::VioOutput *output, PoseHistoryHandler &history,
                    bool bold);

// Moves every track of `sources` other than the reference onto the reference
// track: the poses of both tracks paired by time (each reference pose inside
// the common time span with the first pose of the other track at or after
// it) give the two centroids and the mean heading difference about the
// vertical axis; the track is rotated by that heading about its centroid and
// moved onto the reference's centroid. A track without pairs is left as it is.
void alignTracks(PoseTracks &tracks, int reference, const std::vector<int> &sources);

// The extent of every enabled source's track on two position axes, widened
// by 1 m on each side; `step` is a twentieth of the larger extent, at least
// 3 m (the window of the close-up views).
struct TrajectoryBounds {
  bool valid = false;  // false when no enabled source has a pose
  double minA = 0.0, maxA = 0.0, minB = 0.0, maxB = 0.0;
  double step = 0.0;
};
TrajectoryBounds trajectoryBounds(const SourceTable &sources, const PoseTracks &tracks, int a,
                                  int b);

// The length in metres of a view's scale bar: 1 up to an 11 m window, then
// the smallest power of ten g for which the window is at most 11 g.
double scaleBarLength(double windowExtent);

}  // namespace api

#endif  // ORVANDEL_API_VISUALIZATION_TRAJECTORY_VIEW_H_
