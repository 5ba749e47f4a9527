#include "odometry/visual_update/track_window.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <type_traits>

#include "odometry/visual_update/observation_prefetch.h"
#include "parameters/parameters.h"
#include "util/clear_keeping_capacity.h"

namespace odometry {

// The key lists point into the maps: moving an entry (as the window's
// vector does when it inserts or grows) must keep its map's storage.
static_assert(std::is_nothrow_move_constructible<TrackWindow::Frame>::value &&
                  std::is_nothrow_move_assignable<TrackWindow::Frame>::value,
              "window entries must move without copying their maps");

namespace {

void checkParameters(const Parameters &parameters) {
  const OdometryParameters &p = parameters.odometry;
  if (p.pointStateCount < 0) {
    throw std::invalid_argument("pointStateCount must not be negative");
  }
  if (!(p.observationSampleRatio >= 0.0 && p.observationSampleRatio <= 1.0)) {
    throw std::invalid_argument("observationSampleRatio must lie in [0, 1]");
  }
  // The thinning needs slots 2 .. a consecutive before the reserve and the
  // ladder; otherwise its targets fall outside the window.
  if (p.trailLadderSlots < 0 || p.trailLadderReserve < 0 ||
      p.cameraTrailLength - p.trailLadderReserve - p.trailLadderSlots < 2) {
    throw std::invalid_argument(
        "cameraTrailLength - trailLadderSlots - trailLadderReserve must be at least 2, and "
        "trailLadderSlots and trailLadderReserve must not be negative");
  }
  if (p.trailLadderReserve > 0 && p.trailLadderPeriod == 0) {
    throw std::invalid_argument("trailLadderPeriod must not be 0 when trailLadderReserve is set");
  }
}

// Widest range of track ids pruneObservations marks in a bitmap (128 KiB);
// a wider one is looked up in the map itself.
constexpr int64_t kLiveTrackSpan = int64_t{1} << 20;
// Room reserved for that bitmap up front: ids of 65536 consecutive tracks.
constexpr std::size_t kInitialLiveTrackWords = 1024;

// Erases the entries whose track `live` rejects, in the order of absl's
// erase_if, and lists the kept ones in `kept`, asking for the slots' first
// lines, where the keys are, ahead of the walk: the walk does little per
// slot, so the loads of the keys, not the work, set its pace.
template <typename Live>
void eraseDeadTracks(TrackWindow::Observations &observations, const Live &live,
                     std::vector<TrackWindow::ObservationKey> &kept) {
  if (observations.empty()) return;
  // The stereo point's depth, which the list records, may lie on the slot's
  // next line.
  const ObservationSlot &first = *observations.begin();
  const std::ptrdiff_t depthOffset =
      reinterpret_cast<const char *>(&first.second.inverseDepthPoint.z()) -
      reinterpret_cast<const char *>(&first);
  for (std::size_t d = 0; d < kObservationPrefetchSlots; ++d) {
    prefetchObservationSlot(first, d);
    prefetchObservationSlot(first, d, depthOffset);
  }
  for (auto it = observations.begin(), end = observations.end(); it != end;) {
    prefetchObservationSlot(*it, kObservationPrefetchSlots);
    prefetchObservationSlot(*it, kObservationPrefetchSlots, depthOffset);
    if (!live(it->first)) {
      observations.erase(it++);
    } else {
      const TrackObservation &o = it->second;
      kept.push_back({it->first, o.inverseDepthPoint.z() > 0.0, &o});
      ++it;
    }
  }
}

// eraseDeadTracks for an entry whose key list is current: the list, not the
// map, is walked, and only the slots of the tracks that died are visited,
// each erased by its key. The list is in the map's order, so the erasures
// come in the order eraseDeadTracks makes them and leave the map's control
// bytes (which later insertions and walks read) as it leaves them.
template <typename Live>
void eraseListedDeadTracks(TrackWindow::Observations &observations, const Live &live,
                           std::vector<TrackWindow::ObservationKey> &keys,
                           std::vector<int32_t> &dead) {
  // The slot's key sits before the observation, on its line or the one before.
  constexpr std::size_t kKeyToObservation = sizeof(ObservationSlot) - sizeof(TrackObservation);
  dead.clear();
  std::size_t kept = 0;
  for (const TrackWindow::ObservationKey &key : keys) {
    if (live(key.trackId)) {
      keys[kept++] = key;
      continue;
    }
    // The lookup reads the control bytes of the key's group and the key.
    observations.prefetch(key.trackId);
    __builtin_prefetch(reinterpret_cast<const char *>(key.observation) - kKeyToObservation);
    dead.push_back(key.trackId);
  }
  keys.resize(kept);
  for (const int32_t track : dead) observations.erase(track);
}

// Lowest bit position among 0 .. n - 1 at which d has a 1 (positions taken
// modulo 32); -1 when there is none.
int lowestSetBit(int32_t d, int n) {
  const uint32_t bits = static_cast<uint32_t>(d);
  for (int position = 0; position < n; ++position) {
    if ((bits >> (position % 32)) & 1u) return position;
  }
  return -1;
}

}  // namespace

std::size_t roundedCount(double fraction, std::size_t n) {
  const double product = std::round(static_cast<double>(n) * fraction);
  return product > 0.0 ? static_cast<std::size_t>(product) : 0;
}

TrackWindow::TrackWindow(const Parameters &parameters) : parameters_(&parameters) {
  checkParameters(parameters);
  pointSlotTracks_.assign(static_cast<std::size_t>(parameters.odometry.pointStateCount), -1);
  liveTrackBits_.reserve(kInitialLiveTrackWords);
}

TrackWindow::Frame &TrackWindow::frame(int index) {
  if (index < 0 || index >= frameCount()) throw std::out_of_range("invalid vector subscript");
  keyLists_[static_cast<std::size_t>(index)].current = false;
  return frames_[static_cast<std::size_t>(index)];
}

const TrackWindow::Frame &TrackWindow::frame(int index) const {
  if (index < 0 || index >= frameCount()) throw std::out_of_range("invalid vector subscript");
  return frames_[static_cast<std::size_t>(index)];
}

int TrackWindow::addFrame(int32_t frameId, double time) {
  // Points written since the prune (to the newest entry, by the update):
  // their slots were just visited.
  for (KeyList &list : keyLists_) {
    if (list.current && !list.pointsCurrent) list.readPoints();
  }
  const int trailLength = parameters_->odometry.cameraTrailLength;
  const int dropped = frameCount() > trailLength ? selectFrameToDrop() : trailLength;
  Frame entry;
  entry.frameId = frameId;
  entry.time = time;
  entry.observations = std::move(spareObservations_);
  spareObservations_ = Observations();
  frames_.insert(frames_.begin(), std::move(entry));
  // The spare map is empty: so is the new entry's list, which takes over
  // the room of the last removed one.
  keyLists_.emplace(keyLists_.begin());
  keyLists_.front().keys = std::move(spareKeys_);
  spareKeys_ = std::vector<ObservationKey>();
  keyLists_.front().keys.clear();
  keyLists_.front().current = frames_.front().observations.empty();
  keyLists_.front().pointsCurrent = true;
  return dropped;
}

int TrackWindow::selectFrameToDrop() {
  const OdometryParameters &p = parameters_->odometry;
  const int L = p.cameraTrailLength;
  const int n = p.trailLadderSlots;
  const int b = p.trailLadderReserve;
  const int period = b > 0 ? p.trailLadderPeriod : 1;

  // A frame without observations carries nothing for the updates: drop the
  // oldest such frame (or any older one) first.
  if (!p.keepEmptyTrailFrames) {
    int firstEmpty = -1;
    for (int i = 1; i < frameCount(); ++i) {
      if (frames_[static_cast<std::size_t>(i)].observations.empty()) {
        firstEmpty = i;
        break;
      }
    }
    if (firstEmpty >= 1) {
      for (int j = L; j >= firstEmpty; --j) {
        if (dropFrameIfUnprotected(j)) return j;
      }
    }
  }

  // The ladder. Slots a + 1 .. L - n (the reserve) and the n oldest slots
  // keep older frames; the lowest set bit of the counter picks which of the n
  // oldest is replaced, so slot L - n + j is replaced every 2^(j+1) steps.
  const int a = L - b - n;
  const int attempts = frameCount();
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Wrapping increment: the counter never resets, and signed overflow
    // would be undefined.
    thinningCounter_ = static_cast<int32_t>(static_cast<uint32_t>(thinningCounter_) + 1u);
    const int32_t k = thinningCounter_;
    if (n == 0 || k % period != 0) {
      for (int j = a; j >= 2; --j) {
        if (dropFrameIfUnprotected(j)) return j;
      }
    } else {
      const int bit = lowestSetBit(k / period, n);
      const int target = bit >= 0 ? L - n + bit : L;
      if (dropFrameIfUnprotected(target)) return target;
    }
  }
  // Everything was protected: the newest slot of the ladder goes anyway.
  removeFrame(a);
  return a;
}

