#include "odometry/filter/sparse_products.h"

namespace odometry {

using Eigen::Index;

void SparseRows::reset(int rowCount, int colCount) {
  rows = rowCount;
  cols = colCount;
  start.assign(1, 0);
  column.clear();
  value.clear();
}

void SparseRows::add(int row, int col, double v) {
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

}  // namespace

void sparseTimesDense(const SparseRows &A, const double *X, Index ldx, Index m, double *Y,
                      Index ldy, const ProductOrder &order) {
  for (Index j = 0; j < m; ++j) {
    const double *x = X + j * ldx;
    double *y = Y + j * ldy;
    for (int i = 0; i < A.rows; ++i) {
      y[i] = order.paired(i, j) ? pairedRowDot(A, i, x, 1, order.peel) : rowDot(A, i, x, 1);
    }
  }
}

void denseTimesSparseTransposed(const double *X, Index ldx, Index m, const SparseRows &A, double *Y,
                                Index ldy, const ProductOrder &order) {
  // Column i of Y is the sum of A(i, k) X(:, k) over row i's non-zeros, each
  // entry summed in order: eight rows at a time stay in registers.
  constexpr Index kRows = 8;
  for (int i = 0; i < A.rows; ++i) {
    const int begin = A.start[i], end = A.start[i + 1];
    double *y = Y + i * ldy;
    Index r = 0;
    for (; r + kRows <= m; r += kRows) {
      double sum[kRows] = {};
      for (int e = begin; e < end; ++e) {
        const double a = A.value[e];
        const double *x = X + A.column[e] * ldx + r;
        for (Index u = 0; u < kRows; ++u) sum[u] += a * x[u];
      }
      for (Index u = 0; u < kRows; ++u) y[r + u] = sum[u];
    }
    for (; r < m; ++r) y[r] = rowDot(A, i, X + r, ldx);
  }
  // Rows summed in Eigen's paired order, a few per block of rows.
  for (Index r = 0; r < m; ++r) {
    if (!order.pairedRows[static_cast<size_t>(r)]) continue;
    for (int i = 0; i < A.rows; ++i) {
      if (order.paired(r, i)) Y[r + i * ldy] = pairedRowDot(A, i, X + r, ldx, order.peel);
    }
  }
}

bool allFinite(const double *X, Index ld, Index rows, Index cols) {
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

}  // namespace odometry
