// Time per call of the five-point solver and of the estimator step the
// sample-consensus loop runs per sample (solver, decomposition, cheirality
// vote), on random samples of two views with 1 % of image-noise-like
// perturbation, as in tracking. The samples are made before timing and
// cycled through.
//
//   build/tracker/features/tracker_features_five_point_benchmark

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <random>
#include <vector>

#include "tracker/features/five_point.h"

namespace {

using tracker::FeatureCorrespondence;

struct Sample {
  Eigen::Vector2d first[5], second[5];
};

// Points 2-6 units in front of the first camera; small rotation, unit-scale
// translation, the second view's coordinates perturbed by about a pixel.
std::vector<Sample> makeSamples(int count) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::normal_distribution<double> noise(0.0, 2e-3);
  std::vector<Sample> samples;
  while (static_cast<int>(samples.size()) < count) {
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.1 * u(rng), Eigen::Vector3d(u(rng), u(rng), u(rng)).normalized())
            .toRotationMatrix();
    const Eigen::Vector3d translation = Eigen::Vector3d(u(rng), u(rng), u(rng)).normalized();
    Sample s;
    for (int i = 0; i < 5;) {
      const Eigen::Vector3d x1(2.0 * u(rng), 1.5 * u(rng), 4.0 + 2.0 * u(rng));
      const Eigen::Vector3d x2 = rotation * x1 + 0.3 * translation;
      if (x2.z() < 0.5) continue;
      s.first[i] = x1.hnormalized();
      s.second[i] = x2.hnormalized() + Eigen::Vector2d(noise(rng), noise(rng));
      ++i;
    }
    samples.push_back(s);
  }
  return samples;
}

void BM_FivePointEssentialMatrices(benchmark::State &state) {
  const std::vector<Sample> samples = makeSamples(1024);
  std::vector<Eigen::Matrix3d> essentials;
  essentials.reserve(10);
  std::size_t next = 0;
  double solutions = 0.0;
  for (auto _ : state) {
    const Sample &s = samples[next];
    next = (next + 1) % samples.size();
    tracker::fivePointEssentialMatrices(s.first, s.second, &essentials);
    solutions += static_cast<double>(essentials.size());
    benchmark::DoNotOptimize(essentials.data());
  }
  state.counters["solutions"] = solutions / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FivePointEssentialMatrices);

void BM_RelativePoseEstimateModel(benchmark::State &state) {
  const std::vector<Sample> samples = makeSamples(1024);
  std::vector<std::vector<FeatureCorrespondence>> data;
  for (const Sample &s : samples) {
    std::vector<FeatureCorrespondence> d(5);
    for (int i = 0; i < 5; ++i) d[i] = {s.first[i], s.second[i]};
    data.push_back(d);
  }
  const tracker::RelativePoseEstimator estimator;
  std::vector<tracker::RelativePose> models;
  models.reserve(10);
  std::size_t next = 0;
  for (auto _ : state) {
    estimator.estimateModel(data[next], &models);
    next = (next + 1) % data.size();
    benchmark::DoNotOptimize(models.data());
  }
}
BENCHMARK(BM_RelativePoseEstimateModel);

}  // namespace
