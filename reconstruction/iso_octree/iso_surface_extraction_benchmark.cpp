// Extraction of a sphere refined to the deepest level wherever it passes:
// the whole Octree<float>::buildMesh (tree build with the corner values,
// case indices, vertices, polygons, triangulation). Reports triangles per
// second and the process's peak resident memory during the run.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "reconstruction/iso_octree/iso_surface_test_helpers.h"
#include "reconstruction/iso_octree/octree.h"

namespace {

using namespace reconstruction::isoOctree;
using namespace reconstruction::isoOctree::testing_helpers;

// A line of /proc/self/status in kibibytes ("VmHWM", "VmRSS"); 0 when absent.
double statusKiB(const std::string &key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    double value = 0.0;
    fields >> value;
    return value;
  }
  return 0.0;
}

// Resets the peak to the current resident size (Linux: "5" to clear_refs).
bool resetPeak() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
  clearRefs.flush();
  return static_cast<bool>(clearRefs);
}

void BM_SphereExtraction(benchmark::State &state) {
  OctreeBounds bounds;
  bounds.size = 2.0f;
  bounds.maxDepth = static_cast<std::int32_t>(state.range(0));
  const Sdf sphere = sphereSdf(Eigen::Vector3f(0.07f, -0.04f, 0.03f), 0.61f);

  const bool peakReset = resetPeak();
  const double startKiB = statusKiB("VmRSS");
  std::size_t triangles = 0;
  for (auto _ : state) {
    SdfTraverser traverser(sphere, bounds, nearSurface(sphere));
    IsoSurfaceMesh mesh;
    Octree<float>::buildMesh(traverser, mesh);
    triangles = mesh.triangles.size();
    benchmark::DoNotOptimize(mesh.vertices.data());
  }
  const double peakKiB = statusKiB("VmHWM");

  state.counters["triangles"] = static_cast<double>(triangles);
  state.counters["triangles_per_s"] =
      benchmark::Counter(static_cast<double>(triangles) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["peak_MiB"] = peakKiB / 1024.0;
  // Only meaningful when the peak could be reset to the start of this run.
  state.counters["peak_above_start_MiB"] = peakReset ? (peakKiB - startKiB) / 1024.0 : -1.0;
}
BENCHMARK(BM_SphereExtraction)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SphereExtraction)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
