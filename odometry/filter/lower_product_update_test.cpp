#include "odometry/filter/lower_product_update.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>

#include "odometry/filter/covariance_kernels.h"

namespace odometry {
namespace {

using Eigen::MatrixXd;

// Entries that stress the order of the sum: signed zeros (0 + -0 is +0, so
// a sum that starts from zero differs from one that starts from the first
// term), values that cancel or overflow only in some orders, and NaN and
// infinities (inf - inf and 0 inf make NaN).
MatrixXd awkwardEntries(Eigen::Index rows, Eigen::Index cols, std::mt19937 &generator) {
  const double special[] = {0.0,
                            -0.0,
                            1e-310,
                            -1e-310,
                            1e300,
                            -1e300,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            1.0 + 1e-16,
                            -1.0};
  std::uniform_real_distribution<double> uniform(-2.0, 2.0);
  std::uniform_int_distribution<int> pick(0, 39);
  MatrixXd X(rows, cols);
  for (Eigen::Index j = 0; j < cols; ++j) {
    for (Eigen::Index i = 0; i < rows; ++i) {
      const int p = pick(generator);
      X(i, j) = p < 11 ? special[p] : uniform(generator);
    }
  }
  return X;
}

// The same bits in every entry, where a NaN matches any NaN. Which NaN a
// sum of two NaNs keeps (the processor keeps its first operand's) follows
// the compiler's choice of operand order, which Eigen's own expression does
// not fix either: the same product evaluated on differently typed arguments
// gives NaNs of either sign. Everything else, signed zeros included, must be
// equal bit for bit.
bool identicalBits(const MatrixXd &a, const MatrixXd &b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    const double x = a.data()[i], y = b.data()[i];
    if (std::isnan(x) && std::isnan(y)) continue;
    if (std::memcmp(&x, &y, sizeof(double)) != 0) return false;
  }
  return true;
}

// Every size up to 70 (each remainder mod 4 of the AVX rows many times) and
// every depth the direct sum takes, against Eigen's expression: the
// dispatcher and both paths, on entries read through column strides wider
// than the rows.
TEST(LowerProductUpdate, MatchesEigenBitForBit) {
  std::mt19937 generator(11);
  for (Eigen::Index r = 1; r <= 9; ++r) {
    for (Eigen::Index m = 1; m <= 70; ++m) {
      const MatrixXd wideB = awkwardEntries(m + 3, r, generator),
                     wideT = awkwardEntries(m + 1, r, generator);
      const auto B = wideB.topRows(m);
      const auto T = wideT.topRows(m);
      const MatrixXd S0 = awkwardEntries(m, m, generator);
      MatrixXd expected = S0;
      expected.triangularView<Eigen::Lower>() += B * T.transpose();

      MatrixXd S = S0;
      addLowerProductTransposed(B, T, S);
      EXPECT_TRUE(identicalBits(S, expected)) << "dispatch m " << m << " r " << r;
      if (!lowerProductTransposedDirect(r)) continue;
      S = S0;
      lowerProductTransposedPortable(B.data(), wideB.outerStride(), T.data(), wideT.outerStride(),
                                     m, r, S.data(), S.outerStride());
      EXPECT_TRUE(identicalBits(S, expected)) << "portable m " << m << " r " << r;
      if (!avxKernelsTaken()) continue;
      S = S0;
      avx::lowerProductTransposed(B.data(), wideB.outerStride(), T.data(), wideT.outerStride(), m,
                                  r, S.data(), S.outerStride());
      EXPECT_TRUE(identicalBits(S, expected)) << "avx m " << m << " r " << r;
    }
  }
}

// The depths the filter's factored Jacobians have take the direct sum in
// this build (an SSE2 build of Eigen); depth 8 on is Eigen's.
TEST(LowerProductUpdate, TakesTheDirectSumBelowEightColumns) {
#if defined(EIGEN_VECTORIZE_SSE2) && !defined(EIGEN_VECTORIZE_AVX) && !defined(EIGEN_VECTORIZE_FMA)
  EXPECT_TRUE(lowerProductTransposedDirect(3));
  EXPECT_TRUE(lowerProductTransposedDirect(7));
#endif
  EXPECT_FALSE(lowerProductTransposedDirect(0));
  EXPECT_FALSE(lowerProductTransposedDirect(8));
}

TEST(LowerProductUpdate, RefusesMismatchedShapes) {
  MatrixXd S = MatrixXd::Zero(4, 4);
  EXPECT_THROW(addLowerProductTransposed(MatrixXd::Zero(4, 3), MatrixXd::Zero(4, 2), S),
               std::invalid_argument);
  EXPECT_THROW(addLowerProductTransposed(MatrixXd::Zero(3, 3), MatrixXd::Zero(3, 3), S),
               std::invalid_argument);
  MatrixXd notSquare = MatrixXd::Zero(4, 3);
  EXPECT_THROW(addLowerProductTransposed(MatrixXd::Zero(4, 3), MatrixXd::Zero(4, 3), notSquare),
               std::invalid_argument);
}

}  // namespace
}  // namespace odometry
