#ifndef ORVANDEL_TESTING_IMU_SIMULATOR_H_
#define ORVANDEL_TESTING_IMU_SIMULATOR_H_

// IMU samples made from a trajectory's analytic derivatives.
//
// The model is the one the filter inverts:
//   gyroscope     = omega_imu + gyroscope bias + noise
//   accelerometer = R_wb^T (a_world - g) + accelerometer bias + noise,
// with gravity g = (0, 0, -gravity) in the z-up world, so a device at rest
// with its IMU z axis up reads (0, 0, +gravity).

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "testing/trajectory.h"

namespace testing_support {

// The filter's gravity magnitude.
constexpr double kGravity = 9.819;

struct ImuSimulatorOptions {
  std::uint64_t seed = 1;
  double rate = 200.0;        // Hz; sample k is at startTime + k / rate
  double gravity = kGravity;  // m/s^2
  // White noise: standard deviation of each component of each sample.
  double gyroscopeNoise = 0.0;      // rad/s
  double accelerometerNoise = 0.0;  // m/s^2
  // Biases at the first sample; constant unless a random walk is set.
  Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();      // rad/s
  Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();  // m/s^2
  // Random-walk densities: between samples dt apart each bias component
  // changes by a normal step of standard deviation density * sqrt(dt).
  double gyroscopeBiasRandomWalk = 0.0;      // rad/s / sqrt(s)
  double accelerometerBiasRandomWalk = 0.0;  // m/s^2 / sqrt(s)
};

// Noise of a MEMS IMU of the kind flown on small aerial vehicles, as
// continuous-time densities (what a filter's noise settings take).
struct ImuNoiseDensities {
  double gyroscopeNoise = 1.7e-4;               // rad/s / sqrt(Hz)
  double gyroscopeBiasRandomWalk = 2.0e-5;      // rad/s^2 / sqrt(Hz)
  double accelerometerNoise = 2.0e-3;           // m/s^2 / sqrt(Hz)
  double accelerometerBiasRandomWalk = 3.0e-3;  // m/s^3 / sqrt(Hz)
};

// Simulator settings of that IMU sampled at `rate`: white noise of standard
// deviation density * sqrt(rate) per sample, the bias random walks, and small
// constant start biases (about 0.5 degree/s and 0.05 m/s^2 per axis).
ImuSimulatorOptions eurocLevelImuOptions(double rate = 200.0, std::uint64_t seed = 1);

struct ImuSample {
  double time = 0.0;                                        // s
  Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();      // measured, rad/s
  Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();  // measured, m/s^2
  // Truth behind the measurement.
  Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
  TrajectoryState truth;
};

// Noise- and bias-free readings of an IMU in the given state.
Eigen::Vector3d idealGyroscope(const TrajectoryState &state);
Eigen::Vector3d idealAccelerometer(const TrajectoryState &state, double gravity = kGravity);

// Samples at startTime + k / rate for every k >= 0 with time <= endTime (up to
// rounding). The same options, trajectory and interval give the same samples.
std::vector<ImuSample> simulateImu(const Trajectory &trajectory, const ImuSimulatorOptions &options,
                                   double startTime, double endTime);

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_IMU_SIMULATOR_H_
