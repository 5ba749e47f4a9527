#ifndef ORVANDEL_TRACKER_CAMERA_DESCRIPTOR_FEATURES_H_
#define ORVANDEL_TRACKER_CAMERA_DESCRIPTOR_FEATURES_H_

// Key points with binary descriptors that arrive with a frame and that the
// descriptor tracker follows instead of optical-flow tracks.

#include <array>
#include <cstdint>

namespace tracker {

struct OrbDescriptorFeature {
  float x = 0.0f;
  float y = 0.0f;
  std::array<std::uint8_t, 32> descriptor = {};  // 256 bits
};

}  // namespace tracker

namespace odometry {

struct FreakDescriptorFeature {
  std::array<std::uint8_t, 64> descriptor = {};  // 512 bits
  float x = 0.0f;
  float y = 0.0f;
  float attribute = 0.0f;  // carried unchanged from the input
  float size = 0.0f;
  float response = -1.0f;  // -1 for key points that come from the input
};

}  // namespace odometry

#endif  // ORVANDEL_TRACKER_CAMERA_DESCRIPTOR_FEATURES_H_
