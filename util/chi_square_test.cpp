/*
 * Checks chiSquare95 against Boost's chi-square quantile for every table entry and beyond it,
 * against known values, for strict growth, and against the Wilson-Hilferty approximation at 1000
 * degrees of freedom.
 */
#include "util/chi_square.h"

#include <gtest/gtest.h>

#include <boost/math/distributions/chi_squared.hpp>
#include <cmath>

namespace util {
namespace {

double boostQuantile(std::size_t dof) {
  const boost::math::chi_squared_distribution<double> distribution(static_cast<double>(dof));
  return boost::math::quantile(distribution, 0.95);
}

// Relative tolerance: the allowed gap scales with the size of the expected value.
void expectRelativelyNear(double actual, double expected, double tolerance) {
  EXPECT_LE(std::abs(actual - expected), tolerance * std::abs(expected))
      << "actual " << actual << " expected " << expected;
}

TEST(ChiSquareTest, EveryEntryIsTheNinetyFivePercentQuantile) {
  EXPECT_EQ(chiSquare95(0), 0.0);
  for (std::size_t dof = 1; dof <= kChiSquare95TableMax; ++dof) {
    SCOPED_TRACE(dof);
    expectRelativelyNear(chiSquare95(dof), boostQuantile(dof), 1e-14);
    const boost::math::chi_squared_distribution<double> distribution(static_cast<double>(dof));
    // Checks from the other side as well: the CDF at the returned value must be 0.95.
    EXPECT_NEAR(boost::math::cdf(distribution, chiSquare95(dof)), 0.95, 1e-14);
  }
}

TEST(ChiSquareTest, KnownValues) {
  const struct {
    std::size_t dof;
    double value;
  } cases[] = {{1, 3.841458820694124},  {2, 5.991464547107981},  {3, 7.814727903251177},
               {10, 18.30703805327515}, {50, 67.50480654954127}, {100, 124.3421134040042},
               {200, 233.9942688923248}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dof);
    expectRelativelyNear(chiSquare95(c.dof), c.value, 1e-14);
  }
}

TEST(ChiSquareTest, IncreasesStrictly) {
  // Runs up to 205, so the step from the last table entry, 200, to the first computed value, 201,
  // must also be an increase.
  for (std::size_t dof = 1; dof <= kChiSquare95TableMax + 5; ++dof) {
    EXPECT_LT(chiSquare95(dof - 1), chiSquare95(dof)) << dof;
  }
}

TEST(ChiSquareTest, BeyondTheTableIsComputed) {
  for (std::size_t dof : {201, 250, 1000}) {
    SCOPED_TRACE(dof);
    expectRelativelyNear(chiSquare95(dof), boostQuantile(dof), 1e-14);
  }
  // Wilson-Hilferty: k (1 - 2/(9k) + z sqrt(2/(9k)))^3, z the normal 95 % point.
  const double k = 1000, z = 1.6448536269514722;
  const double approx = k * std::pow(1 - 2 / (9 * k) + z * std::sqrt(2 / (9 * k)), 3);
  // The approximation is only close, hence a tolerance of 1e-4 rather than 1e-14.
  expectRelativelyNear(chiSquare95(1000), approx, 1e-4);
}

}  // namespace
}  // namespace util
