#ifndef ORVANDEL_TESTING_CUBIC_BSPLINE_H_
#define ORVANDEL_TESTING_CUBIC_BSPLINE_H_

// Uniform cubic B-spline of vector values, fitted to noisy samples.
//
// On knot interval i, [start + i h, start + (i + 1) h], with u the fraction of
// the interval, the curve is
//   y(t) = sum_{j=0..3} c_{i+j} B_j(u),
//   B_0 = (1 - u)^3 / 6, B_1 = (3u^3 - 6u^2 + 4) / 6,
//   B_2 = (-3u^3 + 3u^2 + 3u + 1) / 6, B_3 = u^3 / 6,
// which is twice continuously differentiable everywhere (C2): value, first and
// second derivative come from the same control values, so integrating the
// second derivative gives back the first and the value exactly.
//
// The fit is a penalised least-squares ("P-spline") problem:
//   min_c  sum_k |y(t_k) - y_k|^2 + smoothing * sum_j |c_{j+1} - 3c_j + 3c_{j-1} - c_{j-2}|^2,
// where the third differences of the control values stand for the jerk: a
// small smoothing keeps the curve on the samples while removing the
// sample-to-sample noise that differentiation would amplify. Its normal
// equations are banded and solved by a sparse Cholesky factorisation.

#include <Eigen/Core>
#include <vector>

namespace testing_support {

struct CubicBSplineFitOptions {
  double knotSpacing = 0.05;  // h, in the samples' time unit
  double smoothing = 0.1;     // weight of the squared third differences
  // The curve extends this far beyond the first and last sample, so that the
  // ends are fitted as well as the middle; the extension is what the penalty
  // makes of it (a quadratic continuation).
  double padding = 1.0;
};

class CubicBSpline {
 public:
  // Fits one row of `values` (samples x dimensions) per time; times must
  // increase strictly. Throws std::invalid_argument for fewer than two
  // samples, times that do not increase, a size mismatch or bad options.
  static CubicBSpline fit(const std::vector<double> &times, const Eigen::MatrixXd &values,
                          const CubicBSplineFitOptions &options = CubicBSplineFitOptions());

  double startTime() const { return start_; }
  double endTime() const { return start_ + spacing_ * static_cast<double>(intervals()); }
  int dimensions() const { return static_cast<int>(control_.cols()); }

  // Value and, when asked, first and second derivative at t. Times outside
  // [startTime(), endTime()] continue the first or last interval's cubic.
  void evaluate(double t, Eigen::VectorXd *value, Eigen::VectorXd *first = nullptr,
                Eigen::VectorXd *second = nullptr) const;
  Eigen::VectorXd value(double t) const;

 private:
  CubicBSpline(double start, double spacing, Eigen::MatrixXd control);
  int intervals() const { return static_cast<int>(control_.rows()) - 3; }

  double start_;
  double spacing_;
  Eigen::MatrixXd control_;  // control values, one row each
};

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_CUBIC_BSPLINE_H_
