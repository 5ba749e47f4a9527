/*
 * Checks SE3 against Eigen::Isometry3d on seeded random transforms, the column-major storage of
 * toMatrix, the matrix round trip through every branch of the quaternion conversion, and how
 * drifted or zero quaternions are handled. The filter-layout functions are checked too: the scaled
 * matrix and its analytic derivatives against finite differences, angularVelocity as the inverse
 * of a body-rate step, and the yaw projection as a trace maximiser.
 */
#include "util/transform.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <vector>

#include "testing/finite_difference.h"

namespace util {
namespace {

// Used both as the relative tolerance of isApprox and as the absolute one of EXPECT_NEAR; the
// compared values differ only by rounding.
constexpr double kTolerance = 1e-12;

// Filter layout (w, x, y, z) of an Eigen quaternion.
Eigen::Vector4d filterLayout(const Eigen::Quaterniond &q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Quaterniond randomUnitQuaternion(int seed) {
  // Eigen's Random draws from std::rand, so each seed gives the same quaternion every run, and the
  // same position drawn next in randomTransform.
  std::srand(seed);
  return Eigen::Quaterniond(Eigen::Vector4d::Random()).normalized();
}

SE3 randomTransform(int seed) {
  const Eigen::Quaterniond q = randomUnitQuaternion(seed);
  return SE3(Eigen::Vector3d::Random() * 5, q);
}

Eigen::Isometry3d asIsometry(const SE3 &t) {
  Eigen::Isometry3d iso = Eigen::Isometry3d::Identity();
  // The reference uses Eigen's own quaternion-to-matrix conversion, independent of SE3's formula.
  iso.linear() = t.orientation.toRotationMatrix();
  iso.translation() = t.position;
  return iso;
}

// Rotations whose matrices exercise every branch of the matrix-to-quaternion
// conversion: positive trace, and a largest diagonal entry at 0, 1 and 2.
std::vector<Eigen::Quaterniond> branchRotations() {
  // Angle 0.3 gives trace 1 + 2cos(0.3) ≈ 2.91 > 0; angle 3.0 gives trace ≈ -0.98, and the
  // dominant axis component puts the largest diagonal entry at x, y or z; π about z gives diagonal
  // (-1, -1, 1).
  return {Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized())),
          Eigen::Quaterniond(Eigen::AngleAxisd(3.0, Eigen::Vector3d(1, 0.1, 0.2).normalized())),
          Eigen::Quaterniond(Eigen::AngleAxisd(3.0, Eigen::Vector3d(0.1, 1, 0.2).normalized())),
          Eigen::Quaterniond(Eigen::AngleAxisd(3.0, Eigen::Vector3d(0.2, 0.1, 1).normalized())),
          Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitZ()))};
}

TEST(TransformTest, DefaultIsIdentity) {
  const SE3 identity;
  EXPECT_EQ(identity.position, Eigen::Vector3d::Zero());
  EXPECT_EQ(identity.orientation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));  // x, y, z, w
  EXPECT_EQ(SE3::identity().orientation.coeffs(), identity.orientation.coeffs());
  // Transform names the same type.
  const Transform same = identity;
  EXPECT_EQ(same.position, identity.position);
}

TEST(TransformTest, AgreesWithEigenIsometry) {
  for (int seed = 1; seed < 20; ++seed) {
    const SE3 a = randomTransform(seed);
    const SE3 b = randomTransform(seed + 100);
    const Eigen::Isometry3d ea = asIsometry(a), eb = asIsometry(b);

    // Matrices are compared rather than quaternions, since q and -q give the same transform.
    EXPECT_TRUE((a.compose(b).toMatrix()).isApprox((ea * eb).matrix(), kTolerance));
    EXPECT_TRUE((a * b).toMatrix().isApprox((ea * eb).matrix(), kTolerance));
    EXPECT_TRUE(a.inverse().toMatrix().isApprox(ea.inverse().matrix(), kTolerance));
    EXPECT_TRUE(a.rotationMatrix().isApprox(ea.linear(), kTolerance));
    EXPECT_TRUE(a.toMatrix().isApprox(ea.matrix(), kTolerance));

    const Eigen::Vector3f pointf(0.5f, -1.25f, 2.0f);
    const Eigen::Vector3d expected = ea * pointf.cast<double>();
    EXPECT_TRUE((a * pointf).isApprox(expected, kTolerance));
    EXPECT_TRUE((a * pointf.cast<double>()).isApprox(expected, kTolerance));
  }
}

