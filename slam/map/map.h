#ifndef ORVANDEL_SLAM_MAP_MAP_H_
#define ORVANDEL_SLAM_MAP_MAP_H_

// The map: key frames, map points, cameras, landmarks, the observations that
// connect key frames to map points and landmarks, descriptor observations of
// map points, odometry constraints, loop-closure links and key-frame
// attachments. The map keeps its index tables consistent itself: removing a
// key frame removes its observations, and a map point or landmark that loses
// its last observer goes with it.
//
// A key frame under construction is the staging key frame: begun, filled with
// map points and observations, then committed into the map or discarded. Map
// points made for it (`addNewMapPoint`) wait in a staged table until commit;
// its observations, lists and attachments live in the shared tables under its
// id from the start.
//
// The map never assigns ids: key-frame ids come from key-frame creation,
// map-point ids from map-point creation.
//
// Lookups come in three forms: checked ones (named after the record, e.g.
// `keyFrame`) that raise std::out_of_range for a missing id, a precondition of
// their callers; `find...` forms that return null; and the `has...` tests.
// Ranges over observations, landmark observations and descriptors walk the
// key frame's (or map point's) list by index and look each element up when
// dereferenced: the list must not change while such a range is in use.
//
// References and pointers to records stay valid while other records are
// added or removed (key frames point to their previous key frame).
//
// No locks: one thread at a time uses a map, even for reading
// (`sortedObservers` returns a shared scratch buffer).

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "slam/map/camera.h"
#include "slam/map/map_records.h"
#include "slam/map/range.h"
#include "tracker/features/descriptor_observation.h"

namespace slam {

using IdSet = absl::flat_hash_set<std::int32_t>;

class Map;

// Iterates over the descriptor observations of one map point (32- or 64-byte
// descriptors), by index.
template <class Value>
class DescriptorIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::remove_const_t<Value>;
  using difference_type = std::ptrdiff_t;
  using pointer = Value *;
  using reference = Value &;
  using List32 = std::vector<DescriptorObservationImpl<32>>;
  using List64 = std::vector<DescriptorObservationImpl<64>>;

  DescriptorIterator() = default;
  DescriptorIterator(const void *list, bool wide, std::size_t index)
      : list(list), wide(wide), index(index) {}

  reference operator*() const {
    if (wide) return const_cast<List64 *>(static_cast<const List64 *>(list))->at(index);
    return const_cast<List32 *>(static_cast<const List32 *>(list))->at(index);
  }
  pointer operator->() const { return &**this; }
  DescriptorIterator &operator++() {
    ++index;
    return *this;
  }
  DescriptorIterator operator++(int) {
    DescriptorIterator copy = *this;
    ++index;
    return copy;
  }
  bool operator==(const DescriptorIterator &other) const {
    return list == other.list && index == other.index;
  }
  bool operator!=(const DescriptorIterator &other) const { return !(*this == other); }

 private:
  const void *list = nullptr;
  bool wide = false;
  std::size_t index = 0;
};

class Map {
 public:
  using KeyFrameTable = std::map<std::int32_t, KeyFrame>;
  using MapPointTable = std::map<std::int32_t, MapPoint>;
  using LandmarkTable = std::map<std::int32_t, Landmark>;
  using CameraTable = std::map<std::int32_t, Camera>;
  // Links leaving one key frame, by `to`.
  using LinkTable = std::map<std::int32_t, LoopClosureLink>;
  using AttachmentList = std::vector<KeyFrameAttachment>;

  using KeyFrameIterator = ValueIterator<KeyFrameTable::iterator, KeyFrame>;
  using ConstKeyFrameIterator = ValueIterator<KeyFrameTable::const_iterator, const KeyFrame>;
  using KeyFrameRange = Range<KeyFrameIterator>;
  using ConstKeyFrameRange = Range<ConstKeyFrameIterator>;
  using KeyFrameReverseRange = Range<std::reverse_iterator<KeyFrameIterator>>;
  using ConstKeyFrameReverseRange = Range<std::reverse_iterator<ConstKeyFrameIterator>>;
  using MapPointRange = Range<ValueIterator<MapPointTable::iterator, MapPoint>>;
  using ConstMapPointRange = Range<ValueIterator<MapPointTable::const_iterator, const MapPoint>>;
  using LandmarkRange = Range<ValueIterator<LandmarkTable::iterator, Landmark>>;
  using ConstLandmarkRange = Range<ValueIterator<LandmarkTable::const_iterator, const Landmark>>;
  using ConstCameraRange = Range<ValueIterator<CameraTable::const_iterator, const Camera>>;
  using LinkRange = Range<ValueIterator<LinkTable::iterator, LoopClosureLink>>;
  using ConstLinkRange = Range<ValueIterator<LinkTable::const_iterator, const LoopClosureLink>>;
  using AttachmentRange = Range<AttachmentList::const_iterator>;
  using IdRange = Range<std::vector<std::int32_t>::const_iterator>;

