/*
 * Decides stillness from accelerometer samples: StationarityTest feeds each axis to its own
 * AxisRegression, which keeps a ring of (previous value, change) pairs and refits change = b level
 * + c on every sample once the ring is full. isStationary compares each fit's t statistic and
 * level spread with the two thresholds, and stays false until every ring is full.
 */
#include "odometry/pipeline/accelerometer_stationarity.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "parameters/parameters.h"

namespace odometry {
namespace {

// The regression needs at least three pairs; a smaller window (only possible
// while the test is off) is widened so that feeding it stays safe.
constexpr int kMinWindow = 3;

// A NaN or a value below 3 takes the first branch: with the test off the window becomes 3, with it
// on the constructor throws. Example: 20.7 gives a window of 20.
int windowSizeOf(const OdometryParameters &parameters) {
  const double n = parameters.stationaryWindowSamples;
  if (!(n >= kMinWindow)) {
    if (parameters.detectStationarity) {
      throw std::invalid_argument("stationaryWindowSamples must be at least 3, got " +
                                  std::to_string(n));
    }
    return kMinWindow;
  }
  // Truncation; a window beyond int range is refused by the allocation.
  return static_cast<int>(std::min(n, 1e9));
}

}  // namespace

AxisRegression::AxisRegression(int windowSize)
    : windowSize_(windowSize), levels_(windowSize, 0.0), changes_(windowSize, 0.0) {}

void AxisRegression::add(double x) {
  // writePosition_ of -1 marks that no sample has arrived yet; the first value only becomes
  // previousValue_, so a window of n pairs takes n + 1 samples.
  if (writePosition_ < 0) {
    previousValue_ = x;
    writePosition_ = 0;
    return;
  }
  if (filled_ < windowSize_) ++filled_;
  levels_[writePosition_] = previousValue_;
  changes_[writePosition_] = x - previousValue_;
  if (++writePosition_ == windowSize_) writePosition_ = 0;
  previousValue_ = x;
  if (filled_ == windowSize_) recompute();
}

// Least squares of change = b level + c over the window.
void AxisRegression::recompute() {
  const double n = windowSize_;
  double meanLevel = 0.0, meanChange = 0.0;
  for (int k = 0; k < windowSize_; ++k) {
    meanLevel += levels_[k];
    meanChange += changes_[k];
  }
  meanLevel /= n;
  meanChange /= n;
  double sxx = 0.0, sxy = 0.0;
  for (int k = 0; k < windowSize_; ++k) {
    const double dx = levels_[k] - meanLevel;
    sxx += dx * dx;
    sxy += dx * (changes_[k] - meanChange);
  }
  // A constant level gives sxx == 0 and so a NaN or infinite slope. Example: values 0, 1, 0, 1
  // with n = 3 fit exactly with slope -2 and zero residuals, so t is -inf and passes the first
  // threshold.
  slope_ = sxy / sxx;
  const double intercept = meanChange - slope_ * meanLevel;
  double residuals = 0.0;
  for (int k = 0; k < windowSize_; ++k) {
    const double r = changes_[k] - (slope_ * levels_[k] + intercept);
    residuals += r * r;
  }
  slopeStandardError_ = std::sqrt(residuals / (n - 2.0) / sxx);
  levelStandardDeviation_ = std::sqrt(sxx / (n - 1.0));
}

double AxisRegression::tStatistic() const { return isFull() ? slope_ / slopeStandardError_ : 0.0; }

double AxisRegression::levelSpread() const { return isFull() ? levelStandardDeviation_ : 0.0; }

// Only the address of the parameters is kept, so they must outlive the test; the thresholds are
// read again on each isStationary call.
StationarityTest::StationarityTest(const OdometryParameters &parameters)
    : parameters_(&parameters),
      axes_{AxisRegression(windowSizeOf(parameters)), AxisRegression(windowSizeOf(parameters)),
            AxisRegression(windowSizeOf(parameters))} {}

void StationarityTest::add(const Eigen::Vector3d &accelerometer) {
  for (int i = 0; i < 3; ++i) axes_[i].add(accelerometer[i]);
}

bool StationarityTest::isStationary() const {
  for (const AxisRegression &axis : axes_) {
    if (!axis.isFull()) return false;
  }
  for (const AxisRegression &axis : axes_) {
    // Signed; a NaN statistic (constant level) fails.
    if (!(axis.tStatistic() < parameters_->stationaryThreshold1)) return false;
    if (!(axis.levelSpread() < parameters_->stationaryThreshold2)) return false;
  }
  return true;
}

}  // namespace odometry
