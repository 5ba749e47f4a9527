#include "reconstruction/iso_octree/polygon_triangulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

namespace reconstruction {
namespace isoOctree {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Points = std::vector<Eigen::Vector3f>;

std::vector<LocalTriangle> triangulate(const Points &points) {
  PolygonTriangulator triangulator;
  std::vector<LocalTriangle> triangles{{9, 9, 9}};  // replaced, not appended to
  triangulator.triangulate(points, triangles);
  return triangles;
}

double totalSize(const Points &p, const std::vector<LocalTriangle> &triangles) {
  double total = 0.0;
  for (const auto &t : triangles) total += (p[t[1]] - p[t[0]]).cross(p[t[2]] - p[t[0]]).norm();
  return total;
}

// The least total size over every triangulation of the corners first..last
// cut off by the chord (first, last), by brute force.
double bruteForce(const Points &p, int first, int last) {
  if (last - first < 2) return 0.0;
  double best = std::numeric_limits<double>::max();
  for (int k = first + 1; k < last; ++k) {
    const double size = (p[k] - p[first]).cross(p[last] - p[first]).norm();
    best = std::min(best, size + bruteForce(p, first, k) + bruteForce(p, k, last));
  }
  return best;
}

// Each triangle lists its corners in the polygon's cyclic order: some
// rotation of it is increasing.
bool inCyclicOrder(const LocalTriangle &t) {
  for (int r = 0; r < 3; ++r) {
    if (t[r] < t[(r + 1) % 3] && t[(r + 1) % 3] < t[(r + 2) % 3]) return true;
  }
  return false;
}

TEST(PolygonTriangulatorTest, FewerThanThreePointsGiveNothing) {
  EXPECT_THAT(triangulate({}), IsEmpty());
  EXPECT_THAT(triangulate({Eigen::Vector3f::Zero()}), IsEmpty());
  EXPECT_THAT(triangulate({Eigen::Vector3f::Zero(), Eigen::Vector3f::UnitX()}), IsEmpty());
  EXPECT_THAT(
      triangulate({Eigen::Vector3f::Zero(), Eigen::Vector3f::UnitX(), Eigen::Vector3f::UnitY()}),
      ElementsAre(LocalTriangle{0, 1, 2}));
}

TEST(PolygonTriangulatorTest, QuadrilateralTakesTheSmallerDiagonal) {
  // A planar square: equal costs keep the diagonal 0-2.
  EXPECT_THAT(triangulate({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}),
              ElementsAre(LocalTriangle{0, 1, 2}, LocalTriangle{2, 3, 0}));
  // A lifted corner: folding along the diagonal that avoids it spans less
  // area (2.62 against 2.69).
  EXPECT_THAT(triangulate({{0, 0, 0}, {1, 0, 0}, {1, 1, 0.9f}, {0, 1, 0}}),
              ElementsAre(LocalTriangle{0, 1, 3}, LocalTriangle{3, 1, 2}));
  EXPECT_THAT(triangulate({{0, 0, 0}, {1, 0, 0.9f}, {1, 1, 0}, {0, 1, 0}}),
              ElementsAre(LocalTriangle{0, 1, 2}, LocalTriangle{2, 3, 0}));
}

TEST(PolygonTriangulatorTest, RegularPentagonGivesThreeTrianglesFromTheFirstEdge) {
  Points pentagon;
  for (int i = 0; i < 5; ++i) {
    const float angle = 2.0f * static_cast<float>(M_PI) * i / 5.0f;
    pentagon.emplace_back(std::cos(angle), std::sin(angle), 0.0f);
  }
  const auto triangles = triangulate(pentagon);
  ASSERT_EQ(triangles.size(), 3u);
  EXPECT_EQ(triangles[0][0], 0);
  EXPECT_EQ(triangles[0][1], 1);
  for (const auto &t : triangles) EXPECT_TRUE(inCyclicOrder(t));
}

TEST(PolygonTriangulatorTest, FindsTheLeastAreaOverEveryTriangulation) {
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (int n = 5; n <= 9; ++n) {
    for (int trial = 0; trial < 20; ++trial) {
      // A wobbly, non-planar ring like the polygons of coarse cells.
      Points ring;
      for (int i = 0; i < n; ++i) {
        const float angle = 2.0f * static_cast<float>(M_PI) * i / n;
        ring.emplace_back(std::cos(angle) + noise(random), std::sin(angle) + noise(random),
                          noise(random));
      }
      const auto triangles = triangulate(ring);
      ASSERT_EQ(triangles.size(), static_cast<std::size_t>(n - 2));
      // Every polygon edge used once and every corner covered.
      std::set<std::pair<std::int64_t, std::int64_t>> edges;
      for (const auto &t : triangles) {
        EXPECT_TRUE(inCyclicOrder(t));
        for (int k = 0; k < 3; ++k) edges.insert({t[k], t[(k + 1) % 3]});
      }
      for (int i = 0; i < n; ++i) EXPECT_EQ(edges.count({i, (i + 1) % n}), 1u) << i;
      EXPECT_NEAR(totalSize(ring, triangles), bruteForce(ring, 0, n - 1), 1e-4);
    }
  }
}

TEST(PolygonTriangulatorTest, NonFinitePositionsGiveNoTriangleInsteadOfBadIndices) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  PolygonTriangulator triangulator;
  std::vector<LocalTriangle> triangles;
  EXPECT_FALSE(triangulator.triangulate(
      {{0, 0, 0}, {1, 0, 0}, {nan, 1, 0}, {0, 1, 0}, {0, 0.5f, 1}}, triangles));
  EXPECT_THAT(triangles, IsEmpty());
}

// Refused chords: the least-area triangulation among the others, or none
// (and false) when every triangulation needs one.
TEST(PolygonTriangulatorTest, RefusedChordsAreNeverUsed) {
  const Points square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  const Points pentagon = {{0, 0, 0}, {1, 0, 0}, {1.5f, 1, 0}, {0.5f, 1.8f, 0}, {-0.5f, 1, 0}};
  PolygonTriangulator triangulator;
  std::vector<LocalTriangle> triangles{{9, 9, 9}};

  EXPECT_TRUE(triangulator.triangulate(
      square, triangles, [](int a, int b) { return std::min(a, b) != 0 || std::max(a, b) != 2; }));
  EXPECT_THAT(triangles, ElementsAre(LocalTriangle{0, 1, 3}, LocalTriangle{3, 1, 2}));
  EXPECT_FALSE(triangulator.triangulate(square, triangles, [](int, int) { return false; }));
  EXPECT_THAT(triangles, IsEmpty());

  // Only the chords from corner 2 are allowed: the fan around it.
  EXPECT_TRUE(
      triangulator.triangulate(pentagon, triangles, [](int a, int b) { return a == 2 || b == 2; }));
  std::set<std::pair<std::int64_t, std::int64_t>> chords;
  for (const auto &t : triangles) {
    for (int k = 0; k < 3; ++k) {
      const auto edge = std::minmax(t[k], t[(k + 1) % 3]);
      if (edge.second - edge.first != 1 && edge.second - edge.first != 4) chords.insert(edge);
    }
  }
  EXPECT_EQ(chords, (std::set<std::pair<std::int64_t, std::int64_t>>{{0, 2}, {2, 4}}));
  EXPECT_FALSE(triangulator.triangulate(pentagon, triangles, [](int, int) { return false; }));
  EXPECT_THAT(triangles, IsEmpty());
}

}  // namespace
}  // namespace isoOctree
}  // namespace reconstruction
