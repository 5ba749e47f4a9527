// Choice between the direct sums of S += B T' and Eigen's own product.
//
// Eigen's lower-triangular product (general_matrix_matrix_triangular_product)
// packs B and T and runs its block kernel on every block of S's lower
// triangle: the blocks below the diagonal straight into S, the diagonal
// blocks into a zeroed buffer that is then added to S. Either way each entry
// is one accumulator started at zero that adds B(i, k) T(j, k) in increasing
// k, scaled by alpha = 1 (exact) and added to S(i, j). The buffer changes
// nothing: the accumulator is never -0 (it starts at +0, and a sum is -0 only
// when both terms are), so 0 + acc is acc. The one exception is the kernel's
// main loop over the depth, which from 8 terms on sums the terms in two
// accumulators (even and odd k); below that depth, and with the whole depth
// in one block, the order above is the only one.

#include "odometry/filter/lower_product_update.h"

#include <stdexcept>

#include "odometry/filter/covariance_kernels.h"

namespace odometry {

namespace {

// Depth from which Eigen's block kernel pairs its accumulators.
constexpr Eigen::Index kPairedDepth = 8;

}  // namespace

bool lowerProductTransposedDirect(Eigen::Index r) {
#if defined(EIGEN_VECTORIZE_SSE2) && !defined(EIGEN_VECTORIZE_AVX) && !defined(EIGEN_VECTORIZE_FMA)
  return r >= 1 && r < kPairedDepth;
#else
  (void)r;
  return false;
#endif
}

void lowerProductTransposedPortable(const double *B, std::ptrdiff_t ldb, const double *T,
                                    std::ptrdiff_t ldt, std::ptrdiff_t m, std::ptrdiff_t r,
                                    double *S, std::ptrdiff_t lds) {
  for (std::ptrdiff_t j = 0; j < m; ++j) {
    double *column = S + j * lds;
    for (std::ptrdiff_t i = j; i < m; ++i) {
      double sum = 0.0;
      for (std::ptrdiff_t k = 0; k < r; ++k) sum += B[i + k * ldb] * T[j + k * ldt];
      column[i] += sum;
    }
  }
}

void addLowerProductTransposed(const Eigen::Ref<const Eigen::MatrixXd> &B,
                               const Eigen::Ref<const Eigen::MatrixXd> &T,
                               Eigen::Ref<Eigen::MatrixXd> S) {
  const Eigen::Index m = S.rows(), r = B.cols();
  if (S.cols() != m || B.rows() != m || T.rows() != m || T.cols() != r) {
    throw std::invalid_argument(
        "addLowerProductTransposed: S must be square and B, T must have its rows and the same "
        "columns");
  }
  if (!lowerProductTransposedDirect(r)) {
    S.triangularView<Eigen::Lower>() += B * T.transpose();
  } else if (avxKernelsTaken()) {
    avx::lowerProductTransposed(B.data(), B.outerStride(), T.data(), T.outerStride(), m, r,
                                S.data(), S.outerStride());
  } else {
    lowerProductTransposedPortable(B.data(), B.outerStride(), T.data(), T.outerStride(), m, r,
                                   S.data(), S.outerStride());
  }
}

}  // namespace odometry
