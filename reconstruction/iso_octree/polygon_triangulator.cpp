#include "reconstruction/iso_octree/polygon_triangulator.h"

#include <Eigen/Geometry>
#include <limits>

namespace reconstruction {
namespace isoOctree {
namespace {

constexpr std::int32_t kNotComputed = -1;
constexpr std::int32_t kNoSplit = -2;

}  // namespace

float PolygonTriangulator::triangleSize(int a, int b, int c) const {
  const auto &p = *points;
  return (p[b] - p[a]).cross(p[c] - p[a]).norm();
}

bool PolygonTriangulator::chordAllowed(int a, int b) const {
  // Neighbours on the polygon are joined by its own edge, not by a chord.
  const int gap = a > b ? a - b : b - a;
  if (gap == 1 || gap == n - 1) return true;
  return filter == nullptr || !*filter || (*filter)(a, b);
}

bool PolygonTriangulator::triangulate(const std::vector<Eigen::Vector3f> &polygon,
                                      std::vector<LocalTriangle> &triangles,
                                      const ChordFilter &allowed) {
  triangles.clear();
  points = &polygon;
  filter = &allowed;
  n = static_cast<int>(polygon.size());
  if (n < 3) return true;
  if (n == 3) {
    triangles.push_back({0, 1, 2});
    return true;
  }
  if (n == 4) return triangulateQuadrilateral(triangles);
  return triangulateByChords(triangles);
}

bool PolygonTriangulator::triangulateQuadrilateral(std::vector<LocalTriangle> &triangles) {
  // Two diagonals to choose from; a tie keeps the diagonal 0-2.
  const float costA = triangleSize(0, 1, 2) + triangleSize(2, 3, 0);
  const float costB = triangleSize(0, 1, 3) + triangleSize(3, 1, 2);
  const bool allowA = chordAllowed(0, 2);
  const bool allowB = chordAllowed(1, 3);
  if (!allowA && !allowB) return false;
  const bool takeB = allowA == allowB ? costA > costB : allowB;
  if (takeB) {
    triangles.push_back({0, 1, 3});
    triangles.push_back({3, 1, 2});
  } else {
    triangles.push_back({0, 1, 2});
    triangles.push_back({2, 3, 0});
  }
  return true;
}

bool PolygonTriangulator::triangulateByChords(std::vector<LocalTriangle> &triangles) {
  const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  area.assign(cells, -1.0f);
  split.assign(cells, kNotComputed);
  bestSplit(0, 1);
  // The chord (0, 1) is the polygon's own edge: its far side is everything.
  const int k = split[1];
  // No split exists when every choice uses a refused chord, or when the
  // corner positions are not finite.
  if (k < 0) return false;
  triangles.push_back({0, 1, k});
  emitSplits(0, k, triangles);
  emitSplits(k, 1, triangles);
  return true;
}

float PolygonTriangulator::bestSplit(int i, int j) {
  // The range of (i, j): the corners strictly after j and strictly before i.
  const int end = i < j ? i + n : i;
  const std::size_t ij = static_cast<std::size_t>(i) * n + j;
  if (j + 1 >= end) {
    area[ij] = 0.0f;
    return 0.0f;
  }
  if (split[ij] != kNotComputed) return area[ij];

  float best = std::numeric_limits<float>::max();
  int bestK = kNoSplit;
  for (int step = j + 1; step < end; ++step) {
    const int k = step % n;
    if (!chordAllowed(i, k) || !chordAllowed(k, j)) continue;
    float cost = triangleSize(k, i, j);
    if (cost > best) continue;
    // Sum the part already known first, so that an early excess skips the
    // recursion that is still unknown.
    const bool ikKnown = area[static_cast<std::size_t>(i) * n + k] >= 0.0f;
    cost += ikKnown ? bestSplit(i, k) : bestSplit(k, j);
    if (cost > best) continue;
    cost += ikKnown ? bestSplit(k, j) : bestSplit(i, k);
    if (cost < best) {
      best = cost;
      bestK = k;
    }
  }
  area[ij] = best;
  split[ij] = bestK;
  return best;
}

void PolygonTriangulator::emitSplits(int i, int j, std::vector<LocalTriangle> &triangles) const {
  const int end = i < j ? i + n : i;
  if (j + 1 >= end) return;
  const int k = split[static_cast<std::size_t>(i) * n + j];
  if (k < 0) return;
  triangles.push_back({i, j, k});
  emitSplits(i, k, triangles);
  emitSplits(k, j, triangles);
}

}  // namespace isoOctree
}  // namespace reconstruction
