#include "reconstruction/sample_octree.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace reconstruction {
namespace {

constexpr std::uint32_t kHalf = std::uint32_t{1} << 19;  // level-20 step of a level-1 cell
constexpr std::uint32_t kFull = std::uint32_t{1} << 20;

TEST(SampleOctreeKeysTest, MortonCodesInterleaveTheAxes) {
  EXPECT_EQ(mortonEncode({1, 0, 0}), 1u);
  EXPECT_EQ(mortonEncode({0, 1, 0}), 2u);
  EXPECT_EQ(mortonEncode({0, 0, 1}), 4u);
  EXPECT_EQ(mortonEncode({2, 0, 0}), 8u);
  // The upper face of the cube: bit 20 of each axis at bits 60, 61, 62.
  EXPECT_EQ(mortonEncode({kFull, kFull, kFull}), std::uint64_t{7} << 60);
  std::mt19937 random(3);
  std::uniform_int_distribution<std::uint32_t> coordinate(0, kFull);
  for (int i = 0; i < 1000; ++i) {
    const LatticePoint p = {coordinate(random), coordinate(random), coordinate(random)};
    EXPECT_EQ(mortonDecode(mortonEncode(p)), p);
  }
}

TEST(SampleOctreeKeysTest, ChildrenParentsNeighboursAndCorners) {
  const std::vector<NodeKey> children = nodeChildren(NodeKey{});
  ASSERT_EQ(children.size(), 8u);
  for (std::uint32_t j = 0; j < 8; ++j) {
    const LatticePoint expected = {(j & 1) * kHalf, ((j >> 1) & 1) * kHalf, ((j >> 2) & 1) * kHalf};
    EXPECT_EQ(children[j].code, mortonEncode(expected));
    EXPECT_EQ(children[j].level, 1);
    EXPECT_EQ(nodeParent(children[j]), NodeKey{});
  }
  EXPECT_TRUE(nodeChildren({0, kDeepestKeyLevel}).empty());

  // A corner cell of level 1 has seven neighbours, an inner cell of level 2
  // has 26, in dx, dy, dz order (dz innermost).
  EXPECT_EQ(nodeNeighbours(children[0]).size(), 7u);
  const NodeKey inner{mortonEncode({kHalf / 2, kHalf / 2, kHalf / 2}), 2};
  const std::vector<NodeKey> around = nodeNeighbours(inner);
  ASSERT_EQ(around.size(), 26u);
  EXPECT_EQ(around.front(), (NodeKey{0, 2}));
  EXPECT_EQ(around[1], (NodeKey{mortonEncode({0, 0, kHalf / 2}), 2}));

  // The eight corners of child 7 and the cells that share corners of level 1.
  const auto corners = cellCorners(children[7]);
  EXPECT_EQ(corners[0], mortonEncode({kHalf, kHalf, kHalf}));
  EXPECT_EQ(corners[7], mortonEncode({kFull, kFull, kFull}));
  EXPECT_EQ(cornerCells(mortonEncode({kHalf, kHalf, kHalf}), 1), children);
  EXPECT_EQ(cornerCells(0, 1), std::vector<NodeKey>{children[0]});
  EXPECT_EQ(cornerCells(mortonEncode({kFull, kFull, kFull}), 1), std::vector<NodeKey>{children[7]});
  EXPECT_EQ(cornerCells(mortonEncode({kFull, 0, kHalf}), 1),
            (std::vector<NodeKey>{children[1], children[5]}));
}

TEST(SampleOctreeKeysTest, ColorBytesAreTruncatedAndClamped) {
  EXPECT_EQ(colorToBytes(1.0f, 0.5f, 0.0f), (std::array<std::uint8_t, 3>{255, 127, 0}));
  EXPECT_EQ(colorToBytes(2.0f, -1.0f, 0.999f), (std::array<std::uint8_t, 3>{255, 0, 254}));
}

Sample sampleAt(const Eigen::Vector3f &position, const Eigen::Vector3f &normal) {
  Sample s;
  s.position = position;
  s.normal = normal;
  s.viewDirection = normal;
  s.distance = 1.0f;
  return s;
}

// An octree over the unit cube: two samples at opposite corners fix the cube.
void addCubeCorners(SampleOctree &octree) {
  octree.samples().push_back(sampleAt({0, 0, 0}, {0, 0, -1}));
  octree.samples().push_back(sampleAt({1, 1, 1}, {0, 0, -1}));
}

TEST(SampleOctreeTest, PointsOnTheUpperFaceFallIntoTheLastCell) {
  odometry::SlamParameters parameters;
  SampleOctree octree(parameters);
  addCubeCorners(octree);
  octree.sortSamples();
  octree.buildTree();
  const float size = octree.treeCube().size;
  EXPECT_FLOAT_EQ(size, 1.0f + 1e-6f);
  const Eigen::Vector3f low = octree.treeCube().centre - Eigen::Vector3f::Constant(0.5f * size);
  const Eigen::Vector3f high = low + Eigen::Vector3f::Constant(size);

  struct Row {
    Eigen::Vector3f point;
    std::int32_t level;
    std::uint32_t cell, corner;  // at the row's level, per axis
  };
  const std::vector<Row> rows = {
      {high, 0, 0, 1},
      {high, 3, 7, 8},
      {high, 20, kFull - 1, kFull},
      {low, 5, 0, 0},
      {high + Eigen::Vector3f::Constant(2.0f), 4, 15, 16},  // outside: clamped to the face
      {low - Eigen::Vector3f::Constant(2.0f), 4, 0, 0},
      {low + Eigen::Vector3f::Constant(0.26f * size), 2, 1, 1},
      {low + Eigen::Vector3f::Constant(0.4f * size), 2, 1, 2},
  };
  for (const Row &row : rows) {
    const std::uint32_t shift = kDeepestKeyLevel - row.level;
    const LatticePoint cell = octree.gridCoordinates(row.point, row.level, false);
    const LatticePoint corner = octree.gridCoordinates(row.point, row.level, true);
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_EQ(cell[axis], row.cell << shift) << "level " << row.level;
      EXPECT_EQ(corner[axis], row.corner << shift) << "level " << row.level;
    }
  }
}

