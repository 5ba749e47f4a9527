// Choice between the AVX column kernels and the portable code they follow.

#include "odometry/filter/column_kernels.h"

#include <algorithm>
#include <stdexcept>

#include "odometry/filter/covariance_kernels.h"

namespace odometry {

// Overwrites out with the sum of values[e] * columns[e] over the count columns, each n long. The
// portable path handles four terms per sweep over out but keeps the left-to-right order of one
// sweep per term, so its sums round the same as term-by-term adding. With count 6, terms 0 to 3 go
// in one sweep and terms 4 and 5 go through the tail loop.
void sumScaledColumns(const double *const *columns, const double *values, std::ptrdiff_t count,
                      std::ptrdiff_t n, double *out) {
  if (avxKernelsTaken()) {
    avx::sumScaledColumns(columns, values, count, n, out);
    return;
  }
  // Cleared first, so count 0 gives all zeros.
  for (std::ptrdiff_t row = 0; row < n; ++row) out[row] = 0.0;
  // Four terms per pass over `out` where there are four, added in the order
  // of one pass per term.
  std::ptrdiff_t e = 0;
  for (; e + 4 <= count; e += 4) {
    const double *c0 = columns[e], *c1 = columns[e + 1], *c2 = columns[e + 2];
    const double *c3 = columns[e + 3];
    const double v0 = values[e], v1 = values[e + 1], v2 = values[e + 2], v3 = values[e + 3];
    for (std::ptrdiff_t row = 0; row < n; ++row) {
      // The brackets fix the adding order for each row.
      out[row] = (((out[row] + v0 * c0[row]) + v1 * c1[row]) + v2 * c2[row]) + v3 * c3[row];
    }
  }
  for (; e < count; ++e) {
    const double *c0 = columns[e];
    const double v0 = values[e];
    for (std::ptrdiff_t row = 0; row < n; ++row) out[row] += v0 * c0[row];
  }
}

// Adds A times x into res, where x may have any inner stride. Mismatched shapes throw
// std::invalid_argument before anything is written. The AVX kernel runs only for two or more rows,
// so one-row products go through Eigen.
void addMatrixVectorProduct(const Eigen::Ref<const Eigen::MatrixXd> &A,
                            const Eigen::Ref<const Eigen::VectorXd, 0, Eigen::InnerStride<>> &x,
                            Eigen::Ref<Eigen::VectorXd> res) {
  if (A.cols() != x.size() || A.rows() != res.size()) {
    throw std::invalid_argument(
        "addMatrixVectorProduct: A must have as many columns as x and as many rows as res");
  }
  if (avxKernelsTaken() && A.rows() >= 2) {
    avx::addMatrixVectorProduct(A.data(), A.outerStride(), A.rows(), A.cols(), x.data(),
                                x.innerStride(), res.data());
    return;
  }
  res.noalias() += A * x;
}

// Adds into res the matrix whose column j starts at columns[j], times x read every incx elements.
// Without AVX the columns are first copied into `gathered`, a scratch buffer from the caller. For
// example rows 3, lda 4 and cols 2 fill 8 doubles, with one unused slot after each column. lda
// must be at least rows so the copies do not overlap.
void addColumnListProduct(const double *const *columns, std::ptrdiff_t lda, std::ptrdiff_t rows,
                          std::ptrdiff_t cols, const double *x, std::ptrdiff_t incx, double *res,
                          std::vector<double> &gathered) {
  if (avxKernelsTaken() && rows >= 2) {
    avx::addColumnListProduct(columns, lda, rows, cols, x, incx, res);
    return;
  }
  // Eigen's own product of the gathered matrix, at the stride its blocking
  // reads.
  gathered.resize(static_cast<std::size_t>(lda * cols));
  for (std::ptrdiff_t j = 0; j < cols; ++j) {
    std::copy(columns[j], columns[j] + rows, gathered.data() + j * lda);
  }
  const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> A(gathered.data(), rows, cols,
                                                                     Eigen::OuterStride<>(lda));
  addMatrixVectorProduct(A,
                         Eigen::Map<const Eigen::VectorXd, 0, Eigen::InnerStride<>>(
                             x, cols, Eigen::InnerStride<>(incx)),
                         Eigen::Map<Eigen::VectorXd>(res, rows));
}

// Repeats that product count times. Product t reads x from x + t with stride incx and writes res +
// t * ldres, so the count vectors in x are interleaved, for instance incx equal to count when they
// sit side by side. The AVX-512 kernel is tried before the AVX one.
void addColumnListProducts(const double *const *columns, std::ptrdiff_t lda, std::ptrdiff_t rows,
                           std::ptrdiff_t cols, const double *x, std::ptrdiff_t incx,
                           std::ptrdiff_t count, double *res, std::ptrdiff_t ldres,
                           std::vector<double> &gathered) {
  // Nothing to add; x and res may be the null data of empty matrices.
  if (rows == 0 || cols == 0) return;
  if (avx512KernelsTaken() && rows >= 2) {
    avx512::addColumnListProducts(columns, lda, rows, cols, x, incx, count, res, ldres);
    return;
  }
  if (avxKernelsTaken() && rows >= 2) {
    avx::addColumnListProducts(columns, lda, rows, cols, x, incx, count, res, ldres);
    return;
  }
  for (std::ptrdiff_t t = 0; t < count; ++t) {
    addColumnListProduct(columns, lda, rows, cols, x + t, incx, res + t * ldres, gathered);
  }
}

// Computes out as the scaled-column sum plus G times b, where G is n by r with leading dimension
// ldg and b is read every incb. The fused kernels run only for 1 to 127 columns of G and two or
// more rows. Otherwise the sum runs first and the Eigen product is then added onto it.
void sumScaledColumnsPlusProduct(const double *const *columns, const double *values,
                                 std::ptrdiff_t count, std::ptrdiff_t n, const double *G,
                                 std::ptrdiff_t ldg, std::ptrdiff_t r, const double *b,
                                 std::ptrdiff_t incb, double *out) {
  // Past 127 columns Eigen's product restarts its sums in blocks, which the
  // fused kernel does not follow.
  if (avx512KernelsTaken() && n >= 2 && r > 0 && r < 128) {
    avx512::sumScaledColumnsPlusProduct(columns, values, count, n, G, ldg, r, b, incb, out);
    return;
  }
  if (avxKernelsTaken() && n >= 2 && r > 0 && r < 128) {
    avx::sumScaledColumnsPlusProduct(columns, values, count, n, G, ldg, r, b, incb, out);
    return;
  }
  sumScaledColumns(columns, values, count, n, out);
  // With r 0 the product is skipped, so G and b are never read.
  if (r == 0) return;
  addMatrixVectorProduct(
      Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>(G, n, r,
                                                                 Eigen::OuterStride<>(ldg)),
      Eigen::Map<const Eigen::VectorXd, 0, Eigen::InnerStride<>>(b, r, Eigen::InnerStride<>(incb)),
      Eigen::Map<Eigen::VectorXd>(out, n));
}

// Two sums over the same columns and the same G, each with its own weights and vector. Only the
// AVX-512 kernel fuses them. Otherwise this is two calls of the single form, and each can still
// take its AVX path.
void sumScaledColumnsPlusProductPair(const double *const *columns, const double *values0,
                                     const double *values1, std::ptrdiff_t count, std::ptrdiff_t n,
                                     const double *G, std::ptrdiff_t ldg, std::ptrdiff_t r,
                                     const double *b0, const double *b1, std::ptrdiff_t incb,
                                     double *out0, double *out1) {
  if (avx512KernelsTaken() && n >= 2 && r > 0 && r < 128) {
    avx512::sumScaledColumnsPlusProductPair(columns, values0, values1, count, n, G, ldg, r, b0, b1,
                                            incb, out0, out1);
    return;
  }
  sumScaledColumnsPlusProduct(columns, values0, count, n, G, ldg, r, b0, incb, out0);
  sumScaledColumnsPlusProduct(columns, values1, count, n, G, ldg, r, b1, incb, out1);
}

// Copies the lower triangle over the strictly upper one, making P symmetric. A non-square P
// throws. The kernel is given P's outer stride, so blocks of larger matrices work as well.
void mirrorLowerTriangle(Eigen::Ref<Eigen::MatrixXd> P) {
  if (P.rows() != P.cols()) throw std::invalid_argument("mirrorLowerTriangle: P must be square");
  if (avxKernelsTaken()) {
    avx::mirrorLowerTriangle(P.data(), P.outerStride(), P.rows());
    return;
  }
  // Every upper entry written is read from a strictly lower entry, and the assignment never
  // changes those.
  P.triangularView<Eigen::StrictlyUpper>() = P.transpose();
}

// The mirror image of the function above: the upper triangle is copied over the strictly lower
// one.
void mirrorUpperTriangle(Eigen::Ref<Eigen::MatrixXd> P) {
  if (P.rows() != P.cols()) throw std::invalid_argument("mirrorUpperTriangle: P must be square");
  if (avxKernelsTaken()) {
    avx::mirrorUpperTriangle(P.data(), P.outerStride(), P.rows());
    return;
  }
  P.triangularView<Eigen::StrictlyLower>() = P.transpose();
}

// Replaces each off-diagonal pair with its mean, so 1 and 3 both become 2. When i equals j the
// entry keeps its value. Both halves get the same sum because the two additions differ only in
// operand order.
void symmetrizeInPlace(Eigen::Ref<Eigen::MatrixXd> P) {
  if (P.rows() != P.cols()) throw std::invalid_argument("symmetrizeInPlace: P must be square");
  const std::ptrdiff_t n = P.rows();
  if (avxKernelsTaken()) {
    avx::symmetrizeInPlace(P.data(), P.outerStride(), n);
    return;
  }
  for (std::ptrdiff_t j = 0; j < n; ++j) {
    for (std::ptrdiff_t i = j; i < n; ++i) {
      const double lower = P(i, j), upper = P(j, i);
      P(i, j) = 0.5 * (lower + upper);
      P(j, i) = 0.5 * (upper + lower);
    }
  }
}

// Writes the indices of the non-zero entries into rows in ascending order and returns how many
// there are, so rows needs room for n. A negative zero counts as zero; a NaN counts as non-zero.
std::ptrdiff_t nonZeroRows(const double *column, std::ptrdiff_t n, std::ptrdiff_t *rows) {
  if (avxKernelsTaken()) return avx::nonZeroRows(column, n, rows);
  std::ptrdiff_t count = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (column[i] != 0.0) rows[count++] = i;
  }
  return count;
}

