#include "tracker/features/polynomial_lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace tracker {
namespace {

// Chains of polynomials of falling degrees, as a Sturm chain has them, each
// evaluated in its lane with the bits of its own scalar Horner scheme: at
// points of every magnitude and sign, zero included, and with zero
// coefficients (of either sign) below the leading ones. The sign bits are
// those of the scalar comparisons, a NaN value being neither negative nor
// zero.
TEST(PolynomialLanesTest, ValuesAndSignsMatchTheScalarHornerSchemeBitForBit) {
  std::mt19937 rng(6);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 3000; ++trial) {
    const int length = 1 + trial % kPolynomialLanes;
    double c[kPolynomialLanes][kPolynomialLaneDegree + 1] = {};
    int degrees[kPolynomialLanes];
    PolynomialLanes lanes;
    lanes.groups = (length + 3) / 4;
    for (int k = 0; k < length; ++k) {
      degrees[k] = std::max(0, kPolynomialLaneDegree - k - (trial / 7) % 3);
      for (int i = 0; i <= degrees[k]; ++i) {
        const double pick = u(rng);
        c[k][i] = pick > 0.8 ? 0.0 : pick < -0.9 ? -0.0 : u(rng) * std::pow(10.0, 6.0 * u(rng));
      }
      if (trial % 13 == 0 && k == length / 2) c[k][0] = std::nan("");
      if (c[k][degrees[k]] == 0.0) c[k][degrees[k]] = 1.0;
      if (k % 4 == 0) lanes.degrees[k / 4] = degrees[k];
      for (int i = 0; i <= degrees[k]; ++i) lanes.coefficients[k / 4][i][k % 4] = c[k][i];
    }
    const double t = trial % 11 == 0 ? 0.0 : u(rng) * std::pow(10.0, 4.0 * u(rng));
    for (bool baseline : {false, true}) {
      double values[kPolynomialLanes];
      LaneSigns signs;
      if (baseline) {
        evaluatePolynomialLanesBaseline(lanes, t, values, &signs);
      } else {
        evaluatePolynomialLanes(lanes, t, values, &signs);
      }
      EXPECT_EQ(signs.negative >> (4 * lanes.groups), 0u) << "trial " << trial;
      EXPECT_EQ(signs.zero >> (4 * lanes.groups), 0u) << "trial " << trial;
      for (int k = 0; k < length; ++k) {
        double expected = c[k][degrees[k]];
        for (int i = degrees[k] - 1; i >= 0; --i) expected = expected * t + c[k][i];
        EXPECT_EQ(std::memcmp(&values[k], &expected, sizeof(double)), 0)
            << "trial " << trial << " polynomial " << k << (baseline ? " baseline" : "");
        EXPECT_EQ((signs.negative >> k) & 1u, expected < 0.0 ? 1u : 0u) << "trial " << trial;
        EXPECT_EQ((signs.zero >> k) & 1u, expected == 0.0 ? 1u : 0u) << "trial " << trial;
      }
    }
  }
}

}  // namespace
}  // namespace tracker
