#ifndef ORVANDEL_TESTING_TRAJECTORY_H_
#define ORVANDEL_TESTING_TRAJECTORY_H_

// Smooth device trajectories with analytic truth, for tests.
//
// A trajectory is the motion of the IMU frame (the body frame of the filter) in
// a world frame with z up, gravity (0, 0, -g). At every time it gives position,
// velocity and acceleration of the IMU origin in world coordinates, the
// IMU-to-world rotation and the angular velocity in IMU coordinates, all from
// closed-form expressions (no numerical differentiation), so the IMU simulator
// and the camera truth agree to rounding.
//
// Conventions of the engine that the truth follows:
// - filter quaternion (w, x, y, z), Hamilton, with R(q) mapping world vectors
//   into the IMU frame: R(q) = imuToWorld^T;
// - a calibration's imuToCamera maps IMU coordinates into camera coordinates;
//   camera-to-world = imuToWorld * imuToCamera^-1.

#include <Eigen/Core>
#include <cstdint>
#include <memory>

namespace testing_support {

struct TrajectoryState {
  double time = 0.0;                                          // s
  Eigen::Vector3d position = Eigen::Vector3d::Zero();         // IMU origin, world, m
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();         // world, m/s
  Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();     // world, m/s^2
  Eigen::Matrix3d imuToWorld = Eigen::Matrix3d::Identity();   // rotation R_wb
  Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();  // IMU frame, rad/s

  // Filter orientation (w, x, y, z) with R(q) = imuToWorld^T, w >= 0.
  Eigen::Vector4d filterQuaternion() const;
  // 4x4 IMU-to-world pose [imuToWorld, position; 0 0 0 1].
  Eigen::Matrix4d imuToWorldMatrix() const;
  // Camera-to-world pose of a camera with the calibration matrix imuToCamera.
  Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &imuToCamera) const;
  // World-to-camera pose, the inverse of cameraToWorld.
  Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &imuToCamera) const;
};

class Trajectory {
 public:
  virtual ~Trajectory() = default;
  // Truth at time t (s); any t is allowed, times before the start are at rest.
  virtual TrajectoryState at(double t) const = 0;
  // The device is exactly at rest for t <= restDuration().
  virtual double restDuration() const = 0;
};

// Hand-held motion: at rest, then a smooth blend over `rampDuration` into a sum
// of random sinusoids on all three position axes and three rotation angles.
// The defaults give speeds up to about 1 m/s and 1.5 rad/s, staying within a
// few decimetres and a few tens of degrees of the start pose.
struct HandheldTrajectoryOptions {
  std::uint64_t seed = 1;
  double restDuration = 2.0;  // s, exactly at rest until then
  double rampDuration = 1.0;  // s, the motion blends in smoothly over this time
  Eigen::Vector3d startPosition = Eigen::Vector3d(0.0, 0.0, 1.5);
  Eigen::Matrix3d startImuToWorld = Eigen::Matrix3d::Identity();
  // Per-axis sum of the harmonics' amplitudes (m); 0 gives pure rotation.
  double positionAmplitude = 0.25;
  // Sum of the harmonics' amplitudes (rad) of the rotation about the world's
  // vertical axis and about the two horizontal axes; 0 gives pure translation.
  double yawAmplitude = 0.35;
  double tiltAmplitude = 0.15;
  int harmonics = 3;           // sinusoids per axis
  double minFrequency = 0.15;  // Hz
  double maxFrequency = 0.7;   // Hz
};

std::unique_ptr<Trajectory> makeHandheldTrajectory(const HandheldTrajectoryOptions &options);

// Filter quaternion (w, x, y, z, w >= 0) of an IMU-to-world rotation.
Eigen::Vector4d filterQuaternionOf(const Eigen::Matrix3d &imuToWorld);

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_TRAJECTORY_H_
