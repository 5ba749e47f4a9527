#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_INVERSE_DEPTH_ENTRY_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_INVERSE_DEPTH_ENTRY_H_

// What one observation of a track contributes to a pass of the inverse-depth
// triangulation (see inverse_depth_triangulation.cpp), kept in the workspace
// so that a pass forms it once for both of its sweeps over the entries, and
// the cameras' part once per track.

#include <Eigen/Core>

#include "odometry/visual_update/inverse_depth_direction_terms.h"

namespace odometry {

struct InverseDepthEntry {
  // From the cameras alone, fixed for the whole track.
  Eigen::Matrix3d Q;  // R_i R_0^T
  Eigen::Vector3d d;  // R_i (c_0 - c_i)
  // How Q and d move along the directions of the cameras' poses (only with
  // derivatives): for the anchor (entry 0) lanes 0..3 its quaternion; for
  // the others lanes 0..2 the anchor's position, 3..6 the entry's own
  // quaternion, 7..10 the anchor's quaternion.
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
