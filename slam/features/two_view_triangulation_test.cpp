#include "slam/features/two_view_triangulation.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <random>

namespace slam {
namespace {

struct TwoViews {
  Eigen::Matrix3d R;  // other camera to reference
  Eigen::Vector3d t;
  // Unit rays towards a point, in each camera.
  void rays(const Eigen::Vector3d &point, Eigen::Vector3d &a, Eigen::Vector3d &b) const {
    a = point.normalized();
    b = (R.transpose() * (point - t)).normalized();
  }
};

TwoViews randomViews(std::mt19937 &random) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const Eigen::Vector3d axis = Eigen::Vector3d(unit(random), unit(random), unit(random));
  TwoViews views;
  views.R = Eigen::AngleAxisd(0.5 * unit(random), axis.normalized()).toRotationMatrix();
  views.t = Eigen::Vector3d(unit(random), 0.3 * unit(random), 0.3 * unit(random));
  views.t *= (0.05 + std::abs(unit(random))) / views.t.norm();
  return views;
}

// Exact rays give the point back, from close to far.
TEST(TwoViewTriangulation, RecoversPointsFromExactRays) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  int triangulated = 0;
  for (int i = 0; i < 2000; ++i) {
    const TwoViews views = randomViews(random);
    const double depth =
        std::exp(std::log(0.3) + (std::log(50.0) - std::log(0.3)) * (0.5 + 0.5 * unit(random)));
    const Eigen::Vector3d point =
        depth * Eigen::Vector3d(0.6 * unit(random), 0.4 * unit(random), 1.0);
    // Skip points the other camera cannot see.
    if ((views.R.transpose() * (point - views.t)).z() < 0.1) continue;
    Eigen::Vector3d a, b, result;
    views.rays(point, a, b);
    ASSERT_TRUE(triangulateTwoRays(a, b, views.R, views.t, 0.0, 1e100, result)) << i;
    EXPECT_LT((result - point).norm(), 1e-9 * point.norm() * point.norm() / views.t.norm()) << i;
    ++triangulated;
  }
  EXPECT_GT(triangulated, 1500);
}

TEST(TwoViewTriangulation, RefusesDegenerateAndBackwardRays) {
  const Eigen::Matrix3d R = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix();
  const Eigen::Vector3d t(0.3, 0.0, 0.0);
  const Eigen::Vector3d point(0.2, -0.1, 3.0);
  TwoViews views{R, t};
  Eigen::Vector3d a, b, result;
  views.rays(point, a, b);
  ASSERT_TRUE(triangulateTwoRays(a, b, R, t, 0.0, 1e100, result));

  struct Case {
    const char *name;
    Eigen::Vector3d a, b, t;
  };
  const Case cases[] = {
      // The same direction seen from both centres: no parallax.
      {"parallel rays", a, R.transpose() * a, t},
      // Both centres at one place: every pair of rays is parallel or skew.
      {"no baseline", a, b, Eigen::Vector3d::Zero()},
      // The lines meet at a point behind the reference camera: its ray points
      // away from it.
      {"behind reference", -a, b, t},
      // The rays meet behind the other camera: its ray points away.
      {"behind other", a, -b, t},
      // Both rays point away from the point: they meet behind both cameras.
      {"behind both", -a, -b, t},
  };
  for (const Case &c : cases) {
    Eigen::Vector3d untouched(7.0, 7.0, 7.0);
    EXPECT_FALSE(triangulateTwoRays(c.a, c.b, R, c.t, 0.0, 1e100, untouched)) << c.name;
    EXPECT_EQ(untouched, Eigen::Vector3d(7.0, 7.0, 7.0)) << c.name;
  }
}

// The distance bounds: the minimum is exclusive, the maximum inclusive.
TEST(TwoViewTriangulation, DistanceBounds) {
  const Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  const Eigen::Vector3d t(0.5, 0.0, 0.0);
  TwoViews views{R, t};
  Eigen::Vector3d a, b, point;
  views.rays(Eigen::Vector3d(0.1, 0.2, 4.0), a, b);
  ASSERT_TRUE(triangulateTwoRays(a, b, R, t, 0.0, 1e100, point));
  const double d = point.norm();
  Eigen::Vector3d result;
  EXPECT_FALSE(triangulateTwoRays(a, b, R, t, d, 1e100, result));
  EXPECT_TRUE(triangulateTwoRays(a, b, R, t, std::nextafter(d, 0.0), 1e100, result));
  EXPECT_TRUE(triangulateTwoRays(a, b, R, t, 0.0, d, result));
  EXPECT_FALSE(triangulateTwoRays(a, b, R, t, 0.0, std::nextafter(d, 0.0), result));
}

}  // namespace
}  // namespace slam
