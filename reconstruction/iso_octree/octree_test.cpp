/*
 * Tests the build order and call counts of refineNode through a recording traverser. It also tests
 * face and edge neighbours and cached neighbour blocks against a complete tree mapped to its
 * cells, depth-first leaf iteration, the sharing of corner keys across depths and the clamping of
 * maxDepth.
 */
#include "reconstruction/iso_octree/octree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "reconstruction/iso_octree/cube_numbering.h"
#include "reconstruction/iso_octree/iso_surface_test_helpers.h"

namespace reconstruction {
namespace isoOctree {
namespace {

using testing_helpers::CellKey;

// Records the order of the traverser's calls and splits the cells it is told.
class RecordingTraverser : public Octree<float>::Traverser {
 public:
  // maxDepth only fills the reported bounds. The tree's own limit comes from the Octree
  // constructor, which each test gives the same value.
  RecordingTraverser(std::int32_t maxDepth, std::set<CellKey> splits) : splits(std::move(splits)) {
    octreeBounds.maxDepth = maxDepth;
  }
  virtual ~RecordingTraverser() = default;

  const OctreeBounds &bounds() override { return octreeBounds; }
  // Splits exactly the listed cells, looked up depth first, and logs each question with its depth.
  bool shouldRefine(const WideCellIndex &cell, const float *) override {
    calls.push_back("refine " + std::to_string(cell.depth));
    ++refineCalls;
    return splits.count({cell.depth, cell.x, cell.y, cell.z}) > 0;
  }
  float cornerValue(const float *) override {
    calls.push_back("corner");
    ++cornerCalls;
    // A constant value: only the split set decides the shape here.
    return 1.0f;
  }