  // Looks up one key frame's observation of a map point (or landmark) by id.
  struct ObservationLookup {
    Map *map = nullptr;
    std::int32_t keyFrame = 0;
    MapPointObservation &operator()(std::int32_t mapPoint) const {
      return map->observation(keyFrame, mapPoint);
    }
  };
  struct ConstObservationLookup {
    const Map *map = nullptr;
    std::int32_t keyFrame = 0;
    const MapPointObservation &operator()(std::int32_t mapPoint) const {
      return map->observation(keyFrame, mapPoint);
    }
  };
  struct LandmarkObservationLookup {
    Map *map = nullptr;
    std::int32_t keyFrame = 0;
    LandmarkObservation &operator()(std::int32_t landmark) const {
      return map->landmarkObservation(keyFrame, landmark);
    }
  };
  struct ConstLandmarkObservationLookup {
    const Map *map = nullptr;
    std::int32_t keyFrame = 0;
    const LandmarkObservation &operator()(std::int32_t landmark) const {
      return map->landmarkObservation(keyFrame, landmark);
    }
  };
  using ObservationRange = Range<LookupIterator<MapPointObservation, ObservationLookup>>;
  using ConstObservationRange =
      Range<LookupIterator<const MapPointObservation, ConstObservationLookup>>;
  using LandmarkObservationRange =
      Range<LookupIterator<LandmarkObservation, LandmarkObservationLookup>>;
  using ConstLandmarkObservationRange =
      Range<LookupIterator<const LandmarkObservation, ConstLandmarkObservationLookup>>;
  using DescriptorRange = Range<DescriptorIterator<DescriptorObservation>>;
  using ConstDescriptorRange = Range<DescriptorIterator<const DescriptorObservation>>;

  // An empty map: no key frames, descriptor size 0, no staging key frame.
  static std::unique_ptr<Map> create();

  virtual ~Map() = default;

  // Empties every table and ends staging; the descriptor size stays.
  virtual void clear() = 0;

  // --- Staging key frame -------------------------------------------------
  // Null when there is none.
  virtual const KeyFrame *stagingKeyFrame() const = 0;
  virtual KeyFrame *stagingKeyFrame() = 0;
  // Starts staging (or restarts it: the record is reset, the earlier staging
  // id's table entries stay): a default key frame with this id, whose
  // map-point and landmark lists are emptied (made when missing).
  virtual KeyFrame *beginKeyFrame(std::int32_t id) = 0;
  // Drops the staging key frame with its observations (map points seen only
  // by it go too), its constraint from the previous key frame, landmark
  // observations, links and attachments, and the staged map points. The
  // record itself keeps its contents until the next `beginKeyFrame`.
  virtual void discardKeyFrame() = 0;
  // Copies the staging key frame into the map, with the staged map points it
  // observes (the others vanish), and ends staging.
  virtual KeyFrame &commitKeyFrame() = 0;

  // --- Key frames --------------------------------------------------------
  // With `includeStaging`, the staging key frame when its id matches; else
  // the committed one.
  virtual const KeyFrame &keyFrame(std::int32_t id, bool includeStaging) const = 0;
  virtual KeyFrame &keyFrame(std::int32_t id, bool includeStaging) = 0;
  virtual const KeyFrame *findKeyFrame(std::int32_t id, bool includeStaging) const = 0;
  virtual KeyFrame *findKeyFrame(std::int32_t id, bool includeStaging) = 0;
  // Removes a committed key frame (or, with `includeStaging` and its id,
  // discards the staging one): its follower takes its `previous` and loses
  // the constraint from it; its own incoming constraint is erased; map points
  // and landmarks seen only by it go too; its links (both ways), attachments
  // and lists are erased. A key frame with both an incoming and an outgoing
  // constraint stops the process (consistency check x:347): replace the two
  // by one spanning constraint first.
  virtual void removeKeyFrame(std::int32_t id, bool includeStaging) = 0;
  // Committed key frames only.
  virtual std::size_t keyFrameCount() const = 0;
  // Finds or creates a committed key frame and resets it to a default key
  // frame with this id; its map-point and landmark lists are emptied (made
  // when missing). Existing observation records are not touched.
  virtual KeyFrame &addKeyFrame(std::int32_t id) = 0;
  // keyFrame(id, true).previous := the committed key frame previousId.
  virtual void setPreviousKeyFrame(std::int32_t id, std::int32_t previousId) = 0;
  // Committed key frames in ascending id, and newest first.
  virtual ConstKeyFrameRange keyFrames() const = 0;
  virtual KeyFrameRange keyFrames() = 0;
  virtual ConstKeyFrameReverseRange keyFramesReversed() const = 0;
  virtual KeyFrameReverseRange keyFramesReversed() = 0;

