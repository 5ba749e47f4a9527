#include "tracker/features/root_refinement_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace tracker {
namespace {

// The scalar refinement of one root that every lane must match bit for bit:
// the value and its rounding bound side by side, the slope beside them.
bool referenceRootRefinement(const double *c, int degree, double low, double high, double *root) {
  constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
  const auto at = [&](double t) {
    double value = c[degree];
    for (int i = degree - 1; i >= 0; --i) value = value * t + c[i];
    return value;
  };
  const double atLow = at(low);
  const double atHigh = at(high);
  if (atHigh == 0.0) {
    *root = high;
    return true;
  }
  if (atLow != 0.0 && (atLow < 0.0) == (atHigh < 0.0)) return false;
  const bool lowNegative = atHigh > 0.0;
  double t = 0.5 * (low + high);
  double previousStep = high - low;
  for (int iteration = 0; iteration < 100; ++iteration) {
    double value = c[degree], magnitude = std::abs(c[degree]), slope = 0.0;
    for (int i = degree - 1; i >= 0; --i) {
      slope = slope * t + value;
      value = value * t + c[i];
      magnitude = magnitude * std::abs(t) + std::abs(c[i]);
    }
    if (std::abs(value) <= 4.0 * degree * kEpsilon * magnitude) break;
    if ((value < 0.0) == lowNegative) {
      low = t;
    } else {
      high = t;
    }
    double next = t - value / slope;
    if (!(next > low && next < high) || std::abs(2.0 * value) > std::abs(previousStep * slope)) {
      next = 0.5 * (low + high);
    }
    previousStep = next - t;
    const bool converged = std::abs(previousStep) <= 2.0 * kEpsilon * std::abs(next) ||
                           high - low <= 2.0 * kEpsilon * std::max(std::abs(low), std::abs(high));
    t = next;
    if (converged) break;
  }
  *root = t;
  return true;
}

// Product of (t - r) over `roots` times `leading`, increasing powers.
std::vector<double> polynomialWithRoots(const std::vector<double> &roots, double leading) {
  std::vector<double> c = {leading};
  for (double r : roots) {
    std::vector<double> next(c.size() + 1, 0.0);
    for (std::size_t i = 0; i < c.size(); ++i) {
      next[i + 1] += c[i];
      next[i] -= r * c[i];
    }
    c = next;
  }
  return c;
}

// Brackets of every kind side by side: around simple roots of polynomials of
// degrees 1 to 10 and of magnitudes from 1e-150 to 1e150, brackets without a
// sign change, a root exactly at `high` or at `low`, brackets of a double's
// width, and non-finite ends; one to four lanes used.
TEST(RootRefinementLanesTest, EveryLaneMatchesTheScalarRefinementBitForBit) {
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double infinity = std::numeric_limits<double>::infinity();
  int refined = 0, rejected = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const int degree = 1 + trial % 10;
    const double scale = std::pow(10.0, (trial % 7 == 0 ? 150.0 : 3.0) * u(rng));
    std::vector<double> roots(degree);
    for (double &r : roots) r = scale * u(rng);
    std::sort(roots.begin(), roots.end());
    const std::vector<double> c = polynomialWithRoots(roots, std::pow(10.0, 4.0 * u(rng)));
    double magnitudes[11];
    for (int i = 0; i <= degree; ++i) magnitudes[i] = std::abs(c[i]);
    const int count = 1 + (trial / 10) % kRootLanes;
    double low[kRootLanes], high[kRootLanes];
    for (int k = 0; k < count; ++k) {
      const double r = roots[(trial + k) % degree];
      const double width = std::abs(r) * std::pow(10.0, -16.0 * (0.5 + 0.5 * u(rng))) + 1e-300;
      low[k] = r - width * (0.5 + 0.5 * u(rng));
      high[k] = r + width * (0.5 + 0.5 * u(rng));
      switch ((trial + k) % 9) {
        case 0:
          high[k] = r;  // may vanish at high
          break;
        case 1:
          low[k] = r;  // a root at low belongs to the left
          break;
        case 2:
          low[k] = high[k] + std::abs(high[k]) + 1.0;  // no sign change, likely
          high[k] = low[k] + 1.0;
          break;
        case 3:
          high[k] = std::nextafter(low[k], infinity);
          break;
        case 4:
          if (trial % 50 == 4) high[k] = infinity;
          if (trial % 50 == 13) low[k] = -infinity;
          break;
        default:
          break;
      }
    }
    double lanes[kRootLanes], baseline[kRootLanes];
    bool lanesFound[kRootLanes], baselineFound[kRootLanes];
    refineRootsInLanes(c.data(), magnitudes, degree, low, high, count, lanes, lanesFound);
    refineRootsInLanesBaseline(c.data(), magnitudes, degree, low, high, count, baseline,
                               baselineFound);
    for (int k = 0; k < count; ++k) {
      double expected = 0.0;
      const bool found = referenceRootRefinement(c.data(), degree, low[k], high[k], &expected);
      ASSERT_EQ(lanesFound[k], found) << "trial " << trial << " lane " << k;
      ASSERT_EQ(baselineFound[k], found) << "trial " << trial << " lane " << k;
      if (!found) {
        ++rejected;
        continue;
      }
      ++refined;
      EXPECT_EQ(std::memcmp(&lanes[k], &expected, sizeof(double)), 0)
          << "trial " << trial << " lane " << k << ": " << lanes[k] << " vs " << expected;
      EXPECT_EQ(std::memcmp(&baseline[k], &expected, sizeof(double)), 0)
          << "trial " << trial << " lane " << k;
    }
  }
  // Both outcomes were exercised.
  EXPECT_GT(refined, 10000);
  EXPECT_GT(rejected, 1000);
}

}  // namespace
}  // namespace tracker
