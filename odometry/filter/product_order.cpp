#include "odometry/filter/product_order.h"

#include <algorithm>

namespace odometry {

ProductOrder eigenProductOrder(Eigen::Index rows, Eigen::Index depth, Eigen::Index cols) {
  using Eigen::Index;
  ProductOrder order;
#if defined(EIGEN_VECTORIZE_SSE2) && !defined(EIGEN_VECTORIZE_AVX) && !defined(EIGEN_VECTORIZE_FMA)
  using Traits = Eigen::internal::gebp_traits<double, double>;
  // Eigen's product switches to coefficient-wise sums below this size and to
  // matrix-vector code for a single row or column.
  if (rows + cols + depth < EIGEN_GEMM_TO_COEFFBASED_THRESHOLD || rows < 2 || cols < 2 ||
      depth < 1) {
    return order;
  }
  Eigen::internal::gemm_blocking_space<Eigen::ColMajor, double, double, Eigen::Dynamic,
                                       Eigen::Dynamic, Eigen::Dynamic>
      blocking(rows, cols, depth, 1, true);
  if (blocking.kc() < depth) return order;
  const Index mc = std::min(rows, blocking.mc());
  const Index nc = std::min(cols, blocking.nc());
  const Index packet = Traits::LhsProgress, mr = Traits::mr;
  order.pairedRows.assign(static_cast<size_t>(rows), 0);
  order.pairedColumns.assign(static_cast<size_t>(cols), 0);
  // Within each block of mc rows: groups of three packets, then of two, then
  // single packets (the paired ones), then single rows summed in order.
  for (Index i2 = 0; i2 < rows; i2 += mc) {
    const Index block = std::min(i2 + mc, rows) - i2;
    const Index three = mr >= 3 * packet ? block / (3 * packet) * (3 * packet) : 0;
    const Index two = mr >= 2 * packet ? three + (block - three) / (2 * packet) * (2 * packet) : 0;
    const Index one = two + (block - two) / packet * packet;
    for (Index i = two; i < one; ++i) order.pairedRows[static_cast<size_t>(i2 + i)] = 1;
  }
  // Within each block of nc columns, the panels of Traits::nr columns.
  for (Index j2 = 0; j2 < cols; j2 += nc) {
    const Index block = std::min(j2 + nc, cols) - j2;
    const Index panels = block / Traits::nr * Traits::nr;
    for (Index j = 0; j < panels; ++j) order.pairedColumns[static_cast<size_t>(j2 + j)] = 1;
  }
  for (Index i = 0; i < rows; ++i) {
    if (order.pairedRows[static_cast<size_t>(i)])
      order.pairedRowList.push_back(static_cast<int>(i));
  }
  for (Index j = 0; j < cols; ++j) {
    if (order.pairedColumns[static_cast<size_t>(j)]) {
      order.pairedColumnList.push_back(static_cast<int>(j));
    }
  }
  order.peel = static_cast<int>(depth & ~Index(7));
  order.known = Traits::nr == 4;
#else
  (void)rows;
  (void)depth;
  (void)cols;
#endif
  return order;
}

}  // namespace odometry
