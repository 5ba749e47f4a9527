#include "odometry/filter/row_selection.h"

#include <stdexcept>

namespace odometry {

using Eigen::Index;

RowSelection RowSelection::of(const Eigen::SparseMatrix<double> &M) {
  // Sources index x by column: only a square map keeps them inside an x of
  // the map's row count, which is what apply checks.
  if (M.rows() != M.cols()) return RowSelection();
  RowSelection selection;
  selection.source.assign(static_cast<std::size_t>(M.rows()), -1);
  selection.value.assign(static_cast<std::size_t>(M.rows()), 0.0);
  for (Index j = 0; j < M.outerSize(); ++j) {
    for (Eigen::SparseMatrix<double>::InnerIterator it(M, j); it; ++it) {
      const std::size_t i = static_cast<std::size_t>(it.row());
      if (selection.source[i] != -1) return RowSelection();  // a second entry in row i
      selection.source[i] = static_cast<int>(j);
      selection.value[i] = it.value();
    }
  }
  for (std::size_t i = 0; i < selection.source.size(); ++i) {
    const int s = selection.source[i];
    if (!selection.runs.empty()) {
      Run &last = selection.runs.back();
      const bool follows =
          s < 0 ? last.source < 0 : last.source >= 0 && s == last.source + last.length;
      if (follows) {
        ++last.length;
        continue;
      }
    }
    selection.runs.push_back({static_cast<int>(i), s, 1});
  }
  return selection;
}

// Eigen's products start from a zeroed result and add value * x for each
// stored entry: 0 + value x for a selected row.
void RowSelection::apply(const Eigen::VectorXd &x, Eigen::VectorXd &out) const {
  const Index n = rows();
  if (n == 0 || x.size() != n) {
    throw std::invalid_argument("RowSelection::apply: the selection must be square and fit x");
  }
  out.resize(n);
  for (Index i = 0; i < n; ++i) {
    const int s = source[static_cast<std::size_t>(i)];
    out(i) = s < 0 ? 0.0 : 0.0 + value[static_cast<std::size_t>(i)] * x(s);
  }
}

// out(c, i) = (M P M')(c, i) in one pass, with the operations of the two
// Eigen products it replaces: work = M P holds work(c, j) = 0 + value[c]
// P(source[c], j) (0 where row c is empty), and out(c, i) = 0 + value[i]
// work(c, source[i]). Substituting gives, for a selected column i,
// 0 + value[i] (0 + value[c] P(source[c], source[i])), or 0 + value[i] 0 for
// an empty row c, which still turns an infinite or NaN value[i] into NaN.
// Column i of out reads column source[i] of P, and each run of rows reads a
// contiguous block of it, so no intermediate matrix is needed.
void RowSelection::applyBothSides(const Eigen::MatrixXd &P, Eigen::MatrixXd &out) const {
  const Index n = rows();
  if (n == 0 || P.rows() != n || P.cols() != n) {
    throw std::invalid_argument(
        "RowSelection::applyBothSides: the selection and P must be square of one size");
  }
  // Column i of out is written while later columns still read P.
  if (&out == &P) {
    throw std::invalid_argument("RowSelection::applyBothSides: out must not be P itself");
  }
  out.resize(n, n);
  for (Index i = 0; i < n; ++i) {
    const int s = source[static_cast<std::size_t>(i)];
    double *to = out.col(i).data();
    if (s < 0) {
      for (Index c = 0; c < n; ++c) to[c] = 0.0;
      continue;
    }
    const double v = value[static_cast<std::size_t>(i)];
    const double *from = P.col(s).data();
    for (const Run &run : runs) {
      double *block = to + run.begin;
      if (run.source < 0) {
        for (int r = 0; r < run.length; ++r) block[r] = 0.0 + v * 0.0;
        continue;
      }
      const double *picked = from + run.source;
      const double *values = value.data() + run.begin;
      for (int r = 0; r < run.length; ++r) block[r] = 0.0 + v * (0.0 + values[r] * picked[r]);
    }
  }
}

}  // namespace odometry
