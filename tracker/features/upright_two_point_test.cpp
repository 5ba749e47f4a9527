/*
 * Checks uprightTwoPointPose on synthetic data: model points are moved by a rotation about the z
 * axis plus a translation and reduced to unit rays, and one of the returned poses must match that
 * motion to within 1e-9. A second test makes the rays lie in the plane perpendicular to the axis,
 * first one and then both. A third checks that UprightEstimator's error is the squared distance
 * between the observed image point and the projection after the `back` rotation, and that its
 * sample size is two.
 */
#include "tracker/features/upright_two_point.h"

#include <gtest/gtest.h>

#include <random>

namespace tracker {
namespace {

// lambda r = R(yaw) P + t for two points; one of the solutions is the truth.
TEST(UprightTwoPointTest, RecoversAYawOnlyMotion) {
  // A fixed seed makes the hundred trials the same on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
  for (int trial = 0; trial < 100; ++trial) {
    // Yaw within ±0.8 radians; the vertical part of the translation below is kept within ±0.3.
    const double yaw = 0.8 * u(rng);
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(yaw, axis).toRotationMatrix();
    const Eigen::Vector3d translation(u(rng), u(rng), 0.3 * u(rng));
    Eigen::Vector3d points[2], rays[2];
    for (int i = 0; i < 2; ++i) {
      points[i] = Eigen::Vector3d(3.0 + u(rng), 2.0 * u(rng), u(rng));
      rays[i] = (rotation * points[i] + translation).normalized();
    }
    std::vector<UprightPose> solutions;
    uprightTwoPointPose(axis, points, rays, &solutions);
    ASSERT_FALSE(solutions.empty());
    ASSERT_LE(solutions.size(), 2u);
    // The smallest combined error over the returned poses, since the solver may also return a
    // second pose that is not the truth.
    double best = 1e9;
    for (const UprightPose &s : solutions) {
      // Frobenius distance between the rotation matrices plus the translation distance, so both
      // must be tiny for the best pose to pass.
      best = std::min(best, (s.rotation.toRotationMatrix() - rotation).norm() +
                                (s.translation - translation).norm());
    }
    EXPECT_LT(best, 1e-9) << "trial " << trial;
  }
}

TEST(UprightTwoPointTest, RaysPerpendicularToTheAxis) {
  const Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
  const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.3, axis).toRotationMatrix();
  const Eigen::Vector3d translation(0.2, -0.1, 0.0);
  // The first point has z = 0 and the translation has no z part, so a rotation about z keeps its
  // ray's z at exactly zero.
  Eigen::Vector3d points[2] = {Eigen::Vector3d(3, 0.5, 0), Eigen::Vector3d(3, -1, 1)};
  Eigen::Vector3d rays[2];
  for (int i = 0; i < 2; ++i) rays[i] = (rotation * points[i] + translation).normalized();
  // The first ray lies in the plane perpendicular to the axis: the two
  // correspondences swap roles and the truth is still found.
  ASSERT_LT(std::abs(rays[0].z()), 1e-12);
  std::vector<UprightPose> solutions;
  uprightTwoPointPose(axis, points, rays, &solutions);
  bool found = false;
  for (const UprightPose &s : solutions) {
    found = found || ((s.rotation.toRotationMatrix() - rotation).norm() < 1e-9 &&
                      (s.translation - translation).norm() < 1e-9);
  }
  EXPECT_TRUE(found);
  // Both perpendicular: no solution.
  points[1].z() = 0.0;
  rays[1] = (rotation * points[1] + translation).normalized();
  // The same vector is passed again, so an empty result also shows that the call does not keep the
  // poses of the previous call.
  uprightTwoPointPose(axis, points, rays, &solutions);
  EXPECT_TRUE(solutions.empty());
}

TEST(UprightTwoPointTest, EstimatorErrorIsTheSquaredReprojectionError) {
  const Eigen::Matrix3d back = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX()).toRotationMatrix();
  const UprightEstimator estimator(Eigen::Vector3d::UnitZ(), back);
  UprightPose pose;
  pose.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()));
  pose.translation = Eigen::Vector3d(0.1, 0.2, 0.3);
  UprightCorrespondence c;
  c.modelPoint = Eigen::Vector3d(0.5, -0.2, 4.0);
  // The model point in the frame after `back`; hnormalized divides by its z to give the noise-free
  // image point.
  const Eigen::Vector3d p = back * (pose.rotation * c.modelPoint + pose.translation);
  c.imagePoint = p.hnormalized() + Eigen::Vector2d(0.003, -0.004);
  // The offset (0.003, -0.004) gives 9e-6 + 1.6e-5 = 2.5e-5.
  EXPECT_NEAR(estimator.error(c, pose), 0.003 * 0.003 + 0.004 * 0.004, 1e-15);
  EXPECT_EQ(estimator.sampleSize(), 2);
}

}  // namespace
}  // namespace tracker
