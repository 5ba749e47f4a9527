#ifndef ORVANDEL_ODOMETRY_FILTER_COLUMN_KERNELS_H_
#define ORVANDEL_ODOMETRY_FILTER_COLUMN_KERNELS_H_

// Column-wise kernels of the filter's visual update with a second path for
// processors that run AVX: sums of scaled columns, the column-major matrix
// times vector product, transposition and the mirroring of a triangle, the
// search for the non-zero entries of a sparse column and the product of a
// matrix given by its sparse rows with a transposed one. Every entry of their
// results is formed on its own (a row of a column sum, a row of a product)
// by the same operations in the same order on both paths, so the AVX path
// only handles four rows at once and gives the portable path's bits. They
// are taken where avxKernelsTaken() holds (see covariance_kernels.h).

#include <Eigen/Core>
#include <cstddef>
#include <vector>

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

// res += A x with the bits of addMatrixVectorProduct, for the rows x cols
// matrix A whose column j starts at columns[j], with the product's blocking
// of a matrix stored at column stride lda; x has stride incx. The columns
// are read where they are on the AVX path; the portable one gathers them
// into `gathered` (grown as needed) for Eigen's product. `res` must not
// overlap the columns or x.
void addColumnListProduct(const double *const *columns, std::ptrdiff_t lda, std::ptrdiff_t rows,
                          std::ptrdiff_t cols, const double *x, std::ptrdiff_t incx, double *res,
                          std::vector<double> &gathered);

// count products at once: res_t += A x_t for t < count, each with the bits
// of addColumnListProduct, where x_t's entry j is x[t + j * incx] (x_t is
// row t of a count x cols matrix at column stride incx) and res_t starts at
// res + t * ldres. The AVX path reads A's columns once for all of them.
void addColumnListProducts(const double *const *columns, std::ptrdiff_t lda, std::ptrdiff_t rows,
                           std::ptrdiff_t cols, const double *x, std::ptrdiff_t incx,
                           std::ptrdiff_t count, double *res, std::ptrdiff_t ldres,
                           std::vector<double> &gathered);

// out = sum of scaled columns, then out += G b for G (n x r, column stride
// ldg) and b (stride incb): the bits of sumScaledColumns followed by
// addMatrixVectorProduct when r > 0. The AVX path keeps the sum in
// registers for the product instead of storing and reading it back.
void sumScaledColumnsPlusProduct(const double *const *columns, const double *values,
                                 std::ptrdiff_t count, std::ptrdiff_t n, const double *G,
                                 std::ptrdiff_t ldg, std::ptrdiff_t r, const double *b,
                                 std::ptrdiff_t incb, double *out);

// Two columns of sums over the same scaled columns, each with its own
// values, G b term and output: the bits of two calls of
// sumScaledColumnsPlusProduct. The AVX-512 path reads the columns once.
void sumScaledColumnsPlusProductPair(const double *const *columns, const double *values0,
                                     const double *values1, std::ptrdiff_t count, std::ptrdiff_t n,
                                     const double *G, std::ptrdiff_t ldg, std::ptrdiff_t r,
                                     const double *b0, const double *b1, std::ptrdiff_t incb,
                                     double *out0, double *out1);

// Copies the strictly lower triangle of the square P onto its upper one.
void mirrorLowerTriangle(Eigen::Ref<Eigen::MatrixXd> P);
// Copies the strictly upper triangle of the square P onto its lower one.
void mirrorUpperTriangle(Eigen::Ref<Eigen::MatrixXd> P);

// P = 0.5 (P + P') in place, with the bits of that expression evaluated
// into another matrix: entry (i, j) is 0.5 (P(i, j) + P(j, i)), each pair
// read before either entry is written.
void symmetrizeInPlace(Eigen::Ref<Eigen::MatrixXd> P);

// Y = X' for X rows x cols (column stride ldx), Y cols x rows (stride ldy).
void transposeInto(const double *X, std::ptrdiff_t ldx, std::ptrdiff_t rows, std::ptrdiff_t cols,
                   double *Y, std::ptrdiff_t ldy);

