#include "odometry/filter/sparse_products.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "odometry/filter/covariance_kernels.h"

namespace odometry {
namespace {

using Eigen::MatrixXd;

// A random matrix with about a third of its entries zero, one row empty and
// a few -0 entries (zeros to the product, but not to a sum).
MatrixXd randomSparse(int rows, int cols, std::mt19937 &generator) {
  std::uniform_real_distribution<double> uniform(-2.0, 2.0);
  MatrixXd A(rows, cols);
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) {
      const double u = uniform(generator);
      A(i, j) = std::abs(u) < 0.6 ? 0.0 : (std::abs(u) < 0.65 ? -0.0 : u);
    }
  }
  A.row(rows / 2).setZero();
  return A;
}

SparseRows sparseRowsOf(const MatrixXd &A) {
  SparseRows out;
  out.reset(static_cast<int>(A.rows()), static_cast<int>(A.cols()));
  for (int i = 0; i < A.rows(); ++i) {
    for (int k = 0; k < A.cols(); ++k) {
      if (A(i, k) != 0.0) out.add(i, k, A(i, k));
    }
  }
  out.finish();
  return out;
}

// Finite, with exact zeros and -0 entries, whose products cancel to zeros.
MatrixXd randomDense(int rows, int cols, std::mt19937 &generator) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  MatrixXd X(rows, cols);
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) {
      const double u = uniform(generator);
      X(i, j) = std::abs(u) < 0.05 ? -0.0 : (std::abs(u) < 0.1 ? 0.0 : u * 1e3);
    }
  }
  return X;
}

bool sameBits(const MatrixXd &a, const MatrixXd &b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

// The shapes cover the inertial sizes and the noise depth, and widths whose
// blocks leave Eigen's paired rows and columns in different places.
TEST(SparseProducts, MatchEigenBitForBit) {
  std::mt19937 generator(11);
  const int shapes[][2] = {{16, 16}, {17, 17}, {19, 19}, {20, 20}, {19, 12}, {20, 12}, {6, 16}};
  for (const auto &shape : shapes) {
    for (int m : {2, 3, 5, 16, 19, 20, 22, 50, 141, 143, 303, 577, 1001}) {
      SCOPED_TRACE(testing::Message() << shape[0] << " x " << shape[1] << ", m " << m);
      const MatrixXd A = randomSparse(shape[0], shape[1], generator);
      const SparseRows sparse = sparseRowsOf(A);

      const MatrixXd X = randomDense(shape[1], m, generator);
      const ProductOrder left = eigenProductOrder(shape[0], shape[1], m);
      ASSERT_TRUE(left.known);
      MatrixXd expected(shape[0], m), actual(shape[0], m);
      expected.noalias() = A * X;
      std::vector<double> work;
      sparseTimesDense(sparse, X.data(), X.outerStride(), m, actual.data(), actual.outerStride(),
                       left, work);
      EXPECT_TRUE(sameBits(actual, expected)) << "A X";

      const MatrixXd Z = randomDense(m, shape[1], generator);
      const ProductOrder right = eigenProductOrder(m, shape[1], shape[0]);
      ASSERT_TRUE(right.known);
      MatrixXd expectedRight(m, shape[0]), actualRight(m, shape[0]);
      expectedRight.noalias() = Z * A.transpose();
      denseTimesSparseTransposed(Z.data(), Z.outerStride(), m, sparse, actualRight.data(),
                                 actualRight.outerStride(), right);
      EXPECT_TRUE(sameBits(actualRight, expectedRight)) << "X A'";
    }
  }
}

// A pattern built out of order would give another matrix than the one meant.
TEST(SparseProducts, PatternRefusesEntriesOutOfOrder) {
  const int bad[][2][2] = {{{1, 2}, {0, 3}},   // an earlier row
                           {{0, 3}, {0, 3}},   // a repeated column
                           {{0, 3}, {0, 1}},   // a decreasing column
                           {{0, 1}, {4, 0}},   // a row outside
                           {{0, 1}, {1, 4}}};  // a column outside
  for (const auto &entries : bad) {
    SparseRows pattern;
    pattern.reset(4, 4);
    pattern.add(entries[0][0], entries[0][1], 1.0);
    EXPECT_THROW(pattern.add(entries[1][0], entries[1][1], 1.0), std::invalid_argument);
  }
}

// Negative sizes would turn into huge size_t work sizes, and INT_MAX rows
// would overflow the int count of row starts.
TEST(SparseProducts, PatternRefusesShapesItCannotHold) {
  const int most = std::numeric_limits<int>::max();
  const int shapes[][2] = {{-1, 3}, {3, -1}, {most, 3}};
  for (const auto &shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape[0] << " x " << shape[1]);
    SparseRows A;
    EXPECT_THROW(A.reset(shape[0], shape[1]), std::invalid_argument);
  }
  SparseRows empty;
  empty.reset(0, 0);
  empty.finish();
  EXPECT_EQ(std::vector<int>{0}, empty.start);
}

