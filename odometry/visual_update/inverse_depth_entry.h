#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_INVERSE_DEPTH_ENTRY_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_INVERSE_DEPTH_ENTRY_H_

// What one observation of a track contributes to a pass of the inverse-depth
// triangulation (see inverse_depth_triangulation.cpp), kept in the workspace
// so that a pass forms it once for both of its sweeps over the entries, and
// the cameras' part once per track.

#include <Eigen/Core>

#include "odometry/visual_update/inverse_depth_direction_terms.h"

namespace odometry {

// The lanes of InverseDepthEntry::geometry, one per pose direction that
// moves the entry's cameras. The anchor (entry 0) is both cameras: lane k is
// its quaternion component k. Every other entry: the anchor's position (the
// entry's own position moves d by the opposite, so it takes the same lanes
// with the sign turned), then the entry's own quaternion, then the anchor's.
constexpr int kAnchorEntryLanes = 4;
constexpr int kPositionLanes = 0;    // 3 lanes
constexpr int kOwnTurnLanes = 3;     // 4 lanes
constexpr int kAnchorTurnLanes = 7;  // 4 lanes
constexpr int kEntryLanes = kAnchorTurnLanes + 4;
static_assert(kEntryLanes <= kMostGeometryLanes && kAnchorEntryLanes <= kMostGeometryLanes,
              "an entry's directions fit the lanes");

struct InverseDepthEntry {
  // From the cameras alone, fixed for the whole track.
  Eigen::Matrix3d Q;  // R_i R_0^T
  Eigen::Vector3d d;  // R_i (c_0 - c_i)
  // How Q and d move along the directions of the cameras' poses (only with
  // derivatives), in the lanes above.
  GeometryLanes geometry;
  // At the pass's theta.
  Eigen::Vector3d h;              // Q u + rho d
  Eigen::Vector2d r;              // residual
  Eigen::Matrix<double, 2, 3> P;  // d(h_x / h_z, h_y / h_z) / dh
  Eigen::Matrix3d B;              // dh / dtheta = [Q e1, Q e2, d]
  Eigen::Matrix<double, 2, 3> J;  // dr / dtheta = -P B
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_INVERSE_DEPTH_ENTRY_H_
