// The covariance kernels against Eigen's expressions they stand for, at the
// filter's state size (n = 157) and the whitened gain widths a visual update
// gives (m: one track's rows up to a full stack of them; the solve's 42, a
// mono track of 21 observations, leaves a last panel narrower than four).

#include <benchmark/benchmark.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <vector>

#include "odometry/filter/covariance_kernels.h"

namespace {

using Eigen::MatrixXd;

constexpr Eigen::Index kStateSize = 157;

const char *pathTaken() {
  if (odometry::avx512KernelsTaken()) return "avx512";
  return odometry::avxKernelsTaken() ? "avx" : "portable";
}

void BM_RankUpdateEigen(benchmark::State &state) {
  MatrixXd P = MatrixXd::Identity(kStateSize, kStateSize);
  const MatrixXd G = 1e-3 * MatrixXd::Random(kStateSize, state.range(0));
  for (auto _ : state) {
    P.selfadjointView<Eigen::Lower>().rankUpdate(G, -1.0);
    benchmark::DoNotOptimize(P.data());
  }
}
BENCHMARK(BM_RankUpdateEigen)->Arg(16)->Arg(48)->Arg(84)->Unit(benchmark::kMicrosecond);

void BM_RankUpdateKernel(benchmark::State &state) {
  MatrixXd P = MatrixXd::Identity(kStateSize, kStateSize);
  const MatrixXd G = 1e-3 * MatrixXd::Random(kStateSize, state.range(0));
  std::vector<double> work;
  for (auto _ : state) {
    odometry::lowerRankUpdate(P, G, -1.0, work);
    benchmark::DoNotOptimize(P.data());
  }
  state.SetLabel(pathTaken());
}
BENCHMARK(BM_RankUpdateKernel)->Arg(16)->Arg(48)->Arg(84)->Unit(benchmark::kMicrosecond);

// The solve overwrites X: each iteration starts from the same right side.
struct SolveInput {
  MatrixXd L, B, X;
  explicit SolveInput(Eigen::Index m) : B(MatrixXd::Random(kStateSize, m)), X(B) {
    const MatrixXd A = MatrixXd::Random(m, m);
    L = (A * A.transpose() + MatrixXd::Identity(m, m)).llt().matrixLLT();
  }
};

void BM_SolveOnTheRightEigen(benchmark::State &state) {
  SolveInput in(state.range(0));
  for (auto _ : state) {
    in.X = in.B;
    in.L.transpose().triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(in.X);
    benchmark::DoNotOptimize(in.X.data());
  }
}
BENCHMARK(BM_SolveOnTheRightEigen)
    ->Arg(16)
    ->Arg(42)
    ->Arg(48)
    ->Arg(84)
    ->Unit(benchmark::kMicrosecond);

void BM_SolveOnTheRightKernel(benchmark::State &state) {
  SolveInput in(state.range(0));
  for (auto _ : state) {
    in.X = in.B;
    odometry::upperSolveOnRight(in.L, in.X);
    benchmark::DoNotOptimize(in.X.data());
  }
  state.SetLabel(pathTaken());
}
BENCHMARK(BM_SolveOnTheRightKernel)
    ->Arg(16)
    ->Arg(42)
    ->Arg(48)
    ->Arg(84)
    ->Unit(benchmark::kMicrosecond);

// The AVX paths called directly, for comparison where the AVX-512 ones are
// taken.
void BM_RankUpdateAvx(benchmark::State &state) {
  if (!odometry::avxKernelsTaken()) return state.SkipWithError("no AVX kernels");
  MatrixXd P = MatrixXd::Identity(kStateSize, kStateSize);
  const MatrixXd G = 1e-3 * MatrixXd::Random(kStateSize, state.range(0));
  std::vector<double> packed(static_cast<std::size_t>(G.size()));
  for (auto _ : state) {
    odometry::avx::lowerRankUpdate(P.data(), P.outerStride(), G.data(), G.outerStride(), kStateSize,
                                   G.cols(), -1.0, packed.data());
    benchmark::DoNotOptimize(P.data());
  }
}
BENCHMARK(BM_RankUpdateAvx)->Arg(16)->Arg(48)->Arg(84)->Unit(benchmark::kMicrosecond);

void BM_SolveOnTheRightAvx(benchmark::State &state) {
  if (!odometry::avxKernelsTaken()) return state.SkipWithError("no AVX kernels");
  SolveInput in(state.range(0));
  for (auto _ : state) {
    in.X = in.B;
    odometry::avx::upperSolveOnRight(in.L.data(), in.L.outerStride(), in.X.data(),
                                     in.X.outerStride(), kStateSize, in.X.cols());
    benchmark::DoNotOptimize(in.X.data());
  }
}
BENCHMARK(BM_SolveOnTheRightAvx)->Arg(16)->Arg(42)->Arg(48)->Arg(84)->Unit(benchmark::kMicrosecond);

}  // namespace
