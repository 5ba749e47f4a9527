/*
 * Turns the odometry and SLAM parameters into the noise and weight values of the map optimisation
 * problem. A single scale is the ratio of the map's reprojection noise to the odometry's
 * normalised visual noise, and it multiplies every inertial standard deviation. Each weight is
 * then the reciprocal of a scaled deviation, and each bias noise is the scaled random walk.
 */
#include <algorithm>

#include "parameters/parameters.h"
#include "slam/optimization/problem_adapter.h"

namespace slam {

double ProblemAdapter::NoiseParameters::mapNoiseScale(const odometry::Parameters &parameters) {
  // The odometry's visual noise in normalised units is visualPixelStd times
  // the single-precision constant 0.00218353.
  return static_cast<double>(parameters.slam.reprojectionStd) /
         (parameters.odometry.visualPixelStd * 0.0021835300140082836);
}

ProblemAdapter::NoiseParameters ProblemAdapter::NoiseParameters::fromParameters(
    const odometry::Parameters &parameters) {
  const odometry::OdometryParameters &o = parameters.odometry;
  NoiseParameters noise;
  noise.huberScale = parameters.slam.reprojectionHuberScale;
  noise.reprojectionNoise = parameters.slam.reprojectionStd;
  noise.gravity = static_cast<float>(o.gravity);

  // The inertial terms are scaled by how much noisier the map's reprojection
  // residuals are than the odometry's visual noise.
  const float noiseScale = static_cast<float>(mapNoiseScale(parameters));
  // The scale goes through float first, so every term below uses it rounded to single precision.
  const double scale = noiseScale;
  const float smallestImuNoise =
      static_cast<float>(scale * std::min(o.accNoiseStd, o.gyroNoiseStd));
  // Worked example: scale 2, accNoiseStd 0.1 and gyroNoiseStd 0.01 give smallestImuNoise 0.02,
  // positionWeight 500000, velocityWeight 5 and rotationWeight 50.
  noise.positionWeight = static_cast<float>(10000.0 / static_cast<double>(smallestImuNoise));
  noise.velocityWeight = static_cast<float>(1.0 / (scale * o.accNoiseStd));
  noise.rotationWeight = static_cast<float>(1.0 / (scale * o.gyroNoiseStd));
  noise.accelerometerBiasNoise = static_cast<float>(scale * o.accBiasRandomWalk);
  noise.gyroscopeBiasNoise = static_cast<float>(scale * o.gyroBiasRandomWalk);
  noise.velocityPriorWeight = static_cast<float>(1.0 / (scale * o.initialVelocityStd));
  noise.accelerometerBiasPriorWeight =
      static_cast<float>(1.0 / (scale * o.initialAccBiasStd * 1000));
  noise.gyroscopeBiasPriorWeight = static_cast<float>(1.0 / (scale * o.initialGyroBiasStd));
  noise.gaugeWeight = static_cast<float>(0.5 / (scale * o.initialOrientationStd));
  noise.orientationPriorWeight = noise.gaugeWeight;
  noise.auxiliaryPriorWeight = static_cast<float>(1.0 / (scale * o.auxiliaryPriorNoise));
  return noise;
}

}  // namespace slam
