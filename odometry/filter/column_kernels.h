#ifndef ORVANDEL_ODOMETRY_FILTER_COLUMN_KERNELS_H_
#define ORVANDEL_ODOMETRY_FILTER_COLUMN_KERNELS_H_

// Column-wise kernels of the filter's visual update with a second path for
// processors that run AVX: sums of scaled columns, the column-major matrix
// times vector product, the mirroring of a triangle and the search for the
// non-zero entries of a sparse column. Every entry of their
// results is formed on its own (a row of a column sum, a row of a product)
// by the same operations in the same order on both paths, so the AVX path
// only handles four rows at once and gives the portable path's bits. They
// are taken where avxKernelsTaken() holds (see covariance_kernels.h).

#include <Eigen/Core>
#include <cstddef>

namespace odometry {

// out[r] = ((0 + values[0] columns[0][r]) + values[1] columns[1][r]) + ...
// for r < n: every row summed from zero in the order of the terms. No terms
// give zeros. `out` must not overlap the columns.
void sumScaledColumns(const double *const *columns, const double *values, std::ptrdiff_t count,
                      std::ptrdiff_t n, double *out);

// res += A x with the bits of res.noalias() += A * x. Eigen forms each entry
// of a column-major product as res[i] + (0 + A(i, 0) x[0] + A(i, 1) x[1] +
// ...), the sum restarted every 16 or 4 columns when A has 128 columns or
// more; a matrix of one row takes its dot product instead, which is left to
// Eigen. `res` must not overlap A or x.
void addMatrixVectorProduct(const Eigen::Ref<const Eigen::MatrixXd> &A,
                            const Eigen::Ref<const Eigen::VectorXd, 0, Eigen::InnerStride<>> &x,
                            Eigen::Ref<Eigen::VectorXd> res);

// Copies the strictly lower triangle of the square P onto its upper one.
void mirrorLowerTriangle(Eigen::Ref<Eigen::MatrixXd> P);

// Writes the indices i < n with column[i] != 0.0 (a NaN counts as non-zero,
// -0.0 as zero) in increasing order to `rows` (room for n) and returns how
// many there are.
std::ptrdiff_t nonZeroRows(const double *column, std::ptrdiff_t n, std::ptrdiff_t *rows);

namespace avx {

// The AVX paths, on column-major storage; call only when avxKernelsTaken().
void sumScaledColumns(const double *const *columns, const double *values, std::ptrdiff_t count,
                      std::ptrdiff_t n, double *out);
// res (rows entries) += A x, A rows x cols with column stride lda, x with
// stride incx. rows must be at least two (one row is a dot product in Eigen).
void addMatrixVectorProduct(const double *A, std::ptrdiff_t lda, std::ptrdiff_t rows,
                            std::ptrdiff_t cols, const double *x, std::ptrdiff_t incx, double *res);
// P n x n with column stride ldp.
void mirrorLowerTriangle(double *P, std::ptrdiff_t ldp, std::ptrdiff_t n);
std::ptrdiff_t nonZeroRows(const double *column, std::ptrdiff_t n, std::ptrdiff_t *rows);

}  // namespace avx
}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_COLUMN_KERNELS_H_
