// The octree-grid reduction. Halving a cube recursively until its cells are
// small enough gives the same cells as one regular grid of 2^depth cells per
// axis laid over the cube, so the octree is never built: each point's cell at
// the final depth is computed directly and the first point of every cell is
// kept. A cell that holds a single point at a shallower depth keeps that point
// either way.

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "slam/registration/data_points_filter.h"

namespace slam {
namespace {

// 21 bits per axis fill a 64-bit cell key.
constexpr int kMaxDepth = 21;

class OctreeGridFilter : public DataPointsFilter {
 public:
  explicit OctreeGridFilter(float maxSizeByNode) : maxSizeByNode(maxSizeByNode) {}

  void filter(IcpPoints &cloud) override {
    std::vector<Eigen::Index> finite;
    finite.reserve(static_cast<std::size_t>(cloud.size()));
    Eigen::Vector3f low = Eigen::Vector3f::Constant(INFINITY);
    Eigen::Vector3f high = Eigen::Vector3f::Constant(-INFINITY);
    for (Eigen::Index i = 0; i < cloud.size(); ++i) {
      const Eigen::Vector3f p = cloud.positions.col(i);
      if (!p.allFinite()) continue;
      finite.push_back(i);
      low = low.cwiseMin(p);
      high = high.cwiseMax(p);
    }
    if (finite.empty()) {
      cloud.keepColumns(finite);
      return;
    }
    const double side = static_cast<double>((high - low).maxCoeff());
    int depth = 0;
    while (depth < kMaxDepth && side / std::ldexp(1.0, depth) > maxSizeByNode) ++depth;
    const std::int64_t cellsPerAxis = std::int64_t(1) << depth;
    const double cell = side > 0.0 ? side / static_cast<double>(cellsPerAxis) : 1.0;
    // The cube is centred on the box: its low corner moves back along the
    // shorter axes.
    const Eigen::Vector3d centre = 0.5 * (low + high).cast<double>();
    const Eigen::Vector3d corner = centre - Eigen::Vector3d::Constant(0.5 * side);

    kept.clear();
    cells.clear();
    cells.reserve(finite.size());
    for (Eigen::Index i : finite) {
      const Eigen::Vector3d offset = (cloud.positions.col(i).cast<double>() - corner) / cell;
      std::uint64_t key = 0;
      for (int axis = 0; axis < 3; ++axis) {
        const std::int64_t index = std::clamp<std::int64_t>(
            static_cast<std::int64_t>(std::floor(offset(axis))), 0, cellsPerAxis - 1);
        key = (key << kMaxDepth) | static_cast<std::uint64_t>(index);
      }
      if (cells.insert(key).second) kept.push_back(i);
    }
    cloud.keepColumns(kept);
  }

 private:
  float maxSizeByNode;
  std::vector<Eigen::Index> kept;
  absl::flat_hash_set<std::uint64_t> cells;
};

}  // namespace

std::unique_ptr<DataPointsFilter> createOctreeGridFilter(float maxSizeByNode) {
  return std::make_unique<OctreeGridFilter>(maxSizeByNode);
}

}  // namespace slam
