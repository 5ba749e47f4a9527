#ifndef ORVANDEL_ODOMETRY_FILTER_ROW_SELECTION_H_
#define ORVANDEL_ODOMETRY_FILTER_ROW_SELECTION_H_

// A linear map whose every row holds at most one non-zero entry: row i of
// M x is value[i] x[source[i]], or zero where source[i] is -1. The filter's
// trail shifts are such maps (each new entry is an old one, or a copy of
// the current pose), and applying them as a selection reads each entry once
// instead of going through a general sparse product. The results keep the
// bits of Eigen's sparse products with the same map: they form each entry
// as 0 + value x, so a -0 comes out as +0, and an empty row as 0.

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <vector>

namespace odometry {

struct RowSelection {
  std::vector<int> source;
  std::vector<double> value;
  // Rows begin .. begin + length - 1 pick x's entries source .. source +
  // length - 1 (all -1: empty rows): the selection's rows in maximal such
  // runs, in row order. A trail shift is a few long runs, so the rows of a
  // run are read and written as contiguous blocks.
  struct Run {
    int begin, source, length;
  };
  std::vector<Run> runs;

  // The selection of a square M when every row of M holds at most one
  // stored entry; an empty selection (no rows) otherwise.
  static RowSelection of(const Eigen::SparseMatrix<double> &M);
  bool empty() const { return source.empty(); }
  Eigen::Index rows() const { return static_cast<Eigen::Index>(source.size()); }

  // out = M x, with the bits of out.noalias() = M * x.
  void apply(const Eigen::VectorXd &x, Eigen::VectorXd &out) const;
  // out = M P M', with the bits of work.noalias() = M * P;
  // out.noalias() = work * M.transpose(), without forming work.
  void applyBothSides(const Eigen::MatrixXd &P, Eigen::MatrixXd &out) const;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_ROW_SELECTION_H_
