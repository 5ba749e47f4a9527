#ifndef ORVANDEL_ODOMETRY_FILTER_EKF_TEST_HELPERS_H_
#define ORVANDEL_ODOMETRY_FILTER_EKF_TEST_HELPERS_H_

// Small helpers shared by the filter's tests.

#include <Eigen/Core>
#include <memory>
#include <random>

#include "odometry/filter/ekf.h"
#include "parameters/parameters.h"

namespace odometry {
namespace test {

// The square of the default `noiseScale`: the filter stores every variance
// multiplied by it.
constexpr double kScale = 500.0 * 500.0;

// A random, well-conditioned symmetric positive definite matrix.
inline Eigen::MatrixXd randomCovariance(int n, unsigned seed, double scale = 1.0) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd a(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) a(i, j) = normal(generator);
  return scale * (a * a.transpose() / n + 0.5 * Eigen::MatrixXd::Identity(n, n));
}

inline Eigen::VectorXd randomVector(int n, unsigned seed, double scale = 1.0) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal;
  Eigen::VectorXd v(n);
  for (int i = 0; i < n; ++i) v(i) = scale * normal(generator);
  return v;
}

// A filter with a random correlated state that is still valid: the current
// and every trail orientation a unit quaternion. The filter keeps a pointer to
// `parameters`, so they must outlive it.
inline std::unique_ptr<EKF> randomFilter(const Parameters &parameters, unsigned seed,
                                         double covarianceScale = kScale) {
  auto ekf = EKF::create(parameters);
  Eigen::VectorXd x = randomVector(ekf->stateSize(), seed);
  for (int i = -1; i < ekf->poseCount(); ++i) {
    x.segment<4>(ekf->stateLayout().poseOrientationIndex(i)).normalize();
  }
  ekf->setMean(x);
  ekf->setCovariance(randomCovariance(ekf->stateSize(), seed + 1, covarianceScale));
  return ekf;
}

// A random filter (as above) whose clock runs from t = 0.
inline std::unique_ptr<EKF> runningFilter(const Parameters &parameters, unsigned seed) {
  auto ekf = randomFilter(parameters, seed);
  ekf->resetClock(0.0);
  return ekf;
}

}  // namespace test
}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_EKF_TEST_HELPERS_H_
