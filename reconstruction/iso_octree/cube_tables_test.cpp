/*
 * Checks the cube numbering helpers against listed corners, faces and edges, then the tables from
 * caseTables() against listed rows, counts and geometric rules. The sweep test walks all 256 plain
 * cases and all 16384 resolved indices, placing edge midpoints on the unit cube with Eigen to test
 * that each crossing edge is used once and that every face segment keeps the orientation rule. The
 * last tests check that concurrent first calls all get the same table and how chainEdgeSegments
 * orders its output.
 */
#include "reconstruction/iso_octree/cube_tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <thread>
#include <vector>

#include "reconstruction/iso_octree/cube_numbering.h"

namespace reconstruction {
namespace isoOctree {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CubeNumberingTest, EdgesRunBetweenTheListedCorners) {
  // From the numbering: edge 5 has axis y and offset 1, so its low corner sets the x bit (1) and
  // its high corner adds the y bit (1 | 2 = 3).
  const int low[kEdgeCount] = {0, 2, 4, 6, 0, 1, 4, 5, 0, 1, 2, 3};
  const int high[kEdgeCount] = {1, 3, 5, 7, 2, 3, 6, 7, 4, 5, 6, 7};
  for (int e = 0; e < kEdgeCount; ++e) {
    EXPECT_EQ(edgeLowCorner(e), low[e]) << "edge " << e;
    EXPECT_EQ(edgeHighCorner(e), high[e]) << "edge " << e;
    // Both faces of an edge hold both its corners.
    for (int which = 0; which < 2; ++which) {
      const int face = edgeFace(e, which);
      const int axis = face >> 1;
      // A face holds a corner when the corner's bit on the face's axis equals the face's side;
      // edge 0 lies on faces 2 (y = 0) and 4 (z = 0), and corners 0 and 1 both have y = 0 and z =
      // 0.
      EXPECT_EQ((low[e] >> axis) & 1, face & 1);
      EXPECT_EQ((high[e] >> axis) & 1, face & 1);
    }
  }
  // Edge 0 lies on faces 2 and 4 and edge 4 on faces 0 and 4, so they share 4; edge 3 lies on
  // faces 3 and 5, which edge 0 has neither of.
  EXPECT_EQ(sharedFace(0, 4), 4);
  EXPECT_EQ(sharedFace(4, 8), 0);
  EXPECT_EQ(sharedFace(0, 3), -1);
  // The y-edge at x = 1 is the one at x = 0 of the cell beyond face 1; the
  // x-edge at y = 1, z = 0 is at y = 0 beyond face 3.
  EXPECT_EQ(edgeSeenAcrossFace(5, 1), 4);
  EXPECT_EQ(edgeSeenAcrossFace(1, 3), 0);
  // Edge 11 is the z-edge at x = 1, y = 1; face 1 has axis x, the first other axis of z, so offset
  // bit 0 flips and gives 10.
  EXPECT_EQ(edgeSeenAcrossFace(11, 1), 10);
}

TEST(CubeTablesTest, SquareTablesAreTheListedOnes) {
  const CaseTables &tables = caseTables();
  struct Row {
    int squareCase;
    std::vector<SquareSegment> segments;
  };
  // Segments are (entering, leaving). In case 1 only square corner 0 is below: square edge 3 (2 ->
  // 0) enters and square edge 0 (0 -> 1) leaves, giving {3, 0}.
  const std::vector<Row> rows = {
      {0, {}},        {1, {{3, 0}}},         {2, {{0, 1}}},         {3, {{3, 1}}},
      {4, {{2, 3}}},  {5, {{2, 0}}},         {6, {{0, 1}, {2, 3}}}, {7, {{2, 1}}},
      {8, {{1, 2}}},  {9, {{1, 0}, {3, 2}}}, {10, {{0, 2}}},        {11, {{3, 2}}},
      {12, {{1, 3}}}, {13, {{1, 0}}},        {14, {{0, 3}}},        {15, {}},
  };
  auto asVector = [](const SquareSegments &s) {
    return std::vector<SquareSegment>(s.segments.begin(), s.segments.begin() + s.count);
  };
  for (const Row &row : rows) {
    EXPECT_EQ(asVector(tables.squareSegments[row.squareCase]), row.segments) << row.squareCase;
    if (row.squareCase != 6 && row.squareCase != 9) {
      EXPECT_EQ(asVector(tables.resolvedSquareSegments[row.squareCase]), row.segments);
      EXPECT_EQ(asVector(tables.resolvedSquareSegments[row.squareCase + 16]), row.segments);
    }
  }
  // In case 6 the first plain segment joins square edges 0 and 1, which cut off corner 1, a corner
  // below, so the swapped pairing goes to 22 and 6 keeps the plain one.
  EXPECT_EQ(asVector(tables.resolvedSquareSegments[6]),
            (std::vector<SquareSegment>{{0, 1}, {2, 3}}));
  EXPECT_EQ(asVector(tables.resolvedSquareSegments[22]),
            (std::vector<SquareSegment>{{0, 3}, {2, 1}}));
  // In case 9 the first plain segment cuts off square corner 1, which is above, so the swapped
  // pairing lands on 9 itself and 25 keeps the plain one.
  EXPECT_EQ(asVector(tables.resolvedSquareSegments[9]),
            (std::vector<SquareSegment>{{1, 2}, {3, 0}}));
  EXPECT_EQ(asVector(tables.resolvedSquareSegments[25]),
            (std::vector<SquareSegment>{{1, 0}, {3, 2}}));
}

TEST(CubeTablesTest, ListedEntries) {
  const CaseTables &tables = caseTables();
  const auto &cube = tables.cubeCasePolygons;
  const auto &index = tables.resolvedCaseIndex;
  const auto &resolved = tables.resolvedCasePolygons;

  EXPECT_THAT(cube[0], IsEmpty());
  EXPECT_THAT(cube[255], IsEmpty());
  // Corner case 0 is built first and has no ambiguous face, so every face-bit pattern over it
  // names entry 0; corner case 255 with all face bits names the last of the 656 entries.
  EXPECT_EQ(index[0], 0);
  EXPECT_EQ(index[16383], 655);
  EXPECT_THAT(resolved[0], IsEmpty());
  EXPECT_THAT(resolved[655], IsEmpty());

  struct Row {
    int cornerCase;
    EdgePolygons polygons;
  };
  const std::vector<Row> cubeRows = {
      {1, {{4, 8, 0}}},
      {254, {{8, 4, 0}}},
      {3, {{4, 8, 9, 5}}},
      {9, {{4, 8, 0, 5, 11, 1}}},
      {6, {{10, 4, 1}, {5, 0, 9}}},
      {105, {{4, 10, 1}, {3, 6, 8, 0, 5, 11}, {7, 9, 2}}},
  };
  for (const Row &row : cubeRows) EXPECT_EQ(cube[row.cornerCase], row.polygons) << row.cornerCase;

  // Case 9: one ambiguous face, 4; only its bit changes the entry.
  EXPECT_EQ(index[0x0009], 10);
  EXPECT_EQ(resolved[10], (EdgePolygons{{4, 8, 0}, {11, 1, 5}}));
  EXPECT_EQ(index[0x1009], 11);
  EXPECT_EQ(resolved[11], (EdgePolygons{{4, 8, 0, 5, 11, 1}}));
  EXPECT_EQ(index[0x0209], 10);
  // Case 6: entries 6 (separated) and 7 (connected through face 4).
  EXPECT_EQ(resolved[6], (EdgePolygons{{10, 4, 1}, {5, 0, 9}}));
  EXPECT_EQ(resolved[7], (EdgePolygons{{10, 4, 0, 9, 5, 1}}));
  // Cases 0 to 3 have no ambiguous face, so each gets exactly one entry, in order.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(index[i], i);
}

// Same computation as the table builder's internal helper, repeated here so the counts are derived
// on their own.
int squareCaseOf(int cornerCase, int face) {
  int squareCase = 0;
  for (int j = 0; j < 4; ++j) squareCase |= ((cornerCase >> kFaceCorners[face][j]) & 1) << j;
  return squareCase;
}

TEST(CubeTablesTest, CountsFollowFromTheAmbiguousFaces) {
  const CaseTables &tables = caseTables();
  EXPECT_EQ(tables.resolvedCasePolygons.size(), static_cast<std::size_t>(kResolvedEntryCount));
  // No -1 left means every one of the 16384 resolved indices was given an entry.
  EXPECT_EQ(std::count(tables.resolvedCaseIndex.begin(), tables.resolvedCaseIndex.end(), -1), 0);

  int casesByAmbiguousFaces[kFaceCount + 1] = {};
  for (int i = 0; i < 256; ++i) {
    int ambiguous = 0;
    for (int f = 0; f < kFaceCount; ++f) {
      const int s = squareCaseOf(i, f);
      ambiguous += (s == 6 || s == 9) ? 1 : 0;
    }
    ++casesByAmbiguousFaces[ambiguous];
  }
  // The two cases with all six faces ambiguous are the checkerboard patterns, 105 (corners 0, 3,
  // 5, 6) and its complement 150; the counts sum to 256.
  EXPECT_THAT(casesByAmbiguousFaces, ElementsAre(136, 72, 30, 16, 0, 0, 2));

  for (const EdgePolygons &polygons : tables.cubeCasePolygons) {
    EXPECT_LE(polygons.size(), 3u);
    for (const EdgePolygon &p : polygons) {
      EXPECT_GE(p.size(), 3u);
      EXPECT_LE(p.size(), 8u);
    }
  }
  for (const EdgePolygons &polygons : tables.resolvedCasePolygons) {
    EXPECT_LE(polygons.size(), 4u);
    for (const EdgePolygon &p : polygons) {
      EXPECT_GE(p.size(), 3u);
      EXPECT_LE(p.size(), 12u);
    }
  }
}

Eigen::Vector3f cornerPoint(int corner) {
  return Eigen::Vector3f(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
}

Eigen::Vector3f edgeMidpoint(int edge) {
  return 0.5f * (cornerPoint(edgeLowCorner(edge)) + cornerPoint(edgeHighCorner(edge)));
}

// Checks the polygons of one corner case (with face bits for the resolved
// table): every crossing edge is used exactly once, consecutive edges share a
// face, and every face segment, seen from outside the cell, has the corners
// below the iso-value on its right. On an ambiguous face the segment cuts off
// a corner below when the face is resolved as separating and one above when
// connecting.
void expectSoundPolygons(int cornerCase, int faceBits, bool resolved,
                         const EdgePolygons &polygons) {
  SCOPED_TRACE(::testing::Message() << "case " << cornerCase << " face bits " << faceBits);
  std::vector<int> used(kEdgeCount, 0);
  for (const EdgePolygon &polygon : polygons) {
    for (const int edge : polygon) ++used[edge];
  }
  for (int e = 0; e < kEdgeCount; ++e) {
    EXPECT_EQ(used[e], edgeCrosses(cornerCase, e) ? 1 : 0) << "edge " << e;
  }

  auto below = [cornerCase](int corner) { return ((cornerCase >> corner) & 1) != 0; };
  for (const EdgePolygon &polygon : polygons) {
    for (std::size_t k = 0; k < polygon.size(); ++k) {
      const int e0 = polygon[k];
      const int e1 = polygon[(k + 1) % polygon.size()];
      const int face = sharedFace(e0, e1);
      ASSERT_NE(face, -1) << "edges " << e0 << " and " << e1;
      Eigen::Vector3f outward = Eigen::Vector3f::Zero();
      // For case 1 and segment 4 -> 8 on face 0, direction (0, -0.5, 0.5) crossed with outward
      // (-1, 0, 0) gives right (0, -0.5, -0.5); corner 0 then scores 0.25 > 0 (below) and corners
      // 2 and 4 score -0.25.
      outward[face >> 1] = (face & 1) ? 1.0f : -1.0f;
      const Eigen::Vector3f direction = edgeMidpoint(e1) - edgeMidpoint(e0);
      const Eigen::Vector3f right = direction.cross(outward);
      for (const int edge : {e0, e1}) {
        for (const int corner : {edgeLowCorner(edge), edgeHighCorner(edge)}) {
          const float side = (cornerPoint(corner) - edgeMidpoint(e0)).dot(right);
          EXPECT_EQ(side > 0.0f, below(corner))
              << "segment " << e0 << "->" << e1 << " corner " << corner;
        }
      }
      const int square = squareCaseOf(cornerCase, face);
      if (resolved && (square == 6 || square == 9)) {
        // The segments of an ambiguous face join adjacent square edges and
        // cut off the corner those share.
        const int low0 = edgeLowCorner(e0);
        const bool lowShared = low0 == edgeLowCorner(e1) || low0 == edgeHighCorner(e1);
        // The cut-off corner is the one both edges touch: e0's low corner if e1 reaches it,
        // otherwise e0's high corner.
        const int cutOff = lowShared ? low0 : edgeHighCorner(e0);
        const bool connected = ((faceBits >> face) & 1) != 0;
        EXPECT_EQ(below(cutOff), !connected) << "face " << face;
      }
    }
  }
}

TEST(CubeTablesTest, EveryCaseUsesEachCrossingEdgeOnceAndFollowsTheOrientationRule) {
  const CaseTables &tables = caseTables();
  for (int i = 0; i < 256; ++i) expectSoundPolygons(i, 0, false, tables.cubeCasePolygons[i]);
  for (int index = 0; index < kResolvedCaseCount; ++index) {
    // Low byte is the corner case, the six bits above it the face bits.
    const int cornerCase = index & 255;
    const int faceBits = index >> 8;
    // The all-below leaf is stored with every bit set; other patterns only
    // matter for the faces they resolve.
    expectSoundPolygons(cornerCase, faceBits, true,
                        tables.resolvedCasePolygons[tables.resolvedCaseIndex[index]]);
  }
}

TEST(CubeTablesTest, FlatPolygonNormalPointsToHigherValues) {
  // Case 1: only corner 0 below; the right-hand normal points away from it.
  const EdgePolygon &polygon = caseTables().cubeCasePolygons[1][0];
  const Eigen::Vector3f p0 = edgeMidpoint(polygon[0]);
  // For polygon {4, 8, 0} the midpoints give normal (0.25, 0.25, 0.25), whose dot with (0, 0.5, 0)
  // is 0.125 > 0.
  const Eigen::Vector3f normal =
      (edgeMidpoint(polygon[1]) - p0).cross(edgeMidpoint(polygon[2]) - p0);
  EXPECT_GT(normal.dot(p0 - cornerPoint(0)), 0.0f);
}

TEST(CubeTablesTest, FirstUseFromSeveralThreadsBuildsOneTable) {
  std::vector<const CaseTables *> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&seen, t] { seen[t] = &caseTables(); });
  }
  for (std::thread &thread : threads) thread.join();
  for (const CaseTables *tables : seen) {
    EXPECT_EQ(tables, seen[0]);
    EXPECT_EQ(tables->resolvedCasePolygons.size(), static_cast<std::size_t>(kResolvedEntryCount));
  }
}

TEST(CubeTablesTest, ChainingKeepsTheFirstSegmentsDirection) {
  // The closing return to the start edge 4 is not repeated in the polygon.
  EXPECT_EQ(chainEdgeSegments({{4, 8}, {8, 0}, {0, 4}}), (EdgePolygons{{4, 8, 0}}));
  // A reversed segment is followed backwards; two loops give two polygons.
  EXPECT_EQ(chainEdgeSegments({{1, 2}, {3, 2}, {3, 1}, {5, 6}, {6, 7}, {7, 5}}),
            (EdgePolygons{{1, 2, 3}, {7, 5, 6}}));
  EXPECT_THAT(chainEdgeSegments({}), IsEmpty());
}

}  // namespace
}  // namespace isoOctree
}  // namespace reconstruction