bool TrackWindow::slamNeedsFrame(int32_t frameId) const {
  if (std::find(pendingSlamFrameIds_.begin(), pendingSlamFrameIds_.end(), frameId) !=
      pendingSlamFrameIds_.end()) {
    return true;
  }
  const SlamParameters &slam = parameters_->slam;
  const bool feedback = slam.fixedMap || slam.vioFeedbackWithoutFixedMap;
  const int mode = slam.vioFeedbackMethod;
  // These feedback methods read the key frames' observations back from the
  // window.
  const bool keepsKeyFrames = mode == parameter_codes::vioFeedbackMethod::PROJECTED_POINTS ||
                              mode == parameter_codes::vioFeedbackMethod::OBSERVED_POINTS ||
                              mode == parameter_codes::vioFeedbackMethod::POSE_TRAIL ||
                              mode == parameter_codes::vioFeedbackMethod::ICP_POSE_TRAIL;
  return feedback && keepsKeyFrames &&
         std::find(slamKeyFrameIds_.begin(), slamKeyFrameIds_.end(), frameId) !=
             slamKeyFrameIds_.end();
}

bool TrackWindow::dropFrameIfUnprotected(int index) {
  if (slamNeedsFrame(frameId(index))) return false;
  removeFrame(index);
  return true;
}

