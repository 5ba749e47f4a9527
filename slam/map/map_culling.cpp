/*
 * Implements the two culling passes behind a factory. The per-key-frame pass drops points with
 * fewer than two observers and no descriptors. The map-wide pass drops the examined key frame's
 * descriptor-bearing points below `minMapPointObservers` observers, then trims the oldest key
 * frame. Both passes collect ids into a reused set first, then remove them in one bulk call.
 */
#include "slam/map/map_culling.h"

#include <algorithm>

#include "parameters/parameters.h"

namespace slam {
namespace {

class MapCullingImpl final : public MapCulling {
 public:
  explicit MapCullingImpl(const odometry::SlamParameters &parameters) : parameters(parameters) {}

  void cullKeyFrameMapPoints(Map &map, const KeyFrame &keyFrame) override {
    // Ids are collected first because removing a point changes the list that `keyFrameMapPoints`
    // returns while it is being walked.
    culled.clear();
    for (std::int32_t id : map.keyFrameMapPoints(keyFrame.id)) {
      map.mapPoint(id, true);  // must exist
      if (map.observerCount(id) < 2 && !map.hasDescriptors(id)) culled.insert(id);
    }
    map.removeMapPoints(culled, true);
  }

  bool cullMap(Map &map) override {
    const KeyFrame *examined = nullptr;
    // A negative lag counts as 0, so the newest key frame is examined. With six key frames and lag
    // 3, frames 6, 5 and 4 are skipped and 3 is examined.
    std::int64_t skip = std::max<std::int64_t>(parameters.cullingKeyFrameLag, 0);
    for (const KeyFrame &keyFrame : map.keyFramesReversed()) {
      if (skip-- > 0) continue;
      examined = &keyFrame;
      break;
    }
    if (examined == nullptr) return false;

    culled.clear();
    const std::int64_t least = parameters.minMapPointObservers;
    for (std::int32_t id : map.keyFrameMapPoints(examined->id)) {
      map.mapPoint(id, true);  // must exist
      if (static_cast<std::int64_t>(map.observerCount(id)) < least && map.hasDescriptors(id)) {
        culled.insert(id);
      }
    }
    map.removeMapPoints(culled, true);

    if (parameters.maxKeyFrames != 0 && map.keyFrameCount() > parameters.maxKeyFrames) {
      // Only one key frame goes per call, even when the count exceeds the bound by more.
      map.removeKeyFrame(map.keyFrames().begin()->id, false);
      return true;
    }
    return false;
  }

 private:
  const odometry::SlamParameters &parameters;
  // Reused across calls and cleared at the start of each pass.
  IdSet culled;
};

}  // namespace

std::unique_ptr<MapCulling> MapCulling::create(const odometry::SlamParameters &parameters) {
  return std::make_unique<MapCullingImpl>(parameters);
}

}  // namespace slam
