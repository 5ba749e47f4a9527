#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_INVERSE_DEPTH_TRIANGULATION_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_INVERSE_DEPTH_TRIANGULATION_H_

// The default triangulation of a track: a two-view start (first and last
// listed frame), then Gauss-Newton over every observation in an inverse-depth
// parametrisation anchored in the first listed camera. With
// input.computeJacobians, the exact derivatives of the refined point with
// respect to every listed camera's trail pose (its position, and its
// quaternion including the camera centre's lever arm) and to the camera-IMU
// time shift are carried through every refinement step.

#include "odometry/visual_update/track_update.h"
#include "odometry/visual_update/visual_update_workspace.h"

namespace odometry {

class DebugAPI;

// Returns 0 (accepted), 2 (behind a listed camera; point and derivatives are
// written), 3 (ill-conditioned normal matrix, or a non-finite point or
// derivative), 4 (no convergence within `triangulationMaxIterations` passes)
// or 6 (the point is the anchor camera's centre). After 3 and 4, `position`
// holds the two-view point in anchor-camera coordinates. An empty list, or
// lists shorter than the camera poses, throw std::out_of_range.
TrackUpdateStatus triangulateInverseDepth(VisualUpdateWorkspace &workspace,
                                          const TrackUpdateInput &input, TriangulatedPoint &point,
                                          DebugAPI *debug);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_INVERSE_DEPTH_TRIANGULATION_H_
