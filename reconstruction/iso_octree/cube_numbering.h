#ifndef ORVANDEL_RECONSTRUCTION_ISO_OCTREE_CUBE_NUMBERING_H_
#define ORVANDEL_RECONSTRUCTION_ISO_OCTREE_CUBE_NUMBERING_H_

// How the corners, edges and faces of a cube cell are numbered, shared by the
// octree, the case tables and the extraction.
//
// Corner (and child) c = cx + 2 cy + 4 cz. Child c of a cell is the octant
// holding the cell's corner c.
// Edge e = 4 axis + offset; offset bit 0 and bit 1 place the edge along the
// two other axes in increasing order. An edge runs from its low to its high
// corner.
// Face f = 2 axis + side: 0 is x = 0, 1 is x = 1, ..., 5 is z = 1.

namespace reconstruction {
namespace isoOctree {

constexpr int kCornerCount = 8;
constexpr int kEdgeCount = 12;
constexpr int kFaceCount = 6;

constexpr int edgeAxis(int edge) { return edge >> 2; }

// The first (which = 0) or second (which = 1) axis other than `axis`.
constexpr int otherAxis(int axis, int which) {
  return which == 0 ? (axis == 0 ? 1 : 0) : (axis == 2 ? 1 : 2);
}

constexpr int edgeOffsetBit(int edge, int which) { return (edge >> which) & 1; }

constexpr int edgeLowCorner(int edge) {
  const int axis = edgeAxis(edge);
  return (edgeOffsetBit(edge, 0) << otherAxis(axis, 0)) |
         (edgeOffsetBit(edge, 1) << otherAxis(axis, 1));
}

constexpr int edgeHighCorner(int edge) { return edgeLowCorner(edge) | (1 << edgeAxis(edge)); }

// The two faces that contain an edge: first along its first other axis.
constexpr int edgeFace(int edge, int which) {
  return 2 * otherAxis(edgeAxis(edge), which) + edgeOffsetBit(edge, which);
}

// Whether the signs at the two ends of an edge differ in a case index.
constexpr bool edgeCrosses(int caseIndex, int edge) {
  return ((caseIndex >> edgeLowCorner(edge)) & 1) != ((caseIndex >> edgeHighCorner(edge)) & 1);
}

// The same edge as seen from the cell across face `face`: the offset bit that
// belongs to the face's axis flips.
constexpr int edgeSeenAcrossFace(int edge, int face) {
  const int faceAxis = face >> 1;
  const int axis = edgeAxis(edge);
  return faceAxis == otherAxis(axis, 0) ? edge ^ 1 : edge ^ 2;
}

constexpr bool faceHasEdge(int face, int edge) {
  return edgeFace(edge, 0) == face || edgeFace(edge, 1) == face;
}

// The face two edges lie on together, -1 when there is none.
constexpr int sharedFace(int edge0, int edge1) {
  if (faceHasEdge(edgeFace(edge0, 0), edge1)) return edgeFace(edge0, 0);
  if (faceHasEdge(edgeFace(edge0, 1), edge1)) return edgeFace(edge0, 1);
  return -1;
}

// A face seen as a square: square corner j = u + 2 v, and the cube corner it
// stands for (u = y, v = z on x-faces; u = x, v = 1 - z on y-faces; u = x,
// v = y on z-faces).
constexpr int kFaceCorners[kFaceCount][4] = {
    {0, 2, 4, 6}, {1, 3, 5, 7}, {4, 5, 0, 1}, {6, 7, 2, 3}, {0, 1, 2, 3}, {4, 5, 6, 7},
};

// Square edge k runs 0 -> 1, 1 -> 3, 3 -> 2, 2 -> 0 over the square corners;
// this is the cube edge it lies on, per face.
constexpr int kFaceEdgeToCubeEdge[kFaceCount][4] = {
    {4, 10, 6, 8}, {5, 11, 7, 9}, {2, 9, 0, 8}, {3, 11, 1, 10}, {0, 5, 1, 4}, {2, 7, 3, 6},
};

}  // namespace isoOctree
}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_ISO_OCTREE_CUBE_NUMBERING_H_
