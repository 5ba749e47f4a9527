// Lookups and additions of the map. Staging and the removal cascades are in
// map_cascades.cpp.

#include <algorithm>
#include <cmath>

#include "slam/map/map_impl.h"
#include "util/logging.h"

namespace slam {

std::unique_ptr<Map> Map::create() { return std::make_unique<MapImpl>(); }

void MapImpl::clear() {
  hasStaging = false;
  stagingRecord = KeyFrame();
  keyFrameTable.clear();
  mapPointTable.clear();
  mapPointIndex.clear();
  landmarkTable.clear();
  cameraTable.clear();
  linkTable.clear();
  vioConstraintTable.clear();
  attachmentTable.clear();
  stagedMapPointTable.clear();
  observerSets.clear();
  keyFrameMapPointLists.clear();
  observationTable.clear();
  descriptorTable32.clear();
  descriptorTable64.clear();
  landmarkObserverSets.clear();
  keyFrameLandmarkLists.clear();
  landmarkObservationTable.clear();
}

// --- Key frames ------------------------------------------------------------

const KeyFrame &MapImpl::keyFrame(std::int32_t id, bool includeStaging) const {
  // A staged key frame with the same id hides the committed one only when includeStaging is set.
  // Otherwise .at throws std::out_of_range for an unknown id.
  if (includeStaging && hasStaging && stagingRecord.id == id) return stagingRecord;
  return keyFrameTable.at(id);
}

KeyFrame &MapImpl::keyFrame(std::int32_t id, bool includeStaging) {
  if (includeStaging && hasStaging && stagingRecord.id == id) return stagingRecord;
  return keyFrameTable.at(id);
}

const KeyFrame *MapImpl::findKeyFrame(std::int32_t id, bool includeStaging) const {
  // Delegates to the non-const overload, which only looks up and never modifies, so the const_cast
  // writes nothing.
  return const_cast<MapImpl *>(this)->findKeyFrame(id, includeStaging);
}

KeyFrame *MapImpl::findKeyFrame(std::int32_t id, bool includeStaging) {
  if (includeStaging && hasStaging && stagingRecord.id == id) return &stagingRecord;
  auto it = keyFrameTable.find(id);
  return it == keyFrameTable.end() ? nullptr : &it->second;
}

KeyFrame &MapImpl::addKeyFrame(std::int32_t id) {
  // operator[] reuses an existing entry. Adding an id again resets the record to defaults and
  // empties its map-point and landmark lists.
  KeyFrame &keyFrame = keyFrameTable[id];
  keyFrame = KeyFrame();
  keyFrame.id = id;
  keyFrameMapPointLists[id].clear();
  keyFrameLandmarkLists[id].clear();
  return keyFrame;
}

void MapImpl::setPreviousKeyFrame(std::int32_t id, std::int32_t previousId) {
  // The predecessor is looked up in the committed table only, so a staged or unknown previousId
  // throws std::out_of_range.
  keyFrame(id, true).previous = &keyFrameTable.at(previousId);
}

Map::ConstKeyFrameRange MapImpl::keyFrames() const {
  // Only committed key frames are iterated; the staged record is never included.
  return {ConstKeyFrameIterator(keyFrameTable.begin()), ConstKeyFrameIterator(keyFrameTable.end())};
}

Map::KeyFrameRange MapImpl::keyFrames() {
  return {KeyFrameIterator(keyFrameTable.begin()), KeyFrameIterator(keyFrameTable.end())};
}

Map::ConstKeyFrameReverseRange MapImpl::keyFramesReversed() const {
  const ConstKeyFrameRange range = keyFrames();
  // The forward range's end becomes the reverse begin, so iteration runs from the last committed
  // key frame to the first.
  return {std::make_reverse_iterator(range.end()), std::make_reverse_iterator(range.begin())};
}

Map::KeyFrameReverseRange MapImpl::keyFramesReversed() {
  const KeyFrameRange range = keyFrames();
  return {std::make_reverse_iterator(range.end()), std::make_reverse_iterator(range.begin())};
}

// --- Cameras ---------------------------------------------------------------

Camera &MapImpl::addCamera(std::int32_t id) {
  // An existing camera is returned with only its id rewritten; its other fields are kept.
  Camera &camera = cameraTable[id];
  camera.id = id;
  return camera;
}

Map::ConstCameraRange MapImpl::cameras() const {
  using Iterator = ConstCameraRange::iterator;
  return {Iterator(cameraTable.begin()), Iterator(cameraTable.end())};
}

// --- Map points ------------------------------------------------------------

bool MapImpl::hasMapPoint(std::int32_t id, bool includeStaged) const {
  // mapPointIndex holds only committed points. Staged points count only while staging is active
  // and the caller asks for them.
  if (mapPointIndex.contains(id)) return true;
  return includeStaged && hasStaging && stagedMapPointTable.count(id) != 0;
}

const MapPoint &MapImpl::mapPoint(std::int32_t id, bool includeStaged) const {
  return const_cast<MapImpl *>(this)->mapPoint(id, includeStaged);
}

MapPoint &MapImpl::mapPoint(std::int32_t id, bool includeStaged) {
  // Committed points come first, through the index. A point missing from both throws
  // std::out_of_range, which the deduplicator relies on as its existence check.
  auto it = mapPointIndex.find(id);
  if (it != mapPointIndex.end()) return *it->second;
  if (!includeStaged || !hasStaging) throw std::out_of_range("slam map: missing map point");
  return stagedMapPointTable.at(id);
}

void MapImpl::resetDescriptorList(std::int32_t mapPoint) {
  // Empties the list in each descriptor table in use, creating an empty list if the point had
  // none.
  if (uses32()) descriptorTable32[mapPoint].clear();
  if (uses64()) descriptorTable64[mapPoint].clear();
}

void MapImpl::eraseDescriptorList(std::int32_t mapPoint) {
  // Drops the point's entry from each table in use, so later hasDescriptors calls for the point
  // throw rather than return false.
  if (uses32()) descriptorTable32.erase(mapPoint);
  if (uses64()) descriptorTable64.erase(mapPoint);
}

MapPoint &MapImpl::createMapPoint(MapPointTable &table, std::int32_t id) {
  // A reused id starts with no observers and no descriptors, whichever table receives it.
  observerSets[id].clear();
  resetDescriptorList(id);
  MapPoint &point = table[id];
  point.id = id;
  // Only committed points are indexed, recognised by comparing the table's address. A staged point
  // stays reachable only through the staged table.
  if (&table == &mapPointTable) mapPointIndex[id] = &point;
  return point;
}

MapPoint &MapImpl::addNewMapPoint(std::int32_t id) {
  return createMapPoint(stagedMapPointTable, id);
}

MapPoint &MapImpl::addMapPoint(std::int32_t id) { return createMapPoint(mapPointTable, id); }

void MapImpl::removeMapPoint(std::int32_t id, bool includeStaged) {
  // The member scratch set is cleared before use, so ids from an earlier removal cannot slip into
  // this one.
  singleScratch.clear();
  singleScratch.insert(id);
  removeMapPoints(singleScratch, includeStaged);
}

Map::ConstMapPointRange MapImpl::mapPoints() const {
  using Iterator = ConstMapPointRange::iterator;
  // Only committed points are iterated; staged ones are not included.
  return {Iterator(mapPointTable.begin()), Iterator(mapPointTable.end())};
}

Map::MapPointRange MapImpl::mapPoints() {
  using Iterator = MapPointRange::iterator;
  return {Iterator(mapPointTable.begin()), Iterator(mapPointTable.end())};
}

// --- Observations ----------------------------------------------------------

Map::ConstObservationRange MapImpl::keyFrameObservations(std::int32_t keyFrame) const {
  const IdList &list = keyFrameMapPointLists.at(keyFrame);
  // Each iterator steps through the key frame's id list in insertion order and resolves every id
  // through the lookup (map, key frame) to its observation. An unknown key frame throws.
  const ConstObservationLookup lookup{this, keyFrame};
  using Iterator = ConstObservationRange::iterator;
  return {Iterator(lookup, &list, 0), Iterator(lookup, &list, list.size())};
}

Map::ObservationRange MapImpl::keyFrameObservations(std::int32_t keyFrame) {
  const IdList &list = keyFrameMapPointLists.at(keyFrame);
  const ObservationLookup lookup{this, keyFrame};
  using Iterator = ObservationRange::iterator;
  return {Iterator(lookup, &list, 0), Iterator(lookup, &list, list.size())};
}

std::size_t MapImpl::observerCount(std::int32_t mapPoint) const {
  // Throws std::out_of_range for a point whose observer set was never created.
  return observerSets.at(mapPoint).size();
}

Map::IdRange MapImpl::sortedObservers(std::int32_t mapPoint) const {
  const IdSet &set = observerSets.at(mapPoint);
  // Copies the unordered observer set into the shared scratch vector and sorts it ascending, for
  // example {5,3,4} into 3,4,5. The returned range is overwritten by the next call.
  sortedScratch.assign(set.begin(), set.end());
  std::sort(sortedScratch.begin(), sortedScratch.end());
  return {sortedScratch.cbegin(), sortedScratch.cend()};
}

// The set comes back unsorted, in hash order.
const IdSet &MapImpl::observers(std::int32_t mapPoint) const { return observerSets.at(mapPoint); }

const MapImpl::IdList &MapImpl::keyFrameMapPoints(std::int32_t keyFrame) const {
  return keyFrameMapPointLists.at(keyFrame);
}

bool MapImpl::hasObservation(std::int32_t keyFrame, std::int32_t mapPoint) const {
  // The pair table decides alone; neither the observer sets nor the key frame lists are consulted.
  return observationTable.contains(PairKey{keyFrame, mapPoint});
}

const MapPointObservation &MapImpl::observation(std::int32_t keyFrame,
                                                std::int32_t mapPoint) const {
  return observationTable.at(PairKey{keyFrame, mapPoint});
}

MapPointObservation &MapImpl::observation(std::int32_t keyFrame, std::int32_t mapPoint) {
  return observationTable.at(PairKey{keyFrame, mapPoint});
}

const MapPointObservation *MapImpl::findObservation(std::int32_t keyFrame,
                                                    std::int32_t mapPoint) const {
  return const_cast<MapImpl *>(this)->findObservation(keyFrame, mapPoint);
}

MapPointObservation *MapImpl::findObservation(std::int32_t keyFrame, std::int32_t mapPoint) {
  auto it = observationTable.find(PairKey{keyFrame, mapPoint});
  return it == observationTable.end() ? nullptr : &it->second;
}

MapPointObservation &MapImpl::addObservation(std::int32_t keyFrame, std::int32_t mapPoint) {
  // Reuses an existing record for the pair. Only mapPoint and keyPoints are reset, and other
  // fields are kept.
  MapPointObservation &record = observationTable[PairKey{keyFrame, mapPoint}];
  record.mapPoint = mapPoint;
  record.keyPoints.clear();
  observerSets[mapPoint].insert(keyFrame);
  // Appended on every call, so adding the same pair twice lists the point twice. Callers such as
  // the deduplicator check hasObservation first.
  keyFrameMapPointLists[keyFrame].push_back(mapPoint);
  return record;
}

// --- Descriptors -----------------------------------------------------------

bool MapImpl::hasDescriptors(std::int32_t mapPoint) const {
  // The table is chosen by descriptorBytes, the size last given to addDescriptor or copied in. A
  // point with no list in that table throws.
  if (descriptorBytes == 64) return !descriptorTable64.at(mapPoint).empty();
  return !descriptorTable32.at(mapPoint).empty();
}

Map::ConstDescriptorRange MapImpl::descriptors(std::int32_t mapPoint) const {
  using Iterator = ConstDescriptorRange::iterator;
  if (descriptorBytes == 64) {
    const auto &list = descriptorTable64.at(mapPoint);
    // The true flag marks the list as the 64-byte table for the iterator.
    return {Iterator(&list, true, 0), Iterator(&list, true, list.size())};
  }
  const auto &list = descriptorTable32.at(mapPoint);
  return {Iterator(&list, false, 0), Iterator(&list, false, list.size())};
}

Map::DescriptorRange MapImpl::descriptors(std::int32_t mapPoint) {
  using Iterator = DescriptorRange::iterator;
  if (descriptorBytes == 64) {
    // Built from a const reference like the const overload, so both overloads iterate the same
    // list.
    const auto &list = descriptorTable64.at(mapPoint);
    return {Iterator(&list, true, 0), Iterator(&list, true, list.size())};
  }
  const auto &list = descriptorTable32.at(mapPoint);
  return {Iterator(&list, false, 0), Iterator(&list, false, list.size())};
}

// Keeps the emptied list, so hasDescriptors then returns false instead of throwing.
void MapImpl::clearDescriptors(std::int32_t mapPoint) { resetDescriptorList(mapPoint); }

namespace {

template <std::size_t N>
DescriptorObservationImpl<N> copyOf(const DescriptorObservation &source) {
  DescriptorObservationImpl<N> copy;
  copy.direction = source.direction;
  copy.scale = source.scale;
  copy.logDistance = source.logDistance;
  // Exactly N bytes are read from the source's descriptor pointer, so the source must hold at
  // least N.
  std::copy(source.descriptor(), source.descriptor() + N, copy.bytes.begin());
  return copy;
}

}  // namespace

void MapImpl::addDescriptor(std::int32_t mapPoint, const DescriptorObservation &descriptor,
                            std::size_t size) {
  // Every call sets the descriptor size for the whole map. A size other than 32 or 64 stores
  // nothing.
  descriptorBytes = size;
  if (size == 32) descriptorTable32[mapPoint].push_back(copyOf<32>(descriptor));
  if (size == 64) descriptorTable64[mapPoint].push_back(copyOf<64>(descriptor));
}

void MapImpl::copyDescriptorsTo(std::int32_t mapPoint, Map &target) const {
  // The target must be a MapImpl, otherwise the process stops. The point's list in the target is
  // replaced, not merged.
  MapImpl *other = dynamic_cast<MapImpl *>(&target);
  ORVANDEL_CHECK(other != nullptr);
  // The target adopts this map's descriptor size, so its hasDescriptors reads the table just
  // written.
  other->descriptorBytes = descriptorBytes;
  if (descriptorBytes == 32) {
    other->descriptorTable32[mapPoint] = descriptorTable32.at(mapPoint);
  } else {
    other->descriptorTable64[mapPoint] = descriptorTable64.at(mapPoint);
  }
}

// --- Landmarks -------------------------------------------------------------

Landmark &MapImpl::addLandmark(std::int32_t id) {
  // An existing landmark keeps its other fields; only its id is rewritten and its observer set
  // emptied.
  Landmark &landmark = landmarkTable[id];
  landmark.id = id;
  landmarkObserverSets[id].clear();
  return landmark;
}

Map::ConstLandmarkRange MapImpl::landmarks() const {
  using Iterator = ConstLandmarkRange::iterator;
  return {Iterator(landmarkTable.begin()), Iterator(landmarkTable.end())};
}

Map::LandmarkRange MapImpl::landmarks() {
  using Iterator = LandmarkRange::iterator;
  return {Iterator(landmarkTable.begin()), Iterator(landmarkTable.end())};
}

Map::ConstLandmarkObservationRange MapImpl::keyFrameLandmarkObservations(
    std::int32_t keyFrame) const {
  // As with map-point observations, the key frame's landmark list keeps insertion order, and an
  // unknown key frame throws.
  const IdList &list = keyFrameLandmarkLists.at(keyFrame);
  const ConstLandmarkObservationLookup lookup{this, keyFrame};
  using Iterator = ConstLandmarkObservationRange::iterator;
  return {Iterator(lookup, &list, 0), Iterator(lookup, &list, list.size())};
}

Map::LandmarkObservationRange MapImpl::keyFrameLandmarkObservations(std::int32_t keyFrame) {
  const IdList &list = keyFrameLandmarkLists.at(keyFrame);
  const LandmarkObservationLookup lookup{this, keyFrame};
  using Iterator = LandmarkObservationRange::iterator;
  return {Iterator(lookup, &list, 0), Iterator(lookup, &list, list.size())};
}

std::size_t MapImpl::landmarkObserverCount(std::int32_t landmark) const {
  return landmarkObserverSets.at(landmark).size();
}

const MapImpl::IdList &MapImpl::keyFrameLandmarks(std::int32_t keyFrame) const {
  return keyFrameLandmarkLists.at(keyFrame);
}

bool MapImpl::hasLandmarkObservation(std::int32_t keyFrame, std::int32_t landmark) const {
  return landmarkObservationTable.contains(PairKey{keyFrame, landmark});
}

const LandmarkObservation &MapImpl::landmarkObservation(std::int32_t keyFrame,
                                                        std::int32_t landmark) const {
  return landmarkObservationTable.at(PairKey{keyFrame, landmark});
}

LandmarkObservation &MapImpl::landmarkObservation(std::int32_t keyFrame, std::int32_t landmark) {
  return landmarkObservationTable.at(PairKey{keyFrame, landmark});
}

LandmarkObservation &MapImpl::addLandmarkObservation(std::int32_t keyFrame, std::int32_t landmark) {
  // Only the landmark id is rewritten in a reused record. The list is appended on every call, just
  // like for map points.
  LandmarkObservation &record = landmarkObservationTable[PairKey{keyFrame, landmark}];
  record.landmark = landmark;
  landmarkObserverSets[landmark].insert(keyFrame);
  keyFrameLandmarkLists[keyFrame].push_back(landmark);
  return record;
}

// --- Odometry constraints --------------------------------------------------

VioConstraint &MapImpl::addVioConstraint(std::int32_t from, std::int32_t to) {
  // The (from, to) pair is directional. An existing constraint is returned unchanged.
  return vioConstraintTable[{from, to}];
}

const VioConstraint &MapImpl::vioConstraint(std::int32_t from, std::int32_t to) const {
  return vioConstraintTable.at({from, to});
}

VioConstraint &MapImpl::vioConstraint(std::int32_t from, std::int32_t to) {
  return vioConstraintTable.at({from, to});
}

const VioConstraint *MapImpl::findVioConstraint(std::int32_t from, std::int32_t to) const {
  return const_cast<MapImpl *>(this)->findVioConstraint(from, to);
}

VioConstraint *MapImpl::findVioConstraint(std::int32_t from, std::int32_t to) {
  auto it = vioConstraintTable.find({from, to});
  return it == vioConstraintTable.end() ? nullptr : &it->second;
}

bool MapImpl::hasVioConstraint(std::int32_t from, std::int32_t to) const {
  return vioConstraintTable.count({from, to}) != 0;
}

void MapImpl::removeVioConstraint(std::int32_t from, std::int32_t to) {
  // Erasing a pair that is absent does nothing.
  vioConstraintTable.erase({from, to});
}

// --- Loop-closure links ----------------------------------------------------

LoopClosureLink &MapImpl::addLoopClosureLink(std::int32_t from, std::int32_t to) {
  // Creates the inner table for from if it is missing. Links are keyed by direction, so (a, b) and
  // (b, a) are separate.
  LoopClosureLink &link = linkTable[from][to];
  link.from = from;
  link.to = to;
  return link;
}

bool MapImpl::hasLoopClosureLink(std::int32_t from, std::int32_t to) const {
  auto it = linkTable.find(from);
  return it != linkTable.end() && it->second.count(to) != 0;
}

LoopClosureLink &MapImpl::loopClosureLink(std::int32_t from, std::int32_t to) {
  // Unlike hasLoopClosureLink, operator[] inserts an entry for a missing pair rather than failing.
  return linkTable[from][to];
}

Map::ConstLinkRange MapImpl::loopClosureLinks(std::int32_t keyFrame) const {
  using Iterator = ConstLinkRange::iterator;
  auto it = linkTable.find(keyFrame);
  // A key frame without links yields the shared empty table, so the range is empty instead of
  // throwing.
  const LinkTable &links = it == linkTable.end() ? emptyLinks : it->second;
  return {Iterator(links.begin()), Iterator(links.end())};
}

Map::LinkRange MapImpl::loopClosureLinks(std::int32_t keyFrame) {
  using Iterator = LinkRange::iterator;
  auto it = linkTable.find(keyFrame);
  // The empty table is never written through these iterators: begin == end.
  LinkTable &links = it == linkTable.end() ? const_cast<LinkTable &>(emptyLinks) : it->second;
  return {Iterator(links.begin()), Iterator(links.end())};
}

// --- Attachments -----------------------------------------------------------

Map::AttachmentRange MapImpl::attachments(std::int32_t keyFrame) const {
  auto it = attachmentTable.find(keyFrame);
  // Missing key frames give the shared empty list, so callers need no existence check.
  const AttachmentList &list = it == attachmentTable.end() ? emptyAttachments : it->second;
  return {list.cbegin(), list.cend()};
}

KeyFrameAttachment *MapImpl::addAttachment(std::int32_t keyFrame) {
  // Creates the key frame's list on first use and returns the newly appended default attachment.
  AttachmentList &list = attachmentTable[keyFrame];
  list.emplace_back();
  return &list.back();
}

const KeyFrameAttachment *MapImpl::findAttachment(std::int32_t keyFrame, std::uint32_t kind) const {
  // Searches in insertion order and returns the first attachment whose kind matches, or null when
  // none does.
  for (const KeyFrameAttachment &attachment : attachments(keyFrame)) {
    if (attachment.kind == kind) return &attachment;
  }
  return nullptr;
}

// --- Whole map -------------------------------------------------------------

namespace {

bool poseHasNaN(const util::SE3 &pose) {
  // Checks the three position components and the four quaternion coefficients.
  return pose.position.array().isNaN().any() || pose.orientation.coeffs().array().isNaN().any();
}

}  // namespace

bool MapImpl::hasNaN() const {
  // Staged points are checked whether or not staging is active. The staging record's pose is
  // checked only while staging is active.
  for (const auto &entry : mapPointTable) {
    if (entry.second.position.array().isNaN().any()) return true;
  }
  for (const auto &entry : stagedMapPointTable) {
    if (entry.second.position.array().isNaN().any()) return true;
  }
  for (const auto &entry : keyFrameTable) {
    if (poseHasNaN(entry.second.mapPose)) return true;
  }
  return hasStaging && poseHasNaN(stagingRecord.mapPose);
}

}  // namespace slam
