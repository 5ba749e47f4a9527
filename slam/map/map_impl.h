#ifndef ORVANDEL_SLAM_MAP_MAP_IMPL_H_
#define ORVANDEL_SLAM_MAP_MAP_IMPL_H_

// The one implementation of slam::Map. Private to the map's sources
// (map.cpp: lookups and additions; map_cascades.cpp: staging and removals).
//
// Ordered tables where callers need id order; node-based hash tables for the
// per-id indices, so that references handed out by the add operations stay
// valid while other entries come and go.

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include <algorithm>
#include <utility>

#include "slam/map/map.h"

namespace slam {

// (key frame id, other id). Hashed as the single 32-bit value first XOR
// (second << 16), spread by the table's own mixing.
struct PairKey {
  std::int32_t first = 0;
  std::int32_t second = 0;
  bool operator==(const PairKey &other) const {
    return first == other.first && second == other.second;
  }
};

struct PairKeyHash {
  std::size_t operator()(const PairKey &key) const {
    const std::uint32_t value =
        static_cast<std::uint32_t>(key.first) ^ (static_cast<std::uint32_t>(key.second) << 16);
    return absl::Hash<std::uint32_t>()(value);
  }
};

class MapImpl final : public Map {
 public:
  using IdList = std::vector<std::int32_t>;
  using Descriptor32 = DescriptorObservationImpl<32>;
  using Descriptor64 = DescriptorObservationImpl<64>;

  MapImpl() = default;
  // The index below points into this map's own table.
  MapImpl(const MapImpl &) = delete;
  MapImpl &operator=(const MapImpl &) = delete;

  void clear() override;

  const KeyFrame *stagingKeyFrame() const override { return hasStaging ? &stagingRecord : nullptr; }
  KeyFrame *stagingKeyFrame() override { return hasStaging ? &stagingRecord : nullptr; }
  KeyFrame *beginKeyFrame(std::int32_t id) override;
  void discardKeyFrame() override;
  KeyFrame &commitKeyFrame() override;

  const KeyFrame &keyFrame(std::int32_t id, bool includeStaging) const override;
  KeyFrame &keyFrame(std::int32_t id, bool includeStaging) override;
  const KeyFrame *findKeyFrame(std::int32_t id, bool includeStaging) const override;
  KeyFrame *findKeyFrame(std::int32_t id, bool includeStaging) override;
  void removeKeyFrame(std::int32_t id, bool includeStaging) override;
  std::size_t keyFrameCount() const override { return keyFrameTable.size(); }
  KeyFrame &addKeyFrame(std::int32_t id) override;
  void setPreviousKeyFrame(std::int32_t id, std::int32_t previousId) override;
  ConstKeyFrameRange keyFrames() const override;
  KeyFrameRange keyFrames() override;
  ConstKeyFrameReverseRange keyFramesReversed() const override;
  KeyFrameReverseRange keyFramesReversed() override;

  Camera &addCamera(std::int32_t id) override;
  bool hasCamera(std::int32_t id) const override { return cameraTable.count(id) != 0; }
  const Camera &camera(std::int32_t id) const override { return cameraTable.at(id); }
  Camera &camera(std::int32_t id) override { return cameraTable.at(id); }
  std::size_t cameraCount() const override { return cameraTable.size(); }
  ConstCameraRange cameras() const override;
  void clearCameras() override { cameraTable.clear(); }

  bool hasMapPoint(std::int32_t id, bool includeStaged) const override;
  const MapPoint &mapPoint(std::int32_t id, bool includeStaged) const override;
  MapPoint &mapPoint(std::int32_t id, bool includeStaged) override;
  MapPoint &addNewMapPoint(std::int32_t id) override;
  void removeMapPoint(std::int32_t id, bool includeStaged) override;
  ConstMapPointRange mapPoints() const override;
  MapPointRange mapPoints() override;
  std::size_t mapPointCount() const override { return mapPointTable.size(); }
  void removeMapPoints(const IdSet &ids, bool includeStaged) override;
  MapPoint &addMapPoint(std::int32_t id) override;

