// Choice between the AVX-512 kernels, the AVX ones and Eigen's portable ones.

#include "odometry/filter/covariance_kernels.h"

#include <Eigen/Cholesky>
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "util/cpu_features.h"

namespace odometry {

bool avxKernelsTaken() {
#if defined(EIGEN_VECTORIZE_SSE2) && !defined(EIGEN_VECTORIZE_AVX) && !defined(EIGEN_VECTORIZE_FMA)
  return util::cpuHasAvx();
#else
  return false;
#endif
}

bool avx512KernelsTaken() {
  static const bool taken = avxKernelsTaken() && util::cpuHasAvx512F();
  return taken;
}

namespace {

// Room for `size` doubles in `work` from a cache line's start: the AVX-512
// rank update reads its packed rows eight (one line) at a time, and a load
// across two lines costs two.
double *cacheLineAligned(std::vector<double> &work, std::ptrdiff_t size) {
  constexpr std::size_t kLine = 64;
  const std::size_t bytes = static_cast<std::size_t>(size) * sizeof(double);
  if (work.size() * sizeof(double) < bytes + kLine) work.resize((bytes + kLine) / sizeof(double));
  void *start = work.data();
  std::size_t space = work.size() * sizeof(double);
  return static_cast<double *>(std::align(kLine, bytes, start, space));
}

// Eigen's rank update sums the depth in passes of kc terms, each pass added
// to P on its own; the AVX kernel keeps its order only for a single pass.
// kc follows the cache sizes Eigen reads from the processor, so it is asked
// with the shape Eigen's rankUpdate gives it.
bool eigenSumsDepthInOnePass(Eigen::Index n, Eigen::Index m) {
  Eigen::internal::gemm_blocking_space<Eigen::ColMajor, double, double, Eigen::Dynamic,
                                       Eigen::Dynamic, Eigen::Dynamic>
      blocking(n, n, m, 1, false);
  return blocking.kc() >= m;
}

// Eigen's solve from the right sums the depth (the triangle's size m) in
// passes of kc columns and splits X's n rows in panels of mc; the AVX kernel
// keeps its order for a single pass and for panels that start at multiples
// of four, as Eigen's row groups then do.
bool eigenSolvesInOnePass(Eigen::Index n, Eigen::Index m) {
  Eigen::internal::gemm_blocking_space<Eigen::ColMajor, double, double, Eigen::Dynamic,
                                       Eigen::Dynamic, Eigen::Dynamic, 4>
      blocking(n, m, m, 1, false);
  const Eigen::Index mc = blocking.mc();
  return blocking.kc() >= m && (mc >= n || mc % 4 == 0);
}

}  // namespace

void lowerRankUpdate(Eigen::Ref<Eigen::MatrixXd> P, const Eigen::Ref<const Eigen::MatrixXd> &G,
                     double alpha, std::vector<double> &work) {
  const Eigen::Index n = P.rows(), m = G.cols();
  if (P.cols() != n || G.rows() != n) {
    throw std::invalid_argument("lowerRankUpdate: P must be square with as many rows as G");
  }
  if (avx512KernelsTaken() && eigenSumsDepthInOnePass(n, m)) {
    avx512::lowerRankUpdate(P.data(), P.outerStride(), G.data(), G.outerStride(), n, m, alpha,
                            cacheLineAligned(work, avx512::rankUpdatePackedSize(n, m)));
    return;
  }
  if (avxKernelsTaken() && eigenSumsDepthInOnePass(n, m)) {
    const std::size_t packed = static_cast<std::size_t>((n - n % 4) * m);
    if (work.size() < packed) work.resize(packed);
    avx::lowerRankUpdate(P.data(), P.outerStride(), G.data(), G.outerStride(), n, m, alpha,
                         work.data());
    return;
  }
  P.selfadjointView<Eigen::Lower>().rankUpdate(G, alpha);
}

void upperSolveOnRight(const Eigen::Ref<const Eigen::MatrixXd> &L, Eigen::Ref<Eigen::MatrixXd> X) {
  const Eigen::Index n = X.rows(), m = X.cols();
  if (L.rows() != m || L.cols() != m) {
    throw std::invalid_argument(
        "upperSolveOnRight: L must be square with as many rows as X columns");
  }
  if (avx512KernelsTaken() && eigenSolvesInOnePass(n, m)) {
    avx512::upperSolveOnRight(L.data(), L.outerStride(), X.data(), X.outerStride(), n, m);
    return;
  }
  if (avxKernelsTaken() && eigenSolvesInOnePass(n, m)) {
    avx::upperSolveOnRight(L.data(), L.outerStride(), X.data(), X.outerStride(), n, m);
    return;
  }
  L.transpose().triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(X);
}

bool lowerCholeskyInPlace(Eigen::Ref<Eigen::MatrixXd> S, std::vector<double> &work) {
  using Eigen::Index;
  using Unblocked = Eigen::internal::llt_inplace<double, Eigen::Lower>;
  const Index size = S.rows();
  if (S.cols() != size) throw std::invalid_argument("lowerCholeskyInPlace: S must be square");
  // Eigen's LLT factors matrices under 32 rows column by column, larger ones
  // in diagonal blocks of this size: the block's own factor, the rows below
  // it solved against it, and the rest of the matrix downdated by them.
  if (size < 32) return Unblocked::unblocked(S) < 0;
  const Index blockSize = std::min(std::max(size / 8 / 16 * 16, Index(8)), Index(128));
  for (Index k = 0; k < size; k += blockSize) {
    const Index bs = std::min(blockSize, size - k);
    const Index rs = size - k - bs;
    Eigen::Block<Eigen::Ref<Eigen::MatrixXd>> A11(S, k, k, bs, bs);
    if (Unblocked::unblocked(A11) >= 0) return false;
    if (rs == 0) continue;
    Eigen::Block<Eigen::Ref<Eigen::MatrixXd>> A21(S, k + bs, k, rs, bs);
    upperSolveOnRight(A11, A21);
    lowerRankUpdate(S.block(k + bs, k + bs, rs, rs), A21, -1.0, work);
  }
  return true;
}

}  // namespace odometry
