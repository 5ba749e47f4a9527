#ifndef ORVANDEL_TRACKER_FEATURES_TRACKER_OUTPUT_H_
#define ORVANDEL_TRACKER_FEATURES_TRACKER_OUTPUT_H_

// What one tracking step hands to the odometry: the tracks and, from the
// descriptor tracker, the descriptors of their observations. The tracker
// control's per-frame output record extends it with its own fields.

#include <array>
#include <cstdint>
#include <vector>

#include "tracker/camera/track.h"

namespace tracker {

// The geometry fields of a stored descriptor (20 bytes).
struct DescriptorRecord {
  std::array<float, 3> direction = {{0.0f, 0.0f, 0.0f}};
  float scale = 0.0f;
  float logDistance = -1.0f;
};
static_assert(sizeof(DescriptorRecord) == 20, "descriptor records are 20-byte records");

// Where the descriptor of one observation of a feature is: its entry in
// descriptorRecords (and row in descriptorData), when present.
struct DescriptorSlot {
  bool present = false;
  std::uint64_t index = 0;
};

struct TrackerOutput {
  std::vector<Feature> features;
  // Bytes per descriptor (32 or 64); 0 when no descriptor was written.
  std::uint64_t descriptorSize = 0;
  std::vector<DescriptorRecord> descriptorRecords;
  // One row of descriptorSize bytes per descriptorRecords entry.
  std::vector<std::uint8_t> descriptorData;
  // One entry per features entry: the first and the second observation.
  std::vector<std::array<DescriptorSlot, 2>> featureDescriptors;

  void clear() {
    features.clear();
    descriptorSize = 0;
    descriptorRecords.clear();
    descriptorData.clear();
    featureDescriptors.clear();
  }
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_TRACKER_OUTPUT_H_
