#ifndef ORVANDEL_TRACKER_FEATURES_DESCRIPTOR_OBSERVATION_H_
#define ORVANDEL_TRACKER_FEATURES_DESCRIPTOR_OBSERVATION_H_

// One binary descriptor of a point with the geometry of the view it was taken
// from. The map keeps them per map point; the descriptor tracker makes them
// for its tracks, which is why they live beside the trackers, the lowest layer
// that makes them.

#include <array>
#include <cstddef>
#include <cstdint>

namespace slam {

class DescriptorObservation {
 public:
  virtual const std::uint8_t *descriptor() const = 0;
  virtual ~DescriptorObservation() = default;

  // Unit vector from the observing camera towards the point, map coordinates.
  std::array<float, 3> direction = {{0.0f, 0.0f, 0.0f}};
  // Scale of the key point the descriptor was computed at.
  float scale = 0.0f;
  // Logarithm of the point's distance relative to focal length and scale;
  // -1 where no distance is known.
  float logDistance = -1.0f;
};

// An observation holding its N descriptor bytes (32 for ORB, 64 for FREAK).
template <std::size_t N>
class DescriptorObservationImpl final : public DescriptorObservation {
 public:
  const std::uint8_t *descriptor() const override { return bytes.data(); }

  std::array<std::uint8_t, N> bytes = {};
};

}  // namespace slam

#endif  // ORVANDEL_TRACKER_FEATURES_DESCRIPTOR_OBSERVATION_H_
