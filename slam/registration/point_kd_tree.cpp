/*
 * Answers bounded nearest-neighbour queries over the columns of a point matrix. PointKdTree's
 * Index owns a nanoflann tree that reads the caller's matrix through ColumnAdaptor, and optionally
 * a CellGrid built from a sorted copy of the points. nearest fills the caller's arrays through
 * BoundedNearestSet, whose shrinking worst distance prunes the tree. nearestFrom first tries the
 * grid around a hinted point and otherwise searches the tree seeded with that hint; either way the
 * answer lies strictly below the bound.
 */
#include "slam/registration/point_kd_tree.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nanoflann.hpp>
#include <numeric>
#include <vector>

namespace slam {
namespace {

// nanoflann's view of the matrix columns.
struct ColumnAdaptor {
  const Eigen::Matrix3Xf *points;
  std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(points->cols()); }
  // Dimension selects the matrix row and index selects the column.
  float kdtree_get_pt(std::size_t index, std::size_t dimension) const {
    return (*points)(static_cast<Eigen::Index>(dimension), static_cast<Eigen::Index>(index));
  }
  template <class BoundingBox>
  bool kdtree_get_bbox(BoundingBox &) const {
    // Returning false makes nanoflann compute the bounding box from the points itself.
    return false;
  }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, ColumnAdaptor>,
                                                 ColumnAdaptor, 3, int>;

// The k nearest below a distance bound: the bound is the worst distance until
// k points are found, so the search prunes every branch beyond it.
class BoundedNearestSet {
 public:
  // Results go straight into the caller's arrays, which must hold `capacity` entries, kept sorted
  // nearest first.
  BoundedNearestSet(int capacity, float bound, int *indices, float *distances)
      : capacity(capacity), bound(bound), indices(indices), distances(distances) {}

  // Starts from a known candidate.
  void seed(int index, float distance) { addPoint(distance, index); }

  // Until the set is full the caller's bound prunes the search; after that the k-th best distance
  // does, so the radius only shrinks.
  float worstDist() const { return count < capacity ? bound : distances[capacity - 1]; }
  bool full() const { return count == capacity; }
  int size() const { return count; }

  bool addPoint(float distance, int index) {
    // A distance equal to the worst one, or NaN, is rejected. Returning true tells nanoflann to
    // keep searching.
    if (!(distance < worstDist())) return true;
    // Insertion sort: when full, the last slot is overwritten. For example, with capacity 3, [1,
    // 4, 9] plus 2 shifts 4 into slot 2 and gives [1, 2, 4].
    int i = count < capacity ? count++ : capacity - 1;
    for (; i > 0 && distances[i - 1] > distance; --i) {
      distances[i] = distances[i - 1];
      indices[i] = indices[i - 1];
    }
    distances[i] = distance;
    indices[i] = index;
    return true;
  }

 private:
  int capacity;
  float bound;
  int *indices;
  float *distances;
  int count = 0;
};

}  // namespace

// The points binned into cubic cells, each cell's points stored together.
class CellGrid {
 public:
  // Column indices are stable-sorted by cell key, so each cell's points lie contiguous in
  // `sorted`, in their original order, and `ranges` maps each key to its half-open span there.
  CellGrid(const Eigen::Matrix3Xf &points, float cell) : cell(cell) {
    const Eigen::Index n = points.cols();
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) keys[static_cast<std::size_t>(i)] = keyOf(points.col(i));
    columns.resize(static_cast<std::size_t>(n));
    std::iota(columns.begin(), columns.end(), 0);
    std::stable_sort(columns.begin(), columns.end(), [&keys](int a, int b) {
      return keys[static_cast<std::size_t>(a)] < keys[static_cast<std::size_t>(b)];
    });
    sorted.resize(3, n);
    for (Eigen::Index k = 0; k < n; ++k) {
      const int column = columns[static_cast<std::size_t>(k)];
      sorted.col(k) = points.col(column);
      const std::uint64_t key = keys[static_cast<std::size_t>(column)];
      // The first point of a key opens its range; each later one moves the range's end past
      // itself.
      auto [range, added] = ranges.try_emplace(key, static_cast<int>(k), static_cast<int>(k));
      (void)added;
      range->second.second = static_cast<int>(k) + 1;
    }
  }