TEST(TransformTest, IdentityAndInverseComposition) {
  const SE3 a = randomTransform(7);
  // Exact, because rotating a zero position adds only zeros and the product with (0, 0, 0, 1)
  // multiplies by 1 alone.
  for (const SE3 &c : {a.compose(SE3::identity()), SE3::identity().compose(a)}) {
    EXPECT_EQ(c.position, a.position);
    EXPECT_EQ(c.orientation.coeffs(), a.orientation.coeffs());
  }
  for (const SE3 &c : {a.compose(a.inverse()), a.inverse().compose(a)}) {
    EXPECT_NEAR(c.position.norm(), 0, kTolerance);
    EXPECT_TRUE(c.orientation.coeffs().isApprox(Eigen::Vector4d(0, 0, 0, 1), kTolerance));
  }
}

TEST(TransformTest, ComposeWithFloatWidensTheRightOperand) {
  const SE3 a = randomTransform(3);
  const Transformf b(Eigen::Vector3f(1.5f, -2.0f, 0.25f), randomUnitQuaternion(4).cast<float>());
  const SE3 widened(b.position.cast<double>(), b.orientation.cast<double>());
  const SE3 c = SE3::composeWithFloat(a, b);
  // Exact equality holds because composeWithFloat performs the same casts before compose.
  EXPECT_EQ(c.position, a.compose(widened).position);
  EXPECT_EQ(c.orientation.coeffs(), a.compose(widened).orientation.coeffs());
}

TEST(TransformTest, ColumnMajorMatrixLayout) {
  const SE3 a(Eigen::Vector3d(1, 2, 3), randomUnitQuaternion(5));
  const Eigen::Matrix4d m = a.toMatrix();
  const double *storage = m.data();
  // Column-major: the translation (1, 2, 3) sits in column 3, at storage 12 to 14.
  EXPECT_EQ(storage[12], 1);
  EXPECT_EQ(storage[13], 2);
  EXPECT_EQ(storage[14], 3);
  EXPECT_EQ(storage[3], 0);
  EXPECT_EQ(storage[15], 1);
  const Eigen::Matrix3d r = a.rotationMatrix();
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      // Element (row, column) is at 4·column + row; for example (2, 1) is at storage 6.
      EXPECT_NEAR(storage[4 * column + row], r(row, column), kTolerance);
    }
  }
}

TEST(TransformTest, MatrixRoundTripOnEveryConversionBranch) {
  for (const Eigen::Quaterniond &q : branchRotations()) {
    const SE3 a(Eigen::Vector3d(-1, 0.5, 4), q);
    // Position comes back exactly, the orientation only up to sign.
    const SE3 back = SE3::fromMatrix(a.toMatrix());
    EXPECT_EQ(back.position, a.position);
    // Equal up to sign.
    EXPECT_NEAR(std::abs(back.orientation.coeffs().dot(q.coeffs())), 1, kTolerance);
    EXPECT_NEAR(back.orientation.norm(), 1, kTolerance);
    // Only the positive-trace branch fixes the sign, by making w positive; the first rotation
    // takes it.
    if (a.rotationMatrix().trace() > 0) {
      EXPECT_GT(back.orientation.w(), 0);
    }
    // A 3x4 matrix gives the same.
    const Eigen::Matrix<double, 3, 4> top = a.toMatrix().topRows<3>();
    // fromMatrix reads only the top three rows, so dropping the fourth changes nothing.
    EXPECT_EQ(SE3::fromMatrix(top).orientation.coeffs(), back.orientation.coeffs());
  }
}

TEST(TransformTest, FromMatrixIgnoresBottomRowAndNormalises) {
  Eigen::Matrix4d m = randomTransform(9).toMatrix();
  const SE3 reference = SE3::fromMatrix(m);
  m.row(3) << 5, 6, 7, 8;
  const SE3 withRow = SE3::fromMatrix(m);
  EXPECT_EQ(withRow.position, reference.position);
  EXPECT_EQ(withRow.orientation.coeffs(), reference.orientation.coeffs());

  // A block that is not a rotation still gives a unit quaternion.
  Eigen::Matrix4d scaled = m;
  // quaternionOfRotationBlock does not normalise, so a doubled block gives a non-unit quaternion
  // that fromMatrix's normalized() brings back to unit length.
  scaled.topLeftCorner<3, 3>() *= 2;
  EXPECT_NEAR(SE3::fromMatrix(scaled).orientation.norm(), 1, kTolerance);
}

