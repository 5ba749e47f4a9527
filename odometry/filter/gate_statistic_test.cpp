#include "odometry/filter/gate_statistic.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace odometry {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// A random symmetric positive semi-definite HPH of rank `rank` (H P H' of a
// track seen with few poses has rank below m), stored with `extraRows` more
// rows than m, and a random innovation.
struct GateCase {
  MatrixXd storage;
  VectorXd y;
  Eigen::Index m;
  GateCase(Eigen::Index m, Eigen::Index rank, Eigen::Index extraRows) : m(m) {
    std::mt19937 random(static_cast<unsigned>(100 * m + rank));
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const MatrixXd A = MatrixXd::NullaryExpr(m, rank, [&] { return 0.01 * uniform(random); });
    storage = MatrixXd::NullaryExpr(m + extraRows, m, [&] { return uniform(random); });
    storage.topRows(m) = A * A.transpose();
    y = VectorXd::NullaryExpr(m, [&] { return 0.01 * uniform(random); });
  }
  bool run(double v, double &value) const {
    return isotropicGateStatistic(storage.data(), storage.outerStride(), m, v, y.data(), work,
                                  value);
  }
  mutable std::vector<double> work;
};

// The portable order written out: right-looking Cholesky with y carried as
// an extra column, the squares summed as each whitened entry appears.
double referenceStatistic(const GateCase &c, double v) {
  const Eigen::Index m = c.m;
  MatrixXd S(m, m + 1);
  S.leftCols(m) = c.storage.topRows(m);
  for (Eigen::Index j = 0; j < m; ++j) S(j, j) += v;
  S.col(m) = c.y;
  double sum = 0.0;
  for (Eigen::Index k = 0; k < m; ++k) {
    const double diagonal = std::sqrt(S(k, k));
    const double inverse = 1.0 / diagonal;
    for (Eigen::Index i = k + 1; i < m; ++i) S(i, k) *= inverse;
    const double whitened = S(k, m) / diagonal;
    sum += whitened * whitened;
    for (Eigen::Index i = k + 1; i < m; ++i) S(i, m) -= S(i, k) * whitened;
    for (Eigen::Index j = k + 1; j < m; ++j) {
      for (Eigen::Index i = j; i < m; ++i) S(i, j) -= S(i, k) * S(j, k);
    }
  }
  return sum;
}

// Sizes around the vector widths, the filter's track sizes (mono 2 per
// pose, stereo 4), rank-deficient projections, longer columns.
TEST(GateStatistic, MatchesTheOrderedReferenceBitForBitAndTheLdltStatistic) {
  struct Shape {
    Eigen::Index m, rank, extraRows;
  };
  const Shape shapes[] = {{1, 1, 0},  {2, 1, 0},   {3, 3, 2},   {4, 2, 0},  {5, 5, 1},
                          {7, 3, 0},  {8, 8, 0},   {9, 2, 3},   {16, 6, 0}, {17, 17, 1},
                          {40, 9, 0}, {42, 14, 5}, {84, 21, 0}, {85, 85, 0}};
  const double v = 2.5e-5;
  for (const Shape &s : shapes) {
    SCOPED_TRACE(testing::Message() << "m " << s.m << " rank " << s.rank);
    const GateCase c(s.m, s.rank, s.extraRows);
    double value = -1.0;
    ASSERT_TRUE(c.run(v, value));
    const double reference = referenceStatistic(c, v);
    EXPECT_EQ(0, std::memcmp(&value, &reference, sizeof value));
    MatrixXd S = c.storage.topRows(s.m);
    S.diagonal().array() += v;
    const double ldlt = c.y.dot(S.ldlt().solve(c.y));
    EXPECT_NEAR(value, ldlt, 1e-12 * ldlt);
  }
}

// What the gate must hand to the pivoted path: S without a Cholesky factor
// (indefinite, singular), entries or noise that are not finite, no rows.
TEST(GateStatistic, RefusesWhatHasNoFiniteCholeskyStatistic) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *name;
    double v;
    Eigen::Index row, col;  // an entry of HPH to overwrite (-1: none)
    double entry;
  };
  const Case cases[] = {{"negative noise", -1.0, -1, -1, 0.0},
                        {"zero noise on a singular HPH", 0.0, -1, -1, 0.0},
                        {"infinite noise", inf, -1, -1, 0.0},
                        {"NaN noise", nan, -1, -1, 0.0},
                        {"NaN diagonal", 1e-4, 3, 3, nan},
                        {"NaN below the diagonal", 1e-4, 5, 1, nan},
                        {"infinite below the diagonal", 1e-4, 5, 1, inf},
                        {"infinite diagonal", 1e-4, 3, 3, inf},
                        {"diagonal overflowing with the noise", 1e308, 3, 3, 1e308},
                        {"negative late pivot", 1e-4, 7, 7, -1.0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    GateCase c(8, 3, 0);
    if (k.row >= 0) c.storage(k.row, k.col) = k.entry;
    double value = 123.0;
    EXPECT_FALSE(c.run(k.v, value));
    EXPECT_EQ(123.0, value);
  }
  const GateCase empty(0, 0, 0);
  double value = 123.0;
  EXPECT_FALSE(empty.run(1e-4, value));
}

// A row count whose m (m + 1) work size wraps must not reach the factor.
TEST(GateStatistic, RefusesARowCountWhoseStorageOverflows) {
  const double entry = 1.0;
  std::vector<double> work;
  double value = 123.0;
  for (const std::ptrdiff_t m :
       {std::ptrdiff_t{3037000500}, std::numeric_limits<std::ptrdiff_t>::max()}) {
    SCOPED_TRACE(m);
    EXPECT_THROW(isotropicGateStatistic(&entry, 1, m, 1.0, &entry, work, value),
                 std::invalid_argument);
  }
  EXPECT_EQ(123.0, value);
}

}  // namespace
}  // namespace odometry
