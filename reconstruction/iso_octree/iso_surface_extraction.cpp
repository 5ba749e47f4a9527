// Crack-free extraction of the iso-surface from an octree whose leaves have
// different depths.
//
// Vertices sit where the surface crosses an edge, always on the finest
// sub-edge that any leaf touching the edge has, and are shared by every leaf
// that reaches that sub-edge. A leaf at the deepest level takes its polygons
// from the case tables. A coarser leaf instead walks its six faces: where the
// neighbour across a face is subdivided, the iso-lines the neighbour's finer
// leaves draw on the shared face, otherwise its own. Those face segments are
// chained into the leaf's boundary polygons, so both sides of every face run
// through the same vertices and no crack opens between leaves of different
// depth. Finer leaves may cross a coarse edge twice where the coarse corners
// agree in sign; such crossings are joined in pairs along the edge.

#include <cstdio>

#include "reconstruction/iso_octree/cube_numbering.h"
#include "reconstruction/iso_octree/octree.h"

namespace reconstruction {
namespace isoOctree {
namespace {

// The corners of each face in increasing corner order.
constexpr int kFaceCornersAscending[kFaceCount][4] = {
    {0, 2, 4, 6}, {1, 3, 5, 7}, {0, 1, 4, 5}, {2, 3, 6, 7}, {0, 1, 2, 3}, {4, 5, 6, 7},
};

constexpr std::int32_t kAllCornersBelow = 255;
// All corner and face bits: a leaf wholly below the iso-value.
constexpr std::int32_t kAllBelowResolved = 0x3fff;

long long printable(std::int64_t key) { return static_cast<long long>(key); }

// Unit-cube position of a corner of a cell.
Eigen::Vector3f cornerPosition(const CellIndex &cell, int corner) {
  const float unit = 1.0f / static_cast<float>(1 << cell.depth);
  return Eigen::Vector3f(static_cast<float>(cell.x + (corner & 1)) * unit,
                         static_cast<float>(cell.y + ((corner >> 1) & 1)) * unit,
                         static_cast<float>(cell.z + ((corner >> 2) & 1)) * unit);
}

}  // namespace

void Octree<float>::buildMesh(Traverser &traverser, IsoSurfaceMesh &out) {
  Octree<float> tree(traverser.bounds().maxDepth);
  tree.refineNode(tree.root(), CellIndex{}, traverser);

  std::vector<Eigen::Vector3f> vertices;
  PolygonList polygons;
  tree.extractPolygons(0.0f, vertices, polygons, true);
  triangulatePolygons(vertices, polygons, out.triangles);

  const OctreeBounds &bounds = traverser.bounds();
  out.vertices.clear();
  out.vertices.reserve(vertices.size());
  for (const Eigen::Vector3f &v : vertices) {
    Eigen::Vector3f world;
    for (int axis = 0; axis < 3; ++axis) {
      world[axis] = static_cast<float>((static_cast<double>(v[axis]) - 0.5) * bounds.size +
                                       bounds.centre[axis]);
    }
    out.vertices.push_back(world);
  }
}

void Octree<float>::clearCaseIndices(OctNode &node) {
  node.caseIndex = 0;
  if (!node.hasChildren()) return;
  for (int c = 0; c < kCornerCount; ++c) clearCaseIndices(node.child(c));
}

float Octree<float>::storedCornerValue(std::int64_t key) {
  const auto found = values.find(key);
  if (found != values.end()) return found->second;
  std::fprintf(stderr, "IsoOctree WARNING: Could not find value %lld in corner value table!\n",
               printable(key));
  return 1.0f;
}

void Octree<float>::assignCaseIndices(float isoValue, bool resolveFaces) {
  clearCaseIndices(rootNode);
  CellIndex cell;
  for (OctNode *leaf = firstLeaf(cell); leaf != nullptr; leaf = followingLeaf(leaf, cell)) {
    float cornerValues[kCornerCount];
    std::int32_t index = 0;
    for (int c = 0; c < kCornerCount; ++c) {
      cornerValues[c] = storedCornerValue(cornerKey(cell, c));
      if (cornerValues[c] < isoValue) index |= 1 << c;
    }
    if (resolveFaces && index == kAllCornersBelow) {
      index = kAllBelowResolved;
    } else if (resolveFaces && index != 0) {
      // A face centre counts as below when the mean of the face's corners is.
      for (int f = 0; f < kFaceCount; ++f) {
        float sum = 0.0f;
        for (const int c : kFaceCornersAscending[f]) sum += cornerValues[c];
        if (4.0f * isoValue > sum) index |= 1 << (8 + f);
      }
    }
    leaf->caseIndex = index;

    // Corner n of child n is corner n of its parent: hand the sign up as far
    // as the node stays child n of its parent.
    if (leaf->parent == nullptr) continue;
    const int n = leaf->childIndex();
    if (((index >> n) & 1) == 0) continue;
    OctNode *node = leaf->parent;
    node->caseIndex |= 1 << n;
    while (node->parent != nullptr && node->childIndex() == n) {
      node = node->parent;
      node->caseIndex |= 1 << n;
    }
  }
}

void Octree<float>::extractPolygons(float isoValue, std::vector<Eigen::Vector3f> &vertices,
                                    PolygonList &polygons, bool resolveFaces) {
  iso = isoValue;
  resolve = resolveFaces;
  vertexMap.clear();
  clearNeighbourBlocks(0);
  assignCaseIndices(isoValue, resolveFaces);

  CellIndex cell;
  for (OctNode *leaf = firstLeaf(cell); leaf != nullptr; leaf = followingLeaf(leaf, cell)) {
    addLeafVertices(leaf, cell, vertices);
  }
  for (OctNode *leaf = firstLeaf(cell); leaf != nullptr; leaf = followingLeaf(leaf, cell)) {
    addLeafPolygons(leaf, cell, polygons);
  }
}

const EdgePolygons &Octree<float>::leafPolygons(std::int32_t caseIndex) const {
  if (resolve) return tables.resolvedCasePolygons[tables.resolvedCaseIndex[caseIndex]];
  return tables.cubeCasePolygons[caseIndex & kAllCornersBelow];
}

void Octree<float>::addLeafVertices(OctNode *leaf, const CellIndex &cell,
                                    std::vector<Eigen::Vector3f> &vertices) {
  const std::int32_t corners = leaf->caseIndex & kAllCornersBelow;
  if (corners == 0 || corners == kAllCornersBelow) return;
  for (int e = 0; e < kEdgeCount; ++e) {
    if (!edgeCrosses(leaf->caseIndex, e)) continue;
    const auto crossing = findEdgeCrossing(leaf, cell, e);
    if (!crossing) {
      std::fprintf(stderr, "IsoOctree ERROR: Failed to get root index\n");
      continue;
    }
    if (vertexMap.contains(crossing->key)) continue;
    vertexMap.emplace(crossing->key, static_cast<std::int32_t>(vertices.size()));
    vertices.push_back(crossingPosition(*crossing, iso));
  }
}

std::optional<EdgeCrossing> Octree<float>::findEdgeCrossing(OctNode *node, CellIndex cell,
                                                            int edge) {
  if (!edgeCrosses(node->caseIndex, edge)) return std::nullopt;
  if (cell.depth == depthLimit) return EdgeCrossing{node, edge, crossingKey(cell, edge), cell};

  if (!node->hasChildren()) {
    // Another cell of this depth around the edge may split it finer.
    bool found = false;
    for (int which = 0; which < 2 && !found; ++which) {
      const int face = edgeFace(edge, which);
      OctNode *across = node->acrossFace(face >> 1, face & 1);
      if (across == nullptr || !across->hasChildren()) continue;
      node = across;
      edge = edgeSeenAcrossFace(edge, face);
      cell = cell.moved(face >> 1, (face & 1) ? 1 : -1);
      found = true;
    }
    if (!found) {
      const int axis = edgeAxis(edge);
      const int bit0 = edgeOffsetBit(edge, 0);
      const int bit1 = edgeOffsetBit(edge, 1);
      OctNode *across = node->acrossEdge(axis, bit0, bit1);
      if (across != nullptr && across->hasChildren()) {
        node = across;
        edge ^= 3;
        cell =
            cell.moved(otherAxis(axis, 0), bit0 ? 1 : -1).moved(otherAxis(axis, 1), bit1 ? 1 : -1);
      }
    }
  }

  if (node->hasChildren()) {
    // Exactly one half of a crossing edge has ends of different sign.
    for (const int child : {edgeLowCorner(edge), edgeHighCorner(edge)}) {
      auto crossing = findEdgeCrossing(&node->child(child), cell.child(child), edge);
      if (crossing) return crossing;
    }
    std::fprintf(stderr, "IsoOctree ERROR: Failed to find root index\n");
    return std::nullopt;
  }
  return EdgeCrossing{node, edge, crossingKey(cell, edge), cell};
}

Eigen::Vector3f Octree<float>::crossingPosition(const EdgeCrossing &crossing, float isoValue) {
  // Linear interpolation of the two corner values along the edge.
  const int low = edgeLowCorner(crossing.edge);
  const int high = edgeHighCorner(crossing.edge);
  const float lowValue = storedCornerValue(cornerKey(crossing.cell, low));
  const float highValue = storedCornerValue(cornerKey(crossing.cell, high));
  const float s = (lowValue - isoValue) / (lowValue - highValue);
  return cornerPosition(crossing.cell, low) * (1.0f - s) + cornerPosition(crossing.cell, high) * s;
}

std::optional<EdgeCrossing> Octree<float>::findPairedCrossing(const EdgeCrossing &crossing) {
  const int low = edgeLowCorner(crossing.edge);
  const int high = edgeHighCorner(crossing.edge);
  OctNode *node = crossing.leaf;
  CellIndex cell = crossing.cell;
  // Climb while the edge of the parent still changes sign; at the first
  // ancestor edge whose ends agree, the partner lies in its other half.
  while (true) {
    if (node->parent == nullptr) return std::nullopt;
    const int k = node->childIndex();
    if (k != low && k != high) return std::nullopt;
    OctNode *parent = node->parent;
    const CellIndex parentCell = cell.parent();
    if (edgeCrosses(parent->caseIndex, crossing.edge)) {
      node = parent;
      cell = parentCell;
      continue;
    }
    const int other = k == low ? high : low;
    return findEdgeCrossing(&parent->child(other), parentCell.child(other), crossing.edge);
  }
}

std::int32_t Octree<float>::vertexIndex(std::int64_t key) {
  const auto found = vertexMap.find(key);
  if (found != vertexMap.end()) return found->second;
  std::fprintf(stderr, "IsoOctree ERROR: Bad Edge 1: %lld\n\n", printable(key));
  return 0;
}

void Octree<float>::addLeafPolygons(OctNode *leaf, const CellIndex &cell, PolygonList &polygons) {
  if (cell.depth == depthLimit) {
    addFinestLeafPolygons(leaf, cell, polygons);
  } else {
    addCoarseLeafPolygons(leaf, cell, polygons);
  }
}

void Octree<float>::addFinestLeafPolygons(OctNode *leaf, const CellIndex &cell,
                                          PolygonList &polygons) {
  for (const EdgePolygon &edges : leafPolygons(leaf->caseIndex)) {
    polygonScratch.clear();
    for (const int edge : edges) {
      const auto crossing = findEdgeCrossing(leaf, cell, edge);
      const std::int64_t key = crossing ? crossing->key : crossingKey(cell, edge);
      polygonScratch.push_back(vertexIndex(key));
    }
    polygons.add(polygonScratch);
  }
}

void Octree<float>::addCoarseLeafPolygons(OctNode *leaf, const CellIndex &cell,
                                          PolygonList &polygons) {
  if (neighbourBlocks[static_cast<std::size_t>(cell.depth)].centre != leaf) {
    clearNeighbourBlocks(cell.depth);
  }
  const NeighbourBlock &around = sameDepthNeighbours(leaf, cell.depth);

  segments.clear();
  for (int face = 0; face < kFaceCount; ++face) {
    const int axis = face >> 1;
    int index[3] = {1, 1, 1};
    index[axis] = (face & 1) ? 2 : 0;
    OctNode *neighbour = around[index[0]][index[1]][index[2]];
    if (neighbour != nullptr && neighbour->hasChildren()) {
      // The finer side's iso-lines on the shared face, turned to be seen
      // from this leaf's outside.
      collectFaceSegments(neighbour, cell.moved(axis, (face & 1) ? 1 : -1), face ^ 1, true);
    } else {
      collectFaceSegments(leaf, cell, face, false);
    }
  }

  edgePairs.clear();
  crossingTable.clear();
  for (const Segment &segment : segments) {
    edgePairs.push_back({segment[0].key, segment[1].key});
    crossingTable.try_emplace(segment[0].key, CrossingEntry{segment[0], 0}).first->second.balance++;
    crossingTable.try_emplace(segment[1].key, CrossingEntry{segment[1], 0}).first->second.balance--;
  }
  pairDanglingCrossings();
  chainCrossingSegments(polygons);
}

void Octree<float>::collectFaceSegments(OctNode *node, const CellIndex &cell, int face, bool flip) {
  if (node->hasChildren()) {
    const int axis = face >> 1;
    const int side = face & 1;
    for (int c = 0; c < kCornerCount; ++c) {
      if (((c >> axis) & 1) == side) {
        collectFaceSegments(&node->child(c), cell.child(c), face, flip);
      }
    }
    return;
  }
  for (const EdgePolygon &edges : leafPolygons(node->caseIndex)) {
    for (std::size_t k = 0; k < edges.size(); ++k) {
      const int edge0 = edges[k];
      const int edge1 = edges[(k + 1) % edges.size()];
      if (sharedFace(edge0, edge1) != face) continue;
      const auto crossing0 = findEdgeCrossing(node, cell, edge0);
      const auto crossing1 = findEdgeCrossing(node, cell, edge1);
      if (!crossing0 || !crossing1) {
        std::fprintf(stderr, "IsoOctree ERROR: Bad Edge 1: %lld %lld\n\n",
                     printable(crossing0 ? crossing0->key : crossingKey(cell, edge0)),
                     printable(crossing1 ? crossing1->key : crossingKey(cell, edge1)));
        continue;
      }
      if (flip) {
        segments.push_back({*crossing1, *crossing0});
      } else {
        segments.push_back({*crossing0, *crossing1});
      }
    }
  }
}

// A crossing's balance counts the segments that start there minus those that
// end there. A dangling end lies on a coarse edge that finer leaves cross
// twice; it is linked to its partner on the same edge so that the boundary
// closes.
void Octree<float>::pairDanglingCrossings() {
  for (std::size_t j = 0; j < edgePairs.size(); ++j) {
    const KeyPair pair = edgePairs[j];

    auto start = crossingTable.find(pair[0]);
    if (start == crossingTable.end()) {
      std::fprintf(stderr, "IsoOctree WARNING: Could not find vertex: %lld\n", printable(pair[0]));
    } else if (start->second.balance != 0) {
      const auto partner = findPairedCrossing(start->second.crossing);
      if (!partner) {
        std::fprintf(stderr, "IsoOctree WARNING: Failed to get root pair 1: %lld %d\n",
                     printable(pair[0]), start->second.balance);
      } else if (auto other = crossingTable.find(partner->key); other == crossingTable.end()) {
        std::fprintf(stderr, "IsoOctree ERROR: Vertex pair not in list\n");
      } else {
        edgePairs.push_back({partner->key, pair[0]});
        other->second.balance++;
        start->second.balance--;
      }
    }

    auto end = crossingTable.find(pair[1]);
    if (end == crossingTable.end()) {
      std::fprintf(stderr, "IsoOctree WARNING: Could not find vertex: %lld\n", printable(pair[1]));
    } else if (end->second.balance != 0) {
      const auto partner = findPairedCrossing(end->second.crossing);
      if (!partner) {
        std::fprintf(stderr, "IsoOctree ERROR: Failed to get root pair 2: %lld %d\n\n",
                     printable(pair[1]), end->second.balance);
      } else if (auto other = crossingTable.find(partner->key); other == crossingTable.end()) {
        std::fprintf(stderr, "IsoOctree WARNING: Vertex pair not in list\n");
      } else {
        edgePairs.push_back({pair[1], partner->key});
        end->second.balance++;
        other->second.balance--;
      }
    }
  }
}

// Grows each chain at both ends: the tail follows the segments' direction
// from the first segment's end, the head runs back from its start.
void Octree<float>::chainCrossingSegments(PolygonList &polygons) {
  std::vector<KeyPair> &head = chainHead;
  std::vector<KeyPair> &tail = chainTail;
  auto take = [this](std::size_t j) {
    edgePairs[j] = edgePairs.back();
    edgePairs.pop_back();
  };
  while (!edgePairs.empty()) {
    std::int64_t a = edgePairs[0][0];
    std::int64_t b = edgePairs[0][1];
    const std::int64_t start = a;
    take(0);
    head.clear();
    tail.clear();
    bool matched = true;
    while (matched) {
      matched = false;
      for (std::size_t j = edgePairs.size(); j-- > 0;) {
        const auto [f, g] = edgePairs[j];
        if (f == b) {
          tail.push_back({f, g});
          b = g;
        } else if (g == b) {
          tail.push_back({g, f});
          b = f;
        } else if (g == a) {
          head.push_back({f, g});
          a = f;
        } else if (f == a) {
          head.push_back({g, f});
          a = g;
        } else {
          continue;
        }
        take(j);
        matched = true;
        break;
      }
    }
    polygonScratch.clear();
    for (auto it = head.rbegin(); it != head.rend(); ++it)
      polygonScratch.push_back(vertexIndex((*it)[0]));
    polygonScratch.push_back(vertexIndex(start));
    for (const KeyPair &pair : tail) polygonScratch.push_back(vertexIndex(pair[0]));
    polygons.add(polygonScratch);
  }
}

}  // namespace isoOctree
}  // namespace reconstruction
