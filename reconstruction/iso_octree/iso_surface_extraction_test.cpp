#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "reconstruction/iso_octree/iso_surface_test_helpers.h"
#include "reconstruction/iso_octree/octree.h"
#include "reconstruction/iso_octree/polygon_triangulator.h"

namespace reconstruction {
namespace isoOctree {
namespace {

using namespace testing_helpers;

OctreeBounds cube(std::int32_t maxDepth) {
  OctreeBounds bounds;
  bounds.centre = {0.0f, 0.0f, 0.0f};
  bounds.size = 2.0f;
  bounds.maxDepth = maxDepth;
  return bounds;
}

IsoSurfaceMesh extract(SdfTraverser &traverser) {
  IsoSurfaceMesh mesh;
  mesh.triangles.push_back({7, 7, 7});  // replaced, not appended to
  ::testing::internal::CaptureStderr();
  Octree<float>::buildMesh(traverser, mesh);
  const std::string messages = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(messages, "") << "the extraction reported problems";
  return mesh;
}

// A traverser whose values come from a list per corner of the root.
class CornerListTraverser : public Octree<float>::Traverser {
 public:
  CornerListTraverser(OctreeBounds bounds, std::array<float, 8> values)
      : octreeBounds(bounds), values(values) {}
  virtual ~CornerListTraverser() = default;
  const OctreeBounds &bounds() override { return octreeBounds; }
  bool shouldRefine(const WideCellIndex &, const float *) override { return false; }
  float cornerValue(const float p[3]) override {
    const int corner = (p[0] > octreeBounds.centre[0] ? 1 : 0) +
                       (p[1] > octreeBounds.centre[1] ? 2 : 0) +
                       (p[2] > octreeBounds.centre[2] ? 4 : 0);
    return values[corner];
  }
  OctreeBounds octreeBounds;
  std::array<float, 8> values;
};

TEST(IsoSurfaceExtractionTest, SingleCellGivesTheListedTriangle) {
  OctreeBounds bounds = cube(0);
  CornerListTraverser traverser(bounds, {-1, 1, 1, 1, 1, 1, 1, 1});
  IsoSurfaceMesh mesh;
  Octree<float>::buildMesh(traverser, mesh);
  // Vertices in the order of edges 0, 4 and 8; the right-hand normal of the
  // triangle points away from corner 0.
  ASSERT_EQ(mesh.vertices.size(), 3u);
  EXPECT_EQ(mesh.vertices[0], Eigen::Vector3f(0, -1, -1));
  EXPECT_EQ(mesh.vertices[1], Eigen::Vector3f(-1, 0, -1));
  EXPECT_EQ(mesh.vertices[2], Eigen::Vector3f(-1, -1, 0));
  EXPECT_THAT(mesh.triangles, ::testing::ElementsAre(std::array<std::int64_t, 3>{1, 2, 0}));
  const auto normal = triangleNormal(mesh, mesh.triangles[0]);
  EXPECT_GT(normal.dot(Eigen::Vector3d(1, 1, 1)), 0.0);
}

TEST(IsoSurfaceExtractionTest, NothingBelowTheIsoValueGivesAnEmptyMesh) {
  // All positive, all exactly at the iso-value (not below), all below.
  for (const float value : {0.5f, 0.0f, -0.5f}) {
    SdfTraverser traverser([value](const Eigen::Vector3f &) { return value; }, cube(4),
                           [](const OctreeBounds &, const WideCellIndex &cell) {
                             return cell.depth < 3 || cell.x % 3 == 0;
                           });
    const IsoSurfaceMesh mesh = extract(traverser);
    EXPECT_TRUE(mesh.vertices.empty()) << value;
    EXPECT_TRUE(mesh.triangles.empty()) << value;
  }
}

TEST(IsoSurfaceExtractionTest, FaceCentreExactlyAtTheIsoValueCountsAsNotBelow) {
  // Face 4 (z = 0) holds -1, 1, 1, -1: its centre sums to 0 = 4 x iso.
  CornerListTraverser traverser(cube(0), {-1, 1, 1, -1, 1, 1, 1, 1});
  Octree<float> tree(0);
  tree.refineNode(tree.root(), CellIndex{}, traverser);
  tree.assignCaseIndices(0.0f, true);
  EXPECT_EQ(tree.root().caseIndex, 0x09);

  CornerListTraverser below(cube(0), {-1, 1, 1, -1.5f, 1, 1, 1, 1});
  Octree<float> other(0);
  other.refineNode(other.root(), CellIndex{}, below);
  other.assignCaseIndices(0.0f, true);
  EXPECT_EQ(other.root().caseIndex, 0x09 | (1 << 12));

  CornerListTraverser all(cube(0), {-1, -1, -1, -1, -1, -1, -1, -1});
  Octree<float> inside(0);
  inside.refineNode(inside.root(), CellIndex{}, all);
  inside.assignCaseIndices(0.0f, true);
  EXPECT_EQ(inside.root().caseIndex, 16383);
}

TEST(IsoSurfaceExtractionTest, InnerNodesCarryTheSignsOfTheirOwnCorners) {
  const Sdf sphere = sphereSdf(Eigen::Vector3f(0.1f, -0.05f, 0.02f), 0.55f);
  SdfTraverser traverser(sphere, cube(4), oneSided(sphere, 2));
  Octree<float> tree(4);
  tree.refineNode(tree.root(), CellIndex{}, traverser);
  tree.assignCaseIndices(0.0f, true);
  // Every node, inner or leaf, against the function at its corners.
  std::function<void(OctNode &, const CellIndex &)> check = [&](OctNode &node,
                                                                const CellIndex &cell) {
    int expected = 0;
    for (int c = 0; c < 8; ++c) {
      if (tree.cornerValues().at(tree.cornerKey(cell, c)) < 0.0f) expected |= 1 << c;
    }
    EXPECT_EQ(node.caseIndex & 255, expected);
    if (!node.hasChildren()) return;
    EXPECT_EQ(node.caseIndex >> 8, 0) << "inner nodes have no face bits";
    for (int c = 0; c < 8; ++c) check(node.child(c), cell.child(c));
  };
  check(tree.root(), CellIndex{});
}

struct SurfaceRow {
  const char *name;
  Sdf sdf;
  // 0 for shapes whose volume is not checked.
  double volume;
  std::int32_t maxDepth;
  // How the tree is refined; `coarsest` is the depth of the coarsest leaves
  // the surface passes through.
  std::function<SdfTraverser::Rule(const Sdf &, const OctreeBounds &)> refinement;
  std::int32_t coarsest;
  // Whether the sampled field keeps the shape's topology (one component,
  // Euler characteristic 2).
  bool sphereTopology;
};

const Eigen::Vector3f kSphereCentre(0.07f, -0.04f, 0.03f);
constexpr float kSphereRadius = 0.61f;

Sdf sphere() { return sphereSdf(kSphereCentre, kSphereRadius); }

Sdf box() {
  const Eigen::Matrix3f turn = (Eigen::AngleAxisf(0.4f, Eigen::Vector3f::UnitZ()) *
                                Eigen::AngleAxisf(0.3f, Eigen::Vector3f::UnitX()))
                                   .toRotationMatrix();
  return boxSdf(Eigen::Vector3f(-0.03f, 0.05f, 0.01f), Eigen::Vector3f(0.52f, 0.37f, 0.43f), turn);
}

Sdf sphereAndBox() {
  return unionSdf(sphereSdf(Eigen::Vector3f(0.3f, 0.1f, 0.05f), 0.42f),
                  boxSdf(Eigen::Vector3f(-0.25f, -0.1f, 0.0f), Eigen::Vector3f(0.35f, 0.3f, 0.25f),
                         Eigen::Matrix3f::Identity()));
}

auto nearSurfaceRule = [](const Sdf &sdf, const OctreeBounds &) { return nearSurface(sdf); };
auto oneSidedRule = [](const Sdf &sdf, const OctreeBounds &) { return oneSided(sdf, 3); };
auto randomRule = [](const Sdf &sdf, const OctreeBounds &bounds) {
  return fromSplits(randomBalancedSplits(sdf, bounds, 11));
};

const double kSphereVolume = 4.0 / 3.0 * M_PI * std::pow(kSphereRadius, 3);
const double kBoxVolume = 8.0 * 0.52 * 0.37 * 0.43;

class ClosedSurfaceTest : public ::testing::TestWithParam<SurfaceRow> {};

// The extraction must give a closed, manifold, consistently oriented surface
// facing outwards, whatever the leaves' depths.
TEST_P(ClosedSurfaceTest, IsClosedOrientedOutwardsAndNearTheSurface) {
  const SurfaceRow &row = GetParam();
  const OctreeBounds bounds = cube(row.maxDepth);
  SdfTraverser traverser(row.sdf, bounds, row.refinement(row.sdf, bounds));
  const IsoSurfaceMesh mesh = extract(traverser);
  ASSERT_FALSE(mesh.triangles.empty());

  const Topology topology = topologyOf(mesh);
  EXPECT_TRUE(topology.closedAndOriented);
  EXPECT_TRUE(topology.vertexManifold);
  EXPECT_EQ(topology.degenerateTriangles, 0u);
  EXPECT_EQ(topology.usedVertices, mesh.vertices.size()) << "every vertex is used";
  if (row.sphereTopology) {
    EXPECT_EQ(topology.components, 1u);
    EXPECT_EQ(topology.eulerCharacteristic(), 2);
  }

  // Outwards: the enclosed volume is positive (and close to the shape's),
  // and triangles face along the function's gradient. Not every one: where a
  // coarse leaf closes what only its finer neighbour sees, the cap lies in
  // their shared face, across the gradient.
  const double volume = signedVolume(mesh);
  EXPECT_GT(volume, 0.0);
  if (row.volume > 0.0) {
    EXPECT_NEAR(volume, row.volume, 0.08 * row.volume);
  }
  std::size_t facingOut = 0;
  for (const auto &t : mesh.triangles) {
    const Eigen::Vector3f centroid =
        (mesh.vertices[t[0]] + mesh.vertices[t[1]] + mesh.vertices[t[2]]) / 3.0f;
    const float h = 1e-3f;
    const Eigen::Vector3f gradient(row.sdf(centroid + h * Eigen::Vector3f::UnitX()) -
                                       row.sdf(centroid - h * Eigen::Vector3f::UnitX()),
                                   row.sdf(centroid + h * Eigen::Vector3f::UnitY()) -
                                       row.sdf(centroid - h * Eigen::Vector3f::UnitY()),
                                   row.sdf(centroid + h * Eigen::Vector3f::UnitZ()) -
                                       row.sdf(centroid - h * Eigen::Vector3f::UnitZ()));
    if (triangleNormal(mesh, t).dot(gradient.cast<double>()) > 0.0) ++facingOut;
  }
  EXPECT_GE(static_cast<double>(facingOut), 0.9 * static_cast<double>(mesh.triangles.size()));

  // A vertex lies on an edge whose ends have opposite signs, so it is within
  // one edge of the surface.
  const float cell = cellEdge(bounds, row.coarsest);
  for (const Eigen::Vector3f &v : mesh.vertices) {
    ASSERT_LE(std::abs(row.sdf(v)), cell) << v.transpose();
  }
}

// A random tree may stop one level short beside a finer neighbour along the
// turned box's sharp edges. The coarse cells then miss slivers of the field
// that the finer ones sample, and the surface of the sampled field gains
// small islands or handles there; it stays closed and manifold, which is what
// the extraction owes.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ClosedSurfaceTest,
    ::testing::Values(
        SurfaceRow{"SphereNearSurface", sphere(), kSphereVolume, 6, nearSurfaceRule, 6, true},
        SurfaceRow{"SphereOneSided", sphere(), kSphereVolume, 6, oneSidedRule, 3, true},
        SurfaceRow{"SphereRandomBalanced", sphere(), kSphereVolume, 6, randomRule, 4, true},
        SurfaceRow{"BoxNearSurface", box(), kBoxVolume, 6, nearSurfaceRule, 6, true},
        SurfaceRow{"BoxOneSided", box(), kBoxVolume, 6, oneSidedRule, 3, true},
        SurfaceRow{"BoxRandomBalanced", box(), kBoxVolume, 6, randomRule, 4, false},
        SurfaceRow{"UnionNearSurface", sphereAndBox(), 0.0, 6, nearSurfaceRule, 6, true},
        SurfaceRow{"UnionOneSided", sphereAndBox(), 0.0, 6, oneSidedRule, 3, true},
        SurfaceRow{"UnionRandomBalanced", sphereAndBox(), 0.0, 6, randomRule, 4, true}),
    [](const ::testing::TestParamInfo<SurfaceRow> &info) { return std::string(info.param.name); });

// Random unbalanced trees over folded surfaces: where the surface passes
// twice through a face, two polygons share both its iso-lines, and some of
// them cannot be cut without a chord the other one also needs. Every edge of
// every mesh must still lie in exactly two triangles that run through it in
// opposite directions.
TEST(IsoSurfaceExtractionTest, RandomUnbalancedTreesKeepEveryEdgeInTwoTriangles) {
  const Sdf shapes[] = {sphere(), box(), sphereAndBox()};
  const float amplitude = 0.1f;
  for (unsigned seed = 0; seed < 40; ++seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> jitter(-0.2f, 0.2f);
    const Eigen::Vector3f shift(jitter(random), jitter(random), jitter(random));
    const Sdf shape = shapes[seed % 3];
    const Sdf moved = [shape, shift](const Eigen::Vector3f &p) { return shape(p - shift); };
    SdfTraverser traverser(roughened(moved, amplitude, seed), cube(6),
                           randomUnbalanced(moved, amplitude, seed, 0.7f));
    const IsoSurfaceMesh mesh = extract(traverser);
    ASSERT_FALSE(mesh.triangles.empty());
    std::map<std::pair<std::int64_t, std::int64_t>, int> directed;
    for (const auto &t : mesh.triangles) {
      for (int k = 0; k < 3; ++k) ++directed[{t[k], t[(k + 1) % 3]}];
    }
    int bad = 0;
    for (const auto &[edge, count] : directed) {
      const auto reverse = directed.find({edge.second, edge.first});
      if (count != 1 || reverse == directed.end() || reverse->second != 1) ++bad;
    }
    EXPECT_EQ(bad, 0) << "seed " << seed;
    for (const Eigen::Vector3f &v : mesh.vertices) ASSERT_TRUE(v.allFinite()) << "seed " << seed;
  }
}

TEST(IsoSurfaceExtractionTest, SphereNormalsPointAwayFromItsCentre) {
  SdfTraverser traverser(sphere(), cube(5), oneSided(sphere(), 2));
  const IsoSurfaceMesh mesh = extract(traverser);
  ASSERT_FALSE(mesh.triangles.empty());
  for (const auto &t : mesh.triangles) {
    const Eigen::Vector3d centroid =
        ((mesh.vertices[t[0]] + mesh.vertices[t[1]] + mesh.vertices[t[2]]) / 3.0f).cast<double>();
    EXPECT_GT(triangleNormal(mesh, t).dot(centroid - kSphereCentre.cast<double>()), 0.0);
  }
}

TEST(IsoSurfaceExtractionTest, CoarseEdgeCrossedTwiceByAFinerNeighbourIsClosed) {
  // Cells x < 0 of depth 1 are split once more; the coarse cells x >= 0 see
  // only positive corners, while a small sphere on their shared edge
  // (x = 0, y = 0, z from -1 to 0) is crossed twice by the finer cells' half
  // edges. The coarse cells must join those two crossings along the edge.
  const Sdf blob = sphereSdf(Eigen::Vector3f(0.0f, 0.0f, -0.5f), 0.3f);
  SdfTraverser traverser(blob, cube(2), [](const OctreeBounds &, const WideCellIndex &cell) {
    return cell.depth == 0 || (cell.depth == 1 && cell.x == 0);
  });
  const IsoSurfaceMesh mesh = extract(traverser);
  const Topology topology = topologyOf(mesh);
  EXPECT_TRUE(topology.closedAndOriented);
  EXPECT_TRUE(topology.vertexManifold);
  EXPECT_EQ(topology.eulerCharacteristic(), 2);
  EXPECT_GT(signedVolume(mesh), 0.0);
  // The part of the surface on the coarse side exists: vertices at x > 0
  // would be missing if the coarse cells dropped it; here all vertices sit on
  // the plane x = 0 or behind it, and the coarse side closes them with faces
  // in that plane.
  bool coarseFace = false;
  for (const auto &t : mesh.triangles) {
    const auto n = triangleNormal(mesh, t);
    if (n.x() > 0.0 && std::abs(n.y()) < 1e-9 && std::abs(n.z()) < 1e-9) coarseFace = true;
  }
  EXPECT_TRUE(coarseFace);
}

TEST(IsoSurfaceExtractionTest, FaceTouchedOnlyByTheFinerSideIsCapped) {
  // A blob on the middle of the face between a split cell and a coarse one.
  const Sdf blob = sphereSdf(Eigen::Vector3f(0.0f, -0.5f, -0.5f), 0.3f);
  SdfTraverser traverser(blob, cube(3), [](const OctreeBounds &, const WideCellIndex &cell) {
    return cell.depth == 0 || (cell.x < (1 << (cell.depth - 1)) && cell.depth < 3);
  });
  const IsoSurfaceMesh mesh = extract(traverser);
  const Topology topology = topologyOf(mesh);
  EXPECT_TRUE(topology.closedAndOriented);
  EXPECT_EQ(topology.eulerCharacteristic(), 2);
  EXPECT_GT(signedVolume(mesh), 0.0);
}

TEST(IsoSurfaceExtractionTest, PolygonsSharingTwoIsoLinesGetNoCommonChord) {
  // Two polygons on either side of the plane x = 0 that both run through the
  // iso-lines A-B and C-D on it, as where the surface passes twice through a
  // face. Alone, each would cut itself along a diagonal of A B C D, the same
  // one, leaving an edge in four triangles.
  std::vector<Eigen::Vector3f> vertices = {
      {0, 0, 0},       {0, 0, 1},        {0, 1, 1},         {0, 1, 0},  // A B C D
      {1, 0.5f, 1.2f}, {1, 0.5f, -0.2f}, {-1, 0.5f, -0.2f}, {-1, 0.5f, 1.2f}};
  PolygonList polygons;
  polygons.add({0, 1, 4, 2, 3, 5});
  polygons.add({1, 0, 6, 3, 2, 7});

  auto edgeUse = [](const std::vector<std::array<std::int64_t, 3>> &triangles) {
    std::map<std::pair<std::int64_t, std::int64_t>, int> use;
    for (const auto &t : triangles) {
      for (int k = 0; k < 3; ++k) ++use[std::minmax(t[k], t[(k + 1) % 3])];
    }
    return use;
  };

  std::vector<std::array<std::int64_t, 3>> alone;
  PolygonTriangulator triangulator;
  for (std::size_t p = 0; p < polygons.size(); ++p) {
    std::vector<Eigen::Vector3f> points;
    for (std::size_t i = 0; i < polygons.length(p); ++i)
      points.push_back(vertices[polygons.begin(p)[i]]);
    std::vector<LocalTriangle> local;
    triangulator.triangulate(points, local);
    for (const auto &t : local) {
      alone.push_back({polygons.begin(p)[t[0]], polygons.begin(p)[t[1]], polygons.begin(p)[t[2]]});
    }
  }
  int overused = 0;
  for (const auto &[edge, count] : edgeUse(alone)) overused += count > 2 ? 1 : 0;
  ASSERT_GT(overused, 0) << "the case must provoke a common chord";

  std::vector<std::array<std::int64_t, 3>> triangles;
  triangulatePolygons(vertices, polygons, triangles);
  ASSERT_EQ(triangles.size(), 8u);
  for (const auto &[edge, count] : edgeUse(triangles)) {
    EXPECT_LE(count, 2) << edge.first << "-" << edge.second;
  }
}

TEST(IsoSurfaceExtractionTest, PolygonWithoutAChordFreeCutIsFannedAroundANewCentre) {
  // The quadrilateral A B C D, and a hexagon that also runs through all four:
  // both diagonals of the quadrilateral are the hexagon's to use.
  std::vector<Eigen::Vector3f> vertices = {{0, 0, 0},        {0, 0, 1},
                                           {0, 1, 1},        {0, 1, 0},  // A B C D
                                           {-1, 0.5f, 1.2f}, {-1, 0.5f, -0.2f}};
  PolygonList polygons;
  polygons.add({0, 1, 2, 3});
  polygons.add({1, 0, 5, 3, 2, 4});
  std::vector<std::array<std::int64_t, 3>> triangles;
  triangulatePolygons(vertices, polygons, triangles);
  ASSERT_EQ(vertices.size(), 7u);
  EXPECT_TRUE(vertices[6].isApprox(Eigen::Vector3f(0.0f, 0.5f, 0.5f)));
  using Triangle = std::array<std::int64_t, 3>;
  ASSERT_GE(triangles.size(), 4u);
  const std::vector<Triangle> fan(triangles.begin(), triangles.begin() + 4);
  EXPECT_THAT(fan, ::testing::ElementsAre(Triangle{0, 1, 6}, Triangle{1, 2, 6}, Triangle{2, 3, 6},
                                          Triangle{3, 0, 6}));
  std::map<std::pair<std::int64_t, std::int64_t>, int> use;
  for (const auto &t : triangles) {
    for (int k = 0; k < 3; ++k) ++use[std::minmax(t[k], t[(k + 1) % 3])];
  }
  for (const auto &[edge, count] : use) EXPECT_LE(count, 2) << edge.first << "-" << edge.second;
}

TEST(IsoSurfaceExtractionTest, PolygonWithANonFiniteVertexGivesNoTriangle) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Eigen::Vector3f> vertices = {{0, 0, 0}, {1, 0, 0}, {1, nan, 0}, {0, 1, 0}};
  PolygonList polygons;
  polygons.add({0, 1, 2});
  polygons.add({0, 1, 3});
  std::vector<std::array<std::int64_t, 3>> triangles;
  triangulatePolygons(vertices, polygons, triangles);
  using Triangle = std::array<std::int64_t, 3>;
  EXPECT_THAT(triangles, ::testing::ElementsAre(Triangle{0, 1, 3}));
}

TEST(IsoSurfaceExtractionTest, DeepestTreeKeepsItsKeysApart) {
  // A sphere a few deepest cells wide, refined to depth 13 where it lies;
  // the traverser asks for depth 20, which is clamped with one warning.
  OctreeBounds bounds = cube(20);
  const float deepestCell = bounds.size / 8192.0f;
  const Sdf tiny =
      sphereSdf(Eigen::Vector3f(0.3f, -0.2f, 0.1f) + Eigen::Vector3f::Constant(0.37f * deepestCell),
                3.3f * deepestCell);
  SdfTraverser traverser(tiny, bounds, nearSurface(tiny));
  IsoSurfaceMesh mesh;
  ::testing::internal::CaptureStderr();
  Octree<float>::buildMesh(traverser, mesh);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "IsoOctree WARNING: maxDepth 20 is beyond the corner keys' range; using 13\n");
  const Topology topology = topologyOf(mesh);
  EXPECT_TRUE(topology.closedAndOriented);
  EXPECT_EQ(topology.eulerCharacteristic(), 2);
  for (const Eigen::Vector3f &v : mesh.vertices) EXPECT_LE(std::abs(tiny(v)), deepestCell);
}

