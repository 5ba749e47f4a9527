#include "testing/imu_simulator.h"

#include <cmath>
#include <stdexcept>

#include "testing/scene_random.h"

namespace testing_support {

Eigen::Vector3d idealGyroscope(const TrajectoryState &state) { return state.angularVelocity; }

Eigen::Vector3d idealAccelerometer(const TrajectoryState &state, double gravity) {
  // Specific force: what the proof mass feels besides gravity, in IMU axes.
  const Eigen::Vector3d gravityVector(0.0, 0.0, -gravity);
  return state.imuToWorld.transpose() * (state.acceleration - gravityVector);
}

ImuSimulatorOptions eurocLevelImuOptions(double rate, std::uint64_t seed) {
  if (!(rate > 0.0)) throw std::invalid_argument("IMU rate must be positive");
  const ImuNoiseDensities densities;
  ImuSimulatorOptions options;
  options.seed = seed;
  options.rate = rate;
  // A density n gives per-sample white noise of n sqrt(rate); the random walk
  // densities are used as they are (the simulator scales them by sqrt(dt)).
  options.gyroscopeNoise = densities.gyroscopeNoise * std::sqrt(rate);
  options.accelerometerNoise = densities.accelerometerNoise * std::sqrt(rate);
  options.gyroscopeBiasRandomWalk = densities.gyroscopeBiasRandomWalk;
  options.accelerometerBiasRandomWalk = densities.accelerometerBiasRandomWalk;
  options.gyroscopeBias = Eigen::Vector3d(0.008, -0.011, 0.006);
  options.accelerometerBias = Eigen::Vector3d(0.05, -0.04, 0.06);
  return options;
}

namespace {

Eigen::Vector3d normalVector(SceneRandom &random, double sigma) {
  if (sigma <= 0.0) return Eigen::Vector3d::Zero();
  return Eigen::Vector3d(random.normal(), random.normal(), random.normal()) * sigma;
}

}  // namespace

std::vector<ImuSample> simulateImu(const Trajectory &trajectory, const ImuSimulatorOptions &options,
                                   double startTime, double endTime) {
  if (!(options.rate > 0.0)) throw std::invalid_argument("IMU rate must be positive");
  const double dt = 1.0 / options.rate;
  // Half a microsecond of slack so that an end time on the sample grid is kept.
  const long count = static_cast<long>(std::floor((endTime - startTime) / dt + 1e-6)) + 1;
  std::vector<ImuSample> samples;
  if (count <= 0) return samples;
  samples.reserve(count);

  // Separate streams, so that switching one noise source on does not change
  // the draws of another.
  SceneRandom seeds(options.seed);
  SceneRandom gyroscopeNoise(seeds.nextSeed());
  SceneRandom accelerometerNoise(seeds.nextSeed());
  SceneRandom gyroscopeWalk(seeds.nextSeed());
  SceneRandom accelerometerWalk(seeds.nextSeed());

  Eigen::Vector3d gyroscopeBias = options.gyroscopeBias;
  Eigen::Vector3d accelerometerBias = options.accelerometerBias;
  const double walkScale = std::sqrt(dt);
  for (long k = 0; k < count; ++k) {
    if (k > 0) {
      gyroscopeBias += normalVector(gyroscopeWalk, options.gyroscopeBiasRandomWalk * walkScale);
      accelerometerBias +=
          normalVector(accelerometerWalk, options.accelerometerBiasRandomWalk * walkScale);
    }
    ImuSample sample;
    sample.time = startTime + static_cast<double>(k) * dt;
    sample.truth = trajectory.at(sample.time);
    sample.gyroscopeBias = gyroscopeBias;
    sample.accelerometerBias = accelerometerBias;
    sample.gyroscope = idealGyroscope(sample.truth) + gyroscopeBias +
                       normalVector(gyroscopeNoise, options.gyroscopeNoise);
    sample.accelerometer = idealAccelerometer(sample.truth, options.gravity) + accelerometerBias +
                           normalVector(accelerometerNoise, options.accelerometerNoise);
    samples.push_back(sample);
  }
  return samples;
}

}  // namespace testing_support
