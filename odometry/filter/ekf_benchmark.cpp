// Per-sample costs of the filter at the default state size (n = 157).

#include <benchmark/benchmark.h>

#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_state_layout.h"
#include "odometry/filter/factored_jacobian.h"
#include "parameters/parameters.h"

namespace {

using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;

std::unique_ptr<odometry::EKF> filledFilter(const odometry::Parameters &parameters) {
  auto ekf = odometry::EKF::create(parameters);
  ekf->initializeOrientation(Vector3d(0, 0, 9.819));
  double t = 0.0;
  for (int frame = 0; frame < 25; ++frame) {
    for (int k = 0; k < 10; ++k, t += 0.005)
      ekf->predict(t, Vector3d(0.1, 0, 0), Vector3d(0, 0, 9.8));
    ekf->shiftTrail(-1);
  }
  return ekf;
}

void BM_Predict(benchmark::State &state) {
  const odometry::Parameters parameters;
  auto ekf = filledFilter(parameters);
  double t = 100.0;
  for (auto _ : state) {
    t += 0.005;
    ekf->predict(t, Vector3d(0.1, -0.05, 0.02), Vector3d(0.1, 0.2, 9.8));
    ekf->normalizeOrientation(true);
  }
}
BENCHMARK(BM_Predict)->Unit(benchmark::kMicrosecond);

// Times `update` from the filter's present state every iteration (restored
// outside the timing), so that repeated updates do not collapse the
// covariance.
template <typename Update>
void timeFromSameState(benchmark::State &state, odometry::EKF &ekf, Update update) {
  const VectorXd mean = ekf.mean();
  const MatrixXd covariance = ekf.covariance();
  for (auto _ : state) {
    state.PauseTiming();
    ekf.setMean(mean);
    ekf.setCovariance(covariance);
    state.ResumeTiming();
    update();
  }
}

// A visual-style update: rows over the whole state, re-applied every iteration
// on a fresh copy of the covariance so that it does not collapse.
void BM_UpdateIsotropic(benchmark::State &state) {
  const odometry::Parameters parameters;
  auto ekf = filledFilter(parameters);
  const int rows = static_cast<int>(state.range(0));
  const int n = ekf->stateSize();
  const MatrixXd H = MatrixXd::Random(rows, n) * 0.1;
  const VectorXd predicted = VectorXd::Zero(rows);
  const VectorXd measured = VectorXd::Random(rows) * 1e-3;
  timeFromSameState(state, *ekf, [&] {
    benchmark::DoNotOptimize(ekf->updateIsotropic(H, predicted, measured, 0.05));
  });
}
BENCHMARK(BM_UpdateIsotropic)->Arg(2)->Arg(40)->Unit(benchmark::kMicrosecond);

// A visual track's gate and update with its Jacobian in factors, as the
// visual update applies one track: 4 rows (two cameras) per observed trail
// pose, each row touching its pose (7 entries) and the time shift directly
// and every observed pose through the point (3 intermediate quantities).
// Argument: observed trail poses.
void BM_FactoredGateAndUpdate(benchmark::State &state) {
  const odometry::Parameters parameters;
  auto ekf = filledFilter(parameters);
  const odometry::EkfStateLayout &layout = ekf->stateLayout();
  const int poses = static_cast<int>(state.range(0));
  const int rows = 4 * poses;
  const int width = layout.posePositionIndex(poses - 1) + 7;
  odometry::FactoredJacobian H;
  H.direct.setZero(rows, width);
  H.through = MatrixXd::Random(rows, 3);
  H.inner.setZero(3, width);
  for (int i = 0; i < poses; ++i) {
    const int c = layout.posePositionIndex(i);
    H.direct.block(4 * i, c, 4, 7) = MatrixXd::Random(4, 7);
    H.direct.block(4 * i, layout.sft, 4, 1) = MatrixXd::Random(4, 1) * 0.01;
    H.inner.middleCols(c, 7) = MatrixXd::Random(3, 7) * 0.1;
  }
  H.inner.col(layout.sft) = MatrixXd::Random(3, 1) * 0.01;
  const VectorXd predicted = VectorXd::Zero(rows);
  const VectorXd measured = VectorXd::Random(rows) * 1e-4;
  timeFromSameState(state, *ekf, [&] {
    benchmark::DoNotOptimize(ekf->testUpdate(H, predicted, measured, 1.0, -1.0));
    benchmark::DoNotOptimize(ekf->updateIsotropic(H, predicted, measured, 0.05));
  });
}
BENCHMARK(BM_FactoredGateAndUpdate)->Arg(5)->Arg(15)->Unit(benchmark::kMicrosecond);

}  // namespace
