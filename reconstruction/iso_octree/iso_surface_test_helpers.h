#ifndef ORVANDEL_RECONSTRUCTION_ISO_OCTREE_ISO_SURFACE_TEST_HELPERS_H_
#define ORVANDEL_RECONSTRUCTION_ISO_OCTREE_ISO_SURFACE_TEST_HELPERS_H_

// Analytic signed-distance functions, traversers that refine an octree over
// them in different ways, and the topology of the meshes they give. Shared by
// the extraction tests and the benchmark.

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "reconstruction/iso_octree/octree.h"

namespace reconstruction {
namespace isoOctree {
namespace testing_helpers {

// Negative inside, positive outside, Lipschitz 1.
using Sdf = std::function<float(const Eigen::Vector3f &)>;

inline Sdf sphereSdf(const Eigen::Vector3f &centre, float radius) {
  return [centre, radius](const Eigen::Vector3f &p) { return (p - centre).norm() - radius; };
}

// A box with half extents `half`, turned by `rotation` about its centre.
inline Sdf boxSdf(const Eigen::Vector3f &centre, const Eigen::Vector3f &half,
                  const Eigen::Matrix3f &rotation) {
  return [centre, half, rotation](const Eigen::Vector3f &p) {
    const Eigen::Vector3f q = (rotation.transpose() * (p - centre)).cwiseAbs() - half;
    return q.cwiseMax(0.0f).norm() + std::min(q.maxCoeff(), 0.0f);
  };
}

inline Sdf unionSdf(Sdf a, Sdf b) {
  return [a, b](const Eigen::Vector3f &p) { return std::min(a(p), b(p)); };
}

// Whether a cell may hold surface: a Lipschitz-1 function cannot reach zero
// farther than half a diagonal from the cell's centre.
inline bool mayHoldSurface(const Sdf &sdf, const Eigen::Vector3f &centre, float edge) {
  return std::abs(sdf(centre)) <= 0.5f * std::sqrt(3.0f) * edge * 1.01f;
}

inline Eigen::Vector3f cellCentre(const OctreeBounds &bounds, const WideCellIndex &cell) {
  const float edge = bounds.size / static_cast<float>(std::int64_t{1} << cell.depth);
  const Eigen::Vector3f corner(bounds.centre[0], bounds.centre[1], bounds.centre[2]);
  return corner - Eigen::Vector3f::Constant(0.5f * bounds.size) +
         edge * Eigen::Vector3f(cell.x + 0.5f, cell.y + 0.5f, cell.z + 0.5f);
}

inline float cellEdge(const OctreeBounds &bounds, std::int32_t depth) {
  return bounds.size / static_cast<float>(std::int64_t{1} << depth);
}

// Answers the octree from a signed-distance function; a rule decides which
// cells split. Counts the calls it receives.
class SdfTraverser : public Octree<float>::Traverser {
 public:
  using Rule = std::function<bool(const OctreeBounds &, const WideCellIndex &)>;

  SdfTraverser(Sdf sdf, OctreeBounds bounds, Rule rule)
      : sdf(std::move(sdf)), octreeBounds(bounds), rule(std::move(rule)) {}
  virtual ~SdfTraverser() = default;

  const OctreeBounds &bounds() override { return octreeBounds; }
  bool shouldRefine(const WideCellIndex &cell, const float *) override {
    ++refineCalls;
    return rule(octreeBounds, cell);
  }
  float cornerValue(const float position[3]) override {
    ++cornerCalls;
    return sdf(Eigen::Vector3f(position[0], position[1], position[2]));
  }

