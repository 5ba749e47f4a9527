#ifndef ORVANDEL_SLAM_REGISTRATION_MULTIWAY_REGISTRATION_H_
#define ORVANDEL_SLAM_REGISTRATION_MULTIWAY_REGISTRATION_H_

// Corrects the whole map with its key frames' point clouds. The key-frame
// chain is cut into groups of consecutive key frames (multiwaySegmentKeyFrames
// each), every group's clouds are merged into one through the odometry
// constraints, and every pair of groups that are not neighbours in the chain
// and whose clouds lie within multiwayMaxDistance of each other is registered
// by ICP. Each accepted registration becomes a loop-closure link between the
// groups' first key frames; the map is then solved as a whole with those
// links and its existing constraints on a private copy, and written back.
//
// Neighbouring groups are never registered: their odometry constraint joins
// them already.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "slam/map/map.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class MultiwayRegistration {
 public:
  // The parameters must outlive the object.
  static std::unique_ptr<MultiwayRegistration> create(const odometry::Parameters &parameters);

  virtual ~MultiwayRegistration() = default;

  // True when the map was solved and written back; false, leaving the map
  // untouched, with fewer than two groups, without any accepted registration
  // or when the solver failed.
  virtual bool run(Map &map) = 0;
};

// The sizes of the groups that `keyFrameCount` key frames in id order are
// cut into: a key frame opens a new group when the last one holds at least
// `groupSize` key frames and at least `groupSize` key frames (itself
// included) remain. Every group but the last has `groupSize` key frames; the
// last has between `groupSize` and 2 `groupSize` - 1 (all of them when there
// are fewer).
std::vector<std::size_t> multiwayGroupSizes(std::size_t keyFrameCount, std::uint32_t groupSize);

}  // namespace slam

#endif  // ORVANDEL_SLAM_REGISTRATION_MULTIWAY_REGISTRATION_H_
