#ifndef ORVANDEL_UTIL_POINT_GRID_H_
#define ORVANDEL_UTIL_POINT_GRID_H_

// Buckets 2-D points into a coarse uniform grid so that the neighbours of a
// position are found without scanning every point. The grid stores indices
// into the caller's own point list, never the points.
//
// Cycle: reset for the extent, add every point, build, then query any number
// of times. Storage is kept from cycle to cycle.

#include <array>
#include <cstddef>
#include <vector>

namespace util {

class PointGrid {
 public:
  // Sizes the grid for the area [0, width) x [0, height) with square-ish
  // cells of min(width, height) * relativeCellSize, at most 20 across and
  // down, and empties every cell. Throws std::invalid_argument unless width,
  // height and relativeCellSize are positive.
  void reset(int width, int height, float relativeCellSize);

  // Puts index into the cell containing (x, y) and returns that cell's
  // number (row * columns + column). Throws std::out_of_range, adding
  // nothing, when (x, y) is outside [0, width) x [0, height) or not a number.
  std::size_t add(float x, float y, std::size_t index);

  // Groups the added indices cell by cell for querying.
  void build();

  // Replaces `out` with the indices of the (up to) four cells meeting at the
  // grid corner nearest to (x, y), as of the last build. Throws
  // std::out_of_range when x or y is negative or not a number, or when the
  // nearest corner lies beyond the grid.
  void query(float x, float y, std::vector<std::size_t> &out) const;

  std::size_t cellCount() const { return cellStart.size(); }
  std::size_t pointCount() const { return sortedIndices.size(); }

 private:
  // After a build: where each cell's indices begin in sortedIndices.
  std::vector<std::size_t> cellStart;
  // After a build: all indices, cell by cell, in order of addition within a cell.
  std::vector<std::size_t> sortedIndices;
  int width = 0;
  int height = 0;
  int columns = 0;
  int rows = 0;
  // For corner (i, j) at index i * (columns + 1) + j: the cells (i−1, j−1),
  // (i, j−1), (i−1, j), (i, j), −1 where the cell does not exist.
  std::vector<std::array<int, 4>> cornerCells;
  std::vector<std::vector<std::size_t>> cells;
};

}  // namespace util

#endif  // ORVANDEL_UTIL_POINT_GRID_H_
