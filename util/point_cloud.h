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

// The mean of the positions, as a cloud's centroid holds it: summed in double
// precision, divided in single precision; zero without any position.
inline Eigen::Vector3f centroidOf(const std::vector<Eigen::Vector3f> &points) {
  if (points.empty()) return Eigen::Vector3f::Zero();
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3f &point : points) sum += point.cast<double>();
  return Eigen::Vector3f(sum.cast<float>() / static_cast<float>(points.size()));
}

}  // namespace util

#endif  // ORVANDEL_UTIL_POINT_CLOUD_H_
