/*
 * Checks that pseudoInverse returns exactly the bits of pseudoInverseByDecomposition, so the
 * written-out path can stand in for the decomposition without changing any result. Every case goes
 * through expectSameBits. The first test covers hand-picked matrices near each hand-over point,
 * and the second a fixed-seed random sweep of ray pairs at many parallaxes plus general matrices
 * of random scale.
 */
#include "odometry/visual_update/two_column_pseudo_inverse.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace odometry {
namespace {

using Eigen::Vector3d;

// The comma initializer with two column vectors fills M column by column, x first.
PseudoInverseInput columns(const Vector3d &x, const Vector3d &y) {
  PseudoInverseInput M;
  M << x, y;
  return M;
}

// Bit for bit, signed zeros and NaNs included.
void expectSameBits(const PseudoInverseInput &M, const std::string &name) {
  const PseudoInverse expected = pseudoInverseByDecomposition(M);
  const PseudoInverse got = pseudoInverse(M);
  // The check uses memcmp rather than == because == counts 0 and -0 as equal and NaN as unequal to
  // itself, so it could neither catch a wrong signed zero nor pass matching NaNs.
  EXPECT_EQ(std::memcmp(expected.data(), got.data(), sizeof(double) * 6), 0)
      << name << "\nM =\n"
      << M << "\nexpected\n"
      << expected << "\ngot\n"
      << got;
}

TEST(TwoColumnPseudoInverse, SpecialCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const Vector3d a = Vector3d(0.3, -0.2, 1.0).normalized();
  const Vector3d b = Vector3d(-0.1, 0.4, 1.0).normalized();
  // The cases sit where the written-out path must hand over or follow the library's branches: rank
  // 1, zero and negative-zero entries, zero columns, magnitudes near 1e200 and 1e-200, subnormals,
  // and non-finite entries.
  const struct {
    const char *name;
    PseudoInverseInput M;
  } cases[] = {
      {"two rays", columns(a, -b)},
      {"second column longer", columns(a, -2.0 * b)},
      {"equal norms", columns(Vector3d(1, 2, 3), Vector3d(3, 2, 1))},
      {"first entries negative", columns(-a, b)},
      {"parallel", columns(a, -a)},
      {"parallel, scaled", columns(a, 3.0 * a)},
      {"nearly parallel", columns(a, -(a + Vector3d(1e-9, -2e-9, 0)).normalized())},
      {"barely independent", columns(a, -(a + Vector3d(1e-15, 0, 0)))},
      {"zero entry in x", columns(Vector3d(0.5, 0.0, 1.0), -b)},
      {"zero entry in y", columns(a, Vector3d(-0.5, 0.0, -1.0))},
      {"zero first entries", columns(Vector3d(0.0, 0.5, 1.0), Vector3d(0.0, -0.5, 1.0))},
      {"axis rays", columns(Vector3d(0, 0, 1), Vector3d(1, 0, 0))},
      {"negative zero", columns(Vector3d(-0.0, 0.3, 1.0), Vector3d(0.2, -0.0, -1.0))},
      {"zero column", columns(a, Vector3d::Zero())},
      {"zero matrix", PseudoInverseInput::Zero()},
      {"huge", columns(1e200 * a, -1e200 * b)},
      {"small", columns(1e-200 * a, -1e-200 * b)},
      {"subnormal", columns(a, Vector3d(tiny, tiny, tiny))},
      {"mixed scales", columns(1e8 * a, -1e-8 * b)},
      {"NaN", columns(Vector3d(nan, 0.1, 1.0), b)},
      {"infinity", columns(a, Vector3d(0.1, inf, 1.0))},
  };
  for (const auto &c : cases) expectSameBits(c.M, c.name);
}

// Two unit rays as the two-view triangulation forms them (the second turned
// and negated), across small and large parallax, and general matrices of
// every scale and sign.
TEST(TwoColumnPseudoInverse, RandomCases) {
  // A fixed seed makes every failing case, which is named by its index, reproducible.
  std::mt19937_64 random(7);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::uniform_real_distribution<double> exponent(-12.0, 12.0);
  for (int i = 0; i < 20000; ++i) {
    const Vector3d fA = Vector3d(uniform(random), uniform(random), 1.0).normalized();
    const Vector3d fB = Vector3d(uniform(random), uniform(random), 1.0).normalized();
    // With the exponent uniform in [-12, 12], the turn angle runs from 1e-10 to 1e2 radians; an
    // exponent of 0 gives 1e-4.
    const double angle = std::pow(10.0, exponent(random) / 2.0 - 4.0);
    const Eigen::Matrix3d C =
        Eigen::AngleAxisd(angle,
                          Vector3d(normal(random), normal(random), normal(random)).normalized())
            .toRotationMatrix();
    expectSameBits(columns(fA, -C * fB), "rays " + std::to_string(i));
    // The same ray seen again through a small turn: nearly parallel columns.
    expectSameBits(columns(fA, -C * fA), "near-parallel rays " + std::to_string(i));
    PseudoInverseInput M;
    // Each entry is a normal sample scaled by 10^e with e in [-12, 12], so the entries of one
    // matrix can differ by about 24 orders of magnitude.
    for (int k = 0; k < 6; ++k) M.data()[k] = normal(random) * std::pow(10.0, exponent(random));
    expectSameBits(M, "general " + std::to_string(i));
  }
}

}  // namespace
}  // namespace odometry