TEST(SampleOctreeTest, NodeSplitsFromFiftySamplesDownToTheCellSize) {
  struct Row {
    int samples;
    float halfEdgeOverMinimum;  // the root's half edge / meshResolution
    bool split;
  };
  const std::vector<Row> rows = {
      {50, 1.0f, true}, {49, 1.0f, false}, {50, 0.99f, false}, {200, 2.0f, true}};
  for (const Row &row : rows) {
    odometry::SlamParameters parameters;
    SampleOctree octree(parameters);
    addCubeCorners(octree);
    for (int i = 2; i < row.samples; ++i) {
      const float t = static_cast<float>(i) / static_cast<float>(row.samples);
      octree.samples().push_back(sampleAt({t, 0.5f * t, 0.25f}, {0, 0, -1}));
    }
    octree.sortSamples();
    Cube cube;
    boundingCube(octree.samples(), 1e-6f, cube);
    parameters.meshResolution = 0.5f * cube.size / row.halfEdgeOverMinimum;
    octree.buildTree();
    const NodeRecord *root = octree.findNode(NodeKey{});
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->sampleCount(), static_cast<std::size_t>(row.samples));
    EXPECT_EQ(root->split, row.split) << row.samples << " samples";
    // A split node has all eight children after balancing.
    for (const NodeKey &child : nodeChildren(NodeKey{})) {
      EXPECT_EQ(octree.findNode(child) != nullptr, row.split);
    }
  }
}

TEST(SampleOctreeTest, TreeWithoutSamplesIsTheRootAlone) {
  odometry::SlamParameters parameters;
  SampleOctree octree(parameters);
  addCubeCorners(octree);
  octree.sortSamples();
  octree.buildTree();
  const Cube cube = octree.treeCube();

  octree.samples().clear();
  octree.sortSamples();
  octree.buildTree();
  EXPECT_EQ(octree.treeCube().size, cube.size);  // the cube of the last build stays
  ASSERT_EQ(octree.nodes().size(), 1u);
  const NodeRecord &root = octree.nodes().begin()->second;
  EXPECT_FLOAT_EQ(root.signedDistance, 0.5f * cube.size);
  EXPECT_FLOAT_EQ(root.weight, 1e-6f);
  EXPECT_TRUE(root.noEstimate);
  EXPECT_EQ(octree.maxDepth(), 1);
  // Every corner is far in front of a surface that does not exist.
  const float low[3] = {cube.centre.x() - 0.5f * cube.size, cube.centre.y() - 0.5f * cube.size,
                        cube.centre.z() - 0.5f * cube.size};
  EXPECT_FLOAT_EQ(octree.cornerValue(low), 0.5f * cube.size / 1e-6f);
}

