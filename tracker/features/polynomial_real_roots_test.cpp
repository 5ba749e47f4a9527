#include "tracker/features/polynomial_real_roots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace tracker {
namespace {

// Coefficients (increasing powers) of the product of (t - r) over the real
// roots and (t^2 - 2 a t + a^2 + b^2) over the complex pairs a +- bi.
std::vector<double> polynomialOf(const std::vector<double> &realRoots,
                                 const std::vector<std::pair<double, double>> &complexPairs,
                                 double leading) {
  std::vector<double> c = {leading};
  const auto multiply = [&c](const std::vector<double> &factor) {
    std::vector<double> product(c.size() + factor.size() - 1, 0.0);
    for (std::size_t i = 0; i < c.size(); ++i) {
      for (std::size_t j = 0; j < factor.size(); ++j) product[i + j] += c[i] * factor[j];
    }
    c = product;
  };
  for (double r : realRoots) multiply({-r, 1.0});
  for (const auto &[a, b] : complexPairs) multiply({a * a + b * b, -2.0 * a, 1.0});
  return c;
}

TEST(PolynomialRealRootsTest, FindsTheDistinctRealRootsInIncreasingOrder) {
  struct Case {
    const char *name;
    std::vector<double> roots;  // the distinct real roots, increasing
    std::vector<double> multiplicities;
    std::vector<std::pair<double, double>> complexPairs;
    double leading;
    double tolerance = 1e-9;  // relative, for a simple root
  };
  const std::vector<Case> cases = {
      {"five simple roots", {-3.0, -0.5, 0.1, 2.0, 7.0}, {}, {}, 1.0},
      {"four real roots among ten",
       {-1.2, 0.3, 0.35, 4.0},
       {},
       {{0.5, 0.2}, {-2.0, 1.0}, {1.0, 3.0}},
       -0.02},
      {"no real root", {}, {}, {{0.5, 0.2}, {-2.0, 1.0}, {1.0, 3.0}, {0.0, 0.5}, {3.0, 0.01}}, 5.0},
      {"ten real roots", {-4.0, -3.0, -2.0, -1.0, -0.5, 0.5, 1.0, 2.0, 3.0, 4.0}, {}, {}, 1.0},
      {"magnitudes far apart", {-2e4, 1e-4, 1.0, 3e3}, {}, {{0.0, 1.0}}, 1e-3},
      // Roots 1e-6 apart move by about 1e-9 per 1e-15 change of a
      // coefficient.
      {"close roots", {1.0, 1.0 + 1e-6, 2.0}, {}, {}, 1.0, 1e-7},
      {"a root at zero", {-1.0, 0.0, 2.5}, {}, {{1.0, 1.0}}, 1.0},
      {"a triple root", {-1.0, 2.0}, {1.0, 3.0}, {}, 1.0},
      {"a linear polynomial", {0.75}, {}, {}, -4.0},
      // The root bound 1 + max |c_i / c_n| lies just beyond the large root.
      {"a root near the root bound", {0.0, 1e6}, {}, {}, 1.0},
      {"roots close to zero on both sides", {-1e-4, 1e-4, 3.0}, {}, {{0.2, 0.1}}, 1.0, 1e-12},
  };
  for (const Case &c : cases) {
    std::vector<double> withMultiplicity;
    for (std::size_t i = 0; i < c.roots.size(); ++i) {
      const int times = c.multiplicities.empty() ? 1 : static_cast<int>(c.multiplicities[i]);
      for (int k = 0; k < times; ++k) withMultiplicity.push_back(c.roots[i]);
    }
    const std::vector<double> coefficients =
        polynomialOf(withMultiplicity, c.complexPairs, c.leading);
    const int degree = static_cast<int>(coefficients.size()) - 1;
    ASSERT_LE(degree, kMaxRealRootsDegree) << c.name;
    double roots[kMaxRealRootsDegree];
    const int count = polynomialRealRoots(coefficients.data(), degree, roots);
    ASSERT_EQ(count, static_cast<int>(c.roots.size())) << c.name;
    // A power of two scales every coefficient exactly: the roots must not
    // move by a bit, for huge and tiny coefficients alike.
    for (const double scale : {0x1p600, 0x1p-600}) {
      std::vector<double> scaled = coefficients;
      for (double &coefficient : scaled) coefficient *= scale;
      double scaledRoots[kMaxRealRootsDegree];
      ASSERT_EQ(polynomialRealRoots(scaled.data(), degree, scaledRoots), count) << c.name;
      EXPECT_EQ(std::memcmp(scaledRoots, roots, count * sizeof(double)), 0) << c.name << scale;
    }
    for (int i = 0; i < count; ++i) {
      // A root of multiplicity m is only determined to the m-th root of the
      // rounding error.
      const double tolerance =
          c.multiplicities.empty() || c.multiplicities[i] == 1.0 ? c.tolerance : 1e-4;
      EXPECT_NEAR(roots[i], c.roots[i], tolerance * std::max(1.0, std::abs(c.roots[i])))
          << c.name << ", root " << i;
    }
  }
}

// A root of even multiplicity may be missed (no sign change), but the
// simple roots are all found and nothing else is returned.
TEST(PolynomialRealRootsTest, DoubleRootAtMostOnce) {
  const std::vector<double> coefficients = polynomialOf({-2.0, 1.0, 1.0, 3.0}, {{0.0, 2.0}}, 1.0);
  double roots[kMaxRealRootsDegree];
  const int count = polynomialRealRoots(coefficients.data(), 6, roots);
  ASSERT_TRUE(count == 2 || count == 3) << count;
  EXPECT_NEAR(roots[0], -2.0, 1e-9);
  EXPECT_NEAR(roots[count - 1], 3.0, 1e-9);
  if (count == 3) {
    EXPECT_NEAR(roots[1], 1.0, 1e-6);
  }
}

TEST(PolynomialRealRootsTest, NegligibleLeadingCoefficientsLowerTheDegree) {
  // (t - 1)(t + 2) with zero and rounding-level coefficients above.
  const double zero[5] = {-2.0, 1.0, 1.0, 0.0, 0.0};
  const double tiny[4] = {-2.0, 1.0, 1.0, 1e-18};
  for (const double *c : {zero, tiny}) {
    double roots[kMaxRealRootsDegree];
    const int degree = c == zero ? 4 : 3;
    ASSERT_EQ(polynomialRealRoots(c, degree, roots), 2) << degree;
    EXPECT_NEAR(roots[0], -2.0, 1e-12);
    EXPECT_NEAR(roots[1], 1.0, 1e-12);
  }
}

TEST(PolynomialRealRootsTest, ConstantsAndNonFiniteCoefficientsHaveNoRoots) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char *name;
    std::vector<double> coefficients;
  };
  const std::vector<Case> cases = {{"a constant", {3.0}},
                                   {"zero", {0.0, 0.0, 0.0}},
                                   {"a NaN coefficient", {-2.0, nan, 1.0}},
                                   {"an infinite coefficient", {-2.0, 1.0, infinity}}};
  for (const Case &c : cases) {
    double roots[kMaxRealRootsDegree];
    EXPECT_EQ(polynomialRealRoots(c.coefficients.data(),
                                  static_cast<int>(c.coefficients.size()) - 1, roots),
              0)
        << c.name;
  }
}

}  // namespace
}  // namespace tracker
