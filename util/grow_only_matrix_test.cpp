#include "util/grow_only_matrix.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

namespace util {
namespace {

using Eigen::MatrixXd;

// Reshaped down and up again, the matrix reads exactly what was last
// written at its current shape, never entries left from a larger one.
TEST(GrowOnlyMatrixTest, ReshapingKeepsStorageAndShowsOnlyTheNewEntries) {
  GrowOnlyMatrix M;
  EXPECT_EQ(M.rows(), 0);
  EXPECT_EQ(M.cols(), 0);
  M = MatrixXd::Constant(6, 5, 7.0);
  const double *storage = M.data();
  const MatrixXd small = MatrixXd::Random(3, 4);
  M = small;
  EXPECT_EQ(M.data(), storage);
  EXPECT_EQ(M.rows(), 3);
  EXPECT_EQ(M.cols(), 4);
  EXPECT_EQ(MatrixXd(M), small);
  M.setZero(4, 7);
  EXPECT_EQ(M.data(), storage);
  EXPECT_TRUE((M.array() == 0.0).all());
  M.setZero(10, 10);  // grows
  EXPECT_GE(M.capacity(), 100);
  EXPECT_TRUE((M.array() == 0.0).all());
  M.resize(0, 3);
  EXPECT_EQ(M.size(), 0);
  EXPECT_EQ(M.cols(), 3);
}

// Copies own their entries; a moved-from matrix keeps a valid view.
TEST(GrowOnlyMatrixTest, CopiesAndMovesAreIndependent) {
  GrowOnlyMatrix a = MatrixXd::Random(4, 3);
  GrowOnlyMatrix b = a;
  EXPECT_NE(a.data(), b.data());
  b(0, 0) = a(0, 0) + 1.0;
  EXPECT_NE(a(0, 0), b(0, 0));
  const MatrixXd before = a;
  GrowOnlyMatrix c = std::move(a);
  EXPECT_EQ(MatrixXd(c), before);
  a.setZero(2, 2);
  EXPECT_TRUE((a.array() == 0.0).all());
  EXPECT_EQ(MatrixXd(c), before);
  c = b;
  EXPECT_EQ(MatrixXd(c), MatrixXd(b));
}

// Products on the view give the same bits as on a plain matrix.
TEST(GrowOnlyMatrixTest, ProductsMatchPlainMatricesBitForBit) {
  const MatrixXd A = MatrixXd::Random(13, 9), B = MatrixXd::Random(9, 11);
  GrowOnlyMatrix a, b, c;
  a.setZero(20, 20);  // larger first, so the views start inside used storage
  a = A;
  b = B;
  c.resize(13, 11);
  c.noalias() = a * b;
  const MatrixXd expected = A * B;
  EXPECT_EQ(MatrixXd(c), expected);
  GrowOnlyVector v;
  v.setZero(9);
  v(2) = 1.5;
  EXPECT_EQ(v.size(), 9);
  EXPECT_EQ(v.cols(), 1);
  EXPECT_EQ(Eigen::VectorXd(a * v), Eigen::VectorXd(A * Eigen::VectorXd(v)));
}

}  // namespace
}  // namespace util