  ConstObservationRange keyFrameObservations(std::int32_t keyFrame) const override;
  ObservationRange keyFrameObservations(std::int32_t keyFrame) override;
  void clearKeyFrameObservations(std::int32_t keyFrame) override;
  std::size_t observerCount(std::int32_t mapPoint) const override;
  IdRange sortedObservers(std::int32_t mapPoint) const override;
  const IdSet &observers(std::int32_t mapPoint) const override;
  const IdList &keyFrameMapPoints(std::int32_t keyFrame) const override;
  bool hasObservation(std::int32_t keyFrame, std::int32_t mapPoint) const override;
  const MapPointObservation &observation(std::int32_t keyFrame,
                                         std::int32_t mapPoint) const override;
  MapPointObservation &observation(std::int32_t keyFrame, std::int32_t mapPoint) override;
  const MapPointObservation *findObservation(std::int32_t keyFrame,
                                             std::int32_t mapPoint) const override;
  MapPointObservation *findObservation(std::int32_t keyFrame, std::int32_t mapPoint) override;
  MapPointObservation &addObservation(std::int32_t keyFrame, std::int32_t mapPoint) override;
  void removeObservation(std::int32_t keyFrame, std::int32_t mapPoint) override;

  bool hasDescriptors(std::int32_t mapPoint) const override;
  ConstDescriptorRange descriptors(std::int32_t mapPoint) const override;
  DescriptorRange descriptors(std::int32_t mapPoint) override;
  void clearDescriptors(std::int32_t mapPoint) override;
  void addDescriptor(std::int32_t mapPoint, const DescriptorObservation &descriptor,
                     std::size_t size) override;
  void copyDescriptorsTo(std::int32_t mapPoint, Map &target) const override;

  bool hasLandmark(std::int32_t id) const override { return landmarkTable.count(id) != 0; }
  const Landmark &landmark(std::int32_t id) const override { return landmarkTable.at(id); }
  Landmark &landmark(std::int32_t id) override { return landmarkTable.at(id); }
  Landmark &addLandmark(std::int32_t id) override;
  void removeLandmark(std::int32_t id) override;
  ConstLandmarkRange landmarks() const override;
  LandmarkRange landmarks() override;
  std::size_t landmarkCount() const override { return landmarkTable.size(); }
  ConstLandmarkObservationRange keyFrameLandmarkObservations(std::int32_t keyFrame) const override;
  LandmarkObservationRange keyFrameLandmarkObservations(std::int32_t keyFrame) override;
  std::size_t landmarkObserverCount(std::int32_t landmark) const override;
  const IdList &keyFrameLandmarks(std::int32_t keyFrame) const override;
  bool hasLandmarkObservation(std::int32_t keyFrame, std::int32_t landmark) const override;
  const LandmarkObservation &landmarkObservation(std::int32_t keyFrame,
                                                 std::int32_t landmark) const override;
  LandmarkObservation &landmarkObservation(std::int32_t keyFrame, std::int32_t landmark) override;
  LandmarkObservation &addLandmarkObservation(std::int32_t keyFrame,
                                              std::int32_t landmark) override;
  void removeLandmarkObservation(std::int32_t keyFrame, std::int32_t landmark) override;

  VioConstraint &addVioConstraint(std::int32_t from, std::int32_t to) override;
  const VioConstraint &vioConstraint(std::int32_t from, std::int32_t to) const override;
  VioConstraint &vioConstraint(std::int32_t from, std::int32_t to) override;
  const VioConstraint *findVioConstraint(std::int32_t from, std::int32_t to) const override;
  VioConstraint *findVioConstraint(std::int32_t from, std::int32_t to) override;
  bool hasVioConstraint(std::int32_t from, std::int32_t to) const override;
  void removeVioConstraint(std::int32_t from, std::int32_t to) override;

  LoopClosureLink &addLoopClosureLink(std::int32_t from, std::int32_t to) override;
  bool hasLoopClosureLink(std::int32_t from, std::int32_t to) const override;
  LoopClosureLink &loopClosureLink(std::int32_t from, std::int32_t to) override;
  ConstLinkRange loopClosureLinks(std::int32_t keyFrame) const override;
  LinkRange loopClosureLinks(std::int32_t keyFrame) override;