void TrackWindow::removeFrame(int index) {
  frame(index);  // range check
  Frame &removed = frames_[static_cast<std::size_t>(index)];
  util::clearKeepingCapacity(removed.observations);
  spareObservations_ = std::move(removed.observations);
  frames_.erase(frames_.begin() + index);
  spareKeys_ = std::move(keyLists_[static_cast<std::size_t>(index)].keys);
  keyLists_.erase(keyLists_.begin() + index);
}

void TrackWindow::discardNewestFrame() {
  removeFrame(0);
  if (frames_.empty()) return;
  util::clearKeepingCapacity(frames_.front().observations);
  keyLists_.front().keys.clear();
  keyLists_.front().current = true;
  keyLists_.front().pointsCurrent = true;
}

const std::vector<TrackWindow::ObservationKey> *TrackWindow::observationKeys(int index) const {
  frame(index);  // range check
  const KeyList &list = keyLists_[static_cast<std::size_t>(index)];
  return list.current && list.pointsCurrent ? &list.keys : nullptr;
}

TrackObservation &TrackWindow::observationForWriting(int index, int32_t trackId) {
  TrackObservation &o = observation(index, trackId);
  keyLists_[static_cast<std::size_t>(index)].pointsCurrent = false;
  return o;
}

void TrackWindow::KeyList::readPoints() {
  for (ObservationKey &key : keys) key.hasPoint = key.observation->inverseDepthPoint.z() > 0.0;
  pointsCurrent = true;
}

void TrackWindow::listKeys(std::size_t index) {
  KeyList &list = keyLists_[index];
  list.keys.clear();
  for (const auto &entry : frames_[index].observations) {
    list.keys.push_back({entry.first, entry.second.inverseDepthPoint.z() > 0.0, &entry.second});
  }
  list.current = true;
  list.pointsCurrent = true;
}

