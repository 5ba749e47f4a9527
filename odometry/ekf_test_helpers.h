#ifndef ORVANDEL_ODOMETRY_EKF_TEST_HELPERS_H_
#define ORVANDEL_ODOMETRY_EKF_TEST_HELPERS_H_

// Small helpers shared by the filter's tests.

#include <Eigen/Core>
#include <random>

namespace odometry {
namespace test {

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

}  // namespace test
}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_EKF_TEST_HELPERS_H_
