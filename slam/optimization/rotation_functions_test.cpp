/*
 * Checks the quaternion rotation functions against Eigen's quaternions, the shared w-first helper
 * and finite differences. Quaternions here are Vector4d in x, y, z, w order, so every comparison
 * with Eigen::Quaterniond reorders them through its w-first constructor. Each analytic derivative
 * is checked against a column of testing_support::numericJacobian taken at the same point. Several
 * cases scale the input off unit length, so the derivatives are those of the raw four values and
 * not of a normalised quaternion. Fixed seeds make every run draw the same cases.
 */
#include "slam/optimization/rotation_functions.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>

#include "testing/finite_difference.h"
#include "util/transform.h"

namespace slam {
namespace optimization {
namespace {

// Lets Eigen results be compared directly with the Vector4d values the tested functions take and
// return.
Eigen::Vector4d stored(const Eigen::Quaterniond &q) { return q.coeffs(); }  // x, y, z, w

// Normalising four independent standard normals gives a direction spread evenly over the unit
// 3-sphere.
Eigen::Vector4d randomUnitQuaternion(std::mt19937 &random) {
  std::normal_distribution<double> normal;
  Eigen::Vector4d q(normal(random), normal(random), normal(random), normal(random));
  return q.normalized();
}

TEST(RotationFunctionsTest, RotationMatchesEigenAndDerivativesMatchDifferences) {
  std::mt19937 random(3);
  for (int trial = 0; trial < 20; ++trial) {
    // Off the unit sphere too: the derivatives are those of the stored values.
    const Eigen::Vector4d q = randomUnitQuaternion(random) * (trial % 2 == 0 ? 1.0 : 1.3);
    std::array<Eigen::Matrix3d, 4> derivatives;
    const Eigen::Matrix3d r = rotationAndDerivatives(q, derivatives);
    // Only even trials, where q has unit length, are compared with Eigen's rotation matrix.
    if (trial % 2 == 0) {
      const Eigen::Quaterniond eigen(q(3), q(0), q(1), q(2));
      EXPECT_TRUE(r.isApprox(eigen.toRotationMatrix(), 1e-12));
    }
    // R(q) with and without its derivatives and the shared helper (w first)
    // agree to the last bit: the map optimisation's results must not depend
    // on which one ran.
    const Eigen::Matrix3d shared =
        util::quaternionToRotationMatrix(Eigen::Vector4d(q(3), q(0), q(1), q(2)));
    // EXPECT_EQ demands bitwise equality, not closeness.
    EXPECT_EQ(rotation(q), shared);
    EXPECT_EQ(r, shared);
    for (int k = 0; k < 4; ++k) {
      // Flattens R(x) column-major into nine values, so column k of the 9×4 numeric Jacobian holds
      // ∂R/∂q_k.
      const auto entry = [&](const Eigen::VectorXd &x) {
        const Eigen::Matrix3d m = rotation(x);
        return Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(m.data(), 9));
      };
      const Eigen::MatrixXd numeric = ::testing_support::numericJacobian(entry, q);
      // Map reads those nine values back column-major, so entry (i, j) lines up with
      // derivatives[k](i, j).
      const Eigen::Matrix3d column = Eigen::Map<const Eigen::Matrix3d>(numeric.col(k).data());
      EXPECT_TRUE(derivatives[k].isApprox(column, 1e-7)) << "component " << k;
    }
  }
}

TEST(RotationFunctionsTest, DerivativeProductsMatchDifferences) {
  std::mt19937 random(5);
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 20; ++trial) {
    const Eigen::Vector4d q = randomUnitQuaternion(random) * (trial % 2 == 0 ? 1.0 : 0.7);
    const Eigen::Vector3d v(normal(random), normal(random), normal(random));
    // Column k of the 3×4 Jacobian of R(x)·v is (∂R/∂q_k)·v; rotatedBack gives the same for Rᵀ·v.
    const auto rotated = [&](const Eigen::VectorXd &x) { return Eigen::VectorXd(rotation(x) * v); };
    const auto rotatedBack = [&](const Eigen::VectorXd &x) {
      return Eigen::VectorXd(rotation(x).transpose() * v);
    };
    EXPECT_TRUE(rotationDerivativesTimes(q, v).isApprox(
        ::testing_support::numericJacobian(rotated, q), 1e-7));
    EXPECT_TRUE(transposedRotationDerivativesTimes(q, v).isApprox(
        ::testing_support::numericJacobian(rotatedBack, q), 1e-7));
    // The same numbers as the four derivative matrices give.
    std::array<Eigen::Matrix3d, 4> derivatives;
    rotationAndDerivatives(q, derivatives);
    for (int k = 0; k < 4; ++k) {
      // Both sides are analytic and differ only by rounding, hence the 1e-14 tolerance.
      EXPECT_TRUE(rotationDerivativesTimes(q, v).col(k).isApprox(derivatives[k] * v, 1e-14));
      EXPECT_TRUE(transposedRotationDerivativesTimes(q, v).col(k).isApprox(
          derivatives[k].transpose() * v, 1e-14));
    }
  }
}

TEST(RotationFunctionsTest, ProductMatricesMatchTheHamiltonProduct) {
  std::mt19937 random(4);
  for (int trial = 0; trial < 10; ++trial) {
    const Eigen::Vector4d a = randomUnitQuaternion(random);
    const Eigen::Vector4d b = randomUnitQuaternion(random);
    const Eigen::Quaterniond ea(a(3), a(0), a(1), a(2)), eb(b(3), b(0), b(1), b(2));
    const Eigen::Vector4d expected = stored(ea * eb);
    // The Hamilton product is linear in each factor, so a·b equals L(a)·b and also R(b)·a.
    EXPECT_TRUE((leftProductMatrix(a) * b).isApprox(expected, 1e-12));
    EXPECT_TRUE((rightProductMatrix(b) * a).isApprox(expected, 1e-12));
    EXPECT_TRUE(quaternionProduct(a, b).isApprox(expected, 1e-12));
    EXPECT_TRUE(conjugate(a).isApprox(stored(ea.conjugate()), 1e-15));
  }
}

TEST(RotationFunctionsTest, QuaternionLogSpecialCases) {
  // The identity and its negative are the same zero rotation, and both must give an exact zero
  // vector.
  EXPECT_EQ(quaternionLog(Eigen::Vector4d(0, 0, 0, 1)), Eigen::Vector3d::Zero());
  EXPECT_EQ(quaternionLog(Eigen::Vector4d(0, 0, 0, -1)), Eigen::Vector3d::Zero());

  // Angle θ about a unit axis n gives θ·n, up to just below π, and −q the same.
  const Eigen::Vector3d axis = Eigen::Vector3d(1, -2, 0.5).normalized();
  for (const double angle : {1e-3, 0.1, 1.0, 2.5, 3.1, M_PI - 1e-6}) {
    // An AngleAxis quaternion has w = cos(θ/2), positive for every angle in this list.
    const Eigen::Vector4d q = stored(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis)));
    EXPECT_TRUE(quaternionLog(q).isApprox(angle * axis, 1e-5)) << angle;
    // −q is the same rotation; the log must still give θ·n, not a turn of 2π − θ about −n.
    EXPECT_TRUE(quaternionLog(-q).isApprox(quaternionLog(q), 1e-12)) << angle;
  }

  // At |w| = 0.99999 the small-angle form 2·vec(q) takes over; the exact
  // form 2·acos(w)/√(1 − w²)·vec(q) would differ by a relative 3.3e-6 there,
  // the jump the threshold accepts.
  const double w = 0.99999;
  // A unit quaternion with w exactly 0.99999 and x = √(1 − w²) ≈ 0.004472.
  const Eigen::Vector4d atThreshold(std::sqrt(1 - w * w), 0, 0, w);
  const double small = quaternionLog(atThreshold)(0);
  // Exact equality shows the threshold itself falls to the small-angle branch.
  EXPECT_EQ(small, 2 * atThreshold(0));
  const double exact = 2 * std::acos(w) / std::sqrt(1 - w * w) * atThreshold(0);
  // The ratio is θ/sin θ ≈ 1 + θ²/6 with θ = acos(0.99999) ≈ 0.004472, so θ² ≈ 2e-5 and the jump ≈
  // 3.3e-6.
  EXPECT_NEAR((exact - small) / small, 3.3e-6, 0.1e-6);
  const double below = 0.999989;
  const Eigen::Vector4d justBelow(std::sqrt(1 - below * below), 0, 0, below);
  // Just below the threshold the exact form runs; EXPECT_DOUBLE_EQ allows only a few ulps of
  // difference.
  EXPECT_DOUBLE_EQ(quaternionLog(justBelow)(0),
                   2 * std::acos(below) / std::sqrt(1 - below * below) * justBelow(0));
}

