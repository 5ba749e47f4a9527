// Normal estimation and the filters built on it: the surface-normal filter
// and the approximated spectral reduction.

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <vector>

#include "slam/registration/data_points_filter.h"
#include "slam/registration/point_kd_tree.h"

namespace slam {
namespace {

// The normal of every point from its neighbourhood: the eigenvector of the
// smallest eigenvalue of the neighbours' covariance, i.e. the direction in
// which they spread least. Fewer than three neighbours within reach give
// (0, 0, 0).
Eigen::Matrix3Xf estimateNormals(const Eigen::Matrix3Xf &positions, int knn, float maxDistance) {
  // Columns start at zero, so any point that gets no normal (non-finite, too few neighbours, or
  // knn below 3 for the whole cloud) keeps (0, 0, 0).
  Eigen::Matrix3Xf normals = Eigen::Matrix3Xf::Zero(3, positions.cols());
  if (positions.cols() == 0 || knn < 3) return normals;
  const PointKdTree tree(positions);
  std::vector<int> indices(static_cast<std::size_t>(knn));
  std::vector<float> distances(static_cast<std::size_t>(knn));
  const float bound = maxDistance * maxDistance;
  for (Eigen::Index i = 0; i < positions.cols(); ++i) {
    const Eigen::Vector3f p = positions.col(i);
    if (!p.allFinite()) continue;
    // found is how many of the up to knn slots the tree filled; only those entries of indices are
    // read below.
    const int found = tree.nearest(p, knn, bound, indices.data(), distances.data());
    // Three points are the fewest that span a plane; with fewer, the covariance cannot single out
    // one flattest direction.
    if (found < 3) continue;
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (int j = 0; j < found; ++j) mean += positions.col(indices[static_cast<std::size_t>(j)]);
    mean /= static_cast<float>(found);
    Eigen::Matrix3f covariance = Eigen::Matrix3f::Zero();
    for (int j = 0; j < found; ++j) {
      const Eigen::Vector3f d = positions.col(indices[static_cast<std::size_t>(j)]) - mean;
      covariance += d * d.transpose();
    }
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    // computeDirect returns eigenvalues in increasing order, so column 0 is the direction of least
    // spread; its sign is arbitrary, and nothing here orients it.
    solver.computeDirect(covariance);
    normals.col(i) = solver.eigenvectors().col(0).normalized();
  }
  return normals;
}

// Replaces the normals with fresh estimates and leaves positions and observation directions as
// they are; the normals keep the eigen solver's arbitrary signs.
class SurfaceNormalFilter : public DataPointsFilter {
 public:
  SurfaceNormalFilter(int knn, float maxDistance) : knn(knn), maxDistance(maxDistance) {}

  void filter(IcpPoints &cloud) override {
    cloud.normals = estimateNormals(cloud.positions, knn, maxDistance);
    cloud.hasNormals = true;
  }

 private:
  int knn;
  float maxDistance;
};

// Estimates normals, drops points without one, turns the rest towards the origin and thins them
// evenly to at most maxPoints.
class SpectralDecompositionFilter : public DataPointsFilter {
 public:
  SpectralDecompositionFilter(int knn, float maxDistance, Eigen::Index maxPoints)
      : knn(knn), maxDistance(maxDistance), maxPoints(maxPoints) {}

  void filter(IcpPoints &cloud) override {
    cloud.normals = estimateNormals(cloud.positions, knn, maxDistance);
    cloud.hasNormals = true;
    // The cloud leaves this filter with positions and normals only.
    cloud.observationDirections.resize(3, 0);
    cloud.hasObservationDirections = false;
    std::vector<Eigen::Index> kept;
    for (Eigen::Index i = 0; i < cloud.size(); ++i) {
      Eigen::Vector3f normal = cloud.normals.col(i);
      // An exact zero marks a point estimateNormals gave up on; any computed normal has unit
      // length.
      if (normal.isZero(0.0f)) continue;
      // Towards the sensor at the origin.
      if (normal.dot(cloud.positions.col(i)) > 0.0f) cloud.normals.col(i) = -normal;
      kept.push_back(i);
    }
    const Eigen::Index count = static_cast<Eigen::Index>(kept.size());
    if (count > maxPoints) {
      std::vector<Eigen::Index> spread(static_cast<std::size_t>(maxPoints));
      for (Eigen::Index i = 0; i < maxPoints; ++i) {
        // Index i * count / maxPoints spreads the picks evenly: with 10 kept and maxPoints 4 it
        // takes positions 0, 2, 5 and 7. Because count exceeds maxPoints, the picks strictly
        // increase and never repeat.
        spread[static_cast<std::size_t>(i)] = kept[static_cast<std::size_t>(i * count / maxPoints)];
      }
      kept.swap(spread);
    }
    // kept lists surviving columns in ascending original order.
    cloud.keepColumns(kept);
  }

 private:
  int knn;
  float maxDistance;
  Eigen::Index maxPoints;
};

}  // namespace

std::unique_ptr<DataPointsFilter> createSurfaceNormalFilter(int knn, float maxDistance) {
  return std::make_unique<SurfaceNormalFilter>(knn, maxDistance);
}

std::unique_ptr<DataPointsFilter> createSpectralDecompositionFilter(int knn, float maxDistance,
                                                                    Eigen::Index maxPoints) {
  return std::make_unique<SpectralDecompositionFilter>(knn, maxDistance, maxPoints);
}

}  // namespace slam
