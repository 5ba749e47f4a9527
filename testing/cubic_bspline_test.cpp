#include "testing/cubic_bspline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "testing/scene_random.h"

namespace testing_support {
namespace {

// Samples of (sin(2t), t^2 / 4) at 20 Hz over [0, 10] s, with optional noise.
CubicBSpline fitCurve(double noise, double smoothing = 0.1, std::vector<double> *times = nullptr,
                      Eigen::MatrixXd *values = nullptr) {
  SceneRandom random(3);
  std::vector<double> t;
  for (int k = 0; k <= 200; ++k) t.push_back(0.05 * k);
  Eigen::MatrixXd y(t.size(), 2);
  for (size_t k = 0; k < t.size(); ++k) {
    y(k, 0) = std::sin(2.0 * t[k]) + noise * random.normal();
    y(k, 1) = 0.25 * t[k] * t[k] + noise * random.normal();
  }
  if (times) *times = t;
  if (values) *values = y;
  CubicBSplineFitOptions options;
  options.smoothing = smoothing;
  return CubicBSpline::fit(t, y, options);
}

// With a light penalty the fit is nearly an interpolation. (Within the last
// half second of the samples the free end bends the curvature by a few tenths
// of the third derivative's size, as at the end of any fitted spline.)
TEST(CubicBSplineTest, FollowsASmoothCurveAndItsDerivatives) {
  const CubicBSpline spline = fitCurve(0.0, 1e-6);
  EXPECT_EQ(spline.dimensions(), 2);
  EXPECT_NEAR(spline.startTime(), -1.0, 1e-12);
  EXPECT_GE(spline.endTime(), 11.0 - 1e-9);
  for (double t = 0.5; t <= 9.5; t += 0.0137) {
    Eigen::VectorXd v, d1, d2;
    spline.evaluate(t, &v, &d1, &d2);
    EXPECT_NEAR(v(0), std::sin(2.0 * t), 1e-5) << t;
    EXPECT_NEAR(v(1), 0.25 * t * t, 1e-5) << t;
    EXPECT_NEAR(d1(0), 2.0 * std::cos(2.0 * t), 1e-3) << t;
    EXPECT_NEAR(d1(1), 0.5 * t, 1e-3) << t;
    EXPECT_NEAR(d2(0), -4.0 * std::sin(2.0 * t), 0.03) << t;
    EXPECT_NEAR(d2(1), 0.5, 0.03) << t;
  }
}

// The derivatives are those of the curve itself (finite differences, also
// across knots), and value, slope and curvature are continuous at the knots.
TEST(CubicBSplineTest, DerivativesAreExactAndTheCurveIsC2) {
  const CubicBSpline spline = fitCurve(0.01);
  const double h = 1e-5;
  for (double t : {0.3, 2.0 + 1e-7, 4.05, 7.777, 9.9}) {
    Eigen::VectorXd v, d1, d2;
    spline.evaluate(t, &v, &d1, &d2);
    Eigen::VectorXd vp, vm, d1p, d1m;
    spline.evaluate(t + h, &vp, &d1p);
    spline.evaluate(t - h, &vm, &d1m);
    EXPECT_LT((d1 - (vp - vm) / (2 * h)).norm(), 1e-6) << t;
    EXPECT_LT((d2 - (d1p - d1m) / (2 * h)).norm(), 1e-3) << t;
  }
  for (double knot : {1.0, 3.0, 5.5}) {  // knots lie on the 0.05 s grid from -1 s
    Eigen::VectorXd a[3], b[3];
    spline.evaluate(knot - 1e-10, &a[0], &a[1], &a[2]);
    spline.evaluate(knot + 1e-10, &b[0], &b[1], &b[2]);
    for (int order = 0; order < 3; ++order) EXPECT_LT((a[order] - b[order]).norm(), 1e-6);
  }
}

// The penalty takes out part of the sample noise, more as it grows.
TEST(CubicBSplineTest, SmoothsNoise) {
  double previous = 0.0;
  for (double smoothing : {0.1, 10.0}) {
    std::vector<double> times;
    Eigen::MatrixXd values;
    const CubicBSpline spline = fitCurve(0.02, smoothing, &times, &values);
    double noise = 0.0, error = 0.0;
    for (size_t k = 0; k < times.size(); ++k) {
      const Eigen::Vector2d truth(std::sin(2.0 * times[k]), 0.25 * times[k] * times[k]);
      noise += (values.row(k).transpose() - truth).squaredNorm();
      error += (spline.value(times[k]) - truth).squaredNorm();
    }
    EXPECT_LT(error, (smoothing < 1.0 ? 0.6 : 0.25) * noise) << smoothing;
    if (previous > 0.0) {
      EXPECT_LT(error, previous);
    }
    previous = error;
  }
}

TEST(CubicBSplineTest, RefusesBadInput) {
  const Eigen::MatrixXd two = Eigen::MatrixXd::Zero(2, 1);
  EXPECT_THROW(CubicBSpline::fit({0.0}, Eigen::MatrixXd::Zero(1, 1)), std::invalid_argument);
  EXPECT_THROW(CubicBSpline::fit({0.0, 0.0}, two), std::invalid_argument);
  EXPECT_THROW(CubicBSpline::fit({0.0, 1.0, 2.0}, two), std::invalid_argument);
  CubicBSplineFitOptions options;
  options.knotSpacing = 0.0;
  EXPECT_THROW(CubicBSpline::fit({0.0, 1.0}, two, options), std::invalid_argument);
  EXPECT_NO_THROW(CubicBSpline::fit({0.0, 1.0}, two));
}

}  // namespace
}  // namespace testing_support
