#ifndef ORVANDEL_SLAM_REGISTRATION_POINT_KD_TREE_H_
#define ORVANDEL_SLAM_REGISTRATION_POINT_KD_TREE_H_

// A k-d tree over the columns of a 3 x N single-precision matrix, with
// nearest-neighbour queries bounded by a distance: points farther than the
// bound are never visited, which is what makes matching fast when most of a
// cloud lies away from the other.

#include <Eigen/Core>
#include <memory>

namespace slam {

class PointKdTree {
 public:
  // Keeps a reference to `points`, which must outlive the tree and not change.
  explicit PointKdTree(const Eigen::Matrix3Xf &points);
  ~PointKdTree();
  PointKdTree(const PointKdTree &) = delete;
  PointKdTree &operator=(const PointKdTree &) = delete;

  // Up to `k` nearest points whose squared distance from `query` is below
  // `maxSquaredDistance`, nearest first; returns how many were found.
  // `indices` and `squaredDistances` must hold k entries.
  int nearest(const Eigen::Vector3f &query, int k, float maxSquaredDistance, int *indices,
              float *squaredDistances) const;

 private:
  struct Index;
  std::unique_ptr<Index> index;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_REGISTRATION_POINT_KD_TREE_H_