  AttachmentRange attachments(std::int32_t keyFrame) const override;
  KeyFrameAttachment *addAttachment(std::int32_t keyFrame) override;
  void removeAttachments(std::int32_t keyFrame) override { attachmentTable.erase(keyFrame); }
  const KeyFrameAttachment *findAttachment(std::int32_t keyFrame,
                                           std::uint32_t kind) const override;

  bool hasNaN() const override;
  std::size_t descriptorSize() const override { return descriptorBytes; }
  bool hasExternalGauge() const override { return false; }

 private:
  // Which descriptor tables an operation touches: the one of the current
  // size, or both while the size is neither 32 nor 64.
  bool uses32() const { return descriptorBytes != 64; }
  bool uses64() const { return descriptorBytes != 32; }

  // Splits the key frame's map points into those other key frames observe
  // too (`shared`) and those only it observes (`exclusive`); detaches it from
  // the shared ones. The first two steps of removing a key frame.
  void detachKeyFrameMapPoints(std::int32_t keyFrame);
  // Its landmark observations (landmarks seen only by it go) and its links
  // both ways.
  void removeKeyFrameLandmarksAndLinks(std::int32_t keyFrame);
  void resetDescriptorList(std::int32_t mapPoint);
  void eraseDescriptorList(std::int32_t mapPoint);
  MapPoint &createMapPoint(MapPointTable &table, std::int32_t id);

  std::size_t descriptorBytes = 0;
  bool hasStaging = false;
  KeyFrame stagingRecord;
  KeyFrameTable keyFrameTable;
  MapPointTable mapPointTable;
  // The entries of mapPointTable by id: the steps look map points up far
  // more often than they add or remove them, and a hash lookup spares the
  // tree walk. The table's nodes never move, so the pointers stay valid
  // until their entry is erased.
  absl::flat_hash_map<std::int32_t, MapPoint *> mapPointIndex;
  LandmarkTable landmarkTable;
  CameraTable cameraTable;
  std::map<std::int32_t, LinkTable> linkTable;
  std::map<std::pair<std::int32_t, std::int32_t>, VioConstraint> vioConstraintTable;
  absl::node_hash_map<std::int32_t, AttachmentList> attachmentTable;
  const LinkTable emptyLinks{};
  const AttachmentList emptyAttachments{};
  MapPointTable stagedMapPointTable;
  absl::node_hash_map<std::int32_t, IdSet> observerSets;
  absl::node_hash_map<std::int32_t, IdList> keyFrameMapPointLists;
  absl::node_hash_map<PairKey, MapPointObservation, PairKeyHash> observationTable;
  absl::node_hash_map<std::int32_t, std::vector<Descriptor32>> descriptorTable32;
  absl::node_hash_map<std::int32_t, std::vector<Descriptor64>> descriptorTable64;
  absl::node_hash_map<std::int32_t, IdSet> landmarkObserverSets;
  absl::node_hash_map<std::int32_t, IdList> keyFrameLandmarkLists;
  absl::node_hash_map<PairKey, LandmarkObservation, PairKeyHash> landmarkObservationTable;

  // Working sets of the cascades, reused instead of allocated per call.
  IdSet sharedScratch;
  IdSet exclusiveScratch;
  IdSet affectedScratch;
  IdSet collectedScratch;
  IdSet singleScratch;
  mutable IdList sortedScratch;
};

// Checked lookup in a hash table: std::out_of_range when missing.
template <class Table, class Key>
auto &checkedAt(Table &table, const Key &key) {
  auto it = table.find(key);
  if (it == table.end()) throw std::out_of_range("slam map: missing entry");
  return it->second;
}

// Deletes every occurrence of `id` from the list.
inline void eraseAll(std::vector<std::int32_t> &list, std::int32_t id) {
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

}  // namespace slam

#endif  // ORVANDEL_SLAM_MAP_MAP_IMPL_H_
