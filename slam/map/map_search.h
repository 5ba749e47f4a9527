#ifndef ORVANDEL_SLAM_MAP_MAP_SEARCH_H_
#define ORVANDEL_SLAM_MAP_MAP_SEARCH_H_

// Neighbourhood questions about a map: which key frames share map points with
// a key frame (its covisible key frames), which map points those key frames
// see (its local map), which key frames follow a key frame, and which key
// frame with a point cloud lies nearest to one. Also the full consistency
// check of the map's tables.
//
// A search keeps no map data, only scratch containers, so one instance serves
// any map; it is not re-entrant (a callback must not use the same instance).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "slam/map/map.h"

namespace slam {

class MapSearch {
 public:
  using IdCallback = std::function<void(std::int32_t)>;

  static std::unique_ptr<MapSearch> create();

  virtual ~MapSearch() = default;

  // Calls `callback` once per key frame other than `keyFrame` that observes
  // at least `leastShared` of its map points (counted over its map-point
  // list, so a point listed twice counts twice), in increasing id order.
  virtual void findCovisibleKeyFrames(const Map &map, const KeyFrame &keyFrame,
                                      const IdCallback &callback, std::int32_t leastShared) = 0;

  // Calls `callback` once per map point seen by a committed covisible key
  // frame (at least `leastShared` shared points), walking those key frames in
  // increasing id order and their map points in list order. Without
  // `includeOwn`, the key frame's own map points are never reported.
  virtual void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame,
                                           const IdCallback &callback, bool includeOwn,
                                           std::int32_t leastShared) = 0;

  // Returns when every table of the map agrees with the others; otherwise
  // stops the process with "x:" and the number of the first failed test:
  //   per committed key frame, in id order:
  //     76 its id is its key; 78 every map point it lists exists (staged
  //     included); 79 the map holds its observation of each; 83 every map
  //     point of its local map exists; with a previous key frame: 87 a
  //     smaller id, 90 the map's committed record of that id, 92 it is not
  //     the first key frame, 95 the previous is the key frame just before it;
  //     without: 97 it is the first key frame (times are not checked: a
  //     session whose clock restarts adds key frames with earlier times);
  //   for the staging key frame: 103 every map point it lists exists, 104 the
  //     map holds each observation; 108 its previous is the committed record
  //     of that id, 109 and the newest committed key frame; 111 without a
  //     previous, there are no committed key frames;
  //   per committed map point, in id order: 116 its id is its key; for each
  //     observer: 120 it is a committed or the staging key frame, 125 it
  //     lists the point at most once, 127 the point found by its id is this
  //     record, 130 the observer lists the point.
  virtual void fullConsistencyCheck(const Map &map) = 0;

  // The first `count` committed key frames with an id above the key frame's,
  // in increasing id order.
  virtual std::vector<const KeyFrame *> keyFramesAfter(const Map &map, const KeyFrame &keyFrame,
                                                       std::uint64_t count) = 0;

  // Of the candidates (staging key frame included) other than `keyFrame`
  // that carry a point cloud, the one whose cloud centroid in the map lies
  // nearest to that of `keyFrame`, strictly within `largestDistance`; the
  // first of equally near ones. Null for a negative distance, no candidates
  // or none within reach. `keyFrame` must carry a point cloud.
  virtual const KeyFrame *findNearestKeyFrameWithPointCloud(
      const Map &map, const std::vector<std::uint32_t> &candidates, const KeyFrame &keyFrame,
      float largestDistance) = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_MAP_MAP_SEARCH_H_
