#include "reconstruction/uv_mapper.h"

#include <gtest/gtest.h>

#include <vector>

namespace reconstruction {
namespace {

// A grid of n x n squares, two triangles each: square (column c, row r) is
// faces 2 (r n + c) and 2 (r n + c) + 1 over the vertices r (n + 1) + c.
struct Grid {
  explicit Grid(int n) : n(n) {
    for (int r = 0; r <= n; ++r) {
      for (int c = 0; c <= n; ++c) mesh.vertices.emplace_back(c, r, 0.0f);
    }
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c) {
        const std::int64_t v = r * (n + 1) + c;
        mesh.triangles.push_back({v, v + 1, v + n + 2});
        mesh.triangles.push_back({v, v + n + 2, v + n + 1});
      }
    }
  }
  int face(int column, int row, int half) const { return 2 * (row * n + column) + half; }

  int n;
  isoOctree::IsoSurfaceMesh mesh;
};

TextureCandidate candidate(int keyFrameId, float weight) {
  TextureCandidate c;
  c.keyFrameId = keyFrameId;
  c.weight = weight;
  return c;
}

std::vector<TextureCandidate> candidatesOf(const UVMapper &mapper, int face) {
  std::vector<TextureCandidate> list{candidate(99, 1.0f)};  // cleared by the call
  mapper.getCandidates(face, list);
  return list;
}

TEST(UVMapperTest, WeightsFeatherTowardsTheBordersOfEachKeyFramesRegion) {
  // Key frame 1 sees the whole 20 x 20 grid with weight 1, key frame 2 the
  // 14 x 14 block of squares 3 .. 16 with weight 3.
  const Grid grid(20);
  auto mapper = UVMapper::create();
  mapper->clear();
  for (int r = 0; r < 20; ++r) {
    for (int c = 0; c < 20; ++c) {
      for (int half = 0; half < 2; ++half) {
        mapper->addCandidate(grid.face(c, r, half), candidate(1, 1.0f));
        if (c >= 3 && c <= 16 && r >= 3 && r <= 16) {
          mapper->addCandidate(grid.face(c, r, half), candidate(2, 3.0f));
        }
      }
    }
  }
  mapper->computeWeights(grid.mesh);

  // Deep inside the block, five rings from its border, key frame 2 keeps its
  // full weight and key frame 1, far from where it is best, drops out.
  for (int c = 8; c <= 11; ++c) {
    const auto list = candidatesOf(*mapper, grid.face(c, 10, 0));
    ASSERT_EQ(list.size(), 1u) << c;
    EXPECT_EQ(list[0].keyFrameId, 2);
    EXPECT_FLOAT_EQ(list[0].weight, 3.0f);
  }
  // Outside the block key frame 1 is alone, with its full weight (the mesh's
  // own border is no region border).
  for (const int face : {grid.face(0, 0, 0), grid.face(1, 10, 1), grid.face(19, 19, 1)}) {
    const auto list = candidatesOf(*mapper, face);
    ASSERT_EQ(list.size(), 1u) << face;
    EXPECT_EQ(list[0].keyFrameId, 1);
    EXPECT_FLOAT_EQ(list[0].weight, 1.0f);
  }
  // Towards the block's border key frame 2's weight falls, and key frame 1
  // takes over on the outermost ring.
  float previous = 0.0f;
  for (int c = 3; c <= 8; ++c) {
    const auto list = candidatesOf(*mapper, grid.face(c, 10, 0));
    float weight = 0.0f;
    for (const auto &entry : list) {
      if (entry.keyFrameId == 2) weight = entry.weight;
    }
    EXPECT_GE(weight, previous) << c;
    previous = weight;
  }
  EXPECT_EQ(candidatesOf(*mapper, grid.face(3, 10, 0)).front().keyFrameId, 1);
  // Every list is sorted best first and holds no weight of 0.
  for (int face = 0; face < 800; ++face) {
    const auto list = candidatesOf(*mapper, face);
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_GT(list[i].weight, 0.0f);
      if (i > 0) {
        EXPECT_LE(list[i].weight, list[i - 1].weight);
      }
    }
  }
  EXPECT_TRUE(candidatesOf(*mapper, 800).empty());
}

TEST(UVMapperTest, SingleTriangleRegions) {
  // A key frame that sees one triangle of a grid has only border corners:
  // weight 0, dropped. A lone triangle has no border and keeps its weight.
  Grid grid(4);
  grid.mesh.triangles.push_back({100, 101, 102});
  auto mapper = UVMapper::create();
  mapper->clear();
  for (int face = 0; face < 32; ++face) mapper->addCandidate(face, candidate(1, 1.0f));
  mapper->addCandidate(grid.face(1, 1, 0), candidate(2, 5.0f));
  mapper->addCandidate(32, candidate(3, 0.5f));
  mapper->computeWeights(grid.mesh);
  const auto seenByTwo = candidatesOf(*mapper, grid.face(1, 1, 0));
  ASSERT_EQ(seenByTwo.size(), 1u);
  EXPECT_EQ(seenByTwo[0].keyFrameId, 1);
  const auto lone = candidatesOf(*mapper, 32);
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_FLOAT_EQ(lone[0].weight, 0.5f);
}

TEST(UVMapperTest, PruningRemovesTheLeastUsedKeyFrameButNeverTheFirstOrLast) {
  // Three key frames A < B < C; each is best on the faces given.
  struct Row {
    std::vector<int> bestFaces;  // of A, B, C
    std::vector<int> removed;
  };
  const std::vector<Row> rows = {
      {{3, 2, 5}, {20}},  // B least used: removed
      {{1, 4, 5}, {}},    // A least used: pruning stops at once
      {{4, 5, 1}, {}},    // C least used: the same
  };
  for (const Row &row : rows) {
    isoOctree::IsoSurfaceMesh mesh;
    auto mapper = UVMapper::create();
    mapper->clear();
    const int ids[3] = {10, 20, 30};
    int face = 0;
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < row.bestFaces[k]; ++i, ++face) {
        // Lone triangles: no border, weights unchanged.
        mesh.triangles.push_back({3 * face, 3 * face + 1, 3 * face + 2});
        for (int other = 0; other < 3; ++other) {
          mapper->addCandidate(face, candidate(ids[other], other == k ? 2.0f : 1.0f));
        }
      }
    }
    mapper->computeWeights(mesh);
    std::vector<int> removed{-1};
    mapper->pruneKeyFrames(1, removed);
    EXPECT_EQ(removed, row.removed);
    if (!row.removed.empty()) {
      for (int f = 0; f < face; ++f) {
        for (const auto &c : candidatesOf(*mapper, f)) EXPECT_NE(c.keyFrameId, 20);
      }
    }
  }
}

}  // namespace
}  // namespace reconstruction