bool TrackWindow::markLiveTracks(const Observations &newest) {
  if (newest.empty()) return false;
  int64_t lowest = newest.begin()->first;
  int64_t highest = lowest;
  for (const auto &entry : newest) {
    lowest = std::min<int64_t>(lowest, entry.first);
    highest = std::max<int64_t>(highest, entry.first);
  }
  if (highest - lowest >= kLiveTrackSpan) return false;
  liveTrackBase_ = lowest;
  // Grown by doubling: assign alone would allocate again each time a
  // long-lived track widens the range by a word.
  const std::size_t words = static_cast<std::size_t>((highest - lowest) / 64 + 1);
  if (words > liveTrackBits_.capacity()) {
    liveTrackBits_.reserve(std::max(words, 2 * liveTrackBits_.capacity()));
  }
  liveTrackBits_.assign(words, 0);
  for (const auto &entry : newest) {
    const uint64_t bit = static_cast<uint64_t>(entry.first - lowest);
    liveTrackBits_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  return true;
}

// Whether a track is still in the newest entry. The prune asks this for
// every observation of every entry; the newest map's own lookup compares the
// key inside slots six cache lines long, while the ids, handed out in
// increasing order, fit a small bitmap that stays in the first-level cache.
void TrackWindow::pruneObservations() {
  const Observations &newest = frame(0).observations;
  const bool marked = markLiveTracks(newest);
  const std::vector<uint64_t> &bits = liveTrackBits_;
  const uint64_t span = static_cast<uint64_t>(bits.size()) * 64;
  const int64_t base = liveTrackBase_;
  const auto live = [&](int32_t track) {
    if (!marked) return newest.contains(track);
    const uint64_t bit = static_cast<uint64_t>(static_cast<int64_t>(track) - base);
    return bit < span && ((bits[bit / 64] >> (bit % 64)) & 1u) != 0;
  };
  for (int32_t &track : pointSlotTracks_) {
    if (track != -1 && !live(track)) track = -1;
  }
  // The newest entry was just filled: its slots are still in cache.
  if (!frames_.empty()) listKeys(0);
  for (std::size_t i = 1; i < frames_.size(); ++i) {
    Observations &observations = frames_[i].observations;
    KeyList &list = keyLists_[i];
    if (list.current) {
      eraseListedDeadTracks(observations, live, list.keys, deadTracks_);
      if (!list.pointsCurrent) list.readPoints();
    } else {
      list.keys.clear();
      eraseDeadTracks(observations, live, list.keys);
      list.current = true;
      list.pointsCurrent = true;
    }
    if (observations.empty()) {
      // No live track reaches past this entry, so the older entries cannot
      // hold any either. Their maps keep their room: each comes back as the
      // newest entry's map when its entry is dropped.
      for (std::size_t j = i + 1; j < frames_.size(); ++j) {
        util::clearKeepingCapacity(frames_[j].observations);
        keyLists_[j].keys.clear();
        keyLists_[j].current = true;
        keyLists_[j].pointsCurrent = true;
      }
      break;
    }
  }
}

int TrackWindow::findFrame(int32_t frameId) const {
  for (int i = 0; i < frameCount(); ++i) {
    if (frames_[static_cast<std::size_t>(i)].frameId == frameId) return i;
  }
  return -1;
}

int TrackWindow::nearestFrame(double t) const {
  int best = 0;
  double bestDistance = 0.0;
  for (int i = 0; i < frameCount(); ++i) {
    const double distance = std::abs(frames_[static_cast<std::size_t>(i)].time - t);
    if (i == 0 || distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return best;
}

void TrackWindow::frameIndexList(std::vector<ObservationRef> &out, int64_t cameraIndex) const {
  out.clear();
  for (int i = 0; i < frameCount(); ++i) out.push_back(ObservationRef{i, cameraIndex});
}

void TrackWindow::resetPointSlots() {
  std::fill(pointSlotTracks_.begin(), pointSlotTracks_.end(), -1);
}

int TrackWindow::assignPointSlot(int32_t trackId) {
  for (std::size_t i = 0; i < pointSlotTracks_.size(); ++i) {
    if (pointSlotTracks_[i] == -1) {
      pointSlotTracks_[i] = trackId;
      return static_cast<int>(i);
    }
  }
  return -1;
}

void TrackWindow::pointSlotIndexMap(std::map<int32_t, int32_t> &out) const {
  out.clear();
  for (std::size_t i = 0; i < pointSlotTracks_.size(); ++i) {
    out[pointSlotTracks_[i]] = static_cast<int32_t>(i);
  }
}

void TrackWindow::addSlamFrameId(int32_t frameId) { pendingSlamFrameIds_.push_back(frameId); }

void TrackWindow::dropSlamFrameIdsBefore(int32_t frameId) {
  auto end = pendingSlamFrameIds_.begin();
  while (end != pendingSlamFrameIds_.end() && *end < frameId) ++end;
  pendingSlamFrameIds_.erase(pendingSlamFrameIds_.begin(), end);
}

void TrackWindow::setSlamFrameIds(const std::vector<int32_t> &frameIds) {
  if (&frameIds != &slamKeyFrameIds_) slamKeyFrameIds_ = frameIds;
}

}  // namespace odometry
