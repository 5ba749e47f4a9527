#ifndef ORVANDEL_SLAM_MAP_MAP_CULLING_H_
#define ORVANDEL_SLAM_MAP_MAP_CULLING_H_

// Keeps the map small: removes weakly supported map points of key frames that
// have left the newest part of the chain, and bounds the number of key frames
// by removing the oldest. The mapping step calls it after deciding whether to
// keep a key frame: first on the previous key frame, then, when that one is
// kept, the map-wide pass.

#include <memory>

#include "slam/map/map.h"

namespace odometry {
struct SlamParameters;
}

namespace slam {

class MapCulling {
 public:
  // Reads `cullingKeyFrameLag`, `minMapPointObservers` and `maxKeyFrames`;
  // the parameters must outlive the culling.
  static std::unique_ptr<MapCulling> create(const odometry::SlamParameters &parameters);

  virtual ~MapCulling() = default;

  // Removes the key frame's map points (staged included) that fewer than two
  // key frames observe and that have no descriptors.
  virtual void cullKeyFrameMapPoints(Map &map, const KeyFrame &keyFrame) = 0;

  // Skips the `cullingKeyFrameLag` newest key frames and removes, from the
  // next one's map points, those with descriptors that fewer than
  // `minMapPointObservers` key frames observe. Then, when the map holds more
  // than `maxKeyFrames` key frames (0: no limit), removes the oldest and
  // returns true. With no key frame left after the skipped ones, nothing
  // happens and the answer is false.
  virtual bool cullMap(Map &map) = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_MAP_MAP_CULLING_H_
