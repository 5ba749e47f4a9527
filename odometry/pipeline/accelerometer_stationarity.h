#ifndef ORVANDEL_ODOMETRY_PIPELINE_ACCELEROMETER_STATIONARITY_H_
#define ORVANDEL_ODOMETRY_PIPELINE_ACCELEROMETER_STATIONARITY_H_

// Decides from the accelerometer alone whether the device stands still. Per
// axis and over a sliding window of samples it runs the regression of the
// Dickey-Fuller unit-root test with intercept: the change from one sample to
// the next regressed on the previous value. Noise around a fixed level gives
// a strongly negative slope with a small standard error (a large negative
// t statistic); a drifting signal gives a slope near zero. Stationary means:
// on every axis the statistic is below `stationaryThreshold1` and the
// spread of the level below `stationaryThreshold2`.

#include <Eigen/Core>
#include <vector>

namespace odometry {

struct OdometryParameters;

// One axis: a ring of n (previous value, change) pairs and the regression
// over them, recomputed on every sample once the ring is full.
class AxisRegression {
 public:
  explicit AxisRegression(int windowSize);
  void add(double value);
  bool isFull() const { return filled_ == windowSize_; }
  // slope / its standard error when full, else 0 (NaN for a constant level).
  double tStatistic() const;
  // Sample standard deviation of the levels when full, else 0.
  double levelSpread() const;

 private:
  void recompute();

  int windowSize_;
  double previousValue_ = 0.0;
  std::vector<double> levels_;
  std::vector<double> changes_;
  int filled_ = 0;
  int writePosition_ = -1;
  double slope_ = 0.0;
  double slopeStandardError_ = 0.0;
  double levelStandardDeviation_ = 0.0;
};

class StationarityTest {
 public:
  // The window is `stationaryWindowSamples` truncated to an integer. Throws
  // std::invalid_argument, naming the key, when `detectStationarity` is set
  // and the window holds fewer than 3 samples (the regression's residual
  // variance divides by n - 2).
  explicit StationarityTest(const OdometryParameters &parameters);
  void add(const Eigen::Vector3d &accelerometer);
  // False until all three windows are full (n + 1 samples).
  bool isStationary() const;

 private:
  const OdometryParameters *parameters_;
  AxisRegression axes_[3];
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_ACCELEROMETER_STATIONARITY_H_
