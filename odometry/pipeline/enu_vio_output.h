#ifndef ORVANDEL_ODOMETRY_PIPELINE_ENU_VIO_OUTPUT_H_
#define ORVANDEL_ODOMETRY_PIPELINE_ENU_VIO_OUTPUT_H_

#include <Eigen/Core>

namespace odometry {

// The current pose expressed in the local east-north-up frame of the GNSS
// fixes, once the odometry world has been aligned to it. Pooled by the GNSS
// state; a new record is all zeros.
struct EnuVioOutput {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // IMU position, metres
  // w, x, y, z; its rotation matrix maps ENU coordinates into IMU coordinates.
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();  // m/s
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_ENU_VIO_OUTPUT_H_
