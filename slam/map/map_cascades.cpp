// Staging and the removal cascades of the map: what goes with a key frame, a
// map point or a landmark so that every index table stays consistent.

#include "slam/map/map_impl.h"
#include "util/logging.h"

namespace slam {

namespace {

// Erases the landmark-observation records whose key matches. The table is
// small (a few tags), so a full scan is cheaper than another index.
template <class Table, class Predicate>
void eraseRecordsIf(Table &table, Predicate predicate) {
  for (auto it = table.begin(); it != table.end();) {
    if (predicate(it->first)) {
      table.erase(it++);
    } else {
      ++it;
    }
  }
}

}  // namespace

// --- Staging ---------------------------------------------------------------

KeyFrame *MapImpl::beginKeyFrame(std::int32_t id) {
  hasStaging = true;
  stagingRecord = KeyFrame();
  stagingRecord.id = id;
  keyFrameMapPointLists[id].clear();
  keyFrameLandmarkLists[id].clear();
  return &stagingRecord;
}

KeyFrame &MapImpl::commitKeyFrame() {
  ORVANDEL_CHECK(hasStaging);
  const std::int32_t id = stagingRecord.id;
  KeyFrame &committed = keyFrameTable[id];
  committed = stagingRecord;
  // Observations, observer sets, lists, descriptors, attachments and
  // constraints already live under the key frame's id; only the staged map
  // points it observes move. The other staged points vanish.
  for (std::int32_t mapPoint : checkedAt(keyFrameMapPointLists, id)) {
    auto staged = stagedMapPointTable.find(mapPoint);
    if (staged == stagedMapPointTable.end()) continue;
    MapPoint &point = mapPointTable[mapPoint];
    point = staged->second;
    mapPointIndex[mapPoint] = &point;
  }
  stagedMapPointTable.clear();
  hasStaging = false;
  return committed;
}

void MapImpl::discardKeyFrame() {
  ORVANDEL_CHECK(hasStaging);
  const std::int32_t id = stagingRecord.id;
  detachKeyFrameMapPoints(id);
  if (stagingRecord.previous != nullptr) {
    vioConstraintTable.erase({stagingRecord.previous->id, id});
  }
  removeMapPoints(exclusiveScratch, true);
  removeKeyFrameLandmarksAndLinks(id);
  attachmentTable.erase(id);
  keyFrameMapPointLists.erase(id);
  keyFrameLandmarkLists.erase(id);
  stagedMapPointTable.clear();
  hasStaging = false;
}

// --- Key frames ------------------------------------------------------------

void MapImpl::detachKeyFrameMapPoints(std::int32_t keyFrame) {
  sharedScratch.clear();
  exclusiveScratch.clear();
  IdList &list = checkedAt(keyFrameMapPointLists, keyFrame);
  for (std::int32_t mapPoint : list) {
    const IdSet &observers = checkedAt(observerSets, mapPoint);
    (observers.size() > 1 ? sharedScratch : exclusiveScratch).insert(mapPoint);
  }
  // Points others observe too lose only this observer. The set had another
  // member, so it cannot become empty here; the test stays for safety.
  collectedScratch.clear();
  for (std::int32_t mapPoint : sharedScratch) {
    IdSet &observers = observerSets.at(mapPoint);
    observers.erase(keyFrame);
    observationTable.erase(PairKey{keyFrame, mapPoint});
    if (observers.empty()) collectedScratch.insert(mapPoint);
  }
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](std::int32_t id) { return sharedScratch.contains(id); }),
             list.end());
  if (!collectedScratch.empty()) removeMapPoints(collectedScratch, true);
}

void MapImpl::removeKeyFrameLandmarksAndLinks(std::int32_t keyFrame) {
  IdList &list = checkedAt(keyFrameLandmarkLists, keyFrame);
  sharedScratch.clear();
  exclusiveScratch.clear();
  for (std::int32_t landmark : list) {
    const IdSet &observers = checkedAt(landmarkObserverSets, landmark);
    (observers.size() > 1 ? sharedScratch : exclusiveScratch).insert(landmark);
  }
  for (std::int32_t landmark : exclusiveScratch) removeLandmark(landmark);
  for (std::int32_t landmark : sharedScratch) {
    IdSet &observers = landmarkObserverSets.at(landmark);
    observers.erase(keyFrame);
    eraseAll(list, landmark);
    if (observers.empty()) removeLandmark(landmark);
  }
  // The key frame's observation records go with it, so that a removed key
  // frame no longer reads as observing anything.
  eraseRecordsIf(landmarkObservationTable,
                 [keyFrame](const PairKey &key) { return key.first == keyFrame; });
  // Links from the key frame, then links to it; entries left empty stay.
  linkTable.erase(keyFrame);
  for (auto &entry : linkTable) entry.second.erase(keyFrame);
}