// X is a column-major rows by cols matrix with leading dimension ldx. Y receives its cols by rows
// transpose, also column-major, with leading dimension ldy of at least cols.
void transposeInto(const double *X, std::ptrdiff_t ldx, std::ptrdiff_t rows, std::ptrdiff_t cols,
                   double *Y, std::ptrdiff_t ldy) {
  if (avxKernelsTaken()) {
    avx::transposeInto(X, ldx, rows, cols, Y, ldy);
    return;
  }
  for (std::ptrdiff_t i = 0; i < rows; ++i) {
    for (std::ptrdiff_t j = 0; j < cols; ++j) Y[i * ldy + j] = X[j * ldx + i];
  }
}

// Rows of a sparse matrix are stored by start offsets: row r holds entries start[r] to start[r +
// 1] - 1, each a column index with a value. For every row r and every i from 0 to r, out[r * ldo +
// i] gets the dot product of row r with the entries X[k * ldx + i]. Only that triangle, diagonal
// included, is written, so m 2 fills 3 entries. An empty row gives zeros.
void sparseRowsTimesTransposed(const std::ptrdiff_t *start, const std::ptrdiff_t *columns,
                               const double *values, std::ptrdiff_t m, const double *X,
                               std::ptrdiff_t ldx, double *out, std::ptrdiff_t ldo) {
  if (avxKernelsTaken()) {
    avx::sparseRowsTimesTransposed(start, columns, values, m, X, ldx, out, ldo);
    return;
  }
  for (std::ptrdiff_t r = 0; r < m; ++r) {
    for (std::ptrdiff_t i = 0; i <= r; ++i) {
      double sum = 0.0;
      for (std::ptrdiff_t e = start[r]; e < start[r + 1]; ++e)
        sum += values[e] * X[columns[e] * ldx + i];
      out[r * ldo + i] = sum;
    }
  }
}

}  // namespace odometry
