/*
 * Represents a uniform cubic B-spline as a matrix of control points, one row per knot and one
 * column per dimension. fit solves a penalised least-squares problem for those rows, and evaluate
 * and value read the value and its first two time derivatives. The knots begin padding before the
 * first sample and are knotSpacing apart. Interval i blends control rows i to i+3. Times beyond
 * either end reuse the end interval's cubic.
 */
#include "testing/cubic_bspline.h"

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace testing_support {

namespace {

// Interval index and fraction of t, clamped to the existing intervals (the
// fraction may then leave [0, 1], which continues the end cubic).
void locate(double t, double start, double spacing, int intervals, int &index, double &u) {
  const double x = (t - start) / spacing;
  // Clamping the index lets the fraction leave [0, 1]. For example, with start 0, spacing 0.1 and
  // 5 intervals, t = 0.62 gives x = 6.2, index 4 and u = 2.2.
  index = std::clamp(static_cast<int>(std::floor(x)), 0, intervals - 1);
  u = x - index;
}

Eigen::Vector4d basis(double u) {
  // These are the uniform cubic B-spline weights; the four values sum to 1 for any u.
  const double v = 1.0 - u;
  return Eigen::Vector4d(v * v * v, 3.0 * u * u * u - 6.0 * u * u + 4.0,
                         -3.0 * u * u * u + 3.0 * u * u + 3.0 * u + 1.0, u * u * u) /
         6.0;
}

// d/du and d2/du2 of the basis.
Eigen::Vector4d basisFirst(double u) {
  const double v = 1.0 - u;
  // These are derivatives with respect to u; evaluate divides by the spacing to turn them into
  // time derivatives.
  return Eigen::Vector4d(-v * v, 3.0 * u * u - 4.0 * u, -3.0 * u * u + 2.0 * u + 1.0, u * u) / 2.0;
}

Eigen::Vector4d basisSecond(double u) {
  return Eigen::Vector4d(1.0 - u, 3.0 * u - 2.0, -3.0 * u + 1.0, u);
}

}  // namespace

CubicBSpline::CubicBSpline(double start, double spacing, Eigen::MatrixXd control)
    : start_(start), spacing_(spacing), control_(std::move(control)) {}

CubicBSpline CubicBSpline::fit(const std::vector<double> &times, const Eigen::MatrixXd &values,
                               const CubicBSplineFitOptions &options) {
  const int samples = static_cast<int>(times.size());
  // The values need one row per sample time and at least one column.
  if (samples < 2 || values.rows() != samples || values.cols() < 1) {
    throw std::invalid_argument("a spline fit needs at least two samples, one row each");
  }
  if (!(options.knotSpacing > 0.0) || !(options.smoothing > 0.0) || !(options.padding >= 0.0)) {
    throw std::invalid_argument("invalid spline fit options");
  }
  for (int k = 1; k < samples; ++k) {
    // Times must strictly increase, so equal times are rejected too.
    if (!(times[k] > times[k - 1])) throw std::invalid_argument("sample times must increase");
  }
  const double h = options.knotSpacing;
  const double start = times.front() - options.padding;
  // The intervals cover [start, last time + padding]. For example, times from 0 to 1 with padding
  // 0.1 and h 0.25 give a span of 1.2, which is 4.8 intervals rounded up to 5.
  const int intervals =
      std::max(1, static_cast<int>(std::ceil((times.back() + options.padding - start) / h)));
  // Each interval needs the three following control rows as well, so 5 intervals need 8 controls.
  const int controls = intervals + 3;

  // Normal equations (A^T A + smoothing D^T D) c = A^T y, assembled from
  // triplets: A has the four basis values of each sample's interval, D the
  // third-difference stencil (1, -3, 3, -1).
  std::vector<Eigen::Triplet<double>> triplets;
  triplets.reserve(static_cast<size_t>(samples + controls) * 16);
  Eigen::MatrixXd rhs = Eigen::MatrixXd::Zero(controls, values.cols());
  for (int k = 0; k < samples; ++k) {
    int index = 0;
    double u = 0.0;
    locate(times[k], start, h, intervals, index, u);
    const Eigen::Vector4d b = basis(u);
    for (int i = 0; i < 4; ++i) {
      rhs.row(index + i) += b(i) * values.row(k);
      // setFromTriplets sums duplicate entries, which accumulates A^T A over the samples.
      for (int j = 0; j < 4; ++j) triplets.emplace_back(index + i, index + j, b(i) * b(j));
    }
  }
  // Only the products of stencil entries are used, so the overall sign does not matter.
  const double stencil[4] = {-1.0, 3.0, -3.0, 1.0};
  // The penalty covers every window of four consecutive controls.
  for (int j = 0; j + 3 < controls; ++j) {
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b) {
        triplets.emplace_back(j + a, j + b, options.smoothing * stencil[a] * stencil[b]);
      }
    }
  }
  Eigen::SparseMatrix<double> normal(controls, controls);
  normal.setFromTriplets(triplets.begin(), triplets.end());
  // The smoothing term alone leaves quadratic control sequences unpenalised, so without enough
  // samples spread over the knots the LDLT factorisation can fail.
  Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver(normal);
  if (solver.info() != Eigen::Success) {
    throw std::invalid_argument("the spline fit is singular: too few samples for its knots");
  }
  Eigen::MatrixXd control = solver.solve(rhs);
  if (solver.info() != Eigen::Success || !control.allFinite()) {
    throw std::invalid_argument("the spline fit failed");
  }
  return CubicBSpline(start, h, std::move(control));
}

void CubicBSpline::evaluate(double t, Eigen::VectorXd *value, Eigen::VectorXd *first,
                            Eigen::VectorXd *second) const {
  int index = 0;
  double u = 0.0;
  locate(t, start_, spacing_, intervals(), index, u);
  // These are the four control rows that the clamped interval blends.
  const auto rows = control_.middleRows<4>(index);
  if (value) *value = rows.transpose() * basis(u);
  // Chain rule: du/dt = 1 / spacing, and the second derivative gets 1 / spacing squared.
  if (first) *first = rows.transpose() * basisFirst(u) / spacing_;
  if (second) *second = rows.transpose() * basisSecond(u) / (spacing_ * spacing_);
}

Eigen::VectorXd CubicBSpline::value(double t) const {
  Eigen::VectorXd v;
  // Only the value is requested; the null derivative outputs are skipped.
  evaluate(t, &v);
  return v;
}

}  // namespace testing_support
