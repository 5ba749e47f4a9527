#ifndef ORVANDEL_SLAM_ENGINE_POINT_CLOUD_WRAPPER_H_
#define ORVANDEL_SLAM_ENGINE_POINT_CLOUD_WRAPPER_H_

// A key frame's point cloud as the host sees it, shared with the key frame
// rather than copied.

#include <memory>
#include <mutex>
#include <vector>

#include "orvandel/mapping.h"
#include "util/point_cloud.h"

namespace slam {

class PointCloudWrapper : public orvandel::mapping::PointCloud {
 public:
  explicit PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud);

  std::size_t size() const override;
  bool empty() const override;
  bool hasNormals() const override;
  bool hasColors() const override;
  // Throw std::out_of_range "invalid vector subscript" past the end of their
  // list.
  orvandel::Vector3f getPosition(std::uint64_t index) const override;
  orvandel::Vector3f getNormal(std::uint64_t index) const override;
  // A gray colour repeated into all three bytes; (0, 0, 0) for a cloud
  // without colours; std::out_of_range past the end of the colours.
  std::array<std::uint8_t, 3> getRGB24(std::uint64_t index) const override;
  const float *getPositionData() const override;
  const float *getNormalData() const override;
  // Three bytes per point, made on the first call and kept; null without
  // colours.
  const std::uint8_t *getRGB24Data() const override;

 private:
  std::shared_ptr<const util::PointCloud> cloud;
  mutable std::once_flag rgbOnce;
  mutable std::vector<std::uint8_t> rgb;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_POINT_CLOUD_WRAPPER_H_