// 400 samples of the plane z = 0.3 seen from above (normals point down into
// the surface), in the unit cube.
SampleOctree &fillPlane(SampleOctree &octree) {
  addCubeCorners(octree);
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 20; ++j) {
      octree.samples().push_back(
          sampleAt({(i + 0.5f) / 20.0f, (j + 0.5f) / 20.0f, 0.3f}, {0, 0, -1}));
    }
  }
  octree.sortSamples();
  octree.buildTree();
  return octree;
}

TEST(SampleOctreeTest, CornerValuesAreDistancesToTheFittedPlanes) {
  odometry::SlamParameters parameters;
  parameters.meshResolution = 0.2f;
  SampleOctree octree(parameters);
  fillPlane(octree);
  ASSERT_GE(octree.maxDepth(), 2);

  // The cube's centre: four estimating cells below it at level 1 (one of
  // them also holds the sample at the cube's corner).
  const std::uint64_t centre = mortonEncode({kHalf, kHalf, kHalf});
  EXPECT_NEAR(octree.cornerSignedDistance(centre, 1), 0.2f, 2e-3f);
  // Positive on the camera side, negative behind, through the traversal
  // (corners of level 2).
  for (const float z : {0.5f, 0.25f}) {
    const float p[3] = {0.5f, 0.5f, z};
    EXPECT_NEAR(octree.cornerValue(p), z - 0.3f, 1e-4f) << z;
  }

  // Near the plane the fitted surface is the plane itself, normal towards
  // the cameras.
  Eigen::Vector3f normal, point;
  ASSERT_TRUE(octree.estimateSurface({0.4f, 0.6f, 0.32f}, normal, point));
  EXPECT_NEAR(point.z(), 0.3f, 1e-4f);
  EXPECT_NEAR(normal.z(), 1.0f, 1e-5f);
}

TEST(SampleOctreeTest, CornerOfOneEstimatingCellTakesTheFusedDistances) {
  odometry::SlamParameters parameters;
  parameters.meshNodeSplitSamples = 10000;  // the root alone
  SampleOctree octree(parameters);
  fillPlane(octree);
  ASSERT_EQ(octree.nodes().size(), 1u);
  octree.fuseSample({0.5f, 0.5f, 0.5f}, 0.3f, 2.0f);
  const NodeRecord &root = *octree.findNode(NodeKey{});
  EXPECT_FALSE(root.noEstimate);
  EXPECT_NEAR(root.signedDistance, (0.3f * 2.0f + 1.0f * 1e-6f) / (2.0f + 1e-6f), 1e-6f);
  // Summed signed distances over summed weights, not the plane distance.
  EXPECT_FLOAT_EQ(octree.cornerSignedDistance(0, 0), root.signedDistance / root.weight);
}

TEST(SampleOctreeTest, FusionGoesToTheDeepestNodeAndIsTruncated) {
  odometry::SlamParameters parameters;
  parameters.meshResolution = 0.2f;
  SampleOctree octree(parameters);
  fillPlane(octree);
  const Eigen::Vector3f onPlane(0.41f, 0.43f, 0.3f);
  const std::int32_t level = octree.fuseSample(onPlane, 10.0f, 1.0f);
  EXPECT_EQ(level, octree.maxDepth());
  const NodeRecord &node = *octree.findNode(octree.nodeKeyOf(onPlane, level));
  // The distance is cut to the truncation band of the node's cells.
  const float band = octree.cellEdge(level) * parameters.meshTruncationFactor;
  EXPECT_NEAR(node.signedDistance, (band + 1e-6f) / (1.0f + 1e-6f), 1e-5f);
  EXPECT_NEAR(node.weight, 1.0f + 1e-6f, 1e-6f);
}

}  // namespace
}  // namespace reconstruction
