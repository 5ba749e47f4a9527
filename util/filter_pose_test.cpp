/*
 * Unit tests for the pose conversions and helpers. Each case builds its inputs from fixed seeds,
 * then checks a function against a hand-built matrix, an inverse, Eigen's own geometry or a
 * finite-difference Jacobian. Quaternions are compared only up to sign, because q and −q describe
 * one rotation.
 */
#include "util/filter_pose.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <cmath>

#include "testing/finite_difference.h"
#include "util/transform.h"

namespace util {
namespace {

constexpr double kPoseTolerance = 1e-12;

// Eigen's quaternion stores its coefficients x, y, z, w, so they are read one by one into the
// filter's w-first order.
Eigen::Vector4d filterLayoutOf(const Eigen::Quaterniond &q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Vector4d randomFilterQuaternion(int seed) {
  // std::srand reseeds the generator that Eigen's Random draws from, so each seed yields the same
  // values on every run.
  std::srand(seed);
  return Eigen::Vector4d::Random().normalized();
}

Eigen::Matrix4d rigid(int seed) {
  std::srand(seed);
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() =
      Eigen::Quaterniond(Eigen::Vector4d::Random()).normalized().toRotationMatrix();
  m.block<3, 1>(0, 3) = Eigen::Vector3d::Random() * 3;
  return m;
}

// Equal up to the sign of a quaternion.
void expectSameRotation(const Eigen::Vector4d &a, const Eigen::Vector4d &b, double tolerance) {
  // For unit quaternions |a·b| is the cosine of half the angle between the rotations, so it is 1
  // only when they match up to sign.
  EXPECT_NEAR(std::abs(a.normalized().dot(b.normalized())), 1, tolerance)
      << a.transpose() << " vs " << b.transpose();
}

TEST(FilterPoseTest, PoseMatrixIsBodyToWorld) {
  const Eigen::Vector3d p(1, -2, 3);
  const Eigen::Vector4d q = randomFilterQuaternion(1);
  const Eigen::Matrix4d pose = poseMatrix(p, q);
  // R~(q) rotates world into body, so the pose holds its transpose.
  const Eigen::Matrix3d block = pose.topLeftCorner<3, 3>();
  EXPECT_TRUE(block.isApprox(quaternionToRotationMatrix(q).transpose(), kPoseTolerance));
  EXPECT_EQ(pose.data()[12], 1);  // column-major: translation at 12..14
  EXPECT_EQ(pose.data()[13], -2);
  EXPECT_EQ(pose.data()[14], 3);
  EXPECT_EQ(pose.row(3), Eigen::RowVector4d(0, 0, 0, 1));

  const Eigen::Vector4d unit(1, 0, 0, 0);
  Eigen::Matrix4d translation = Eigen::Matrix4d::Identity();
  translation.block<3, 1>(0, 3) = p;
  // The unit quaternion must give an exactly identity block, so exact equality is required here.
  EXPECT_EQ(poseMatrix(p, unit), translation);
  translation.block<3, 1>(0, 3) = -p;
  EXPECT_EQ(worldToCameraMatrix(p, unit, Eigen::Matrix4d::Identity()), translation);
}

TEST(FilterPoseTest, CameraAndWorldMatricesAreInverses) {
  const Eigen::Vector3d p(0.5, 4, -1);
  const Eigen::Vector4d q = randomFilterQuaternion(2);
  const Eigen::Matrix4d x = rigid(3);
  const Eigen::Matrix4d worldToCamera = worldToCameraMatrix(p, q, x);
  const Eigen::Matrix4d cameraToWorld = cameraToWorldMatrix(p, q, x);
  EXPECT_TRUE(
      (worldToCamera * cameraToWorld).isApprox(Eigen::Matrix4d::Identity(), kPoseTolerance));
  EXPECT_TRUE(worldToCamera.isApprox(x * poseMatrix(p, q).inverse(), kPoseTolerance));
  // A world point at the body's origin lands where X puts the body origin.
  const Eigen::Vector4d bodyOrigin(p.x(), p.y(), p.z(), 1);
  // X·P⁻¹·(p, 1) = X·(0, 0, 0, 1), which is X's last column.
  EXPECT_TRUE((worldToCamera * bodyOrigin).isApprox(x.col(3), kPoseTolerance));
}

TEST(FilterPoseTest, WorldToCameraOfZeroQuaternionIsIdentity) {
  // A non-identity X is passed to show that the zero-quaternion early return ignores X entirely.
  EXPECT_EQ(worldToCameraMatrix(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d::Zero(), rigid(4)),
            Eigen::Matrix4d::Identity());
}

TEST(FilterPoseTest, RelativePoseReproducesProduct) {
  const Eigen::Matrix4d a = rigid(5), b = rigid(6);
  Eigen::Vector3d p;
  Eigen::Vector4d q;
  relativePose(a, b, p, q);
  EXPECT_TRUE(poseMatrix(p, q).isApprox(a.inverse() * b, 1e-10));

  relativePose(a, a, p, q);
  EXPECT_NEAR(p.norm(), 0, 1e-12);
  // The identity must convert to positive w, not to (−1, 0, 0, 0).
  EXPECT_TRUE(q.isApprox(Eigen::Vector4d(1, 0, 0, 0), kPoseTolerance));
}

TEST(FilterPoseTest, RotationMatrixToQuaternionRoundTrip) {
  // Positive trace and each largest-diagonal branch.
  const Eigen::Vector3d axes[] = {{1, 2, 3}, {1, 0.1, 0.2}, {0.1, 1, 0.2}, {0.2, 0.1, 1}};
  // The trace is 1 + 2 cos θ: about 2.84 at 0.4, but about −0.98 at 3.0, which forces the
  // largest-diagonal branches that each dominant axis selects.
  const double angles[] = {0.4, 3.0, 3.0, 3.0};
  for (int i = 0; i < 4; ++i) {
    const Eigen::Quaterniond expected(Eigen::AngleAxisd(angles[i], axes[i].normalized()));
    const Eigen::Vector4d q =
        rotationMatrixToQuaternion(quaternionToRotationMatrix(filterLayoutOf(expected)));
    expectSameRotation(q, filterLayoutOf(expected), kPoseTolerance);
    EXPECT_NEAR(q.norm(), 1, kPoseTolerance);
  }
  // The identity must produce a positive w component.
  EXPECT_GT(rotationMatrixToQuaternion(Eigen::Matrix3d::Identity())(0), 0);
}

TEST(FilterPoseTest, RemoveYawOffset) {
  const Eigen::Vector4d qa = randomFilterQuaternion(7);
  expectSameRotation(removeYawOffset(qa, qa), qa, 1e-12);
  // qb = qa ⊗ z-rotation, so R~(qb) = R~(qa)·Z.
  const Eigen::Quaterniond a(qa(0), qa(1), qa(2), qa(3));
  const Eigen::Quaterniond z(Eigen::AngleAxisd(1.3, Eigen::Vector3d::UnitZ()));
  // With R~(qb) = R~(qa)·Z, c equals Z, so the yaw removed is all of Z and qa comes back.
  expectSameRotation(removeYawOffset(qa, filterLayoutOf(a * z)), qa, 1e-12);
}

TEST(FilterPoseTest, Slerp) {
  const Eigen::Vector4d q1 = randomFilterQuaternion(8), q2 = randomFilterQuaternion(9);
  EXPECT_TRUE(slerp(q1, q2, 0).isApprox(q1, kPoseTolerance));
  const Eigen::Vector4d end = slerp(q1, q2, 1);
  // At t = 1 the result is whichever of ±q2 lies on q1's side, because slerp negates s2 when the
  // dot product is negative.
  EXPECT_TRUE(end.isApprox(q1.dot(q2) >= 0 ? q2 : Eigen::Vector4d(-q2), kPoseTolerance));
  EXPECT_TRUE(
      slerp(q1, -q2, 1).isApprox(q1.dot(-q2) >= 0 ? Eigen::Vector4d(-q2) : q2, kPoseTolerance));
  EXPECT_TRUE(slerp(q1, q1, 0.3).isApprox(q1, kPoseTolerance));  // linear weights, no 0/0

  // Agrees with Eigen's slerp (both take the shorter arc).
  const Eigen::Quaterniond e1(q1(0), q1(1), q1(2), q1(3)), e2(q2(0), q2(1), q2(2), q2(3));
  for (double t : {0.25, 0.5, 0.9}) {
    expectSameRotation(slerp(q1, q2, t), filterLayoutOf(e1.slerp(t, e2)), 1e-12);
    // The result is not normalised, yet unit inputs on a true arc still yield unit length.
    EXPECT_NEAR(slerp(q1, q2, t).norm(), 1, 1e-12);
  }
}

TEST(FilterPoseTest, InverseDepthProjectionAndDerivatives) {
  Eigen::Matrix3d jacobian;
  const Eigen::Vector3d point(0.4, -0.2, 2);
  EXPECT_TRUE(inverseDepthProjection(point, jacobian)
                  .isApprox(Eigen::Vector3d(0.2, -0.1, 0.5), kPoseTolerance));
  EXPECT_TRUE(jacobian.col(2).isApprox(Eigen::Vector3d(-0.1, 0.05, -0.25), kPoseTolerance));

  const Eigen::Vector3d at(0.7, -1.3, 1.6);
  std::array<Eigen::Matrix3d, 3> derivatives;
  inverseDepthProjection(at, jacobian, &derivatives);
  const auto projection = [](const Eigen::VectorXd &v) -> Eigen::VectorXd {
    Eigen::Matrix3d unused;
    return inverseDepthProjection(Eigen::Vector3d(v), unused);
  };
  EXPECT_TRUE(jacobian.isApprox(testing_support::numericJacobian(projection, at), 1e-8));

  const auto flattenedJacobian = [](const Eigen::VectorXd &v) -> Eigen::VectorXd {
    Eigen::Matrix3d j;
    inverseDepthProjection(Eigen::Vector3d(v), j);
    // Mapping J's storage flattens it column-major, so numeric column i matches derivatives[i]
    // flattened the same way.
    return Eigen::Map<const Eigen::VectorXd>(j.data(), 9);
  };
  const Eigen::MatrixXd numeric = testing_support::numericJacobian(flattenedJacobian, at);
  for (int i = 0; i < 3; ++i) {
    const Eigen::Map<const Eigen::VectorXd> analytic(derivatives[i].data(), 9);
    EXPECT_TRUE(analytic.isApprox(numeric.col(i), 1e-7)) << "derivative " << i;
  }
}

TEST(FilterPoseTest, StandardDeviation) {
  EXPECT_NEAR(standardDeviation({1, 2, 3, 4}), std::sqrt(5.0 / 3.0), kPoseTolerance);
  // A single value or an empty list takes the early return and gives exactly 0, avoiding the n − 1
  // = 0 division.
  EXPECT_EQ(standardDeviation({42.5}), 0);
  EXPECT_EQ(standardDeviation({}), 0);
}

}  // namespace
}  // namespace util
