#ifndef ORVANDEL_ODOMETRY_PIPELINE_HORIZONTAL_ACCURACY_H_
#define ORVANDEL_ODOMETRY_PIPELINE_HORIZONTAL_ACCURACY_H_

// The single accuracy figure of an absolute position (a GNSS fix, an external
// pose): the square root of the Frobenius norm of the east-north block of its
// covariance, (c00^2 + c01^2 + c10^2 + c11^2)^(1/4), in metres. For an
// isotropic covariance s^2 I it is 2^(1/4) s. The public output uses the same
// figure for the accuracy it reports.

#include <Eigen/Core>
#include <cmath>

namespace odometry {

inline double horizontalAccuracy(const Eigen::Matrix3d &covariance) {
  return std::sqrt(covariance.topLeftCorner<2, 2>().norm());
}

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_HORIZONTAL_ACCURACY_H_