  Sdf sdf;
  OctreeBounds octreeBounds;
  Rule rule;
  int refineCalls = 0;
  int cornerCalls = 0;
};

// Splits every cell that may hold surface, down to the deepest level.
inline SdfTraverser::Rule nearSurface(Sdf sdf) {
  return [sdf](const OctreeBounds &b, const WideCellIndex &cell) {
    return mayHoldSurface(sdf, cellCentre(b, cell), cellEdge(b, cell.depth));
  };
}

// Near the surface, but cells on the side x >= 0 stop at `coarseDepth`: leaves
// several levels apart meet along the plane x = 0.
inline SdfTraverser::Rule oneSided(Sdf sdf, std::int32_t coarseDepth) {
  return [sdf, coarseDepth](const OctreeBounds &b, const WideCellIndex &cell) {
    const Eigen::Vector3f centre = cellCentre(b, cell);
    if (!mayHoldSurface(sdf, centre, cellEdge(b, cell.depth))) return false;
    return cell.depth < coarseDepth || centre.x() < 0.0f;
  };
}

using CellKey = std::array<std::int64_t, 4>;  // depth, x, y, z

// Cells near the surface split down to a random depth between maxDepth - 2
// and maxDepth; then split cells are added until every split cell's
// same-depth neighbours exist, so leaves that touch differ by one level at
// most.
inline std::set<CellKey> randomBalancedSplits(const Sdf &sdf, const OctreeBounds &bounds,
                                              unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::set<CellKey> splits;
  std::vector<CellKey> open{{0, 0, 0, 0}};
  while (!open.empty()) {
    const CellKey cell = open.back();
    open.pop_back();
    const WideCellIndex wide{cell[1], cell[2], cell[3], static_cast<std::int32_t>(cell[0])};
    if (cell[0] >= bounds.maxDepth) continue;
    if (!mayHoldSurface(sdf, cellCentre(bounds, wide), cellEdge(bounds, wide.depth))) continue;
    if (cell[0] >= bounds.maxDepth - 2 && uniform(random) < 0.4f) continue;
    splits.insert(cell);
    for (int c = 0; c < 8; ++c) {
      open.push_back({cell[0] + 1, 2 * cell[1] + (c & 1), 2 * cell[2] + ((c >> 1) & 1),
                      2 * cell[3] + ((c >> 2) & 1)});
    }
  }

  // A split cell's neighbours exist when their parents are split, and a
  // parent exists when all its ancestors are.
  bool changed = true;
  while (changed) {
    changed = false;
    const std::vector<CellKey> current(splits.begin(), splits.end());
    for (const CellKey &cell : current) {
      const std::int64_t size = std::int64_t{1} << cell[0];
      for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dz = -1; dz <= 1; ++dz) {
            const std::int64_t x = cell[1] + dx, y = cell[2] + dy, z = cell[3] + dz;
            if (x < 0 || y < 0 || z < 0 || x >= size || y >= size || z >= size) continue;
            for (CellKey up{cell[0] - 1, x >> 1, y >> 1, z >> 1}; up[0] >= 0;
                 up = {up[0] - 1, up[1] >> 1, up[2] >> 1, up[3] >> 1}) {
              if (splits.insert(up).second) changed = true;
            }
          }
        }
      }
    }
  }
  return splits;
}

// A well-mixed 64-bit hash (the finaliser of MurmurHash3).
inline std::uint64_t mixBits(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// A uniform number in [0, 1) from a hash of the key.
inline float hashedUnit(std::uint64_t key) {
  return static_cast<float>(mixBits(key) >> 40) / static_cast<float>(1 << 24);
}

// The function plus noise of up to `amplitude` that changes every 1/64 of a
// unit: the surface folds and passes twice through many cell faces. No longer
// Lipschitz 1; `roughRule` accounts for the amplitude.
inline Sdf roughened(Sdf sdf, float amplitude, unsigned seed) {
  return [sdf, amplitude, seed](const Eigen::Vector3f &p) {
    const Eigen::Array3f lattice = (p * 64.0f).array().round();
    const std::uint64_t key =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(lattice[0])) * 73856093u ^
        static_cast<std::uint64_t>(static_cast<std::int64_t>(lattice[1])) * 19349663u ^
        static_cast<std::uint64_t>(static_cast<std::int64_t>(lattice[2])) * 83492791u ^
        static_cast<std::uint64_t>(seed) << 40;
    return sdf(p) + amplitude * (2.0f * hashedUnit(key) - 1.0f);
  };
}

// Cells that may hold the surface of `sdf` roughened by `amplitude` split with
// probability `chance` each (the root always), decided by a hash of the cell
// and the seed. Nothing evens the tree out: leaves that touch may lie several
// levels apart.
inline SdfTraverser::Rule randomUnbalanced(Sdf sdf, float amplitude, unsigned seed, float chance) {
  return [sdf, amplitude, seed, chance](const OctreeBounds &b, const WideCellIndex &cell) {
    if (cell.depth == 0) return true;
    const float reach = 0.5f * std::sqrt(3.0f) * cellEdge(b, cell.depth) * 1.01f + amplitude;
    if (std::abs(sdf(cellCentre(b, cell))) > reach) return false;
    const std::uint64_t key =
        static_cast<std::uint64_t>(cell.depth) << 60 ^ static_cast<std::uint64_t>(cell.x) << 40 ^
        static_cast<std::uint64_t>(cell.y) << 20 ^ static_cast<std::uint64_t>(cell.z) ^
        static_cast<std::uint64_t>(seed) * 0x9E3779B97F4A7C15ULL;
    return hashedUnit(key) < chance;
  };
}

