#include "util/sample_consensus/reprojection_residuals.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "util/cpu_features.h"

namespace theia {
namespace {

using Points = Eigen::Matrix<double, 3, Eigen::Dynamic>;
using Features = Eigen::Matrix<double, 2, Eigen::Dynamic>;

// The array expression the kernel replaces, as the pose estimator had it,
// on the same types: column blocks of 3 x N and 2 x N matrices (Eigen picks
// its order of summation by the types and the destination's layout).
Eigen::ArrayXd eigenResiduals(const Eigen::Matrix3d &R, const Eigen::Vector3d &offset,
                              const Points &allPoints, const Features &allFeatures,
                              Eigen::Index first, Eigen::Index n) {
  Points cameraPointStorage(3, 2 * n + 1);
  const auto points = allPoints.middleCols(first, n);
  const auto features = allFeatures.middleCols(first, n);
  auto cameraPoints = cameraPointStorage.leftCols(n);
  cameraPoints.noalias() = R * points;
  cameraPoints.colwise() -= offset;
  const auto inverseDepth = cameraPoints.row(2).array().inverse();
  Eigen::ArrayXd out(n);
  Eigen::Map<Eigen::Array<double, 1, Eigen::Dynamic>> residuals(out.data(), n);
  residuals = (cameraPoints.row(0).array() * inverseDepth - features.row(0).array()).square() +
              (cameraPoints.row(1).array() * inverseDepth - features.row(1).array()).square();
  return out;
}

// Mostly ordinary values with signed zeros, tiny and huge ones, infinities
// and NaN among them: a depth of +-0 or inf, products that overflow, sums
// whose sign of zero depends on their order.
double entry(std::mt19937 &generator) {
  const double special[] = {0.0,
                            -0.0,
                            1e-310,
                            -1e-310,
                            1e300,
                            -1e300,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            1.0 + 1e-16};
  std::uniform_real_distribution<double> uniform(-3.0, 3.0);
  const int p = std::uniform_int_distribution<int>(0, 49)(generator);
  return p < 10 ? special[p] : uniform(generator);
}

// Equal bits, any NaN matching any NaN (which NaN a sum of two keeps follows
// the compiler's operand order, which Eigen leaves open).
bool sameResidualBits(const double *a, const double *b, Eigen::Index n) {
  for (Eigen::Index i = 0; i < n; ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(a + i, b + i, sizeof(double)) != 0) return false;
  }
  return true;
}

// Both paths against Eigen's expression for every count up to 70 (each
// remainder of the four-wide path), on rotations and points with awkward
// entries as well as ordinary ones.
TEST(ReprojectionResiduals, MatchEigenExpressionBitForBit) {
  std::mt19937 generator(5);
  for (int trial = 0; trial < 4; ++trial) {
    for (Eigen::Index n = 0; n <= 70; ++n) {
      Eigen::Matrix3d R;
      Eigen::Vector3d offset;
      for (int k = 0; k < 9; ++k) R.data()[k] = trial == 0 ? entry(generator) : std::sin(k + n);
      for (int k = 0; k < 3; ++k) offset[k] = entry(generator);
      // The range scored starts at an odd column of the prepared matches.
      const Eigen::Index first = trial % 2;
      Points points(3, n + 1);
      Features features(2, n + 1);
      for (Eigen::Index i = 0; i < 3 * (n + 1); ++i) points.data()[i] = entry(generator);
      for (Eigen::Index i = 0; i < 2 * (n + 1); ++i) features.data()[i] = entry(generator);
      const Eigen::ArrayXd expected = eigenResiduals(R, offset, points, features, first, n);
      const Eigen::VectorXd x = points.row(0).segment(first, n).transpose(),
                            y = points.row(1).segment(first, n).transpose(),
                            z = points.row(2).segment(first, n).transpose(),
                            u = features.row(0).segment(first, n).transpose(),
                            v = features.row(1).segment(first, n).transpose();
      Eigen::ArrayXd out(n);
      reprojectionResidualsPortable(R.data(), offset.data(), x.data(), y.data(), z.data(), u.data(),
                                    v.data(), n, out.data());
      EXPECT_TRUE(sameResidualBits(out.data(), expected.data(), n)) << "portable n " << n;
      reprojectionResiduals(R.data(), offset.data(), x.data(), y.data(), z.data(), u.data(),
                            v.data(), n, out.data());
      EXPECT_TRUE(sameResidualBits(out.data(), expected.data(), n)) << "dispatch n " << n;
      if (!util::cpuHasAvx()) continue;
      avx::reprojectionResiduals(R.data(), offset.data(), x.data(), y.data(), z.data(), u.data(),
                                 v.data(), n, out.data());
      EXPECT_TRUE(sameResidualBits(out.data(), expected.data(), n)) << "avx n " << n;
    }
  }
}

}  // namespace
}  // namespace theia
