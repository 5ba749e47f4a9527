#ifndef ORVANDEL_SLAM_FEATURES_MAP_POINT_CREATOR_H_
#define ORVANDEL_SLAM_FEATURES_MAP_POINT_CREATOR_H_

// Gives a new key frame its visual map points when the mapping works with its
// own ORB key points: detects multi-level key points on the first camera's
// image, lends their descriptors to the map points key-frame creation made
// from tracked features, triangulates new map points (from the previous key
// frame with one camera, from the second camera with two), matches key points
// outside the stereo overlap against the local map, and finally re-links the
// key frame's fresh single-view map points to local-map points found by
// reprojection.
//
// Without a detector (the tracker delivers descriptors itself, or
// `orbFeatureCount` is 0) it makes nothing.

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "util/transform.h"

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
struct Feature;
}  // namespace tracker

namespace slam {

class Camera;
class DebugPublisher;
struct KeyFrame;
class Map;

class MapPointCreator {
 public:
  // Track id -> map-point id, or map-point id -> track id.
  using IdTable = absl::flat_hash_map<std::int32_t, std::int32_t>;

  // `nextMapPointId` is the counter shared with key-frame creation; the first
  // frame set (which must have a frame to track) fixes the image size, the
  // stereo pair and whether a detector and a triangulator are made. The
  // counter, the parameters and the publisher (may be null) must outlive the
  // creator.
  static std::unique_ptr<MapPointCreator> create(std::int32_t *nextMapPointId,
                                                 const tracker::FrameSet &firstFrameSet,
                                                 const odometry::Parameters &parameters,
                                                 DebugPublisher *debugPublisher);

  virtual ~MapPointCreator() = default;

  // Makes the key frame's ORB map points and returns how many were made by
  // triangulation and overlap matching. `features` (may be null) are the
  // tracker's tracks of the key frame; the tables give the map point that
  // key-frame creation made or kept for each track and back. `relativePose`
  // maps the previous key frame's frame into this one's. With
  // `searchLocalMap`, fresh map points are then re-linked to local-map points
  // (not counted).
  virtual std::uint64_t createMapPoints(Map &map, KeyFrame &keyFrame,
                                        const tracker::FrameSet &frameSet,
                                        const std::vector<tracker::Feature> *features,
                                        const Camera &camera, float focalLength,
                                        std::int32_t secondCameraId, IdTable &trackToMapPoint,
                                        IdTable &mapPointToTrack, bool searchLocalMap,
                                        const util::SE3 &relativePose, bool merge) = 0;

  // Debug flag of a map point in the map publication: always false.
  virtual bool debugMatchFlag(std::int32_t mapPointId) const = 0;

  // Re-links the key frame's map points that only it observes (and, with
  // `skipTracked`, that no track holds) to the local-map points of
  // `reference` (the key frame's previous one, or the key frame itself, when
  // null) that match them by reprojection: the observation moves to the
  // local-map point and the fresh point goes; with `merge`, the fresh point
  // instead takes the local-map point's place and observers. Returns how many
  // were re-linked.
  virtual std::uint64_t searchLocalMapByReprojection(
      Map &map, KeyFrame &keyFrame, const KeyFrame *reference, const tracker::FrameSet &frameSet,
      const IdTable &mapPointToTrack, const Camera &camera, bool skipTracked, bool merge) = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_FEATURES_MAP_POINT_CREATOR_H_
