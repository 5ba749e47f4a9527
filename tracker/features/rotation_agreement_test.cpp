#include "tracker/features/rotation_agreement.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <random>
#include <vector>

namespace tracker {
namespace {

// Rays near agreement with a rotation, so that many dot products fall within
// rounding of the threshold, counted by the kernel and by the expression the
// rotation-only sample consensus decides with: the counts must be equal, and
// a count that gives up must not exceed the bound it was given.
TEST(RotationAgreementTest, CountsTheDecisionsOfTheScalarExpression) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const float threshold = std::cos(0.002f);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = static_cast<std::size_t>(trial % 40);
    const Eigen::Matrix3f rotation =
        Eigen::AngleAxisf(0.3f * u(rng), Eigen::Vector3f(u(rng), u(rng), u(rng)).normalized())
            .toRotationMatrix();
    std::vector<float> columns[6];
    std::uint64_t expected = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const Eigen::Vector3f a = Eigen::Vector3f(u(rng), u(rng), 1.0f).normalized();
      const float spread = k % 3 == 0 ? 0.01f : 0.002f;
      const Eigen::Vector3f b =
          (rotation * a + spread * Eigen::Vector3f(u(rng), u(rng), u(rng))).normalized();
      for (int i = 0; i < 3; ++i) {
        columns[i].push_back(a(i));
        columns[3 + i].push_back(b(i));
      }
      expected += b.dot(rotation * a) >= threshold;
    }
    const RayColumns rays = {columns[0].data(),
                             columns[1].data(),
                             columns[2].data(),
                             columns[3].data(),
                             columns[4].data(),
                             columns[5].data(),
                             n};
    float rowMajor[9];
    for (int i = 0; i < 9; ++i) rowMajor[i] = rotation(i / 3, i % 3);
    for (bool baseline : {false, true}) {
      const auto count = baseline ? countAgreeingPairsBaseline : countAgreeingPairs;
      EXPECT_EQ(count(rays, rowMajor, threshold, 0), expected) << trial;
      if (expected > 0) {
        EXPECT_EQ(count(rays, rowMajor, threshold, expected - 1), expected) << trial;
      }
      EXPECT_LE(count(rays, rowMajor, threshold, expected), expected) << trial;
    }
  }
}

}  // namespace
}  // namespace tracker