TEST(IsoSurfaceExtractionTest, WorldCoordinatesFollowTheCube) {
  // The same sphere in a cube moved and scaled gives the same mesh moved and
  // scaled.
  OctreeBounds moved = cube(5);
  moved.centre = {10.0f, -4.0f, 2.5f};
  moved.size = 4.0f;
  const Eigen::Vector3f shift(10.0f, -4.0f, 2.5f);
  const Sdf unit = sphere();
  const Sdf scaled = [unit, shift](const Eigen::Vector3f &p) {
    return 2.0f * unit((p - shift) / 2.0f);
  };
  SdfTraverser a(unit, cube(5), nearSurface(unit));
  SdfTraverser b(scaled, moved, nearSurface(scaled));
  const IsoSurfaceMesh meshA = extract(a);
  const IsoSurfaceMesh meshB = extract(b);
  ASSERT_EQ(meshA.vertices.size(), meshB.vertices.size());
  EXPECT_EQ(meshA.triangles, meshB.triangles);
  for (std::size_t i = 0; i < meshA.vertices.size(); ++i) {
    EXPECT_LT((meshB.vertices[i] - (2.0f * meshA.vertices[i] + shift)).norm(), 1e-4f);
  }
}

}  // namespace
}  // namespace isoOctree
}  // namespace reconstruction
