#ifndef ORVANDEL_RECONSTRUCTION_ISO_OCTREE_OCTREE_H_
#define ORVANDEL_RECONSTRUCTION_ISO_OCTREE_OCTREE_H_

// An adaptive octree over one axis-aligned cube that stores one scalar value
// per distinct cell corner, and the crack-free extraction of the surface on
// which those values equal an iso-value.
//
// A caller-supplied Traverser places the cube, gives the value at any corner
// position and decides cell by cell whether to split. One octree is built,
// meshed and discarded inside every Octree<float>::buildMesh; it is used by
// one thread and has no locks.
//
// Problems are reported as single lines on standard error prefixed
// "IsoOctree ERROR: " or "IsoOctree WARNING: "; the extraction always
// continues.

#include <absl/container/flat_hash_map.h>

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "reconstruction/iso_octree/cube_tables.h"

namespace reconstruction {
namespace isoOctree {

// A cell: its depth and integer coordinates, 0 <= x, y, z < 2^depth. Nodes do
// not store it; every walk carries it along.
struct CellIndex {
  std::int32_t depth = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;

  CellIndex child(int c) const {
    return {depth + 1, 2 * x + (c & 1), 2 * y + ((c >> 1) & 1), 2 * z + ((c >> 2) & 1)};
  }
  CellIndex parent() const { return {depth - 1, x >> 1, y >> 1, z >> 1}; }
  std::int32_t coordinate(int axis) const { return axis == 0 ? x : (axis == 1 ? y : z); }
  // The cell `step` cells away along `axis`.
  CellIndex moved(int axis, int step) const;
};

// A cell as the traverser is asked about it.
struct WideCellIndex {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t z = 0;
  std::int32_t depth = 0;
};

// The cube spans centre +- size / 2 on every axis; no cell deeper than
// maxDepth is made.
struct OctreeBounds {
  std::array<float, 3> centre{0.0f, 0.0f, 0.0f};
  float size = 1.0f;
  std::int32_t maxDepth = 0;
};

class OctNode {
 public:
  OctNode() = default;
  OctNode(const OctNode &) = delete;
  OctNode &operator=(const OctNode &) = delete;

  // Replaces the children (and their subtrees) by eight fresh leaves.
  void initChildren();
  bool hasChildren() const { return children != nullptr; }
  OctNode &child(int c) { return children[c]; }
  // This node's position among its parent's children; 0 for the root.
  int childIndex() const;

  // The cell of the same depth across a face (direction 1 toward increasing
  // coordinate), or null where the tree is coarser there or outside the cube.
  OctNode *acrossFace(int axis, int direction);
  // The cell of the same depth diagonally across an edge along `axis`: one
  // step along each other axis, toward increasing coordinate where the
  // direction is 1. Null where the tree is coarser or outside the cube.
  OctNode *acrossEdge(int axis, int direction0, int direction1);

  OctNode *parent = nullptr;
  // Corner-sign bits 0..7 and, for leaves in resolved mode, face-centre bits
  // 8..13; written by the extraction.
  std::int32_t caseIndex = 0;

 private:
  std::unique_ptr<OctNode[]> children;
};

// The extraction's output: triangles of vertex indices and vertex positions
// in world coordinates.
struct IsoSurfaceMesh {
  std::vector<std::array<std::int64_t, 3>> triangles;
  std::vector<Eigen::Vector3f> vertices;
};

// Polygons as consecutive runs of vertex indices.
class PolygonList {
 public:
  void clear();
  std::size_t size() const { return starts.size(); }
  void add(const std::vector<std::int32_t> &polygon);
  const std::int32_t *begin(std::size_t i) const { return indices.data() + starts[i]; }
  std::size_t length(std::size_t i) const;

 private:
  std::vector<std::int32_t> indices;
  std::vector<std::size_t> starts;
};

// One place where the surface crosses an edge of the tree: the leaf that
// holds the finest part of the edge, the edge as an edge of that leaf, the
// key of that sub-edge and the leaf's cell.
struct EdgeCrossing {
  OctNode *leaf = nullptr;
  int edge = 0;
  std::int64_t key = 0;
  CellIndex cell;
};

template <class Real>
class Octree;

// Corner values are single precision; this is the only octree there is.
template <>
class Octree<float> {
 public:
  // Shapes the tree: asked for the cube, for every distinct corner value once,
  // and whether to split each cell shallower than maxDepth.
  class Traverser {
   public:
    // The same values throughout one build.
    virtual const OctreeBounds &bounds() = 0;
    // Asked once all eight corner values of the cell are known.
    virtual bool shouldRefine(const WideCellIndex &cell, const float cornerValues[8]) = 0;
    virtual float cornerValue(const float position[3]) = 0;

   protected:
    ~Traverser() = default;
  };

  // Corner keys hold 15 bits per axis and reach 2^(maxDepth + 1).
  static constexpr std::int32_t kDeepestDepth = 13;

