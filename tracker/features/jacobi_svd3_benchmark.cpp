// Time per batch of eight singular value decompositions of the matrices the
// rotation-only sample consensus decomposes, sums b a^T of two pairs of unit
// rays: one after the other (jacobiSvd3BatchBaseline) and eight in vector
// lanes of AVX and of AVX-512VL (each falling back to the one before where
// the processor lacks it). The matrices are made before timing and cycled
// through.
//
//   build/tracker/features/tracker_features_jacobi_svd3_benchmark

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <random>
#include <vector>

#include "tracker/features/jacobi_svd3.h"

namespace {

std::vector<float> makeCorrelations(int count) {
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0.0f, 1.0f);
  const auto ray = [&]() { return Eigen::Vector3f(n(rng), n(rng), n(rng)).normalized(); };
  std::vector<float> matrices(9 * count);
  for (int k = 0; k < count; ++k) {
    Eigen::Matrix3f m = Eigen::Matrix3f::Zero();
    for (int pair = 0; pair < 2; ++pair) m += ray() * ray().transpose();
    Eigen::Map<Eigen::Matrix3f>(matrices.data() + 9 * k) = m;
  }
  return matrices;
}

template <void (*Decompose)(const float *, int, float *, float *)>
void BM_EightDecompositions(benchmark::State &state) {
  constexpr int kBatch = 8, kBatches = 128;
  const std::vector<float> matrices = makeCorrelations(kBatch * kBatches);
  float u[9 * kBatch], v[9 * kBatch];
  int next = 0;
  for (auto _ : state) {
    Decompose(matrices.data() + 9 * kBatch * next, kBatch, u, v);
    next = (next + 1) % kBatches;
    benchmark::DoNotOptimize(u);
    benchmark::DoNotOptimize(v);
  }
}
void avx(const float *m, int count, float *u, float *v) {
  if (!tracker::jacobiSvd3BatchAvx(m, count, u, v))
    tracker::jacobiSvd3BatchBaseline(m, count, u, v);
}
void avx512Vl(const float *m, int count, float *u, float *v) {
  if (!tracker::jacobiSvd3BatchAvx512Vl(m, count, u, v)) avx(m, count, u, v);
}
BENCHMARK_TEMPLATE(BM_EightDecompositions, tracker::jacobiSvd3BatchBaseline);
BENCHMARK_TEMPLATE(BM_EightDecompositions, avx);
BENCHMARK_TEMPLATE(BM_EightDecompositions, avx512Vl);

}  // namespace
