#ifndef ORVANDEL_ODOMETRY_FILTER_FACTORED_JACOBIAN_H_
#define ORVANDEL_ODOMETRY_FILTER_FACTORED_JACOBIAN_H_

// A measurement Jacobian over the leading `cols()` state entries kept as
// H = A + B C: A (`direct`, m x a) with few non-zero entries in each row, and
// a dense remainder that passes through a few intermediate quantities, B
// (`through`, m x r) times C (`inner`, r x a). A visual track's H has this
// form: each observation's rows touch its own trail pose and the time shift
// directly (A), and every pose the point was triangulated from through the
// point, B being how the observation moves with the point and C how the
// point moves with the state. The filter's products H P and H P H' then
// cost about (nnz(A) + r k) n and m (nnz(A) + r k) instead of m k n and m² k
// (k: non-zero columns, n: state size). r = 0 leaves H = A.

#include <Eigen/Core>

#include "odometry/filter/sparse_products.h"
#include "util/grow_only_matrix.h"

namespace odometry {

// The factors keep their storage from track to track: reshaping them to the
// next track's size allocates nothing once they have held the largest.
struct FactoredJacobian {
  util::GrowOnlyMatrix direct;
  util::GrowOnlyMatrix through;
  util::GrowOnlyMatrix inner;

  Eigen::Index rows() const { return direct.rows(); }
  Eigen::Index cols() const { return direct.cols(); }
  bool hasRemainder() const { return through.cols() > 0; }
  bool allFinite() const { return finite(direct) && finite(through) && finite(inner); }
  // H = A + B C written into `H`.
  void toDense(Eigen::MatrixXd &H) const {
    H = direct;
    if (hasRemainder()) H.noalias() += through * inner;
  }
  bool operator==(const FactoredJacobian &o) const {
    return direct.rows() == o.direct.rows() && direct.cols() == o.direct.cols() &&
           through.rows() == o.through.rows() && through.cols() == o.through.cols() &&
           inner.rows() == o.inner.rows() && inner.cols() == o.inner.cols() && direct == o.direct &&
           through == o.through && inner == o.inner;
  }

 private:
  // The factors' storage is contiguous: each is tested as one column.
  static bool finite(const util::GrowOnlyMatrix &M) {
    return odometry::allFinite(M.data(), M.size(), M.size(), 1);
  }
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_FACTORED_JACOBIAN_H_