  // A depth outside 0..kDeepestDepth is clamped with one warning.
  explicit Octree(std::int32_t maxDepth);

  // Builds the tree from the traverser, extracts the surface at iso-value 0
  // with resolved face cases, triangulates it and maps it to world
  // coordinates. `out` is replaced.
  static void buildMesh(Traverser &traverser, IsoSurfaceMesh &out);

  std::int32_t maxDepth() const { return depthLimit; }
  OctNode &root() { return rootNode; }

  // The build, depth-first with children in index order; started on the root
  // with the cell (0, 0, 0, 0).
  void refineNode(OctNode &node, const CellIndex &cell, Traverser &traverser);

  // Leaf iteration, depth-first with children in index order; the cell is
  // carried along. followingLeaf returns null after the last leaf.
  OctNode *firstLeaf(CellIndex &cell);
  OctNode *followingLeaf(OctNode *leaf, CellIndex &cell);

  // The same-depth cells around a node: [i][j][k] is offset (i-1, j-1, k-1);
  // null where the tree is coarser or outside the cube. Cached per depth.
  using NeighbourBlock = std::array<std::array<std::array<OctNode *, 3>, 3>, 3>;
  const NeighbourBlock &sameDepthNeighbours(OctNode *node, std::int32_t depth);

  // Identifies a corner point whatever cell it is reached from.
  std::int64_t cornerKey(const CellIndex &cell, int corner) const;
  // Identifies the finest sub-edge of a grid line, whatever cell reaches it.
  std::int64_t crossingKey(const CellIndex &cell, int edge) const;
  const absl::flat_hash_map<std::int64_t, float> &cornerValues() const { return values; }

  // Extraction steps.
  void assignCaseIndices(float isoValue, bool resolveFaces);
  void extractPolygons(float isoValue, std::vector<Eigen::Vector3f> &vertices,
                       PolygonList &polygons, bool resolveFaces);
  std::optional<EdgeCrossing> findEdgeCrossing(OctNode *node, CellIndex cell, int edge);
  Eigen::Vector3f crossingPosition(const EdgeCrossing &crossing, float isoValue);
  std::optional<EdgeCrossing> findPairedCrossing(const EdgeCrossing &crossing);

 private:
  struct CachedBlock {
    OctNode *centre = nullptr;
    NeighbourBlock cells{};
  };
  struct CrossingEntry {
    EdgeCrossing crossing;
    int balance = 0;
  };
  using Segment = std::array<EdgeCrossing, 2>;
  using KeyPair = std::array<std::int64_t, 2>;

  OctNode *descendToLeaf(OctNode *node, CellIndex &cell);
  void clearCaseIndices(OctNode &node);
  void clearNeighbourBlocks(std::int32_t fromDepth);
  float storedCornerValue(std::int64_t key);
  const EdgePolygons &leafPolygons(std::int32_t caseIndex) const;
  std::int32_t vertexIndex(std::int64_t key);

  void addLeafVertices(OctNode *leaf, const CellIndex &cell,
                       std::vector<Eigen::Vector3f> &vertices);
  void addLeafPolygons(OctNode *leaf, const CellIndex &cell, PolygonList &polygons);
  void addFinestLeafPolygons(OctNode *leaf, const CellIndex &cell, PolygonList &polygons);
  void addCoarseLeafPolygons(OctNode *leaf, const CellIndex &cell, PolygonList &polygons);
  void collectFaceSegments(OctNode *node, const CellIndex &cell, int face, bool flip);
  void pairDanglingCrossings();
  void chainCrossingSegments(PolygonList &polygons);

  std::int32_t depthLimit;
  OctNode rootNode;
  absl::flat_hash_map<std::int64_t, float> values;
  std::vector<CachedBlock> neighbourBlocks;
  const CaseTables &tables;

  // State of one extraction.
  float iso = 0.0f;
  bool resolve = true;
  absl::flat_hash_map<std::int64_t, std::int32_t> vertexMap;
  // Scratch of one coarse leaf.
  std::vector<Segment> segments;
  std::vector<KeyPair> edgePairs;
  absl::flat_hash_map<std::int64_t, CrossingEntry> crossingTable;
  std::vector<KeyPair> chainHead;
  std::vector<KeyPair> chainTail;
  std::vector<std::int32_t> polygonScratch;
};

// Cuts every polygon into triangles of least area, keeping its direction,
// except that a chord between two vertices that another polygon also runs
// through is not used; a polygon that cannot do without one is fanned around
// a new vertex at its centre, appended to `vertices` (see
// triangulate_polygons.cpp). A polygon with a vertex that is not finite gives
// no triangle. `triangles` is replaced.
void triangulatePolygons(std::vector<Eigen::Vector3f> &vertices, const PolygonList &polygons,
                         std::vector<std::array<std::int64_t, 3>> &triangles);

}  // namespace isoOctree
}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_ISO_OCTREE_OCTREE_H_
