#ifndef ORVANDEL_RECONSTRUCTION_ISO_OCTREE_CUBE_TABLES_H_
#define ORVANDEL_RECONSTRUCTION_ISO_OCTREE_CUBE_TABLES_H_

// The closed polygons the iso-surface forms inside one cube cell, for every
// sign pattern of its corners, each polygon a cyclic list of cube edges.
//
// The tables are derived from a table for one square face rather than written
// out, so the boundary a cell draws on a face is always the iso-line that any
// other cell drawing on the same face gets from the same corner signs: that is
// what makes the surface of neighbouring cells meet without cracks.
//
// Sign convention: bit c of a corner case is 1 when corner c is below the
// iso-value. In a resolved case index, bit 8 + f is 1 when the centre of face
// f counts as below, which decides the two ambiguous square cases (two
// diagonal corners below).
//
// Orientation: seen from outside the cell, every segment a polygon draws on a
// face has the face's corners below the iso-value on its right, so the
// right-hand normal of a flat polygon points to higher values.

#include <array>
#include <cstdint>
#include <vector>

namespace reconstruction {
namespace isoOctree {

// (entering square edge, leaving square edge).
using SquareSegment = std::array<int, 2>;

struct SquareSegments {
  int count = 0;
  std::array<SquareSegment, 2> segments{};
};

// A cyclic list of cube edges; the polygons of one case.
using EdgePolygon = std::vector<int>;
using EdgePolygons = std::vector<EdgePolygon>;

constexpr int kResolvedCaseCount = 1 << 14;
constexpr int kResolvedEntryCount = 656;

struct CaseTables {
  // Per square case (bit j = square corner j below).
  std::array<SquareSegments, 16> squareSegments;
  // Index square case + 16 r: r = 1 connects the two corners below through
  // the face, r = 0 separates them. Only cases 6 and 9 differ between r.
  std::array<SquareSegments, 32> resolvedSquareSegments;
  // Per corner case, with the ambiguous faces as squareSegments decides them.
  std::array<EdgePolygons, 256> cubeCasePolygons;
  // Per resolved case index (face bits << 8 | corner case): an entry of
  // resolvedCasePolygons.
  std::vector<std::int32_t> resolvedCaseIndex;
  std::vector<EdgePolygons> resolvedCasePolygons;
};

// Builds every table from the square rule.
CaseTables buildCaseTables();

// The tables of the process, built on first use exactly once, also when
// several threads ask at the same time.
const CaseTables &caseTables();

// Chains (edge, edge) segments into closed polygons. The order of the scan
// fixes each polygon's first edge and direction.
EdgePolygons chainEdgeSegments(std::vector<std::array<int, 2>> segments);

}  // namespace isoOctree
}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_ISO_OCTREE_CUBE_TABLES_H_
