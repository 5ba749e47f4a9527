// Cost of one mesh rebuild from 20, 50 and 100 key frames of 640 x 480
// colour and depth rendered in a room with boxes, at the default mesh
// parameters. The worker repeats the rebuild for every accepted map update,
// so its growth with the key-frame count decides how large a map can be
// meshed live.
//
// Point clouds sample the depth image every 5th pixel in both directions
// (the default `stereoPointCloudStride`, 12288 points per key frame) or, in
// the runs with stride 2, every 2nd (76800 points). Counters:
//   peakMB   peak resident memory of the first build above what was resident
//            before the reconstruction object was made (the key frames
//            themselves excluded)
//   faces, vertices, points  of the mesh and the clouds
// Time is per rebuild with the same object, as the worker does.

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "reconstruction/reconstruction_test_helpers.h"
#include "reconstruction/sync_reconstruction.h"

namespace reconstruction {
namespace {

constexpr int kMaxKeyFrames = 100;

// Key frames of a tour of 100 views around the room, one list per stride.
const std::vector<orvandel::mapping::KeyFrame> &tourKeyFrames(int stride) {
  static std::map<int, std::vector<orvandel::mapping::KeyFrame>> lists;
  auto &list = lists[stride];
  if (list.empty()) {
    const testing_helpers::KeyFrameMaker maker(testing_helpers::roomWithBoxes(), 640, 480);
    testing_helpers::KeyFrameMaker::Options options;
    options.stride = stride;
    options.threads = 6;
    const std::vector<Eigen::Matrix4d> poses = testing_helpers::roomTour(kMaxKeyFrames);
    for (int i = 0; i < kMaxKeyFrames; ++i) list.push_back(maker.make(i + 1, poses[i], options));
  }
  return list;
}

// Resident memory in kB from /proc/self/status ("VmRSS" or "VmHWM").
long statusKilobytes(const std::string &field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Lets VmHWM restart from the current resident size.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void rebuild(benchmark::State &state, bool texturing) {
  const int count = static_cast<int>(state.range(0));
  const int stride = static_cast<int>(state.range(1));
  const auto &all = tourKeyFrames(stride);
  // Evenly spread over the tour.
  std::vector<orvandel::mapping::KeyFrame> keyFrames;
  std::size_t points = 0;
  for (int i = 0; i < count; ++i) {
    keyFrames.push_back(all[static_cast<std::size_t>(i * kMaxKeyFrames / count)]);
    points += keyFrames.back().pointCloud->size();
  }
  odometry::SlamParameters parameters;
  parameters.meshTexturing = texturing;

  const long before = statusKilobytes("VmRSS");
  resetPeakMemory();
  auto builder = SyncReconstruction::create(parameters);
  Mesh mesh;
  builder->buildMesh(keyFrames, mesh);
  const long peak = statusKilobytes("VmHWM");

  for (auto _ : state) {
    builder->buildMesh(keyFrames, mesh);
    benchmark::DoNotOptimize(mesh.faceVertices.data());
  }
  state.counters["peakMB"] = static_cast<double>(peak - before) / 1024.0;
  state.counters["faces"] = static_cast<double>(mesh.faceVertices.size());
  state.counters["vertices"] = static_cast<double>(mesh.positions.size());
  state.counters["points"] = static_cast<double>(points);
}

void BM_Rebuild(benchmark::State &state) { rebuild(state, false); }
void BM_RebuildTextured(benchmark::State &state) { rebuild(state, true); }

BENCHMARK(BM_Rebuild)
    ->ArgNames({"keyFrames", "stride"})
    ->Args({20, 5})
    ->Args({50, 5})
    ->Args({100, 5})
    ->Args({20, 2})
    ->Args({100, 2})
    ->Unit(benchmark::kSecond)
    ->Iterations(2);
BENCHMARK(BM_RebuildTextured)
    ->ArgNames({"keyFrames", "stride"})
    ->Args({20, 5})
    ->Args({50, 5})
    ->Args({100, 5})
    ->Unit(benchmark::kSecond)
    ->Iterations(2);

}  // namespace
}  // namespace reconstruction
