#include "odometry/pipeline/accelerometer_stationarity.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "parameters/parameters.h"

namespace odometry {
namespace {

// Feeds 200 samples of a signal per axis and reports the final answer.
bool stationaryAfter(const std::function<Eigen::Vector3d(int)> &signal) {
  OdometryParameters parameters;
  StationarityTest test(parameters);
  for (int k = 0; k < 200; ++k) test.add(signal(k));
  return test.isStationary();
}

TEST(AccelerometerStationarity, NoiseIsStillDriftIsNot) {
  std::mt19937 random(3);
  std::normal_distribution<double> noise(0.0, 0.01);
  const Eigen::Vector3d level(0.1, -0.2, 9.81);
  EXPECT_TRUE(stationaryAfter([&](int) {
    return Eigen::Vector3d(level + Eigen::Vector3d(noise(random), noise(random), noise(random)));
  }));
  // A random walk of small steps: as little spread, no mean reversion.
  Eigen::Vector3d walk = level;
  EXPECT_FALSE(stationaryAfter([&](int) {
    walk += 0.002 * Eigen::Vector3d(noise(random), noise(random), noise(random)) / 0.01;
    return walk;
  }));
  // A slow ramp on one axis with noise.
  EXPECT_FALSE(stationaryAfter([&](int k) {
    return Eigen::Vector3d(
        level + Eigen::Vector3d(noise(random), noise(random), 0.001 * k + noise(random)));
  }));
  // Noise too large: a spread of 0.05 or more.
  std::normal_distribution<double> loud(0.0, 0.08);
  EXPECT_FALSE(stationaryAfter([&](int) {
    return Eigen::Vector3d(level + Eigen::Vector3d(loud(random), loud(random), loud(random)));
  }));
  // A perfectly constant axis gives no statistic (NaN): not still.
  EXPECT_FALSE(stationaryAfter([&](int) {
    return Eigen::Vector3d(level + Eigen::Vector3d(noise(random), noise(random), 0.0));
  }));
}

TEST(AccelerometerStationarity, AnswersOnlyOnceTheWindowsAreFull) {
  OdometryParameters parameters;
  StationarityTest test(parameters);
  std::mt19937 random(4);
  std::normal_distribution<double> noise(0.0, 0.01);
  // 50 pairs need 51 samples.
  for (int k = 1; k <= 51; ++k) {
    test.add(Eigen::Vector3d(noise(random), noise(random), 9.8 + noise(random)));
    EXPECT_EQ(test.isStationary(), k == 51) << k;
  }
  AxisRegression axis(4);
  for (double x : {1.0, 2.0, 1.0, 2.0}) axis.add(x);
  EXPECT_FALSE(axis.isFull());
  EXPECT_EQ(axis.tStatistic(), 0.0);
  axis.add(1.0);
  // Levels 1 2 1 2, changes 1 -1 1 -1: change = -2 level + 3 exactly.
  EXPECT_TRUE(axis.isFull());
  EXPECT_NEAR(axis.levelSpread(), std::sqrt(1.0 / 3.0), 1e-12);
  EXPECT_LT(axis.tStatistic(), -1e6);
}

TEST(AccelerometerStationarity, TooShortAWindowIsRefusedWhenDetecting) {
  OdometryParameters parameters;
  parameters.stationaryWindowSamples = 2.0;
  EXPECT_NO_THROW(StationarityTest{parameters});
  parameters.detectStationarity = true;
  try {
    StationarityTest test(parameters);
    FAIL();
  } catch (const std::invalid_argument &e) {
    EXPECT_NE(std::string(e.what()).find("stationaryWindowSamples"), std::string::npos);
  }
}

}  // namespace
}  // namespace odometry