TEST(RotationFunctionsTest, LogAndHalfErrorJacobiansMatchDifferences) {
  std::mt19937 random(5);
  for (int trial = 0; trial < 20; ++trial) {
    const Eigen::Vector4d a = randomUnitQuaternion(random);
    const Eigen::Vector4d b = randomUnitQuaternion(random);
    Matrix34d analytic;
    // Passing a matrix pointer also fills the 3×4 Jacobian of the log with respect to the four
    // stored values.
    quaternionLog(a, &analytic);
    const auto log = [](const Eigen::VectorXd &x) { return Eigen::VectorXd(quaternionLog(x)); };
    EXPECT_TRUE(analytic.isApprox(::testing_support::numericJacobian(log, a), 1e-6));

    // The same matrix is reused; this Jacobian is with respect to a only, while the lambda holds b
    // fixed.
    halfRotationError(a, b, &analytic);
    const auto half = [&](const Eigen::VectorXd &x) {
      return Eigen::VectorXd(halfRotationError(x, b));
    };
    EXPECT_TRUE(analytic.isApprox(::testing_support::numericJacobian(half, a), 1e-6));
  }
}

TEST(RotationFunctionsTest, HalfRotationErrorIsHalfTheAngleFromBToA) {
  std::mt19937 random(6);
  const Eigen::Vector4d b = randomUnitQuaternion(random);
  EXPECT_TRUE(halfRotationError(b, b).isZero(1e-12));
  const Eigen::Vector3d axis = Eigen::Vector3d(0.3, 0.4, -1).normalized();
  const double angle = 0.7;
  const Eigen::Vector4d e = stored(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis)));
  // a = b·e, so the turn from b to a is e: 0.7 rad about the axis, and the expected result is
  // 0.35·axis.
  const Eigen::Vector4d a = quaternionProduct(b, e);
  EXPECT_TRUE(halfRotationError(a, b).isApprox(0.5 * angle * axis, 1e-12));
}

}  // namespace
}  // namespace optimization
}  // namespace slam
