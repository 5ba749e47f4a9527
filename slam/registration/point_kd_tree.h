#ifndef ORVANDEL_SLAM_REGISTRATION_POINT_KD_TREE_H_
#define ORVANDEL_SLAM_REGISTRATION_POINT_KD_TREE_H_

// A k-d tree over the columns of a 3 x N single-precision matrix, with
// nearest-neighbour queries bounded by a distance: points farther than the
// bound are never visited, which is what makes matching fast when most of a
// cloud lies away from the other.
//
// Optionally the points are also binned into a regular grid of cubic cells,
// for queries that start from a good guess: all points nearer than the guess
// lie in the few cells around the query, which are read directly instead of
// descending the tree.

#include <Eigen/Core>
#include <memory>

namespace slam {

class PointKdTree {
 public:
  // Keeps a reference to `points`, which must outlive the tree and not change.
  // With `gridCell` > 0 the grid of that cell size (metres) is built too.
  explicit PointKdTree(const Eigen::Matrix3Xf &points, float gridCell = 0.0f);
  ~PointKdTree();
  PointKdTree(const PointKdTree &) = delete;
  PointKdTree &operator=(const PointKdTree &) = delete;

  // Up to `k` nearest points whose squared distance from `query` is below
  // `maxSquaredDistance`, nearest first; returns how many were found.
  // `indices` and `squaredDistances` must hold k entries.
  int nearest(const Eigen::Vector3f &query, int k, float maxSquaredDistance, int *indices,
              float *squaredDistances) const;

  // The nearest point below the bound, searched from a guess: `hint` (an
  // index of the tree's points, or -1) bounds the search by its own distance
  // first, which prunes most of the tree when the guess is good, as the
  // previous match of a point moved a little is. The answer is the same as
  // without the guess (between equally near points either may be given).
  // False when no point lies below the bound.
  bool nearestFrom(const Eigen::Vector3f &query, int hint, float maxSquaredDistance, int &index,
                   float &squaredDistance) const;

  Eigen::Index size() const;

 private:
  struct Index;
  std::unique_ptr<Index> index;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_REGISTRATION_POINT_KD_TREE_H_