void MapImpl::removeKeyFrame(std::int32_t id, bool includeStaging) {
  if (includeStaging && hasStaging && stagingRecord.id == id) {
    discardKeyFrame();
    return;
  }
  auto position = keyFrameTable.find(id);
  if (position == keyFrameTable.end()) throw std::out_of_range("slam map: missing key frame");
  KeyFrame &removed = position->second;

  // The follower takes over the removed key frame's place in the chain and
  // loses the constraint from it.
  KeyFrame *follower = nullptr;
  if (hasStaging && stagingRecord.previous != nullptr && stagingRecord.previous->id == id) {
    follower = &stagingRecord;
  } else {
    auto next = std::next(position);
    if (next != keyFrameTable.end() && next->second.previous != nullptr) {
      follower = &next->second;
    }
  }
  bool hadNext = false;
  if (follower != nullptr) {
    follower->previous = removed.previous;
    hadNext = vioConstraintTable.erase({id, follower->id}) != 0;
  }
  if (removed.previous != nullptr) {
    auto incoming = vioConstraintTable.find({removed.previous->id, id});
    if (incoming != vioConstraintTable.end()) {
      // A middle key frame must have had its two constraints replaced by one
      // spanning constraint before it is removed.
      ORVANDEL_CHECK_CODE(!hadNext, 347);
      vioConstraintTable.erase(incoming);
    }
  }
  // No key frame may keep pointing at the erased record, even one that is not
  // the follower (a chain with gaps, as loaded maps may have).
  for (auto &entry : keyFrameTable) {
    if (entry.second.previous == &removed) entry.second.previous = removed.previous;
  }
  if (hasStaging && stagingRecord.previous == &removed) stagingRecord.previous = removed.previous;

  detachKeyFrameMapPoints(id);
  removeMapPoints(exclusiveScratch, true);
  removeKeyFrameLandmarksAndLinks(id);
  attachmentTable.erase(id);
  keyFrameMapPointLists.erase(id);
  keyFrameLandmarkLists.erase(id);
  keyFrameTable.erase(position);
}

// --- Map points ------------------------------------------------------------

void MapImpl::removeMapPoints(const IdSet &ids, bool includeStaged) {
  affectedScratch.clear();
  for (std::int32_t mapPoint : ids) {
    for (std::int32_t keyFrame : checkedAt(observerSets, mapPoint)) {
      observationTable.erase(PairKey{keyFrame, mapPoint});
      affectedScratch.insert(keyFrame);
    }
  }
  for (std::int32_t keyFrame : affectedScratch) {
    IdList &list = checkedAt(keyFrameMapPointLists, keyFrame);
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](std::int32_t id) { return ids.contains(id); }),
        list.end());
  }
  for (std::int32_t mapPoint : ids) {
    mapPointTable.erase(mapPoint);
    mapPointIndex.erase(mapPoint);
    if (includeStaged) stagedMapPointTable.erase(mapPoint);
    observerSets.erase(mapPoint);
    eraseDescriptorList(mapPoint);
  }
}

void MapImpl::removeObservation(std::int32_t keyFrame, std::int32_t mapPoint) {
  IdSet &observers = checkedAt(observerSets, mapPoint);
  observers.erase(keyFrame);
  eraseAll(checkedAt(keyFrameMapPointLists, keyFrame), mapPoint);
  observationTable.erase(PairKey{keyFrame, mapPoint});
  if (observers.empty()) removeMapPoint(mapPoint, true);
}

void MapImpl::clearKeyFrameObservations(std::int32_t keyFrame) {
  IdList &list = checkedAt(keyFrameMapPointLists, keyFrame);
  collectedScratch.clear();
  for (std::int32_t mapPoint : list) {
    observationTable.erase(PairKey{keyFrame, mapPoint});
    IdSet &observers = checkedAt(observerSets, mapPoint);
    observers.erase(keyFrame);
    if (observers.empty()) collectedScratch.insert(mapPoint);
  }
  list.clear();
  if (!collectedScratch.empty()) removeMapPoints(collectedScratch, true);
}

// --- Landmarks -------------------------------------------------------------

void MapImpl::removeLandmark(std::int32_t id) {
  for (std::int32_t keyFrame : checkedAt(landmarkObserverSets, id)) {
    eraseAll(checkedAt(keyFrameLandmarkLists, keyFrame), id);
  }
  // Every record of the landmark goes with it, so that it no longer reads as
  // observed (also records whose key frame left its observer set).
  eraseRecordsIf(landmarkObservationTable, [id](const PairKey &key) { return key.second == id; });
  landmarkTable.erase(id);
  landmarkObserverSets.erase(id);
}

void MapImpl::removeLandmarkObservation(std::int32_t keyFrame, std::int32_t landmark) {
  IdSet &observers = checkedAt(landmarkObserverSets, landmark);
  observers.erase(keyFrame);
  eraseAll(checkedAt(keyFrameLandmarkLists, keyFrame), landmark);
  landmarkObservationTable.erase(PairKey{keyFrame, landmark});
  if (observers.empty()) removeLandmark(landmark);
}

}  // namespace slam
