#ifndef ORVANDEL_ODOMETRY_FILTER_SPARSE_PRODUCTS_H_
#define ORVANDEL_ODOMETRY_FILTER_SPARSE_PRODUCTS_H_

// Products of a matrix whose non-zero pattern is known (the filter's
// transition and noise Jacobians) with dense column-major blocks, giving the
// bits of Eigen's dense product of the same matrices.
//
// Eigen sums every term a(i, k) x(k, j) of an entry from zero, in the order
// described in product_order.h. A term left out here has a(i, k) == 0; with a
// finite x(k, j) it is a signed zero, and adding a signed zero changes no sum
// that starts from +0 (such a sum is never -0, and inf or NaN stay as they
// are). So the bits agree whenever the dense operand is finite; with an inf
// or NaN in it Eigen's 0 * inf terms spread NaN further, and callers check
// finiteness first.

#include <Eigen/Core>
#include <vector>

#include "odometry/filter/product_order.h"

namespace odometry {

// A rows x cols matrix by the non-zeros of each row in increasing column
// order: row i holds value[e] at column[e] for start[i] <= e < start[i + 1].
// Entries not listed must be zero.
struct SparseRows {
  int rows = 0;
  int cols = 0;
  std::vector<int> start;
  std::vector<int> column;
  std::vector<double> value;

  // An empty pattern of the given shape; rows are then added in order.
  // Throws std::invalid_argument for a negative size or rows == INT_MAX.
  void reset(int rowCount, int colCount);
  // Appends entry (row, col) to the row being built: rows in increasing
  // order, columns increasing within a row.
  void add(int row, int col, double v);
  // Closes the pattern: rows after the last one added are empty.
  void finish();
};

// Y = A X, A rows x cols, X cols x m (column stride ldx), Y rows x m (stride
// ldy): the bits of Y.noalias() = A * X for finite X. `order` is
// eigenProductOrder(A.rows, A.cols, m), known. Y may be X itself (the same
// storage with A square); `work` is scratch that grows to 2 m max(A's sizes)
// once.
void sparseTimesDense(const SparseRows &A, const double *X, Eigen::Index ldx, Eigen::Index m,
                      double *Y, Eigen::Index ldy, const ProductOrder &order,
                      std::vector<double> &work);

// Y = X A', X m x A.cols (column stride ldx), Y m x A.rows (stride ldy): the
// bits of Y.noalias() = X * A.transpose() for finite X. `order` is
// eigenProductOrder(m, A.cols, A.rows), known. Y must not overlap X.
void denseTimesSparseTransposed(const double *X, Eigen::Index ldx, Eigen::Index m,
                                const SparseRows &A, double *Y, Eigen::Index ldy,
                                const ProductOrder &order);

// Yt (A.rows x m, column stride ldyt) holds (X A')' for X (m x A.cols,
// column stride ldx), X A' summed in the order `from`
// (eigenProductOrder(m, A.cols, A.rows)). Entry (i, r) of Yt and of A X' are
// then the same products added in the same order, except where either
// product pairs its sums: those entries are summed again from X's rows in
// the order `to` (eigenProductOrder(A.rows, A.cols, m)), so that Yt has the
// bits of A * X.transpose() for finite X. Yt must not overlap X.
void reorderForTransposedProduct(const SparseRows &A, const double *X, Eigen::Index ldx, double *Yt,
                                 Eigen::Index ldyt, const ProductOrder &from,
                                 const ProductOrder &to);

// True when all rows x cols entries (column stride ld) are finite.
bool allFinite(const double *X, Eigen::Index ld, Eigen::Index rows, Eigen::Index cols);

// What one pass over a covariance's two cross blocks finds.
struct CrossScan {
  bool finite = false;    // every entry of B is finite
  bool mirrored = false;  // A == B' bit for bit
};

// Reads B (m x n, column stride ldb) and A (n x m, stride lda) once each:
// copies B into `copy` (m x n, stride m, not overlapping either) and tells
// whether B is finite (as allFinite) and whether A mirrors it bit for bit.
// A mirrored B is finite exactly when A is; otherwise A's finiteness is left
// to the caller.
CrossScan scanCrossBlocks(const double *B, Eigen::Index ldb, const double *A, Eigen::Index lda,
                          Eigen::Index m, Eigen::Index n, double *copy);

// The scan of rows first..m-1 of B alone, one entry at a time: the whole
// portable path, and the rows the AVX path leaves after its groups of four.
CrossScan scanCrossRows(const double *B, Eigen::Index ldb, const double *A, Eigen::Index lda,
                        Eigen::Index first, Eigen::Index m, Eigen::Index n, double *copy);

namespace avx {
// The AVX paths of allFinite and scanCrossBlocks; call only when
// avxKernelsTaken().
bool allFinite(const double *X, Eigen::Index ld, Eigen::Index rows, Eigen::Index cols);
CrossScan scanCrossBlocks(const double *B, Eigen::Index ldb, const double *A, Eigen::Index lda,
                          Eigen::Index m, Eigen::Index n, double *copy);
}  // namespace avx

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_SPARSE_PRODUCTS_H_
