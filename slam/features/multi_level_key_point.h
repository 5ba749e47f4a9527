#ifndef ORVANDEL_SLAM_FEATURES_MULTI_LEVEL_KEY_POINT_H_
#define ORVANDEL_SLAM_FEATURES_MULTI_LEVEL_KEY_POINT_H_

// An ORB corner of a key frame's first image with every descriptor that
// stands for it: the same corner found on several pyramid levels may be
// gathered into one key point, one descriptor per detection.

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <vector>

namespace slam {

struct MultiLevelKeyPoint {
  struct LevelDescriptor {
    std::array<std::uint8_t, 32> descriptor = {};
    // Pyramid level of the detection, 0 = full resolution.
    std::int32_t level = 0;
    // Orientation of the corner in degrees, [0, 360).
    float angle = 0.0f;
  };

  // Pixel of the first detection in the full-resolution image.
  Eigen::Vector2f position = Eigen::Vector2f::Zero();
  // One entry per gathered detection, in detection order; never empty.
  std::vector<LevelDescriptor> descriptors;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_FEATURES_MULTI_LEVEL_KEY_POINT_H_
