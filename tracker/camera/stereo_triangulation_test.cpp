#include "tracker/camera/stereo_triangulation.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "testing/finite_difference.h"
#include "tracker/camera/camera.h"

namespace odometry {
namespace {

Eigen::Matrix4d translationOnly(const Eigen::Vector3d &t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = t;
  return m;
}

TEST(StereoTriangulationTest, NumericCases) {
  const Eigen::Vector3d unset(7, 7, 7);
  struct Case {
    const char *name;
    Eigen::Vector3d t;
    Eigen::Vector2d z0, z1;
    bool ok;
  };
  const Case cases[] = {
      {"short baseline", {0.0005, 0, 0}, {0, 0}, {0.05, 0}, false},
      {"baseline at the limit", {0.001, 0, 0}, {0, 0}, {-0.0005, 0}, true},
      {"parallel rays", {-0.1, 0, 0}, {0.1, 0.2}, {0.1, 0.2}, false},
      {"point at depth 2", {-0.1, 0, 0}, {0, 0}, {0.05, 0}, true},
      {"rays meet behind the cameras", {-0.1, 0, 0}, {0, 0}, {-0.05, 0}, false},
  };
  for (const Case &c : cases) {
    Eigen::Vector3d point = unset;
    EXPECT_EQ(triangulateStereo(c.z0, c.z1, translationOnly(c.t), point), c.ok) << c.name;
    // A failure of the geometric tests writes nothing.
    if (!c.ok) {
      EXPECT_EQ(point, unset) << c.name;
    }
  }
  Eigen::Vector3d point;
  ASSERT_TRUE(triangulateStereo({0, 0}, {0.05, 0}, translationOnly({-0.1, 0, 0}), point));
  EXPECT_NEAR(point.x(), 0.0, 1e-12);
  EXPECT_NEAR(point.y(), 0.0, 1e-12);
  EXPECT_NEAR(point.z(), 0.5, 1e-12);
}

TEST(StereoTriangulationTest, RecoversAPointSeenByARotatedPair) {
  const Eigen::Matrix3d r =
      Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix();
  Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Identity();
  secondToFirst.topLeftCorner<3, 3>() = r;
  secondToFirst.block<3, 1>(0, 3) = Eigen::Vector3d(0.12, 0.01, -0.02);
  const Eigen::Vector3d x(0.4, -0.3, 3.0);
  const Eigen::Vector3d inSecond = r.transpose() * (x - secondToFirst.block<3, 1>(0, 3));
  Eigen::Vector3d point;
  ASSERT_TRUE(triangulateStereo(x.hnormalized(), inSecond.hnormalized(), secondToFirst, point));
  EXPECT_LT((point - Eigen::Vector3d(x.x() / x.z(), x.y() / x.z(), 1.0 / x.z())).norm(), 1e-12);
}

TEST(StereoTriangulationTest, JacobianMatchesFiniteDifferences) {
  const Eigen::Matrix3d r =
      Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.3, 1, -0.2).normalized()).toRotationMatrix();
  Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Identity();
  secondToFirst.topLeftCorner<3, 3>() = r;
  secondToFirst.block<3, 1>(0, 3) = Eigen::Vector3d(-0.11, 0.02, 0.01);
  // Slightly inconsistent observations, so that the rays do not meet exactly.
  const Eigen::Vector4d z(0.12, -0.07, 0.16, -0.05);
  Eigen::Vector3d point;
  Eigen::Matrix3d covariance;
  Eigen::Matrix<double, 3, 4> jacobian;
  ASSERT_TRUE(
      triangulateStereo(z.head<2>(), z.tail<2>(), secondToFirst, point, &covariance, &jacobian));
  const auto f = [&](const Eigen::VectorXd &v) {
    Eigen::Vector3d p;
    EXPECT_TRUE(triangulateStereo(v.head<2>(), v.tail<2>(), secondToFirst, p));
    return Eigen::VectorXd(p);
  };
  const Eigen::MatrixXd numeric = testing_support::numericJacobian(f, Eigen::VectorXd(z));
  EXPECT_LT((numeric - jacobian).norm(), 1e-6 * std::max(1.0, jacobian.norm()))
      << "analytic\n"
      << jacobian << "\nnumeric\n"
      << numeric;
  EXPECT_LT((covariance - jacobian * jacobian.transpose()).norm(), 1e-12);
  EXPECT_LT((covariance - covariance.transpose()).norm(), 1e-15);
  EXPECT_GE(Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(covariance).eigenvalues().minCoeff(),
            -1e-12);
}

}  // namespace
}  // namespace odometry

namespace tracker {
namespace {

// Pixels of a stereo pair straight to a point (x, y, z) in front of it.
TEST(StereoTriangulationTest, FromPixels) {
  CameraModelDefinition d;
  d.focalLengthX = d.focalLengthY = 400.0;
  d.principalPointX = 320.0;
  d.principalPointY = 240.0;
  const auto pinhole = Camera::build(d, 640, 480);
  // An equidistant fisheye that refuses rays more than 45 degrees off its axis.
  d.focalLengthX = d.focalLengthY = 200.0;
  d.model = static_cast<int>(CameraModel::KANNALA_BRANDT);
  d.fov = 90.0f;
  const auto fisheye = Camera::build(d, 640, 480);
  // The second camera 0.1 m to the left of the first.
  Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Identity();
  secondToFirst(0, 3) = -0.1;

  Eigen::Vector3d point;
  // Normalised (0, 0) and (0.05, 0): the point at depth 2 straight ahead.
  ASSERT_TRUE(
      triangulateStereoPixels(*pinhole, *pinhole, {320, 240}, {340, 240}, secondToFirst, point));
  EXPECT_LT((point - Eigen::Vector3d(0, 0, 2)).norm(), 1e-9) << point.transpose();
  // Rays that meet behind the cameras.
  EXPECT_FALSE(
      triangulateStereoPixels(*pinhole, *pinhole, {320, 240}, {300, 240}, secondToFirst, point));
  // A pixel one radian off the fisheye's axis has no ray, in either camera.
  EXPECT_FALSE(
      triangulateStereoPixels(*fisheye, *pinhole, {520, 240}, {340, 240}, secondToFirst, point));
  EXPECT_FALSE(
      triangulateStereoPixels(*pinhole, *fisheye, {320, 240}, {520, 240}, secondToFirst, point));
}

}  // namespace
}  // namespace tracker
