#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_TWO_VIEW_TRIANGULATION_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_TWO_VIEW_TRIANGULATION_H_

// A feature's point from two of its observations in two trail cameras: the
// point on ray A closest to ray B, in camera A's frame. It never fails: there
// is no test of parallax, depth or sign, and parallel rays give the
// minimum-norm least-squares solution; callers judge the point.

#include <Eigen/Core>

#include "odometry/visual_update/trail_camera_pose.h"

namespace odometry {

struct TwoViewTriangulationInput {
  const TrailCameraPose *cameraA = nullptr;  // its frame is the frame of the result
  const TrailCameraPose *cameraB = nullptr;
  const Eigen::Vector2d *observationA = nullptr;  // normalised (x, y)
  const Eigen::Vector2d *observationB = nullptr;
  // Per second; read only for the time-shift column, may be null otherwise.
  const Eigen::Vector2d *velocityA = nullptr;
  const Eigen::Vector2d *velocityB = nullptr;
  bool computeJacobian = false;
  bool withTimeShift = false;
};

// Derivative of the point with respect to: columns 0..2 the position of view
// A's trail pose, 3..6 its quaternion, 7..9 and 10..13 the same for view B,
// 14 the time shift (each observation moving as z + s v; zero without
// withTimeShift). A camera centre moves only with its pose position here, not
// with the orientation.
using TwoViewJacobian = Eigen::Matrix<double, 3, 15>;

// The point in camera A's frame. With computeJacobian, all of *jacobian is
// written; otherwise it is neither read nor written and may be null.
Eigen::Vector3d triangulateTwoViews(const TwoViewTriangulationInput &input,
                                    TwoViewJacobian *jacobian);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_TWO_VIEW_TRIANGULATION_H_