// For a sparse m x n matrix A given by rows (row r's non-zeros are
// values[e] at column columns[e], e from start[r] to start[r + 1]) and X
// (m x n, column stride ldx): out(i, r) = (A X')(r, i) for i <= r, that is
// ((0 + values[e0] X(i, columns[e0])) + values[e1] X(i, columns[e1])) + ...
// in the order of the row's non-zeros. Only out's upper triangle with the
// diagonal (m x m, stride ldo) is written.
void sparseRowsTimesTransposed(const std::ptrdiff_t *start, const std::ptrdiff_t *columns,
                               const double *values, std::ptrdiff_t m, const double *X,
                               std::ptrdiff_t ldx, double *out, std::ptrdiff_t ldo);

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
// The same for columns given by pointers; rows must be at least two.
void addColumnListProduct(const double *const *columns, std::ptrdiff_t lda, std::ptrdiff_t rows,
                          std::ptrdiff_t cols, const double *x, std::ptrdiff_t incx, double *res);
// The same for count vectors x_t at x + t (stride incx), res_t at
// res + t * ldres; rows must be at least two.
void addColumnListProducts(const double *const *columns, std::ptrdiff_t lda, std::ptrdiff_t rows,
                           std::ptrdiff_t cols, const double *x, std::ptrdiff_t incx,
                           std::ptrdiff_t count, double *res, std::ptrdiff_t ldres);
// n at least two, r from 1 to 127 (one block of Eigen's product).
void sumScaledColumnsPlusProduct(const double *const *columns, const double *values,
                                 std::ptrdiff_t count, std::ptrdiff_t n, const double *G,
                                 std::ptrdiff_t ldg, std::ptrdiff_t r, const double *b,
                                 std::ptrdiff_t incb, double *out);
// P n x n with column stride ldp.
void mirrorLowerTriangle(double *P, std::ptrdiff_t ldp, std::ptrdiff_t n);
void mirrorUpperTriangle(double *P, std::ptrdiff_t ldp, std::ptrdiff_t n);
void symmetrizeInPlace(double *P, std::ptrdiff_t ldp, std::ptrdiff_t n);
std::ptrdiff_t nonZeroRows(const double *column, std::ptrdiff_t n, std::ptrdiff_t *rows);
void transposeInto(const double *X, std::ptrdiff_t ldx, std::ptrdiff_t rows, std::ptrdiff_t cols,
                   double *Y, std::ptrdiff_t ldy);
void sparseRowsTimesTransposed(const std::ptrdiff_t *start, const std::ptrdiff_t *columns,
                               const double *values, std::ptrdiff_t m, const double *X,
                               std::ptrdiff_t ldx, double *out, std::ptrdiff_t ldo);

}  // namespace avx

namespace avx512 {

// The AVX kernels' bits eight rows to a register; call only when
// avx512KernelsTaken(), with the AVX kernels' conditions on the shapes.
void addColumnListProducts(const double *const *columns, std::ptrdiff_t lda, std::ptrdiff_t rows,
                           std::ptrdiff_t cols, const double *x, std::ptrdiff_t incx,
                           std::ptrdiff_t count, double *res, std::ptrdiff_t ldres);
void sumScaledColumnsPlusProduct(const double *const *columns, const double *values,
                                 std::ptrdiff_t count, std::ptrdiff_t n, const double *G,
                                 std::ptrdiff_t ldg, std::ptrdiff_t r, const double *b,
                                 std::ptrdiff_t incb, double *out);
void sumScaledColumnsPlusProductPair(const double *const *columns, const double *values0,
                                     const double *values1, std::ptrdiff_t count, std::ptrdiff_t n,
                                     const double *G, std::ptrdiff_t ldg, std::ptrdiff_t r,
                                     const double *b0, const double *b1, std::ptrdiff_t incb,
                                     double *out0, double *out1);

}  // namespace avx512
}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_COLUMN_KERNELS_H_
