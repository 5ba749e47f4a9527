/*
 * Presents a key frame's shared point cloud through the host's interface. Positions and normals
 * come straight from the cloud's arrays, with bounds-checked single reads through entry. Colours
 * are read per point through getRGB24 and, on request, packed into the rgb buffer, which is built
 * once and reused.
 */
#include "slam/engine/point_cloud_wrapper.h"

#include <algorithm>
#include <stdexcept>

namespace slam {
namespace {

orvandel::Vector3f entry(const std::vector<Eigen::Vector3f> &list, std::uint64_t index) {
  // Checked before indexing, so a bad index throws the message the tests compare.
  if (index >= list.size()) throw std::out_of_range("invalid vector subscript");
  const Eigen::Vector3f &v = list[index];
  return {v.x(), v.y(), v.z()};
}

}  // namespace

PointCloudWrapper::PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud)
    : cloud(std::move(cloud)) {}

std::size_t PointCloudWrapper::size() const { return cloud->points.size(); }

bool PointCloudWrapper::empty() const { return cloud->points.empty(); }

bool PointCloudWrapper::hasNormals() const { return !cloud->normals.empty(); }

bool PointCloudWrapper::hasColors() const { return !cloud->colors.empty(); }

orvandel::Vector3f PointCloudWrapper::getPosition(std::uint64_t index) const {
  return entry(cloud->points, index);
}

orvandel::Vector3f PointCloudWrapper::getNormal(std::uint64_t index) const {
  return entry(cloud->normals, index);
}

std::array<std::uint8_t, 3> PointCloudWrapper::getRGB24(std::uint64_t index) const {
  std::array<std::uint8_t, 3> rgb24 = {0, 0, 0};
  // Tested before the bound, so a colourless cloud answers black for any index.
  if (cloud->colors.empty()) return rgb24;
  if (index >= cloud->colors.size()) throw std::out_of_range("invalid vector subscript");
  cloud->colors.getRgb(index, rgb24);
  return rgb24;
}

const float *PointCloudWrapper::getPositionData() const {
  return cloud->points.empty() ? nullptr : cloud->points.front().data();
}

const float *PointCloudWrapper::getNormalData() const {
  return cloud->normals.empty() ? nullptr : cloud->normals.front().data();
}

const std::uint8_t *PointCloudWrapper::getRGB24Data() const {
  // Returns before call_once, so a colourless cloud never fills the buffer.
  if (cloud->colors.empty()) return nullptr;
  std::call_once(rgbOnce, [this] {
    // One entry per point, so a reader may take size() triples; points
    // beyond the colour column stay black.
    rgb.assign(3 * size(), 0);
    // Stops at the shorter list; with three points coloured (i,20,200+i) the buffer is
    // 0,20,200,1,20,201,2,20,202.
    const std::size_t colored = std::min(size(), cloud->colors.size());
    for (std::size_t i = 0; i < colored; ++i) {
      const std::array<std::uint8_t, 3> rgb24 = getRGB24(i);
      std::copy(rgb24.begin(), rgb24.end(), rgb.begin() + 3 * i);
    }
  });
  return rgb.data();
}

}  // namespace slam
