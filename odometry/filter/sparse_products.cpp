#include "odometry/filter/sparse_products.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "odometry/filter/column_kernels.h"
#include "odometry/filter/covariance_kernels.h"

namespace odometry {

using Eigen::Index;

void SparseRows::reset(int rowCount, int colCount) {
  // start holds rows + 1 offsets indexed by int, so rows stays below the
  // largest int; a negative size would later read as a huge size_t.
  if (rowCount < 0 || colCount < 0 || rowCount == std::numeric_limits<int>::max()) {
    throw std::invalid_argument("SparseRows::reset: sizes must be in 0 .. the largest int - 1");
  }
  rows = rowCount;
  cols = colCount;
  start.assign(1, 0);
  column.clear();
  value.clear();
}

void SparseRows::add(int row, int col, double v) {
  const int current = static_cast<int>(start.size()) - 1;
  const bool sameRow = row == current && start.back() < static_cast<int>(column.size());
  if (row < current || row >= rows || col < 0 || col >= cols || (sameRow && col <= column.back())) {
    throw std::invalid_argument(
        "SparseRows::add: entries must come row by row, columns increasing, inside the shape");
  }
  while (static_cast<int>(start.size()) <= row) start.push_back(static_cast<int>(column.size()));
  column.push_back(col);
  value.push_back(v);
}

void SparseRows::finish() {
  while (static_cast<int>(start.size()) <= rows) start.push_back(static_cast<int>(column.size()));
}

namespace {

// Row i of A times the vector x (stride inc), summed from zero in order.
inline double rowDot(const SparseRows &A, int i, const double *x, Index inc) {
  double sum = 0.0;
  for (int e = A.start[i]; e < A.start[i + 1]; ++e) sum += A.value[e] * x[A.column[e] * inc];
  return sum;
}

// The same in Eigen's paired order: terms with k < peel go to two sums by the
// parity of k, which are added before the remaining terms follow in order.
inline double pairedRowDot(const SparseRows &A, int i, const double *x, Index inc, int peel) {
  double even = 0.0, odd = 0.0;
  int e = A.start[i];
  const int end = A.start[i + 1];
  for (; e < end && A.column[e] < peel; ++e) {
    const double term = A.value[e] * x[A.column[e] * inc];
    if (A.column[e] & 1) {
      odd += term;
    } else {
      even += term;
    }
  }
  double sum = even + odd;
  for (; e < end; ++e) sum += A.value[e] * x[A.column[e] * inc];
  return sum;
}

// Y = X A' (Y m x A.rows), every entry summed in order from zero: column i
// of Y is the sum of A(i, k) X(:, k) over row i's non-zeros.
void sumColumns(const double *X, Index ldx, Index m, const SparseRows &A, double *Y, Index ldy) {
  constexpr int kMaxTerms = 32;
  std::array<const double *, kMaxTerms> columns;
  for (int i = 0; i < A.rows; ++i) {
    const int begin = A.start[i], count = A.start[i + 1] - begin;
    double *y = Y + i * ldy;
    if (count > kMaxTerms) {
      for (Index r = 0; r < m; ++r) y[r] = rowDot(A, i, X + r, ldx);
      continue;
    }
    for (int t = 0; t < count; ++t) columns[t] = X + A.column[begin + t] * ldx;
    sumScaledColumns(columns.data(), A.value.data() + begin, count, m, y);
  }
}

// Resums the entries (r, i) of Y = X A' with pairedRows[r] and
// pairedColumns[i] in Eigen's paired order.
void resumPaired(const double *X, Index ldx, const SparseRows &A, double *Y, Index ldy,
                 const std::vector<int> &pairedRows, const std::vector<int> &pairedColumns,
                 int peel) {
  for (const int r : pairedRows) {
    for (const int i : pairedColumns) Y[r + i * ldy] = pairedRowDot(A, i, X + r, ldx, peel);
  }
}

}  // namespace

void sparseTimesDense(const SparseRows &A, const double *X, Index ldx, Index m, double *Y,
                      Index ldy, const ProductOrder &order, std::vector<double> &work) {
  // (A X)' = X' A': both transposes move entries without arithmetic, and the
  // column sums then run along contiguous memory. Entry (i, j) of A X is
  // entry (j, i) of the transposed product, so the paired flags swap.
  const size_t transposedSize = static_cast<size_t>(m) * static_cast<size_t>(A.cols);
  const size_t productSize = static_cast<size_t>(m) * static_cast<size_t>(A.rows);
  if (work.size() < transposedSize + productSize) work.resize(transposedSize + productSize);
  double *T = work.data(), *U = work.data() + transposedSize;
  transposeInto(X, ldx, A.cols, m, T, m);
  sumColumns(T, m, m, A, U, m);
  resumPaired(T, m, A, U, m, order.pairedColumnList, order.pairedRowList, order.peel);
  transposeInto(U, m, m, A.rows, Y, ldy);
}

void denseTimesSparseTransposed(const double *X, Index ldx, Index m, const SparseRows &A, double *Y,
                                Index ldy, const ProductOrder &order) {
  sumColumns(X, ldx, m, A, Y, ldy);
  resumPaired(X, ldx, A, Y, ldy, order.pairedRowList, order.pairedColumnList, order.peel);
}

void reorderForTransposedProduct(const SparseRows &A, const double *X, Index ldx, double *Yt,
                                 Index ldyt, const ProductOrder &from, const ProductOrder &to) {
  auto resum = [&](int r, int i) {
    const double *x = X + r;  // row r of X
    Yt[i + r * ldyt] = to.paired(i, r) ? pairedRowDot(A, i, x, ldx, to.peel) : rowDot(A, i, x, ldx);
  };
  for (const int r : from.pairedRowList) {
    for (const int i : from.pairedColumnList) resum(r, i);
  }
  for (const int i : to.pairedRowList) {
    for (const int r : to.pairedColumnList) resum(r, i);
  }
}

bool allFinite(const double *X, Index ld, Index rows, Index cols) {
  if (avxKernelsTaken()) return avx::allFinite(X, ld, rows, cols);
  // x * 0 is a signed zero for finite x and NaN otherwise; the sums stay
  // zero exactly when every entry is finite.
  constexpr Index kLanes = 8;
  double sum[kLanes] = {};
  for (Index j = 0; j < cols; ++j) {
    const double *x = X + j * ld;
    Index r = 0;
    for (; r + kLanes <= rows; r += kLanes) {
      for (Index u = 0; u < kLanes; ++u) sum[u] += x[r + u] * 0.0;
    }
    for (; r < rows; ++r) sum[0] += x[r] * 0.0;
  }
  double total = 0.0;
  for (Index u = 0; u < kLanes; ++u) total += sum[u];
  return total == 0.0;
}

CrossScan scanCrossBlocks(const double *B, Index ldb, const double *A, Index lda, Index m, Index n,
                          double *copy) {
  if (avxKernelsTaken()) return avx::scanCrossBlocks(B, ldb, A, lda, m, n, copy);
  return scanCrossRows(B, ldb, A, lda, 0, m, n, copy);
}

CrossScan scanCrossRows(const double *B, Index ldb, const double *A, Index lda, Index first,
                        Index m, Index n, double *copy) {
  // The bits of every pair are compared through their xor, and finiteness
  // through x * 0 as in allFinite.
  double zeroSum = 0.0;
  std::uint64_t differ = 0;
  for (Index k = 0; k < n; ++k) {
    for (Index r = first; r < m; ++r) {
      const double b = B[r + k * ldb];
      copy[r + k * m] = b;
      zeroSum += b * 0.0;
      std::uint64_t bBits, aBits;
      std::memcpy(&bBits, &b, sizeof b);
      std::memcpy(&aBits, A + k + r * lda, sizeof aBits);
      differ |= bBits ^ aBits;
    }
  }
  CrossScan scan;
  scan.finite = zeroSum == 0.0;
  scan.mirrored = differ == 0;
  return scan;
}

}  // namespace odometry
