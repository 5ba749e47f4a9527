#include "reconstruction/iso_octree/cube_tables.h"

#include <mutex>

#include "reconstruction/iso_octree/cube_numbering.h"

namespace reconstruction {
namespace isoOctree {
namespace {

// Square edge k runs from square corner kSquareEdgeStart[k] to kSquareEdgeEnd[k].
constexpr int kSquareEdgeStart[4] = {0, 1, 3, 2};
constexpr int kSquareEdgeEnd[4] = {1, 3, 2, 0};

bool squareCornerBelow(int squareCase, int corner) { return ((squareCase >> corner) & 1) != 0; }

// Walking round the square, the surface enters where an edge goes from a
// corner not below to one below and leaves where it goes back; the k-th
// entry and the k-th exit form segment k.
SquareSegments squareSegmentsOf(int squareCase) {
  int entering[2] = {0, 0};
  int leaving[2] = {0, 0};
  int enteringCount = 0;
  int leavingCount = 0;
  for (int k = 0; k < 4; ++k) {
    const bool startBelow = squareCornerBelow(squareCase, kSquareEdgeStart[k]);
    const bool endBelow = squareCornerBelow(squareCase, kSquareEdgeEnd[k]);
    if (!startBelow && endBelow) entering[enteringCount++] = k;
    if (startBelow && !endBelow) leaving[leavingCount++] = k;
  }
  SquareSegments result;
  result.count = enteringCount;
  for (int k = 0; k < enteringCount; ++k) result.segments[k] = {entering[k], leaving[k]};
  return result;
}

// The square corner two adjacent square edges share.
int sharedSquareCorner(int edge0, int edge1) {
  const int corners0[2] = {kSquareEdgeStart[edge0], kSquareEdgeEnd[edge0]};
  for (const int corner : corners0) {
    if (corner == kSquareEdgeStart[edge1] || corner == kSquareEdgeEnd[edge1]) return corner;
  }
  return -1;
}

// Entries i and i + 16 copy the plain table; for the two-segment cases the
// other pairing goes to the entry whose resolution it matches: when the
// first segment cuts off a corner below the iso-value, the pairing separates
// the corners below, so the swapped pairing connects them (r = 1).
std::array<SquareSegments, 32> resolveSquareSegments(
    const std::array<SquareSegments, 16> &squareSegments) {
  std::array<SquareSegments, 32> resolved;
  for (int i = 0; i < 16; ++i) {
    resolved[i] = squareSegments[i];
    resolved[i + 16] = squareSegments[i];
    if (squareSegments[i].count != 2) continue;
    const auto [a0, b0] = squareSegments[i].segments[0];
    const auto [a1, b1] = squareSegments[i].segments[1];
    SquareSegments swapped;
    swapped.count = 2;
    swapped.segments = {SquareSegment{a0, b1}, SquareSegment{a1, b0}};
    const bool cutsOffBelow = squareCornerBelow(i, sharedSquareCorner(a0, b0));
    resolved[cutsOffBelow ? i + 16 : i] = swapped;
  }
  return resolved;
}

int squareCaseOf(int cornerCase, int face) {
  int squareCase = 0;
  for (int j = 0; j < 4; ++j) squareCase |= ((cornerCase >> kFaceCorners[face][j]) & 1) << j;
  return squareCase;
}

bool isAmbiguous(int squareCase) { return squareCase == 6 || squareCase == 9; }

// The polygons of one corner case, from the plain square table, or, when
// `resolved`, from the resolved one with bit f of faceBits choosing the
// connecting resolution on face f.
EdgePolygons casePolygons(int cornerCase, const CaseTables &tables, bool resolved, int faceBits) {
  std::vector<std::array<int, 2>> segments;
  for (int face = 0; face < kFaceCount; ++face) {
    const int squareCase = squareCaseOf(cornerCase, face);
    const SquareSegments &square =
        resolved ? tables.resolvedSquareSegments[squareCase + (((faceBits >> face) & 1) ? 16 : 0)]
                 : tables.squareSegments[squareCase];
    for (int k = 0; k < square.count; ++k) {
      const int a = kFaceEdgeToCubeEdge[face][square.segments[k][0]];
      const int b = kFaceEdgeToCubeEdge[face][square.segments[k][1]];
      // The square of a low face is seen from inside the cell; reversing its
      // segments makes every face follow the rule seen from outside.
      if (face & 1) {
        segments.push_back({a, b});
      } else {
        segments.push_back({b, a});
      }
    }
  }
  return chainEdgeSegments(std::move(segments));
}

// One entry per combination of resolutions of the case's ambiguous faces;
// the bits of the other faces do not change the polygons, so every index
// that differs only in them names the same entry.
void buildResolvedTables(CaseTables &tables) {
  tables.resolvedCaseIndex.assign(kResolvedCaseCount, -1);
  tables.resolvedCasePolygons.clear();
  tables.resolvedCasePolygons.reserve(kResolvedEntryCount);
  for (int cornerCase = 0; cornerCase < 256; ++cornerCase) {
    int ambiguous[kFaceCount];
    int ambiguousCount = 0;
    int otherMask = 0;
    for (int face = 0; face < kFaceCount; ++face) {
      if (isAmbiguous(squareCaseOf(cornerCase, face))) {
        ambiguous[ambiguousCount++] = face;
      } else {
        otherMask |= 1 << face;
      }
    }
    for (int b = 0; b < (1 << ambiguousCount); ++b) {
      int faceBits = 0;
      for (int j = 0; j < ambiguousCount; ++j) {
        if ((b >> j) & 1) faceBits |= 1 << ambiguous[j];
      }
      const auto entry = static_cast<std::int32_t>(tables.resolvedCasePolygons.size());
      tables.resolvedCasePolygons.push_back(casePolygons(cornerCase, tables, true, faceBits));
      // Every subset of the other faces, the empty one included.
      for (int subset = otherMask;; subset = (subset - 1) & otherMask) {
        tables.resolvedCaseIndex[((faceBits | subset) << 8) | cornerCase] = entry;
        if (subset == 0) break;
      }
    }
  }
}

}  // namespace

EdgePolygons chainEdgeSegments(std::vector<std::array<int, 2>> segments) {
  EdgePolygons polygons;
  // Removing a segment moves the last one into its place.
  auto take = [&segments](std::size_t j) {
    segments[j] = segments.back();
    segments.pop_back();
  };
  while (!segments.empty()) {
    const int start = segments[0][0];
    int current = segments[0][1];
    take(0);
    EdgePolygon polygon{start};
    bool matched = true;
    while (matched) {
      matched = false;
      for (std::size_t j = segments.size(); j-- > 0;) {
        if (segments[j][0] == current || segments[j][1] == current) {
          polygon.push_back(current);
          current = segments[j][0] == current ? segments[j][1] : segments[j][0];
          take(j);
          matched = true;
          break;
        }
      }
    }
    polygons.push_back(std::move(polygon));
  }
  return polygons;
}

CaseTables buildCaseTables() {
  CaseTables tables;
  for (int i = 0; i < 16; ++i) tables.squareSegments[i] = squareSegmentsOf(i);
  for (int i = 0; i < 256; ++i) tables.cubeCasePolygons[i] = casePolygons(i, tables, false, 0);
  tables.resolvedSquareSegments = resolveSquareSegments(tables.squareSegments);
  buildResolvedTables(tables);
  return tables;
}

const CaseTables &caseTables() {
  static std::once_flag built;
  static CaseTables tables;
  std::call_once(built, [] { tables = buildCaseTables(); });
  return tables;
}

}  // namespace isoOctree
}  // namespace reconstruction
