#include "slam/registration/point_kd_tree.h"

#include <nanoflann.hpp>

namespace slam {
namespace {

// nanoflann's view of the matrix columns.
struct ColumnAdaptor {
  const Eigen::Matrix3Xf *points;
  std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(points->cols()); }
  float kdtree_get_pt(std::size_t index, std::size_t dimension) const {
    return (*points)(static_cast<Eigen::Index>(dimension), static_cast<Eigen::Index>(index));
  }
  template <class BoundingBox>
  bool kdtree_get_bbox(BoundingBox &) const {
    return false;
  }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, ColumnAdaptor>,
                                                 ColumnAdaptor, 3, int>;

// The k nearest below a distance bound: the bound is the worst distance until
// k points are found, so the search prunes every branch beyond it.
class BoundedNearestSet {
 public:
  BoundedNearestSet(int capacity, float bound, int *indices, float *distances)
      : capacity(capacity), bound(bound), indices(indices), distances(distances) {}

  // Starts from a known candidate.
  void seed(int index, float distance) { addPoint(distance, index); }

  float worstDist() const { return count < capacity ? bound : distances[capacity - 1]; }
  bool full() const { return count == capacity; }
  int size() const { return count; }

  bool addPoint(float distance, int index) {
    if (!(distance < worstDist())) return true;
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

struct PointKdTree::Index {
  explicit Index(const Eigen::Matrix3Xf &points)
      : adaptor{&points}, tree(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(12)) {}
  ColumnAdaptor adaptor;
  Tree tree;
};

PointKdTree::PointKdTree(const Eigen::Matrix3Xf &points) : index(new Index(points)) {}

PointKdTree::~PointKdTree() = default;

int PointKdTree::nearest(const Eigen::Vector3f &query, int k, float maxSquaredDistance,
                         int *indices, float *squaredDistances) const {
  if (k <= 0 || index->adaptor.points->cols() == 0) return 0;
  BoundedNearestSet result(k, maxSquaredDistance, indices, squaredDistances);
  index->tree.findNeighbors(result, query.data(), nanoflann::SearchParams(32, 0.0f, true));
  return result.size();
}

bool PointKdTree::nearestFrom(const Eigen::Vector3f &query, int hint, float maxSquaredDistance,
                              int &index, float &squaredDistance) const {
  const Eigen::Matrix3Xf &points = *this->index->adaptor.points;
  if (points.cols() == 0) return false;
  BoundedNearestSet result(1, maxSquaredDistance, &index, &squaredDistance);
  if (hint >= 0 && hint < points.cols())
    result.seed(hint, (points.col(hint) - query).squaredNorm());
  this->index->tree.findNeighbors(result, query.data(), nanoflann::SearchParams(32, 0.0f, true));
  return result.size() == 1;
}

Eigen::Index PointKdTree::size() const { return index->adaptor.points->cols(); }

}  // namespace slam
