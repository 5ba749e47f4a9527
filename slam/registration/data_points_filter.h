#ifndef ORVANDEL_SLAM_REGISTRATION_DATA_POINTS_FILTER_H_
#define ORVANDEL_SLAM_REGISTRATION_DATA_POINTS_FILTER_H_

// Filters that prepare a point cloud for registration, each changing the
// cloud in place: reducing it, or adding and checking descriptors.
//
// Clouds are in the sensor's frame when these run (the sensor at the
// origin), which the observation direction relies on.

#include <memory>

#include "slam/registration/icp_points.h"

namespace slam {

class DataPointsFilter {
 public:
  virtual ~DataPointsFilter() = default;
  virtual void filter(IcpPoints &cloud) = 0;
};

// Octree-grid reduction: the cloud's bounding box, made a cube, is halved
// recursively until a cell is at most `maxSizeByNode` across or holds a
// single point; each cell keeps its first point (with its descriptors), so
// the points kept are real measurements. Kept points stay in cloud order.
std::unique_ptr<DataPointsFilter> createOctreeGridFilter(float maxSizeByNode);

// Surface normals from the `knn` nearest points (the point itself included)
// closer than `maxDistance`: the direction of least spread of those points.
// A point with fewer than three such neighbours gets the normal (0, 0, 0).
// Adds (or replaces) the normals descriptor.
std::unique_ptr<DataPointsFilter> createSurfaceNormalFilter(int knn, float maxDistance);

// Adds the observation direction of every point: from the point towards the
// sensor at the origin.
std::unique_ptr<DataPointsFilter> createObservationDirectionFilter();

// Turns every normal to face its observation direction (towards the sensor).
// Needs both descriptors; without them the cloud is left alone.
std::unique_ptr<DataPointsFilter> createOrientNormalsFilter();

// Keeps, in order, the points whose normal has a component other than 0 (a
// NaN component counts as other). A cloud without normals stops the process
// with "RemovePointsWithoutNormalsDataPointsFilter: normals not found in
// descriptors.".
std::unique_ptr<DataPointsFilter> createRemovePointsWithoutNormalsFilter();

// A spectral reduction, approximated: surface normals from the local spread
// of the points (as the surface-normal filter, turned towards the sensor),
// points without a well-defined normal dropped, then at most `maxPoints`
// points kept, evenly spread over the cloud's order. The cloud's own normals
// are replaced.
std::unique_ptr<DataPointsFilter> createSpectralDecompositionFilter(int knn, float maxDistance,
                                                                    Eigen::Index maxPoints);

}  // namespace slam

#endif  // ORVANDEL_SLAM_REGISTRATION_DATA_POINTS_FILTER_H_