  // --- Cameras -----------------------------------------------------------
  // Finds or creates (a new camera has no model) and sets the id.
  virtual Camera &addCamera(std::int32_t id) = 0;
  virtual bool hasCamera(std::int32_t id) const = 0;
  virtual const Camera &camera(std::int32_t id) const = 0;
  virtual Camera &camera(std::int32_t id) = 0;
  virtual std::size_t cameraCount() const = 0;
  virtual ConstCameraRange cameras() const = 0;
  virtual void clearCameras() = 0;

  // --- Map points --------------------------------------------------------
  // Committed map points, then, with `includeStaged` while staging, staged
  // ones.
  virtual bool hasMapPoint(std::int32_t id, bool includeStaged) const = 0;
  virtual const MapPoint &mapPoint(std::int32_t id, bool includeStaged) const = 0;
  virtual MapPoint &mapPoint(std::int32_t id, bool includeStaged) = 0;
  // A staged map point for the staging key frame (`addMapPoint`: committed).
  // Either resets the point's observer set and descriptor list to empty; an
  // existing point keeps its position.
  virtual MapPoint &addNewMapPoint(std::int32_t id) = 0;
  virtual void removeMapPoint(std::int32_t id, bool includeStaged) = 0;
  // Committed map points in ascending id.
  virtual ConstMapPointRange mapPoints() const = 0;
  virtual MapPointRange mapPoints() = 0;
  virtual std::size_t mapPointCount() const = 0;
  // Removes the points with their observations, observer sets and descriptor
  // lists. Every point must have an observer set.
  virtual void removeMapPoints(const IdSet &ids, bool includeStaged) = 0;
  virtual MapPoint &addMapPoint(std::int32_t id) = 0;

  // --- Observations of map points ----------------------------------------
  // The key frame's observations in list order.
  virtual ConstObservationRange keyFrameObservations(std::int32_t keyFrame) const = 0;
  virtual ObservationRange keyFrameObservations(std::int32_t keyFrame) = 0;
  // Drops all the key frame's observations; points left without observers go.
  virtual void clearKeyFrameObservations(std::int32_t keyFrame) = 0;
  virtual std::size_t observerCount(std::int32_t mapPoint) const = 0;
  // The observers in ascending id, in a scratch buffer valid until the next
  // call.
  virtual IdRange sortedObservers(std::int32_t mapPoint) const = 0;
  virtual const IdSet &observers(std::int32_t mapPoint) const = 0;
  // The key frame's observed map points in insertion order (an observation
  // added twice is listed twice).
  virtual const std::vector<std::int32_t> &keyFrameMapPoints(std::int32_t keyFrame) const = 0;
  virtual bool hasObservation(std::int32_t keyFrame, std::int32_t mapPoint) const = 0;
  virtual const MapPointObservation &observation(std::int32_t keyFrame,
                                                 std::int32_t mapPoint) const = 0;
  virtual MapPointObservation &observation(std::int32_t keyFrame, std::int32_t mapPoint) = 0;
  virtual const MapPointObservation *findObservation(std::int32_t keyFrame,
                                                     std::int32_t mapPoint) const = 0;
  virtual MapPointObservation *findObservation(std::int32_t keyFrame, std::int32_t mapPoint) = 0;
  // Finds or creates the record, sets its map point and empties its key
  // points (an existing record keeps depth and useDepth); records the key
  // frame as observer and appends the point to the key frame's list.
  virtual MapPointObservation &addObservation(std::int32_t keyFrame, std::int32_t mapPoint) = 0;
  // Removes the observation (every occurrence in the list); a point left
  // without observers goes.
  virtual void removeObservation(std::int32_t keyFrame, std::int32_t mapPoint) = 0;

  // --- Descriptors -------------------------------------------------------
  // In the table of the current descriptor size (64 bytes when the size is
  // 64, else 32 bytes).
  virtual bool hasDescriptors(std::int32_t mapPoint) const = 0;
  virtual ConstDescriptorRange descriptors(std::int32_t mapPoint) const = 0;
  virtual DescriptorRange descriptors(std::int32_t mapPoint) = 0;
  // Empties the point's list (both tables while the size is unknown).
  virtual void clearDescriptors(std::int32_t mapPoint) = 0;
  // Sets the descriptor size and appends a copy of `size` bytes (32 or 64;
  // any other size appends nothing).
  virtual void addDescriptor(std::int32_t mapPoint, const DescriptorObservation &descriptor,
                             std::size_t size) = 0;
  // Gives `target` this map's descriptor size and a copy of the point's list
  // (the 32-byte table when the size is 32, else the 64-byte table).
  virtual void copyDescriptorsTo(std::int32_t mapPoint, Map &target) const = 0;

