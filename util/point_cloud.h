#ifndef ORVANDEL_UTIL_POINT_CLOUD_H_
#define ORVANDEL_UTIL_POINT_CLOUD_H_

// A point cloud in one camera's frame: positions, optional normals (one per
// point when filled), optional colours and the centroid of the positions.

#include <Eigen/Core>
#include <vector>

#include "util/point_colors.h"

namespace util {

struct PointCloud {
  std::vector<Eigen::Vector3f> points;
  std::vector<Eigen::Vector3f> normals;
  PointColors colors;
  Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
};

}  // namespace util

#endif  // ORVANDEL_UTIL_POINT_CLOUD_H_