  // Looks for points nearer than sqrt(best) to `query` in the cells that the
  // cube of that half-size around it touches; false, leaving the answer
  // alone, when that is more than eight cells.
  bool search(const Eigen::Vector3f &query, int &bestColumn, float &best) const {
    // `best` is a squared distance; any point nearer than its root lies in the axis-aligned cube
    // of that half-size, so scanning the cells the cube touches misses no closer point.
    const float radius = std::sqrt(best);
    const Eigen::Vector3f low = (query.array() - radius) / cell;
    const Eigen::Vector3f high = (query.array() + radius) / cell;
    std::int64_t first[3], last[3];
    std::int64_t count = 1;
    for (int axis = 0; axis < 3; ++axis) {
      if (!std::isfinite(low(axis)) || !std::isfinite(high(axis))) return false;
      first[axis] = static_cast<std::int64_t>(std::floor(low(axis)));
      last[axis] = static_cast<std::int64_t>(std::floor(high(axis)));
      count *= last[axis] - first[axis] + 1;
    }
    // For example, with cell 0.1, radius 0.04 and query x 0.05, the span is floor(0.1) to
    // floor(0.9), one cell on that axis.
    if (count > 8) return false;
    for (std::int64_t x = first[0]; x <= last[0]; ++x) {
      for (std::int64_t y = first[1]; y <= last[1]; ++y) {
        for (std::int64_t z = first[2]; z <= last[2]; ++z) {
          const auto range = ranges.find(key(x, y, z));
          if (range == ranges.end()) continue;
          for (int k = range->second.first; k < range->second.second; ++k) {
            const float distance = (sorted.col(k) - query).squaredNorm();
            // Only a strictly nearer point replaces the answer, so the hint stays on ties.
            if (distance < best) {
              best = distance;
              bestColumn = columns[static_cast<std::size_t>(k)];
            }
          }
        }
      }
    }
    return true;
  }

 private:
  // 21 bits per axis; cells farther out share keys, which only adds points
  // to check.
  static std::uint64_t key(std::int64_t x, std::int64_t y, std::int64_t z) {
    // Offsetting by 2^20 maps -2^20 to 2^20 - 1 one to one onto 21 bits; values outside wrap
    // around.
    const auto bits = [](std::int64_t v) {
      return static_cast<std::uint64_t>(v + (std::int64_t(1) << 20)) &
             ((std::uint64_t(1) << 21) - 1);
    };
    return (bits(x) << 42) | (bits(y) << 21) | bits(z);
  }

  std::uint64_t keyOf(const Eigen::Vector3f &p) const {
    // Real keys use 63 bits, so the all-ones key of a non-finite point never equals a queried
    // cell.
    if (!p.allFinite()) return ~std::uint64_t(0);
    return key(static_cast<std::int64_t>(std::floor(p.x() / cell)),
               static_cast<std::int64_t>(std::floor(p.y() / cell)),
               static_cast<std::int64_t>(std::floor(p.z() / cell)));
  }

  float cell;
  Eigen::Matrix3Xf sorted;
  std::vector<int> columns;  // sorted position to the caller's column
  absl::flat_hash_map<std::uint64_t, std::pair<int, int>> ranges;
};

struct PointKdTree::Index {
  // The 12 is nanoflann's maximum leaf size.
  Index(const Eigen::Matrix3Xf &points, float gridCell)
      : adaptor{&points}, tree(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(12)) {
    if (gridCell > 0.0f) grid = std::make_unique<CellGrid>(points, gridCell);
  }
  ColumnAdaptor adaptor;
  Tree tree;
  std::unique_ptr<CellGrid> grid;
};

PointKdTree::PointKdTree(const Eigen::Matrix3Xf &points, float gridCell)
    : index(new Index(points, gridCell)) {}

PointKdTree::~PointKdTree() = default;

int PointKdTree::nearest(const Eigen::Vector3f &query, int k, float maxSquaredDistance,
                         int *indices, float *squaredDistances) const {
  // With k <= 0 or no points nothing is written and 0 is returned.
  if (k <= 0 || index->adaptor.points->cols() == 0) return 0;
  BoundedNearestSet result(k, maxSquaredDistance, indices, squaredDistances);
  // Eps 0 keeps the search exact, and the results come back sorted.
  index->tree.findNeighbors(result, query.data(), nanoflann::SearchParams(32, 0.0f, true));
  return result.size();
}

bool PointKdTree::nearestFrom(const Eigen::Vector3f &query, int hint, float maxSquaredDistance,
                              int &index, float &squaredDistance) const {
  const Eigen::Matrix3Xf &points = *this->index->adaptor.points;
  if (points.cols() == 0) return false;
  // A hint outside the point range is treated as no hint.
  const bool hinted = hint >= 0 && hint < points.cols();
  if (hinted && this->index->grid) {
    float best = (points.col(hint) - query).squaredNorm();
    // The grid is tried only when the hint itself beats the bound, since its distance sets the
    // search radius.
    if (best < maxSquaredDistance) {
      int column = hint;
      // When the grid refuses (more than eight cells, or a non-finite span), the tree search below
      // still runs.
      if (this->index->grid->search(query, column, best)) {
        index = column;
        squaredDistance = best;
        return true;
      }
    }
  }
  BoundedNearestSet result(1, maxSquaredDistance, &index, &squaredDistance);
  // A hint at or beyond the bound is rejected by addPoint, leaving the bound alone to prune.
  if (hinted) result.seed(hint, (points.col(hint) - query).squaredNorm());
  this->index->tree.findNeighbors(result, query.data(), nanoflann::SearchParams(32, 0.0f, true));
  return result.size() == 1;
}

Eigen::Index PointKdTree::size() const { return index->adaptor.points->cols(); }

}  // namespace slam
