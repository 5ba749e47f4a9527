#ifndef ORVANDEL_ODOMETRY_FILTER_PRODUCT_ORDER_H_
#define ORVANDEL_ODOMETRY_FILTER_PRODUCT_ORDER_H_

// The order in which Eigen's general matrix product (the SSE2 kernels of this
// build) sums the terms of each entry of a rows x cols product of depth
// `depth`, so that a product written out by hand can keep its bits.
//
// Each entry starts from zero and adds the terms a(i, k) b(k, j) in
// increasing k, then is added to the destination (which `noalias() =` first
// sets to zero). One exception: the rows Eigen handles one packet (two rows)
// at a time, in the panels of four columns, sum the first `peel` terms
// (depth rounded down to a multiple of 8) into two accumulators, even k in
// one and odd k in the other, add the second to the first and go on with the
// rest in order. Which rows and columns those are follows Eigen's blocking of
// the product, which reads the processor's cache sizes; it is asked here with
// the same arguments the product gives it.

#include <Eigen/Core>
#include <vector>

namespace odometry {

struct ProductOrder {
  // False where this build's Eigen takes other kernels (AVX, FMA), splits
  // the depth, or hands the shape to its matrix-vector or coefficient-wise
  // code: the order is then not described here.
  bool known = false;
  int peel = 0;
  std::vector<char> pairedRows;
  std::vector<char> pairedColumns;
  // The same as lists of indices.
  std::vector<int> pairedRowList;
  std::vector<int> pairedColumnList;

  // Whether entry (i, j) sums its first `peel` terms in two accumulators.
  bool paired(Eigen::Index i, Eigen::Index j) const {
    return pairedRows[static_cast<size_t>(i)] && pairedColumns[static_cast<size_t>(j)];
  }
};

ProductOrder eigenProductOrder(Eigen::Index rows, Eigen::Index depth, Eigen::Index cols);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_PRODUCT_ORDER_H_
