#ifndef ORVANDEL_API_OUTPUT_OUTPUT_FRAME_H_
#define ORVANDEL_API_OUTPUT_OUTPUT_FRAME_H_

// The frame in which outputs are reported: imuToOutput of the calibration
// maps IMU coordinates into output-frame coordinates. Poses of the odometry
// (IMU positions, world-to-IMU rotations) become poses of the output frame,
// and velocity and acceleration move to the output frame's origin.

#include <Eigen/Core>

#include "orvandel/types.h"

namespace api {

class OutputFrame {
 public:
  explicit OutputFrame(const Eigen::Matrix4d &imuToOutput);

  // The public pose of the output frame for an odometry pose (position p,
  // world-to-IMU orientation q as w, x, y, z). An all-zero q stands for no
  // rotation.
  orvandel::Pose toOutputPose(double time, const Eigen::Vector3d &p,
                              const Eigen::Vector4d &q) const;

  // Velocity and acceleration of the output frame's origin, rigidly attached
  // to the IMU at lever arm w (world frame): v + omega x w and the centripetal
  // acceleration a - (|omega x w|^2 / |w|^2) w. Unchanged for a lever arm
  // below a micrometre.
  void leverArmMotion(const Eigen::Vector4d &q, const Eigen::Vector3d &velocity,
                      const Eigen::Vector3d &angularVelocity, const Eigen::Vector3d &acceleration,
                      Eigen::Vector3d &outVelocity, Eigen::Vector3d &outAcceleration) const;

 private:
  Eigen::Matrix4d imuToOutput;
  Eigen::Matrix4d outputToImu;
  bool identity;
};

// Travelled distance along the odometry's positions, sampled at most every
// half second.
struct TravelledDistance {
  double total = 0.0;
  double horizontalTotal = 0.0;
  double lastTime = 0.0;
  Eigen::Vector3d lastPosition = Eigen::Vector3d::Zero();

  void update(double time, const Eigen::Vector3d &position);
};

}  // namespace api

#endif  // ORVANDEL_API_OUTPUT_OUTPUT_FRAME_H_