// Every entry in turn, over shapes inside and past the 4 x 4 tiles, with
// column strides longer than the blocks: a sign flip in A (bits, not value,
// for zeros), a NaN in both blocks (mirrored but not finite) and an inf in B
// alone. The copy of B must be exact throughout.
TEST(SparseProducts, ScanCrossBlocksFindsEveryMismatchAndNonFiniteEntry) {
  std::mt19937 generator(3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const int shapes[][2] = {{0, 5}, {1, 17}, {4, 4}, {5, 3}, {8, 16}, {11, 17}, {37, 19}, {9, 20}};
  for (const auto &shape : shapes) {
    const int m = shape[0], n = shape[1];
    MatrixXd B = randomDense(m + 3, n, generator);
    MatrixXd A = MatrixXd::Zero(n + 2, m);
    A.topRows(n) = B.topRows(m).transpose();
    std::vector<double> copy(static_cast<size_t>(m) * n);
    auto scan = [&](const MatrixXd &b, const MatrixXd &a) {
      std::fill(copy.begin(), copy.end(), 7.0);
      const CrossScan chosen =
          scanCrossBlocks(b.data(), b.outerStride(), a.data(), a.outerStride(), m, n, copy.data());
      // memcmp must not be handed the null data of an empty copy.
      EXPECT_TRUE(copy.empty() || std::memcmp(copy.data(), MatrixXd(b.topRows(m)).data(),
                                              sizeof(double) * copy.size()) == 0);
      if (avxKernelsTaken()) {
        const CrossScan wide = avx::scanCrossBlocks(b.data(), b.outerStride(), a.data(),
                                                    a.outerStride(), m, n, copy.data());
        EXPECT_EQ(wide.finite, chosen.finite);
        EXPECT_EQ(wide.mirrored, chosen.mirrored);
      }
      return chosen;
    };
    SCOPED_TRACE(testing::Message() << m << " x " << n);
    const CrossScan clean = scan(B, A);
    EXPECT_TRUE(clean.finite && clean.mirrored);
    for (int r = 0; r < m; ++r) {
      for (int k = 0; k < n; ++k) {
        SCOPED_TRACE(testing::Message() << "entry " << r << ", " << k);
        MatrixXd a = A, b = B;
        a(k, r) = -a(k, r);
        CrossScan found = scan(B, a);
        EXPECT_TRUE(found.finite && !found.mirrored);
        a(k, r) = b(r, k) = nan;
        found = scan(b, a);
        EXPECT_TRUE(!found.finite && found.mirrored);
        a(k, r) = A(k, r);
        b(r, k) = inf;
        found = scan(b, a);
        EXPECT_TRUE(!found.finite && !found.mirrored);
      }
    }
    // Rows past m and entries of A past n are outside the blocks.
    MatrixXd b = B, a = A;
    b(m + 2, n - 1) = nan;
    if (m > 0) a(n + 1, m - 1) = inf;
    const CrossScan outside = scan(b, a);
    EXPECT_TRUE(outside.finite && outside.mirrored);
  }
}

// Eigen's matrix-vector code takes a single column; its order is not the one
// described.
TEST(SparseProducts, OrderUnknownForVectorShapes) {
  EXPECT_FALSE(eigenProductOrder(20, 20, 1).known);
  EXPECT_FALSE(eigenProductOrder(1, 20, 20).known);
}

// Both paths, over heights that reach the wide path's strips, its fours and
// its single rows.
TEST(SparseProducts, AllFiniteFindsEveryInfAndNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  for (int rows : {3, 23, 40}) {
    MatrixXd X = MatrixXd::Constant(rows, 5, -0.0);
    X(rows - 1, 1) = 1e308;
    auto both = [&](const MatrixXd &Y, Eigen::Index cols) {
      const bool chosen = allFinite(Y.data(), Y.outerStride(), Y.rows(), cols);
      if (avxKernelsTaken()) {
        EXPECT_EQ(avx::allFinite(Y.data(), Y.outerStride(), Y.rows(), cols), chosen);
      }
      return chosen;
    };
    EXPECT_TRUE(both(X, 5));
    for (double bad : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
      for (int i : {0, rows / 2, rows - 1}) {
        SCOPED_TRACE(testing::Message() << rows << " rows, " << bad << " in row " << i);
        MatrixXd Y = X;
        Y(i, 4) = bad;
        EXPECT_FALSE(both(Y, 5));
        // Outside the block asked about, it does not count.
        EXPECT_TRUE(both(Y, 4));
      }
    }
  }
}

}  // namespace
}  // namespace odometry
