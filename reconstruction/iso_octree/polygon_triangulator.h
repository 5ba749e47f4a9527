#ifndef ORVANDEL_RECONSTRUCTION_ISO_OCTREE_POLYGON_TRIANGULATOR_H_
#define ORVANDEL_RECONSTRUCTION_ISO_OCTREE_POLYGON_TRIANGULATOR_H_

// Cuts a polygon, given as its corner positions in order, into triangles over
// its own corners, choosing the triangulation of least total area by dynamic
// programming over chords. Every triangle lists its corners in the polygon's
// cyclic order, so it keeps the polygon's orientation; n corners give n - 2
// triangles, fewer than three give none.
//
// Cost grows with n^3 in time and n^2 in memory; the tables are kept between
// calls and replaced for every polygon of five or more corners.

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace reconstruction {
namespace isoOctree {

using LocalTriangle = std::array<std::int64_t, 3>;

class PolygonTriangulator {
 public:
  // Whether the chord between two corners (local indices, not neighbours on
  // the polygon) may be used.
  using ChordFilter = std::function<bool(int, int)>;

  // Replaces `triangles` with the triangulation of `points`. With a filter,
  // the least-area triangulation among those that use only allowed chords.
  // False, with no triangles, when the filter refuses every triangulation of
  // four or more corners, or when five or more corners are not all finite.
  bool triangulate(const std::vector<Eigen::Vector3f> &points,
                   std::vector<LocalTriangle> &triangles, const ChordFilter &allowed = nullptr);

 private:
  bool triangulateQuadrilateral(std::vector<LocalTriangle> &triangles);
  bool triangulateByChords(std::vector<LocalTriangle> &triangles);
  // Least total size of the part cut off by the chord (i, j) on the side of
  // the corners after j and before i; memoised.
  float bestSplit(int i, int j);
  void emitSplits(int i, int j, std::vector<LocalTriangle> &triangles) const;
  // Twice the area of triangle (a, b, c).
  float triangleSize(int a, int b, int c) const;
  bool chordAllowed(int a, int b) const;

  const std::vector<Eigen::Vector3f> *points = nullptr;
  const ChordFilter *filter = nullptr;
  int n = 0;
  // n x n, indexed i n + j; area -1 and split -1 = not yet computed, split -2
  // = no triangulation with allowed chords.
  std::vector<float> area;
  std::vector<std::int32_t> split;
};

}  // namespace isoOctree
}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_ISO_OCTREE_POLYGON_TRIANGULATOR_H_