TEST(TransformTest, DriftedQuaternionIsNotNormalisedExceptByToMatrix) {
  SE3 a(Eigen::Vector3d(1, 2, 3),
        Eigen::Quaterniond(Eigen::AngleAxisd(2.0, Eigen::Vector3d(1, -1, 2).normalized())));
  // Norm 1.01; compose multiplies the quaternions, so the norms multiply to 1.0201.
  a.orientation.coeffs() *= 1.01;  // drifted norm
  const SE3 c = a.compose(a);
  EXPECT_NEAR(c.orientation.norm(), 1.01 * 1.01, kTolerance);
  const Eigen::Matrix3d r = c.rotationMatrix();
  // rotationMatrix applies the unit formula to the drifted quaternion, so RᵀR departs from the
  // identity.
  EXPECT_GT((r.transpose() * r - Eigen::Matrix3d::Identity()).norm(), 1e-3);
  const Eigen::Matrix3d block = c.toMatrix().topLeftCorner<3, 3>();
  // toMatrix normalises first, so its block stays orthonormal with determinant 1.
  EXPECT_TRUE((block.transpose() * block).isApprox(Eigen::Matrix3d::Identity(), kTolerance));
  EXPECT_NEAR(block.determinant(), 1, kTolerance);
  EXPECT_NEAR(c.normalized().orientation.norm(), 1, kTolerance);
  // The conjugate is not divided by the norm either.
  EXPECT_EQ(a.inverse().orientation.w(), a.orientation.w());
}

TEST(TransformTest, NormalizedKeepsZeroQuaternion) {
  SE3 a;
  a.orientation.coeffs().setZero();
  // normalized skips the division when the squared norm is zero, so the zero quaternion stays zero
  // instead of becoming NaN.
  EXPECT_EQ(a.normalized().orientation.coeffs(), Eigen::Vector4d::Zero());
  // toMatrix uses it unnormalised, and the unit formula then gives the identity.
  EXPECT_EQ(a.toMatrix(), Eigen::Matrix4d::Identity());
}

TEST(RotationFunctionsTest, FilterMatrixIsScaledRotation) {
  for (int seed = 1; seed < 10; ++seed) {
    const Eigen::Quaterniond q = randomUnitQuaternion(seed);
    EXPECT_TRUE(
        quaternionToRotationMatrix(filterLayout(q)).isApprox(q.toRotationMatrix(), kTolerance));
    // Scaling q by 1.7 scales R~ by 1.7² = 2.89, since every entry is quadratic in q.
    const Eigen::Vector4d scaled = 1.7 * filterLayout(q);
    EXPECT_TRUE(
        quaternionToRotationMatrix(scaled).isApprox(1.7 * 1.7 * q.toRotationMatrix(), kTolerance));
  }
  // Hamilton product: R(a ⊗ b) = R(a) R(b).
  const Eigen::Quaterniond a = randomUnitQuaternion(1), b = randomUnitQuaternion(2);
  // Eigen's quaternion product is Hamilton, so R~ must turn the product into the product of the
  // matrices.
  EXPECT_TRUE(quaternionToRotationMatrix(filterLayout(a * b))
                  .isApprox(quaternionToRotationMatrix(filterLayout(a)) *
                                quaternionToRotationMatrix(filterLayout(b)),
                            kTolerance));
}

TEST(RotationFunctionsTest, DerivativesMatchFiniteDifferences) {
  const Eigen::Vector4d q(0.9, -0.3, 0.5, 1.2);  // deliberately not unit
  std::array<Eigen::Matrix3d, 4> derivatives;
  const Eigen::Matrix3d r = rotationMatrixWithDerivatives(q, derivatives);
  // Exact: the function returns quaternionToRotationMatrix(q) after filling the derivatives.
  EXPECT_EQ(r, quaternionToRotationMatrix(q));

  const auto flattened = [](const Eigen::VectorXd &v) -> Eigen::VectorXd {
    const Eigen::Matrix3d m = quaternionToRotationMatrix(v);
    // Flattened column by column, the same order as derivatives[i].data(), so column i of the
    // numeric Jacobian lines up with derivative i.
    return Eigen::Map<const Eigen::VectorXd>(m.data(), 9);
  };
  const Eigen::MatrixXd numeric = testing_support::numericJacobian(flattened, q);
  for (int i = 0; i < 4; ++i) {
    const Eigen::Map<const Eigen::VectorXd> analytic(derivatives[i].data(), 9);
    EXPECT_TRUE(analytic.isApprox(numeric.col(i), 1e-8)) << "component " << i;
  }

  std::array<Eigen::Matrix3d, 4> doubled;
  // Doubling q scales R~ by 4 and each derivative, linear in q, by 2.
  EXPECT_TRUE(rotationMatrixWithDerivatives(2 * q, doubled).isApprox(4 * r, kTolerance));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(doubled[i].isApprox(2 * derivatives[i], kTolerance));
}

