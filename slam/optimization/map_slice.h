#ifndef ORVANDEL_SLAM_OPTIMIZATION_MAP_SLICE_H_
#define ORVANDEL_SLAM_OPTIMIZATION_MAP_SLICE_H_

// The part of a map that one optimisation covers: an ordered list of cameras,
// key frames and map points, the subset held constant, and an optional gauge
// key frame. The map optimiser turns a slice into parameter blocks in list
// order. `Builder` assembles a slice from a map; `copyToMap` copies the
// sliced part of a map into a private work map, and `writeBack` copies a
// solved map back, carrying map points that were not in the slice along with
// the key frames that moved.
//
// A slice names records by id and holds no pointers into a map: it stays
// valid as long as those ids exist in the map it is used with.

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "slam/map/map.h"

namespace slam {

class MapSlice {
 public:
  enum Kind : std::int32_t { kMapPoint = 0, kKeyFrame = 1, kCamera = 2 };

  struct Element {
    std::int32_t kind = kMapPoint;
    std::int32_t id = 0;
    bool operator==(const Element &other) const { return kind == other.kind && id == other.id; }
  };

  // Hashed as the single 32-bit value (kind << 25) + id.
  struct ElementHash {
    std::size_t operator()(const Element &element) const;
  };
  using ElementSet = absl::flat_hash_set<Element, ElementHash>;

  // Which map points to take when they are taken from the map.
  struct MapPointFilter {
    // Accepted points are also held constant.
    bool asConstant = false;
    // When not 0, the point must have at least this many observers.
    std::uint32_t minObservers = 0;
    // 0: no requirement; 1: the point must have descriptors; any other
    // value: it must have none.
    std::int32_t descriptorRequirement = 0;
  };

  // What `writeBack` reads and updates; its owner keeps it between calls.
  struct WriteBackSettings {
    Map *source = nullptr;       // the solved map
    Map *destination = nullptr;  // the map receiving the result (may be the source)
    // A variable key frame carries the map points it observes when it moved
    // by at least this much (both <= 0: every key frame carries them).
    float minTranslation = 0.0f;      // metres
    float minRotationDegrees = 0.0f;  // degrees
    // Carried points move with their key frame; otherwise they are placed
    // again from their observed depth.
    bool moveMapPointsRigidly = false;
    // Every key frame's odometry pose follows its map pose's change (its
    // heading and position; the odometry keeps its own vertical), so that
    // the odometry prior of later solves holds the key frame where this
    // solve put it instead of pulling it back.
    bool carryOdometryPoses = false;
    IdSet writtenMapPoints;
    std::uint32_t movedMapPointCount = 0;
    std::uint32_t movedKeyFrameCount = 0;
  };

  class Builder;

  // Empties the lists, no gauge key frame, both flags set.
  void clear();

  // A copy of `given` when it is not null and lists something. Otherwise
  // every camera, then every key frame, then every map point of the map,
  // each group in increasing id order; with an empty `given`, its constant
  // elements are taken too (not its gauge or flags).
  void assignFromMap(const Map &map, const MapSlice *given);

  // Empties `work` and copies the sliced records into it: key frames
  // (sharing their point clouds), map points with their descriptors, cameras
  // (their models cloned). Then, per key frame of `work` in id order: its
  // previous key frame when sliced too, with the constraint between them;
  // its observations of sliced map points (none of constant points when the
  // key frame is constant); when variable, its landmarks and landmark
  // observations; its links to sliced key frames (none to constant ones when
  // it is constant); its attachments. Every element must exist in `source`.
  void copyToMap(const Map &source, Map &work) const;

  // Copies the solved records back: positions of variable sliced map points;
  // then per sliced key frame, in slice order, the map points it observes in
  // the destination that were not written yet (moved along when it carries
  // them, only claimed when it is constant), its links (a weight that exists
  // in the destination is clamped to [0, 1], a new link is copied whole) and
  // its map pose.
  void writeBack(WriteBackSettings &settings) const;

  std::vector<Element> elements;
  ElementSet constantElements;
  std::int32_t gaugeKeyFrame = -1;
  // Set by `clear`; the bundle adjuster clears the first.
  bool firstFlag = true;
  bool secondFlag = true;
};

// Assembles a slice from a map with duplicate control and pruning. Reused:
// `reset`, add, prune, `build`; after `build` it holds no map.
class MapSlice::Builder {
 public:
  using WeightFunction = std::function<float(std::int32_t mapPoint, const Builder &builder)>;

  static std::unique_ptr<Builder> create();

  // Binds the builder to the map and empties the slice and the id sets.
  void reset(Map &map);
  // The map given to `reset` (null after `build`).
  const Map *map() const { return map_; }

  // Every camera of the map, in id order; with `constant` held constant too.
  void addCameras(bool constant);
  // Every committed key frame in id order, then, with `withStaging`, the
  // staging key frame when there is one.
  void addKeyFrames(bool withStaging);
  // No duplicate check.
  void addKeyFrame(std::int32_t id);
  void addConstantKeyFrame(std::int32_t id);
  void addKeyFrameIfAbsent(std::int32_t id);
  // No duplicate check.
  void addMapPoint(std::int32_t id);
  // The key frame's map points, in list order, that are not in the slice yet.
  void addObservedMapPoints(std::int32_t keyFrameId);
  // Every committed map point passing the filter, in id order; no duplicate
  // check.
  void addMapPoints(const MapPointFilter &filter);
  // The map points of the key frame's observations, in order, that are not
  // in the slice yet and pass the filter.
  void addKeyFrameMapPoints(std::int32_t keyFrameId, const MapPointFilter &filter);
  void setConstant(Element element, bool constant);
  void setKeyFrameConstant(std::int32_t id, bool constant);

  std::size_t keyFrameCount() const { return keyFrameIds.size(); }
  std::size_t mapPointCount() const { return mapPointIds.size(); }
  bool hasKeyFrame(std::int32_t id) const { return keyFrameIds.contains(id); }
  bool hasMapPoint(std::int32_t id) const { return mapPointIds.contains(id); }

  // Moves cameras and key frames to the front (keeping their order); then,
  // unless `minObservers` is 0, drops the map points that are not constant
  // and have fewer than `minObservers` observers among the sliced key frames.
  void removeWeakMapPoints(std::uint32_t minObservers);
  // Keeps the `count` map points of greatest weight (between equal weights,
  // the greater id); nothing happens when `count` is 0 or not below the
  // number of map points. The constant set is left alone.
  void keepBestMapPoints(std::uint32_t count, const WeightFunction &weight);

  // `out` becomes a copy of the slice; the builder lets go of the map.
  void build(MapSlice &out);

 private:
  bool passes(std::int32_t mapPoint, const MapPointFilter &filter) const;
  void takeMapPoint(std::int32_t mapPoint, bool constant);

  Map *map_ = nullptr;
  MapSlice slice;
  IdSet mapPointIds;
  IdSet keyFrameIds;
  std::vector<std::pair<std::int32_t, float>> weights;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_MAP_SLICE_H_
