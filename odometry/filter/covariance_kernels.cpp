// Choice between the AVX kernels and Eigen's portable ones.

#include "odometry/filter/covariance_kernels.h"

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

namespace {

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
  if (avxKernelsTaken() && eigenSolvesInOnePass(n, m)) {
    avx::upperSolveOnRight(L.data(), L.outerStride(), X.data(), X.outerStride(), n, m);
    return;
  }
  L.transpose().triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(X);
}

}  // namespace odometry