TEST(RotationFunctionsTest, AngularVelocityEdgeCases) {
  const Eigen::Vector4d q = filterLayout(randomUnitQuaternion(3));
  EXPECT_EQ(angularVelocity(q, q, 0.0), Eigen::Vector3d::Zero());
  // dt <= 0 returns before any quaternion arithmetic, so a non-unit second quaternion with
  // negative dt still gives exact zero.
  EXPECT_EQ(angularVelocity(q, 0.5 * q + Eigen::Vector4d::Ones(), -1.0), Eigen::Vector3d::Zero());
  // Equal quaternions give r ≈ (1, 0, 0, 0) and θ below 1e-6, so the factor-2 branch yields a
  // vector near zero.
  EXPECT_NEAR(angularVelocity(q, q, 0.1).norm(), 0, kTolerance);

  const Eigen::Vector4d rotated =
      filterLayout(Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ())));
  const Eigen::Vector4d identity(1, 0, 0, 0);
  const Eigen::Vector3d w = angularVelocity(rotated, identity, 0.5);
  // 0.1 rad about z over dt 0.5 is a rate of 0.2; only the magnitude along z is checked, not its
  // sign.
  EXPECT_NEAR(w.norm(), 0.2, kTolerance);
  EXPECT_NEAR(std::abs(w.z()), 0.2, kTolerance);
  // The sign of a quaternion does not change the rotation.
  EXPECT_TRUE(angularVelocity(-rotated, identity, 0.5).isApprox(w, kTolerance));
}

TEST(RotationFunctionsTest, AngularVelocityInvertsIntegration) {
  // q1 = q2 ⊗ exp(ω dt / 2) for a constant body rate ω; the function must
  // give ω back for large and tiny rotations alike.
  const Eigen::Quaterniond q2 = randomUnitQuaternion(8);
  // |(0.4, -1.1, 2.0)| ≈ 2.32, so with dt 0.3 the step angles are about 0.70, 7e-5 and 7e-10; the
  // last falls below 1e-6 and takes factor 2.
  for (double scale : {1.0, 1e-4, 1e-9}) {
    const Eigen::Vector3d omega = scale * Eigen::Vector3d(0.4, -1.1, 2.0);
    const double dt = 0.3;
    const Eigen::Quaterniond step(Eigen::AngleAxisd(omega.norm() * dt, omega.normalized()));
    // q1 = q2 ⊗ step, so conj(q2) ⊗ q1 inside angularVelocity recovers step.
    const Eigen::Vector4d q1 = filterLayout(q2 * step);
    const Eigen::Vector3d result = angularVelocity(q1, filterLayout(q2), dt);
    // isApprox is relative, so the tiny rates are held to the same 1e-6 relative error.
    EXPECT_TRUE(result.isApprox(omega, 1e-6)) << result.transpose();
  }
}

TEST(RotationFunctionsTest, YawProjection) {
  EXPECT_TRUE(projectToYawRotation(Eigen::Matrix3d::Identity())
                  .isApprox(Eigen::Matrix3d::Identity(), kTolerance));
  for (const Eigen::Vector3d &axis : {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0)}) {
    const Eigen::Matrix3d tilt = Eigen::AngleAxisd(0.4, axis).toRotationMatrix();
    // A tilt about x or y leaves r(1, 0) - r(0, 1) at zero and r(0, 0) + r(1, 1) positive, so the
    // yaw is 0.
    EXPECT_TRUE(projectToYawRotation(tilt).isApprox(Eigen::Matrix3d::Identity(), kTolerance));
  }
  const Eigen::Matrix3d yaw = Eigen::AngleAxisd(-2.5, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  EXPECT_TRUE(projectToYawRotation(yaw).isApprox(yaw, kTolerance));

  // For a general rotation the result maximises trace(Yᵀ R) among yaw rotations.
  const Eigen::Matrix3d r = randomUnitQuaternion(12).toRotationMatrix();
  const Eigen::Matrix3d y = projectToYawRotation(r);
  const double best = (y.transpose() * r).trace();
  for (double delta : {-1e-3, 1e-3, 0.5, 3.0}) {
    const Eigen::Matrix3d other = Eigen::AngleAxisd(delta, Eigen::Vector3d::UnitZ()) * y;
    // Moving the yaw by small and large amounts either way must lower the trace.
    EXPECT_LT((other.transpose() * r).trace(), best);
  }
}

}  // namespace
}  // namespace util