  OctreeBounds octreeBounds;
  std::set<CellKey> splits;
  std::vector<std::string> calls;
  int refineCalls = 0;
  int cornerCalls = 0;
};

// Expected counts of distinct corner lookups and refine questions for one build.
struct TraversalRow {
  const char *name;
  std::int32_t maxDepth;
  std::set<CellKey> splits;
  int cornerCalls;
  int refineCalls;
};

class TraversalTest : public ::testing::TestWithParam<TraversalRow> {};

TEST_P(TraversalTest, AsksEachCornerOnceAndOnlyCellsAboveTheDeepestLevel) {
  const TraversalRow &row = GetParam();
  RecordingTraverser traverser(row.maxDepth, row.splits);
  Octree<float> tree(row.maxDepth);
  // Worked counts: at maxDepth 0 the root is at the limit, so there are 8 corners and no question.
  // Splitting the root gives the 3x3x3 = 27 corner lattice, and its 8 children are asked only when
  // maxDepth is 2, making 1 + 8 = 9 questions. Splitting child (1,1,1,1) adds its own 27-lattice
  // less the 8 shared corners, giving 46 corners, and its 8 children bring the questions to 17.
  tree.refineNode(tree.root(), CellIndex{}, traverser);
  EXPECT_EQ(traverser.cornerCalls, row.cornerCalls);
  EXPECT_EQ(traverser.refineCalls, row.refineCalls);
  // Each distinct key is asked about once, so the map holds one entry per call.
  EXPECT_EQ(tree.cornerValues().size(), static_cast<std::size_t>(row.cornerCalls));
  // The root's eight corners come before the first question about it.
  if (row.refineCalls > 0) {
    EXPECT_THAT(std::vector<std::string>(traverser.calls.begin(), traverser.calls.begin() + 9),
                ::testing::ElementsAre("corner", "corner", "corner", "corner", "corner", "corner",
                                       "corner", "corner", "refine 0"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TraversalTest,
    ::testing::Values(TraversalRow{"RootOnlyAtDepthZero", 0, {}, 8, 0},
                      TraversalRow{"RootNotSplit", 3, {}, 8, 1},
                      TraversalRow{"RootSplitChildrenAtDeepest", 1, {{0, 0, 0, 0}}, 27, 1},
                      TraversalRow{"RootSplitChildrenAsked", 2, {{0, 0, 0, 0}}, 27, 9},
                      // One child split further: its 27-corner lattice shares
                      // eight corners with the level above.
                      TraversalRow{"OneGrandchildLevel", 3, {{0, 0, 0, 0}, {1, 1, 1, 1}}, 46, 17}),
    [](const ::testing::TestParamInfo<TraversalRow> &info) {
      // Row names become the test names.
      return std::string(info.param.name);
    });

// A complete tree to `depth`, with a map from each node to its cell.
struct FullTree {
  // Built with initChildren directly, with no traverser. Every node and its cell go into both
  // maps.
  explicit FullTree(std::int32_t depth) : tree(depth) { split(tree.root(), CellIndex{}, depth); }
  void split(OctNode &node, const CellIndex &cell, std::int32_t depth) {
    cells[&node] = cell;
    nodes[{cell.depth, cell.x, cell.y, cell.z}] = &node;
    if (cell.depth == depth) return;
    node.initChildren();
    for (int c = 0; c < 8; ++c) split(node.child(c), cell.child(c), depth);
  }
  OctNode *at(std::int32_t depth, int x, int y, int z) const {
    const auto found = nodes.find({depth, x, y, z});
    // Cells outside the cube or deeper than the tree are absent, so the expected neighbour there
    // is null.
    return found == nodes.end() ? nullptr : found->second;
  }
  Octree<float> tree;
  std::map<const OctNode *, CellIndex> cells;
  std::map<CellKey, OctNode *> nodes;
};

TEST(OctNodeTest, NeighboursAcrossFacesAndEdgesAreTheCellsOneStepAway) {
  FullTree full(3);
  for (const auto &[node, cell] : full.cells) {
    // The map key is const, but the lookups need a non-const node.
    OctNode *self = const_cast<OctNode *>(node);
    for (int axis = 0; axis < 3; ++axis) {
      for (int d0 = 0; d0 < 2; ++d0) {
        // Direction 1 steps +1. For the root the moved cell is outside the cube, so both sides
        // expect null.
        const CellIndex next = cell.moved(axis, d0 ? 1 : -1);
        EXPECT_EQ(self->acrossFace(axis, d0), full.at(next.depth, next.x, next.y, next.z));
        for (int d1 = 0; d1 < 2; ++d1) {
          const CellIndex diagonal =
              cell.moved(otherAxis(axis, 0), d0 ? 1 : -1).moved(otherAxis(axis, 1), d1 ? 1 : -1);
          EXPECT_EQ(self->acrossEdge(axis, d0, d1),
                    full.at(diagonal.depth, diagonal.x, diagonal.y, diagonal.z))
              << "edge along " << axis;
        }
      }
    }
  }
}

TEST(OctNodeTest, NoNeighbourWhereTheTreeIsCoarser) {
  Octree<float> tree(3);
  OctNode &root = tree.root();
  // A lone root has no neighbours.
  EXPECT_EQ(root.acrossFace(0, 1), nullptr);
  root.initChildren();
  root.child(0).initChildren();
  // Child 7 of child 0 touches child 1, which has no children.
  EXPECT_EQ(root.child(0).child(7).acrossFace(0, 1), nullptr);
  EXPECT_EQ(root.child(0).child(7).acrossFace(0, 0), &root.child(0).child(6));
  // On the cube's boundary, toward the outside.
  EXPECT_EQ(root.child(0).child(0).acrossFace(0, 0), nullptr);
  // Cell (2, 0, 0, 0) sits at coordinate 0 on every axis, so the decreasing step along the first
  // other axis leaves the cube, whatever the second step does.
  EXPECT_EQ(root.child(0).child(0).acrossEdge(2, 0, 1), nullptr);
}

TEST(OctreeTest, SameDepthNeighbourBlockMatchesTheCellsAround) {
  FullTree full(3);
  // Walk the deepest cells in leaf order, as the extraction does, so that
  // blocks of shallower depths are reused between neighbours.
  CellIndex cell;
  int visited = 0;
  for (OctNode *leaf = full.tree.firstLeaf(cell); leaf != nullptr;
       leaf = full.tree.followingLeaf(leaf, cell)) {
    ++visited;
    // The carried cell must match the cell recorded at build time.
    EXPECT_EQ(full.cells.at(leaf).x, cell.x);
    EXPECT_EQ(full.cells.at(leaf).depth, cell.depth);
    const auto &block = full.tree.sameDepthNeighbours(leaf, cell.depth);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < 3; ++k) {
          EXPECT_EQ(block[i][j][k],
                    full.at(cell.depth, cell.x + i - 1, cell.y + j - 1, cell.z + k - 1));
        }
      }
    }
  }
  // 8^3 deepest cells of the complete depth-3 tree.
  EXPECT_EQ(visited, 512);
}

TEST(OctreeTest, LeafIterationVisitsEveryLeafDepthFirst) {
  Octree<float> tree(3);
  tree.root().initChildren();
  tree.root().child(3).initChildren();
  std::vector<CellKey> visited;
  CellIndex cell;
  for (OctNode *leaf = tree.firstLeaf(cell); leaf != nullptr;
       leaf = tree.followingLeaf(leaf, cell)) {
    visited.push_back({cell.depth, cell.x, cell.y, cell.z});
  }
  // The root's seven unsplit children plus child 3's eight make 15 leaves. Child 3's children come
  // fourth through eleventh.
  ASSERT_EQ(visited.size(), 15u);
  EXPECT_EQ(visited[0], (CellKey{1, 0, 0, 0}));
  EXPECT_EQ(visited[3], (CellKey{2, 2, 2, 0}));   // child 0 of child 3
  EXPECT_EQ(visited[10], (CellKey{2, 3, 3, 1}));  // child 7 of child 3
  EXPECT_EQ(visited[14], (CellKey{1, 1, 1, 1}));
}

TEST(OctreeTest, CornerKeysAreSharedByCellsMeetingAtACornerAndDistinctOtherwise) {
  Octree<float> tree(13);
  // The far corner of the deepest cell in the middle of the cube and the same
  // point reached from the root's child 0.
  const std::int32_t half = 1 << 12;
  // At depthLimit 13 both give 8192 on every axis: (4095 + 1) << 1 and (0 + 1) << 13.
  EXPECT_EQ(tree.cornerKey(CellIndex{13, half - 1, half - 1, half - 1}, 7),
            tree.cornerKey(CellIndex{1, 0, 0, 0}, 7));
  // On the far faces, where coordinates reach 2^14, neighbouring corners
  // still differ.
  const std::int32_t last = (1 << 13) - 1;
  std::set<std::int64_t> keys;
  // The last cell's far corners reach (8191 + 1) << 1 = 16384 = 2^14, still inside a 15-bit field,
  // so they do not spill into the next axis. The two cells share no corner, so 16 keys are
  // expected.
  for (int c = 0; c < 8; ++c) keys.insert(tree.cornerKey(CellIndex{13, last, last, last}, c));
  for (int c = 0; c < 8; ++c) keys.insert(tree.cornerKey(CellIndex{13, 0, last, 0}, c));
  EXPECT_EQ(keys.size(), 16u);
}

TEST(OctreeTest, DepthBeyondTheKeyRangeIsClampedWithOneWarning) {
  ::testing::internal::CaptureStderr();
  Octree<float> deep(20);
  Octree<float> negative(-1);
  Octree<float> deepest(13);
  // 13 is in range, so only the two clamped constructions write a line.
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(deep.maxDepth(), 13);
  EXPECT_EQ(negative.maxDepth(), 0);
  EXPECT_EQ(deepest.maxDepth(), 13);
  EXPECT_EQ(output,
            "IsoOctree WARNING: maxDepth 20 is beyond the corner keys' range; using 13\n"
            "IsoOctree WARNING: maxDepth -1 is beyond the corner keys' range; using 0\n");
}

}  // namespace
}  // namespace isoOctree
}  // namespace reconstruction
