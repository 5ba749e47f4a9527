#include "tracker/features/cheirality_votes.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <random>

namespace tracker {
namespace {

// The vote as the estimator took it with the linear-algebra library's
// expressions, one (rotation, point) pair at a time.
void referenceVotes(const Eigen::Matrix3d rotations[2], const Eigen::Vector3d &t,
                    const Eigen::Vector2d first[5], const Eigen::Vector2d second[5],
                    int counts[4]) {
  for (int c = 0; c < 4; ++c) counts[c] = 0;
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < 5; ++i) {
      const Eigen::Vector3d a = rotations[r] * first[i].homogeneous();
      const Eigen::Vector3d b = second[i].homogeneous();
      const double aa = a.squaredNorm(), ab = a.dot(b), bb = b.squaredNorm();
      const double at = a.dot(t), bt = b.dot(t);
      if (std::abs(aa * bb - ab * ab) < 1e-14) continue;
      const double firstDepth = ab * bt - bb * at;
      const double secondDepth = aa * bt - ab * at;
      if (firstDepth > 0.0 && secondDepth > 0.0) ++counts[2 * r];
      if (firstDepth < 0.0 && secondDepth < 0.0) ++counts[2 * r + 1];
    }
  }
}

// Poses of every kind the decomposition gives (proper and improper
// rotations, scaled ones), points in front of and behind the cameras, some
// nearly parallel rays (determinant within rounding of the skip bound),
// repeated points, zeros of both signs, denormals and non-finite entries:
// the votes must be those of the scalar expressions.
TEST(CheiralityVotesTest, VotesMatchTheScalarExpressions) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double specials[] = {0.0,         -0.0,  std::numeric_limits<double>::denorm_min(),
                             1e-7,        1e200, std::numeric_limits<double>::infinity(),
                             std::nan("")};
  int votesSeen = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    Eigen::Matrix3d rotations[2];
    for (Eigen::Matrix3d &rotation : rotations) {
      rotation = Eigen::AngleAxisd(3.0 * unit(rng),
                                   Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized())
                     .toRotationMatrix();
      if (trial % 5 == 1) rotation *= 1.0 + 1e-3 * unit(rng);
      if (trial % 7 == 2) rotation.row(2) *= -1.0;
    }
    Eigen::Vector3d t(unit(rng), unit(rng), unit(rng));
    if (trial % 3 == 0) t.normalize();
    Eigen::Vector2d first[5], second[5];
    for (int i = 0; i < 5; ++i) {
      first[i] = Eigen::Vector2d(unit(rng), unit(rng));
      // Rays nearly along the rotated first ray make aa bb - ab ab tiny.
      const Eigen::Vector3d a = rotations[i % 2] * first[i].homogeneous();
      if (trial % 4 == 0 && std::abs(a.z()) > 0.1) {
        const double noise = std::pow(10.0, -6.0 - 3.0 * std::abs(unit(rng)));
        second[i] = a.hnormalized() + noise * Eigen::Vector2d(unit(rng), unit(rng));
      } else {
        second[i] = Eigen::Vector2d(unit(rng), unit(rng));
      }
    }
    if (trial % 9 == 3) second[4] = second[1], first[4] = first[1];
    if (trial % 11 == 5) {
      double *entries[] = {&first[trial % 5].x(), &second[(trial / 5) % 5].y(), &t.z(),
                           &rotations[trial % 2](trial % 3, (trial / 3) % 3)};
      *entries[(trial / 11) % 4] = specials[(trial / 44) % 7];
    }
    int expected[4];
    referenceVotes(rotations, t, first, second, expected);
    double rowMajor[18], x[5], y[5], u[5], v[5];
    for (int r = 0; r < 2; ++r) {
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) rowMajor[9 * r + 3 * i + j] = rotations[r](i, j);
      }
    }
    for (int i = 0; i < 5; ++i) {
      x[i] = first[i].x();
      y[i] = first[i].y();
      u[i] = second[i].x();
      v[i] = second[i].y();
    }
    for (bool baseline : {false, true}) {
      int counts[4] = {-1, -1, -1, -1};
      if (baseline) {
        cheiralityVotesBaseline(rowMajor, t.data(), x, y, u, v, counts);
      } else {
        cheiralityVotes(rowMajor, t.data(), x, y, u, v, counts);
      }
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(counts[c], expected[c])
            << "trial " << trial << " count " << c << (baseline ? " baseline" : "");
      }
    }
    votesSeen += expected[0] + expected[1] + expected[2] + expected[3];
  }
  // The cases must not all be skipped.
  EXPECT_GT(votesSeen, 50000);
}

}  // namespace
}  // namespace tracker