inline SdfTraverser::Rule fromSplits(std::set<CellKey> splits) {
  return [splits = std::move(splits)](const OctreeBounds &, const WideCellIndex &cell) {
    return splits.count({cell.depth, cell.x, cell.y, cell.z}) > 0;
  };
}

// What the tests ask of a mesh of a closed surface.
struct Topology {
  // Every directed edge appears once and its reverse once: each edge lies in
  // exactly two triangles, which run through it in opposite directions.
  bool closedAndOriented = true;
  // Around every vertex its triangles form one fan.
  bool vertexManifold = true;
  std::size_t usedVertices = 0;
  std::size_t edges = 0;
  std::size_t components = 0;
  std::size_t faces = 0;
  std::size_t degenerateTriangles = 0;
  long eulerCharacteristic() const {
    return static_cast<long>(usedVertices) - static_cast<long>(edges) + static_cast<long>(faces);
  }
};

inline Topology topologyOf(const IsoSurfaceMesh &mesh) {
  Topology result;
  result.faces = mesh.triangles.size();
  std::map<std::pair<std::int64_t, std::int64_t>, int> directed;
  // For each vertex, the next corner after each of its triangles' following
  // corner: a fan around a manifold vertex is one cycle.
  std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> fans;
  std::vector<std::int64_t> parent(mesh.vertices.size());
  std::iota(parent.begin(), parent.end(), 0);
  std::function<std::int64_t(std::int64_t)> root = [&](std::int64_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  std::set<std::int64_t> used;
  for (const auto &t : mesh.triangles) {
    if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0]) {
      ++result.degenerateTriangles;
      continue;
    }
    for (int k = 0; k < 3; ++k) {
      const std::int64_t a = t[k], b = t[(k + 1) % 3], c = t[(k + 2) % 3];
      ++directed[{a, b}];
      if (!fans[a].emplace(b, c).second) result.vertexManifold = false;
      used.insert(a);
      parent[root(a)] = root(b);
    }
  }
  for (const auto &[edge, count] : directed) {
    const auto reverse = directed.find({edge.second, edge.first});
    if (count != 1 || reverse == directed.end() || reverse->second != 1) {
      result.closedAndOriented = false;
    }
  }
  for (const auto &[vertex, fan] : fans) {
    // Walk the fan from any start; it must return after visiting every entry.
    std::int64_t at = fan.begin()->first;
    std::size_t steps = 0;
    do {
      const auto next = fan.find(at);
      if (next == fan.end()) break;
      at = next->second;
      ++steps;
    } while (at != fan.begin()->first && steps <= fan.size());
    if (at != fan.begin()->first || steps != fan.size()) result.vertexManifold = false;
  }
  result.usedVertices = used.size();
  result.edges = directed.size() / 2;
  std::set<std::int64_t> roots;
  for (const std::int64_t v : used) roots.insert(root(v));
  result.components = roots.size();
  return result;
}

inline Eigen::Vector3d triangleNormal(const IsoSurfaceMesh &mesh,
                                      const std::array<std::int64_t, 3> &t) {
  const Eigen::Vector3d a = mesh.vertices[t[0]].cast<double>();
  const Eigen::Vector3d b = mesh.vertices[t[1]].cast<double>();
  const Eigen::Vector3d c = mesh.vertices[t[2]].cast<double>();
  return (b - a).cross(c - a);
}

// Volume enclosed by a closed, oriented mesh; positive when its normals point
// outwards.
inline double signedVolume(const IsoSurfaceMesh &mesh) {
  double volume = 0.0;
  for (const auto &t : mesh.triangles) {
    volume += mesh.vertices[t[0]].cast<double>().dot(
                  mesh.vertices[t[1]].cast<double>().cross(mesh.vertices[t[2]].cast<double>())) /
              6.0;
  }
  return volume;
}

}  // namespace testing_helpers
}  // namespace isoOctree
}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_ISO_OCTREE_ISO_SURFACE_TEST_HELPERS_H_
