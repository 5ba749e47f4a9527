#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_GEOMETRY_CHANGE_LANES_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_GEOMETRY_CHANGE_LANES_H_

// How an entry's Q_i = R_i R_0^T and d_i = R_i (c_0 - c_i) of the
// inverse-depth triangulation move along the pose directions of its two
// cameras (see inverse_depth_triangulation.cpp), for every entry but the
// anchor's own: the lanes of InverseDepthEntry::geometry, formed once per
// track.
//   Anchor position e_m:   dQ = 0,             dd = R_i e_m;
//   own quaternion k:      dQ = D_i,k R_0^T,   dd = D_i,k (c_0 - c_i) - R_i dc_i,k;
//   anchor quaternion k:   dQ = R_i D_0,k^T,   dd = R_i dc_0,k;
// where D = dR/dq_k and dc = -D^T t the centre's move on the lever arm t.

#include <Eigen/Core>
#include <array>

#include "odometry/visual_update/inverse_depth_entry.h"
#include "odometry/visual_update/trail_camera_pose.h"

namespace odometry {

// Stores the change (dQ, dd) of an entry's Q and d as lane `lane`.
void storeGeometryLane(GeometryLanes &lanes, int lane, const Eigen::Matrix3d &dQ,
                       const Eigen::Vector3d &dd);

// The anchor's part, the same for every entry of a track.
struct AnchorChanges {
  explicit AnchorChanges(const TrailCameraPose &anchor);

  const TrailCameraPose &anchor;
  std::array<Eigen::Vector3d, 4> centerChanges;  // dc_0,k = -D_0,k^T t_0
  // The same in the wide path's eight lanes, own quaternion k in lane k and
  // the anchor's in lane 4 + k: the right-hand factor of dQ, row 3j + c
  // holding R_0(c, j) in lanes 0..3 and D_0,k(c, j) in lane 4 + k; and
  // dc_0,k(r) in lane 4 + k of row r (lanes 0..3 zero).
  alignas(64) double factors[9][8];
  alignas(64) double centerRows[3][8];
};

// The lanes of the entry seen by `camera` (not the anchor), each with the
// bits of the Eigen expressions above evaluated one by one (the portable
// path), or eight quaternion lanes at a time with AVX-512 where the
// processor has it.
void entryGeometryChanges(const AnchorChanges &anchor, const TrailCameraPose &camera,
                          const Eigen::Vector3d &baseline, GeometryLanes &lanes);

// The two paths, for tests; the wide one only where entryGeometryChangesHasWidePath.
void entryGeometryChangesPortable(const AnchorChanges &anchor, const TrailCameraPose &camera,
                                  const Eigen::Vector3d &baseline, GeometryLanes &lanes);
void entryGeometryChangesWide(const AnchorChanges &anchor, const TrailCameraPose &camera,
                              const Eigen::Vector3d &baseline, GeometryLanes &lanes);
bool entryGeometryChangesHasWidePath();

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_GEOMETRY_CHANGE_LANES_H_
