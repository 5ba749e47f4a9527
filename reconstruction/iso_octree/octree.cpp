/*
 * Builds and walks an adaptive octree whose nodes hold only parent and child links, so every walk
 * carries a CellIndex alongside the node. refineNode fills the shared corner-value map through the
 * traverser, asking about each distinct corner once, and splits cells depth-first. The leaf
 * iterators and neighbour lookups then walk the finished tree. A neighbour is found by climbing to
 * the parent and mapping the parent's neighbour's children back down, and sameDepthNeighbours
 * caches one such block per depth, keyed by node pointer. cornerKey and crossingKey pack lattice
 * positions into 64-bit integers so that cells of different depths name the same point or sub-edge
 * alike.
 */
#include "reconstruction/iso_octree/octree.h"

#include <algorithm>
#include <cstdio>

#include "reconstruction/iso_octree/cube_numbering.h"

namespace reconstruction {
namespace isoOctree {

CellIndex CellIndex::moved(int axis, int step) const {
  CellIndex result = *this;
  (axis == 0 ? result.x : (axis == 1 ? result.y : result.z)) += step;
  return result;
}

void OctNode::initChildren() {
  // Assigning a new array frees any earlier children and their subtrees. Each child gets its
  // parent link, which upward walks and childIndex rely on.
  children = std::make_unique<OctNode[]>(kCornerCount);
  for (int c = 0; c < kCornerCount; ++c) children[c].parent = this;
}

int OctNode::childIndex() const {
  if (parent == nullptr) return 0;
  // Children sit in one contiguous array, so the pointer difference from its start is the index,
  // 0..7.
  return static_cast<int>(this - parent->children.get());
}

OctNode *OctNode::acrossFace(int axis, int direction) {
  if (parent == nullptr) return nullptr;
  // Flipping the axis bit gives the mirrored sibling. Example: child 1 (x bit 1) asked for axis 0,
  // direction 1 gets sibling 0, whose bit is 0, so the step leaves the parent.
  const int sibling = childIndex() ^ (1 << axis);
  // The sibling lies in the asked direction when its bit points there.
  if (((sibling >> axis) & 1) == direction) return &parent->children[sibling];
  // The parent's neighbour, found recursively, holds the adjacent cell as its child with the
  // sibling's index. Reaching the root, or a neighbour that is a leaf, yields null.
  OctNode *across = parent->acrossFace(axis, direction);
  if (across != nullptr && across->hasChildren()) return &across->children[sibling];
  return nullptr;
}

OctNode *OctNode::acrossEdge(int axis, int direction0, int direction1) {
  if (parent == nullptr) return nullptr;
  const int axis0 = otherAxis(axis, 0);
  const int axis1 = otherAxis(axis, 1);
  const int k = childIndex();
  // Flipping both other-axis bits gives the diagonal cell's position inside whichever parent holds
  // it.
  const int target = k ^ (1 << axis0) ^ (1 << axis1);
  // A step leaves the parent when the child already sits on that side.
  const bool leaves0 = ((k >> axis0) & 1) == direction0;
  const bool leaves1 = ((k >> axis1) & 1) == direction1;
  // How many steps leave the parent picks the target's parent: the parent itself, its face
  // neighbour or its edge neighbour. Example: child 0 stepping toward decreasing coordinate on
  // both axes leaves on both, so the target is the parent's edge neighbour's child with both bits
  // set.
  OctNode *across = parent;
  if (leaves0 && leaves1) {
    across = parent->acrossEdge(axis, direction0, direction1);
  } else if (leaves0) {
    across = parent->acrossFace(axis0, direction0);
  } else if (leaves1) {
    across = parent->acrossFace(axis1, direction1);
  }
  if (across != nullptr && across->hasChildren()) return &across->children[target];
  return nullptr;
}

void PolygonList::clear() {
  indices.clear();
  starts.clear();
}

void PolygonList::add(const std::vector<std::int32_t> &polygon) {
  // Each start is the length of indices before appending, so starts stays ascending and an empty
  // polygon gets length 0.
  starts.push_back(indices.size());
  indices.insert(indices.end(), polygon.begin(), polygon.end());
}

std::size_t PolygonList::length(std::size_t i) const {
  // The last polygon runs to the end of indices. i must be below size().
  const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : indices.size();
  return end - starts[i];
}

Octree<float>::Octree(std::int32_t maxDepth)
    : depthLimit(std::clamp(maxDepth, 0, kDeepestDepth)), tables(caseTables()) {
  // The warning fires only when clamping changed the value.
  if (depthLimit != maxDepth) {
    std::fprintf(stderr,
                 "IsoOctree WARNING: maxDepth %d is beyond the corner keys' range; using %d\n",
                 maxDepth, depthLimit);
  }
  // One cache slot per depth 0..depthLimit, indexed by depth in sameDepthNeighbours.
  neighbourBlocks.resize(static_cast<std::size_t>(depthLimit) + 1);
}

std::int64_t Octree<float>::cornerKey(const CellIndex &cell, int corner) const {
  // Corners on a common lattice two steps finer than the deepest cells.
  const int shift = depthLimit - cell.depth + 1;
  const std::int32_t x = (cell.x + (corner & 1)) << shift;
  const std::int32_t y = (cell.y + ((corner >> 1) & 1)) << shift;
  const std::int32_t z = (cell.z + ((corner >> 2) & 1)) << shift;
  // Fields start at bits 0, 15 and 30. At depthLimit 13 a value reaches 2^14, still inside its 15
  // bits.
  return std::int64_t{x} | (std::int64_t{y} << 15) | (std::int64_t{z} << 30);
}

std::int64_t Octree<float>::crossingKey(const CellIndex &cell, int edge) const {
  const int axis = edgeAxis(edge);
  // Segments of one grid line are numbered breadth-first: depth d uses
  // 2^d - 1 .. 2^(d+1) - 2, so a sub-edge's number also tells its depth.
  const std::int64_t segment = (std::int64_t{1} << cell.depth) - 1 + cell.coordinate(axis);
  const int shift = depthLimit - cell.depth + 1;
  const std::int64_t g = std::int64_t{cell.coordinate(otherAxis(axis, 0)) + edgeOffsetBit(edge, 0)}
                         << shift;
  const std::int64_t h = std::int64_t{cell.coordinate(otherAxis(axis, 1)) + edgeOffsetBit(edge, 1)}
                         << shift;
  // g and h place the grid line on the same lattice as cornerKey. The axis sits in the low bits
  // because lines along different axes can share g and h.
  return axis | (g << 5) | (h << 25) | (segment << 45);
}

void Octree<float>::refineNode(OctNode &node, const CellIndex &cell, Traverser &traverser) {
  const OctreeBounds &bounds = traverser.bounds();
  float cornerValues[kCornerCount];
  const float unit = 1.0f / static_cast<float>(1 << cell.depth);
  for (int c = 0; c < kCornerCount; ++c) {
    // One lookup: a new entry is filled from the traverser.
    const auto [found, isNew] = values.try_emplace(cornerKey(cell, c), 0.0f);
    // A corner shared with a cell visited earlier reuses the stored value, so the traverser is
    // asked once per distinct key.
    if (isNew) {
      // Unit-cube coordinate first, then the world position in double
      // precision.
      const std::int32_t lattice[3] = {cell.x + (c & 1), cell.y + ((c >> 1) & 1),
                                       cell.z + ((c >> 2) & 1)};
      float position[3];
      for (int axis = 0; axis < 3; ++axis) {
        const float u = static_cast<float>(lattice[axis]) * unit;
        // Example: depth 1 and lattice 2 give u = 1.0, so position = 0.5 * size + centre, on the
        // cube's far face.
        position[axis] =
            static_cast<float>((static_cast<double>(u) - 0.5) * bounds.size + bounds.centre[axis]);
      }
      found->second = traverser.cornerValue(position);
    }
    cornerValues[c] = found->second;
  }

  // Deepest cells still get their corner values but are never offered to shouldRefine. The limit
  // is depthLimit, not the bounds' maxDepth.
  if (cell.depth == depthLimit) return;
  if (!traverser.shouldRefine(WideCellIndex{cell.x, cell.y, cell.z, cell.depth}, cornerValues)) {
    return;
  }
  // Existing children are kept, so a second build over the same tree revisits them instead of
  // replacing them.
  if (!node.hasChildren()) node.initChildren();
  // Children recurse in index order, after all eight corners of this cell are stored.
  for (int c = 0; c < kCornerCount; ++c) refineNode(node.child(c), cell.child(c), traverser);
}

OctNode *Octree<float>::descendToLeaf(OctNode *node, CellIndex &cell) {
  // Always taking child 0 reaches the subtree's first leaf in depth-first order, and the cell
  // follows each step.
  while (node->hasChildren()) {
    node = &node->child(0);
    cell = cell.child(0);
  }
  return node;
}

OctNode *Octree<float>::firstLeaf(CellIndex &cell) {
  cell = CellIndex{};
  return descendToLeaf(&rootNode, cell);
}

OctNode *Octree<float>::followingLeaf(OctNode *leaf, CellIndex &cell) {
  OctNode *node = leaf;
  // Climb past last children (index 7), whose parents' subtrees are finished.
  while (node->parent != nullptr && node->childIndex() == kCornerCount - 1) {
    node = node->parent;
    cell = cell.parent();
  }
  // Climbing to the root means every leaf has been visited.
  if (node->parent == nullptr) return nullptr;
  const int next = node->childIndex() + 1;
  // cell is still the climbed node's cell, so its parent's child `next` is the sibling's cell.
  cell = cell.parent().child(next);
  return descendToLeaf(&node->parent->child(next), cell);
}

void Octree<float>::clearNeighbourBlocks(std::int32_t fromDepth) {
  // A negative depth starts at 0. A null centre forces the next lookup at that depth to rebuild.
  for (std::size_t d = static_cast<std::size_t>(std::max(fromDepth, 0)); d < neighbourBlocks.size();
       ++d) {
    neighbourBlocks[d] = CachedBlock{};
  }
}

const Octree<float>::NeighbourBlock &Octree<float>::sameDepthNeighbours(OctNode *node,
                                                                        std::int32_t depth) {
  // depth must be the node's depth, within 0..depthLimit, since it picks the cache slot. The slot
  // is keyed by node pointer only, so children made after a block was built stay unseen until
  // clearNeighbourBlocks resets that depth.
  CachedBlock &block = neighbourBlocks[static_cast<std::size_t>(depth)];
  if (block.centre == node) return block.cells;
  block = CachedBlock{};
  block.centre = node;
  if (node->parent == nullptr) {
    // Every neighbour of the root lies outside the cube.
    block.cells[1][1][1] = node;
    return block.cells;
  }

  // Offset o from a child with bit b lands in the parent's neighbour at
  // floor((b + o) / 2), in that cell's child with bit (b + o) mod 2.
  const NeighbourBlock &parentCells = sameDepthNeighbours(node->parent, depth - 1);
  const int k = node->childIndex();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int l = 0; l < 3; ++l) {
        const int step[3] = {(k & 1) + i - 1, ((k >> 1) & 1) + j - 1, ((k >> 2) & 1) + l - 1};
        // step runs -1..2. >> 1 floors it (-1 to -1, 0 and 1 to 0, 2 to 1), and & 1 gives the
        // child bit (-1 & 1 = 1). Example: bit 0 with offset -1 picks the parent's -1 neighbour,
        // then its child with bit 1.
        OctNode *owner = parentCells[(step[0] >> 1) + 1][(step[1] >> 1) + 1][(step[2] >> 1) + 1];
        // A null or leaf owner leaves the entry null, because the tree is coarser there or the
        // cell is outside the cube.
        if (owner == nullptr || !owner->hasChildren()) continue;
        block.cells[i][j][l] =
            &owner->child((step[0] & 1) | ((step[1] & 1) << 1) | ((step[2] & 1) << 2));
      }
    }
  }
  return block.cells;
}

}  // namespace isoOctree
}  // namespace reconstruction
