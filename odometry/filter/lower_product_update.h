#ifndef ORVANDEL_ODOMETRY_FILTER_LOWER_PRODUCT_UPDATE_H_
#define ORVANDEL_ODOMETRY_FILTER_LOWER_PRODUCT_UPDATE_H_

// The lower triangle of a square matrix plus the product of two thin
// matrices, S += B T' with B and T m x r and r small (the inner dimension of
// a factored measurement Jacobian). Eigen runs such a product through its
// blocked kernel, whose packing of B and T costs more than the arithmetic
// when r is a handful of columns; here each entry is summed directly in
// Eigen's order, so the result keeps Eigen's bits.

#include <Eigen/Core>
#include <cstddef>

namespace odometry {

// S's lower triangle (diagonal included) += B T', with the bits of
// S.triangularView<Eigen::Lower>() += B * T.transpose(). S's strictly upper
// triangle is left as it is. Throws std::invalid_argument unless S is
// square and B, T have S's rows and the same number of columns.
void addLowerProductTransposed(const Eigen::Ref<const Eigen::MatrixXd> &B,
                               const Eigen::Ref<const Eigen::MatrixXd> &T,
                               Eigen::Ref<Eigen::MatrixXd> S);

// Whether addLowerProductTransposed sums the entries itself for depth r
// (otherwise it hands the expression to Eigen): this build's Eigen runs its
// SSE2 kernels and r is below the depth at which they split the sum in two.
bool lowerProductTransposedDirect(Eigen::Index r);

// The two paths of the direct sum on column-major storage: S m x m (column
// stride lds), B and T m x r (strides ldb, ldt). Entry (i, j), i >= j, gets
// S(i, j) + (((0 + B(i, 0) T(j, 0)) + B(i, 1) T(j, 1)) + ...).
void lowerProductTransposedPortable(const double *B, std::ptrdiff_t ldb, const double *T,
                                    std::ptrdiff_t ldt, std::ptrdiff_t m, std::ptrdiff_t r,
                                    double *S, std::ptrdiff_t lds);

namespace avx {
// The same with four rows per AVX operation, for r at most 8 (a larger r
// stops the process). Call only where avxKernelsTaken() holds.
void lowerProductTransposed(const double *B, std::ptrdiff_t ldb, const double *T,
                            std::ptrdiff_t ldt, std::ptrdiff_t m, std::ptrdiff_t r, double *S,
                            std::ptrdiff_t lds);
}  // namespace avx

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_LOWER_PRODUCT_UPDATE_H_
