// The covariance kernels against Eigen's expressions they stand for, at the
// filter's state size (n = 157) and the whitened gain widths a visual update
// gives (m: one track's rows up to a full stack of them).

#include <benchmark/benchmark.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <vector>

#include "odometry/filter/covariance_kernels.h"

namespace {

using Eigen::MatrixXd;

constexpr Eigen::Index kStateSize = 157;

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
  state.SetLabel(odometry::avxKernelsTaken() ? "avx" : "portable");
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
BENCHMARK(BM_SolveOnTheRightEigen)->Arg(16)->Arg(48)->Arg(84)->Unit(benchmark::kMicrosecond);

void BM_SolveOnTheRightKernel(benchmark::State &state) {
  SolveInput in(state.range(0));
  for (auto _ : state) {
    in.X = in.B;
    odometry::upperSolveOnRight(in.L, in.X);
    benchmark::DoNotOptimize(in.X.data());
  }
  state.SetLabel(odometry::avxKernelsTaken() ? "avx" : "portable");
}
BENCHMARK(BM_SolveOnTheRightKernel)->Arg(16)->Arg(48)->Arg(84)->Unit(benchmark::kMicrosecond);

}  // namespace