  // --- Landmarks ---------------------------------------------------------
  virtual bool hasLandmark(std::int32_t id) const = 0;
  virtual const Landmark &landmark(std::int32_t id) const = 0;
  virtual Landmark &landmark(std::int32_t id) = 0;
  // Finds or creates (an existing landmark keeps pose and corners), sets the
  // id and resets its observer set to empty.
  virtual Landmark &addLandmark(std::int32_t id) = 0;
  // Removes the landmark with its observations.
  virtual void removeLandmark(std::int32_t id) = 0;
  virtual ConstLandmarkRange landmarks() const = 0;
  virtual LandmarkRange landmarks() = 0;
  virtual std::size_t landmarkCount() const = 0;
  virtual ConstLandmarkObservationRange keyFrameLandmarkObservations(
      std::int32_t keyFrame) const = 0;
  virtual LandmarkObservationRange keyFrameLandmarkObservations(std::int32_t keyFrame) = 0;
  virtual std::size_t landmarkObserverCount(std::int32_t landmark) const = 0;
  virtual const std::vector<std::int32_t> &keyFrameLandmarks(std::int32_t keyFrame) const = 0;
  virtual bool hasLandmarkObservation(std::int32_t keyFrame, std::int32_t landmark) const = 0;
  virtual const LandmarkObservation &landmarkObservation(std::int32_t keyFrame,
                                                         std::int32_t landmark) const = 0;
  virtual LandmarkObservation &landmarkObservation(std::int32_t keyFrame,
                                                   std::int32_t landmark) = 0;
  // Finds or creates the record and sets its landmark (other fields stay).
  virtual LandmarkObservation &addLandmarkObservation(std::int32_t keyFrame,
                                                      std::int32_t landmark) = 0;
  // Removes the observation; a landmark left without observers goes.
  virtual void removeLandmarkObservation(std::int32_t keyFrame, std::int32_t landmark) = 0;

  // --- Odometry constraints ----------------------------------------------
  // Finds or creates (a new one is empty, `valid` 0).
  virtual VioConstraint &addVioConstraint(std::int32_t from, std::int32_t to) = 0;
  virtual const VioConstraint &vioConstraint(std::int32_t from, std::int32_t to) const = 0;
  virtual VioConstraint &vioConstraint(std::int32_t from, std::int32_t to) = 0;
  virtual const VioConstraint *findVioConstraint(std::int32_t from, std::int32_t to) const = 0;
  virtual VioConstraint *findVioConstraint(std::int32_t from, std::int32_t to) = 0;
  virtual bool hasVioConstraint(std::int32_t from, std::int32_t to) const = 0;
  virtual void removeVioConstraint(std::int32_t from, std::int32_t to) = 0;

  // --- Loop-closure links ------------------------------------------------
  // Finds or creates (a new link is all zero with weight 1) and sets from/to.
  virtual LoopClosureLink &addLoopClosureLink(std::int32_t from, std::int32_t to) = 0;
  virtual bool hasLoopClosureLink(std::int32_t from, std::int32_t to) const = 0;
  // As `addLoopClosureLink`, but from/to stay as they are (0 for a new link).
  virtual LoopClosureLink &loopClosureLink(std::int32_t from, std::int32_t to) = 0;
  // Links leaving the key frame, ascending `to`; empty when none.
  virtual ConstLinkRange loopClosureLinks(std::int32_t keyFrame) const = 0;
  virtual LinkRange loopClosureLinks(std::int32_t keyFrame) = 0;

  // --- Attachments -------------------------------------------------------
  // In insertion order; empty when none.
  virtual AttachmentRange attachments(std::int32_t keyFrame) const = 0;
  // Appends a default attachment; the pointer is valid until the key frame's
  // attachments change.
  virtual KeyFrameAttachment *addAttachment(std::int32_t keyFrame) = 0;
  virtual void removeAttachments(std::int32_t keyFrame) = 0;
  // The first attachment of that kind, or null.
  virtual const KeyFrameAttachment *findAttachment(std::int32_t keyFrame,
                                                   std::uint32_t kind) const = 0;

  // --- Whole map ---------------------------------------------------------
  // A NaN in a map point (committed or staged) or in the map pose of a
  // committed or the staging key frame; infinities and odometry poses do not
  // count.
  virtual bool hasNaN() const = 0;
  // 0 before the first descriptor, then the size of the latest one added.
  virtual std::size_t descriptorSize() const = 0;
  // Always false: optimisation fixes the gauge itself.
  virtual bool hasExternalGauge() const = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_MAP_MAP_H_
