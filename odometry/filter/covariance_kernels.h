#ifndef ORVANDEL_ODOMETRY_FILTER_COVARIANCE_KERNELS_H_
#define ORVANDEL_ODOMETRY_FILTER_COVARIANCE_KERNELS_H_

// Kernels for the filter's dense covariance algebra with a second path for
// processors that run AVX and a third for those that run AVX-512. The
// filter's results must not depend on the processor, so each such kernel
// forms every entry with the same operations in the same order as the
// portable path, Eigen's kernels built for SSE2: no fused multiply-add, the
// same order of additions. It is only wider.

#include <Eigen/Core>
#include <cstddef>
#include <vector>

namespace odometry {

// Whether the AVX kernels are taken: the processor (and the system, which
// must save the wider registers) runs AVX, and this build's Eigen runs the
// SSE2 kernels whose order they follow (a build for a wider baseline runs
// other ones, and then Eigen's own are used). Asked once.
bool avxKernelsTaken();

// Whether the AVX-512 kernels are taken instead: where the AVX kernels are,
// when the processor and the system also run AVX-512 foundation code. They
// give the AVX kernels' bits, eight rows to a register. Asked once.
bool avx512KernelsTaken();

// P's lower triangle += alpha G G', with the bits of
// P.selfadjointView<Eigen::Lower>().rankUpdate(G, alpha), which it runs where
// the AVX path is unavailable or would not give them. The strictly upper
// triangle is left as it is. `work` keeps the AVX path's copy of G from
// call to call: it grows to the largest size once.
void lowerRankUpdate(Eigen::Ref<Eigen::MatrixXd> P, const Eigen::Ref<const Eigen::MatrixXd> &G,
                     double alpha, std::vector<double> &work);

// X := X U^-1 with U = L' (L lower triangular, as a Cholesky factor keeps
// it), with the bits of L.transpose().triangularView<Eigen::Upper>()
// .solveInPlace<Eigen::OnTheRight>(X), which it runs where the AVX path is
// unavailable or would not give them.
void upperSolveOnRight(const Eigen::Ref<const Eigen::MatrixXd> &L, Eigen::Ref<Eigen::MatrixXd> X);

// S's lower triangle := L, its Cholesky factor (S = L L'), with the bits of
// the lower triangle of Eigen::LLT<Eigen::MatrixXd>(S).matrixLLT(): Eigen's
// blocked factorisation, step for step, whose triangular solves and rank
// updates are the two kernels above. The strictly upper triangle is left as
// it is. False when S is not numerically positive definite (its lower
// triangle is then partly overwritten). `work` as for lowerRankUpdate.
bool lowerCholeskyInPlace(Eigen::Ref<Eigen::MatrixXd> S, std::vector<double> &work);

namespace avx {

// The AVX path of lowerRankUpdate on column-major storage: P is n x n with
// column stride ldp, G n x m with column stride ldg. Call only when
// avxKernelsTaken() holds. It matches Eigen's order only when Eigen sums
// the whole depth m in one pass (lowerRankUpdate checks this). `packed` is
// room for (n - n mod 4) m entries, where G is copied in the order the kernel
// reads it.
void lowerRankUpdate(double *P, std::ptrdiff_t ldp, const double *G, std::ptrdiff_t ldg,
                     std::ptrdiff_t n, std::ptrdiff_t m, double alpha, double *packed);

// The AVX path of upperSolveOnRight: X (n x m, column stride ldx) := X U^-1
// with U = L', L lower triangular m x m with column stride ldl. The same
// conditions as above.
void upperSolveOnRight(const double *L, std::ptrdiff_t ldl, double *X, std::ptrdiff_t ldx,
                       std::ptrdiff_t n, std::ptrdiff_t m);

}  // namespace avx

namespace avx512 {

// The AVX-512 paths of the two kernels above, with the same arguments and
// conditions; call only when avx512KernelsTaken() holds. The rank update's
// `packed` is room for rankUpdatePackedSize(n, m) entries: it copies G's
// rows in groups of eight.
void lowerRankUpdate(double *P, std::ptrdiff_t ldp, const double *G, std::ptrdiff_t ldg,
                     std::ptrdiff_t n, std::ptrdiff_t m, double alpha, double *packed);
void upperSolveOnRight(const double *L, std::ptrdiff_t ldl, double *X, std::ptrdiff_t ldx,
                       std::ptrdiff_t n, std::ptrdiff_t m);

// (n4 + n4 mod 8) m with n4 = n - n mod 4: the rows in groups of four,
// rounded up to whole groups of eight.
inline std::ptrdiff_t rankUpdatePackedSize(std::ptrdiff_t n, std::ptrdiff_t m) {
  const std::ptrdiff_t n4 = n - n % 4;
  return (n4 + n4 % 8) * m;
}

}  // namespace avx512
}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_COVARIANCE_KERNELS_H_
