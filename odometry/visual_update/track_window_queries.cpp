// The read side of the track window: walking one track through the entries.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "odometry/visual_update/track_window.h"
#include "odometry/visual_update/trail_camera_pose.h"
#include "parameters/parameters.h"
#include "util/logging.h"

namespace odometry {

namespace {

constexpr int kModeFresh = parameter_codes::observationSelection::FRESH;
constexpr int kModeAll = parameter_codes::observationSelection::ALL;
constexpr int kModeRandomSubset = parameter_codes::observationSelection::RANDOM_SUBSET;

bool isKnownMode(int mode) {
  return mode == kModeFresh || mode == kModeAll || mode == kModeRandomSubset;
}

}  // namespace

// Reads the parameter on every call, so under the scan rule a walk skips entries without the track
// when `monoTracksInUpdate` is set and stops at the first one otherwise.
bool TrackWindow::multiCameraTracks() const { return parameters_->tracker.monoTracksInUpdate; }

// `frame` throws std::out_of_range for an index outside the window; the returned pointer points
// into the entry's hash map, so it stays valid only until that map is changed.
const TrackObservation *TrackWindow::find(int index, int32_t trackId) const {
  const Observations &observations = frame(index).observations;
  const auto it = observations.find(trackId);
  return it == observations.end() ? nullptr : &it->second;
}

// Unlike `find`, a missing track is an error here and throws std::out_of_range.
const TrackObservation &TrackWindow::observation(int index, int32_t trackId) const {
  const TrackObservation *o = find(index, trackId);
  if (o == nullptr) throw std::out_of_range("invalid vector subscript");
  return *o;
}

// Reuses the const lookup; the cast only removes the const that this non-const overload added.
TrackObservation &TrackWindow::observation(int index, int32_t trackId) {
  return const_cast<TrackObservation &>(
      static_cast<const TrackWindow &>(*this).observation(index, trackId));
}

// Walks from the oldest entry down, so the first hit is the largest index; with 5 entries and no
// hit it returns 5.
std::size_t TrackWindow::oldestObservationIndex(int32_t trackId) const {
  for (int i = frameCount() - 1; i >= 0; --i) {
    if (find(i, trackId) != nullptr) return static_cast<std::size_t>(i);
  }
  return frames_.size();
}

// Works in the scratch vectors `selection_` and `candidates_`, which only keep their capacity
// between calls.
int TrackWindow::selectObservationRefs(int32_t trackId, std::vector<ObservationRef> &refs, int mode,
                                       std::mt19937 &rng, bool stereo, uint64_t &count) {
  ORVANDEL_CHECK(isKnownMode(mode));
  refs.clear();
  count = 0;
  selection_.clear();
  candidates_.clear();
  const bool multi = multiCameraTracks();

  // The oldest observation stays in every fresh selection: it anchors the
  // track's longest baseline even after the track has been used.
  const int64_t oldest =
      mode == kModeFresh ? static_cast<int64_t>(oldestObservationIndex(trackId)) : -1;
  // Scan rule: without multi-camera tracks a gap ends the walk, so older observations after the
  // gap are never selected.
  for (int i = 0; i < frameCount(); ++i) {
    const TrackObservation *o = find(i, trackId);
    if (o == nullptr) {
      if (multi) continue;
      break;
    }
    // A fresh selection keeps the oldest entry even when it is used; when there is a gap, `oldest`
    // can lie beyond the end of the walk and is then never selected.
    if (mode == kModeFresh) {
      if (!o->usedInUpdate || i == oldest) selection_.push_back(i);
    } else if (mode == kModeAll) {
      selection_.push_back(i);
    } else if (!o->usedInUpdate) {
      candidates_.push_back(i);
    }
  }

  // Example: candidates [1, 3, 4] with ratio 0.5 give roundedCount = round(1.5) = 2 draws; drawing
  // 3 then 1 gives [3, 1], and entry 0 replaces the first draw, so the result is [0, 1].
  if (mode == kModeRandomSubset) {
    // Draw without replacement: the drawn candidate is replaced by the last.
    const std::size_t draws =
        roundedCount(parameters_->odometry.observationSampleRatio, candidates_.size());
    for (std::size_t k = 0; k < draws && !candidates_.empty(); ++k) {
      // Reduces the raw 32-bit draw modulo the number of remaining candidates.
      const std::size_t h = static_cast<std::size_t>(rng()) % candidates_.size();
      selection_.push_back(candidates_[h]);
      candidates_[h] = candidates_.back();
      candidates_.pop_back();
    }
    // The newest entry is always measured.
    if (!selection_.empty() &&
        std::find(selection_.begin(), selection_.end(), 0) == selection_.end()) {
      // Entry 0 takes the place of the first draw, so the selection keeps its size; it goes in
      // even when it was not a candidate.
      selection_.front() = 0;
    }
    std::sort(selection_.begin(), selection_.end());
  }

  // All primary-view refs come first, then all partner-view refs, each only where that camera
  // exists; count is the number of frames where both cameras saw the track.
  if (stereo && multi) {
    for (int view = 0; view < 2; ++view) {
      for (const int32_t i : selection_) {
        const TrackObservation &o = observation(i, trackId);
        const int32_t camera = view == 0 ? o.cameraIndex : o.stereoCameraIndex;
        if (camera >= 0) refs.push_back(ObservationRef{i, camera});
        if (view == 0 && o.cameraIndex >= 0 && o.stereoCameraIndex >= 0) ++count;
      }
    }
    return 0;
  }

  count = selection_.size();
  // Nothing selected (a sample ratio that rounds a short track's draws down
  // to none): the caller skips the track.
  if (selection_.empty()) return 2;
  // Every ref takes the camera indices of the first selected observation, not those of its own
  // entry.
  const TrackObservation &first = observation(selection_.front(), trackId);
  // A single observation without a partner turns the layout into code 2; for example, selection
  // [0, 2, 5] where entry 5 lacks a partner gives 3 primary refs.
  bool paired = stereo;
  for (const int32_t i : selection_) {
    const TrackObservation &o = observation(i, trackId);
    if (o.cameraIndex < 0 || o.stereoCameraIndex < 0) paired = false;
  }
  for (const int32_t i : selection_) refs.push_back(ObservationRef{i, first.cameraIndex});
  if (paired) {
    for (const int32_t i : selection_) refs.push_back(ObservationRef{i, first.stereoCameraIndex});
  }
  return paired ? 1 : 2;
}

void TrackWindow::gatherObservations(int32_t trackId, const std::vector<ObservationRef> &refs,
                                     std::vector<Eigen::Vector2d> &normalized,
                                     std::vector<Eigen::Vector2d> &velocities,
                                     util::GrowOnlyVector &z, double timeShift) const {
  normalized.clear();
  velocities.clear();
  // Sizes z to two rows per ref and zeroes it; ref j fills rows 2j and 2j+1.
  z.setZero(2 * static_cast<Eigen::Index>(refs.size()));
  for (std::size_t j = 0; j < refs.size(); ++j) {
    const TrackObservation &o = observation(refs[j].frameIndex, trackId);
    // A ref whose camera is not the primary camera reads views[1], the partner view.
    const TrackObservation::View &view =
        o.cameraIndex == refs[j].cameraIndex ? o.views[0] : o.views[1];
    // Example: normalized (0.1, 0.2), velocity (0.5, 0) and a shift of 0.01 give (0.105, 0.2).
    const Eigen::Vector2d shifted = view.normalized + timeShift * view.velocity;
    z.segment<2>(2 * static_cast<Eigen::Index>(j)) = shifted;
    normalized.push_back(shifted);
    velocities.push_back(view.velocity);
  }
}

bool TrackWindow::gatherStereoPoints(int32_t trackId, const std::vector<ObservationRef> &refs,
                                     std::vector<TrailCameraPose> &poses, double timeShift) const {
  bool allStereo = true;
  for (std::size_t j = 0; j < refs.size(); ++j) {
    // Checked before each write: `poses` must hold at least one entry per ref.
    if (j >= poses.size()) throw std::out_of_range("invalid vector subscript");
    const TrackObservation &o = observation(refs[j].frameIndex, trackId);
    // The loop goes on after a miss, so later refs still get their points, and poses[j] of the
    // miss is left as it was.
    if (!o.hasStereoDepth) {
      allStereo = false;
      continue;
    }
    TrailCameraPose &pose = poses[j];
    pose.hasStereoPoint = true;
    pose.stereoPoint = o.inverseDepthPoint;
    if (timeShift != 0.0) {
      const Eigen::Vector2d &v0 = o.views[0].velocity;
      // Without a partner the primary velocity stands in for both views' motion in the Jacobian
      // product.
      const Eigen::Vector2d &v1 = o.stereoCameraIndex >= 0 ? o.views[1].velocity : v0;
      pose.stereoPoint +=
          timeShift * o.inverseDepthJacobian * Eigen::Vector4d(v0.x(), v0.y(), v1.x(), v1.y());
    }
    pose.stereoPointJacobian = o.inverseDepthJacobian;
    pose.stereoPointCovariance = o.inverseDepthCovariance;
  }
  return allStereo;
}

// Mode 0 marks every entry holding the track, not only the refs; mode 1 marks nothing, so an
// all-mode update leaves the observations fresh.
void TrackWindow::setTrackUsed(int32_t trackId, const std::vector<ObservationRef> &refs, int mode) {
  if (mode == kModeFresh) {
    for (Frame &entry : frames_) {
      const auto it = entry.observations.find(trackId);
      if (it != entry.observations.end()) it->second.usedInUpdate = true;
    }
  } else if (mode == kModeRandomSubset) {
    for (const ObservationRef &ref : refs) observation(ref.frameIndex, trackId).usedInUpdate = true;
  }
}

// The negated comparison also rejects a NaN depth; an inverse depth of 0.25 gives 4.
float TrackWindow::newestStereoDepth(int32_t trackId) const {
  const TrackObservation *o = find(0, trackId);
  if (o == nullptr || !(o->inverseDepthPoint.z() > 0.0)) return -1.0f;
  return static_cast<float>(1.0 / o->inverseDepthPoint.z());
}

// `index` is left at the last entry looked at: 1 when neither entry qualifies in a window of two
// or more, and 0 in an empty window.
bool TrackWindow::findRecentObservation(int32_t trackId, Eigen::Vector2f &pixel, std::size_t &index,
                                        int32_t &cameraIndex) const {
  index = 0;
  for (int i = 0; i < 2 && i < frameCount(); ++i) {
    index = static_cast<std::size_t>(i);
    const TrackObservation *o = find(i, trackId);
    // An observation without a primary camera (cameraIndex -1) does not count.
    if (o != nullptr && o->cameraIndex >= 0) {
      pixel = o->views[0].pixel.cast<float>();
      cameraIndex = o->cameraIndex;
      return true;
    }
  }
  return false;
}

bool TrackWindow::findObservationWithDepth(int32_t trackId, std::size_t &index,
                                           int32_t &cameraIndex, Eigen::Vector3d &point,
                                           std::size_t start, std::size_t count) const {
  // A non-zero count is used as an end index: start 2 with count 5 scans entries 2, 3 and 4. An
  // end beyond the window makes `frame` throw.
  const std::size_t end = count == 0 ? frames_.size() : count;
  for (index = start; index < end; ++index) {
    const TrackObservation *o = find(static_cast<int>(index), trackId);
    if (o == nullptr) {
      // A track may be missing from the newest entry only.
      if (index == 0) continue;
      return false;
    }
    const Eigen::Vector3d &p = o->inverseDepthPoint;
    if (p.z() > 0.0) {
      // From inverse-depth form to Euclidean: (0.2, -0.1, 0.5) becomes (0.4, -0.2, 2).
      point = Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
      cameraIndex = o->cameraIndex;
      return true;
    }
  }
  return false;
}

bool TrackWindow::findFirstAndLastObservation(int32_t trackId, std::size_t &first,
                                              std::size_t &last, int32_t &cameraIndex,
                                              Eigen::Vector2d &firstNormalized,
                                              Eigen::Vector2d &lastNormalized) const {
  // With fewer than two entries the outputs are left untouched.
  if (frameCount() < 2) return false;
  bool found = false;
  // Unlike the scan rule, both loops look at every entry and pass over gaps.
  for (int i = 0; i < frameCount() && !found; ++i) {
    const TrackObservation *o = find(i, trackId);
    if (o != nullptr && o->cameraIndex >= 0) {
      found = true;
      first = static_cast<std::size_t>(i);
      cameraIndex = o->cameraIndex;
      firstNormalized = o->views[0].normalized;
    }
  }
  if (!found) return false;
  // This loop reaches at least `first`, so `last` is always set here.
  for (int i = frameCount() - 1; i >= 0; --i) {
    const TrackObservation *o = find(i, trackId);
    if (o != nullptr && o->cameraIndex >= 0) {
      last = static_cast<std::size_t>(i);
      lastNormalized = o->views[0].normalized;
      break;
    }
  }
  return last != first;
}

void TrackWindow::collectTrackTrails(std::map<int, TrackTrail> &trails) const {
  trails.clear();
  if (frames_.empty()) return;
  const Observations &newest = frames_.front().observations;
  // Walking entries from 0 upward fills each trail newest first; `alive` is set once, from entry
  // 0, when the trail is created.
  for (const Frame &entry : frames_) {
    for (const auto &[trackId, o] : entry.observations) {
      auto it = trails.find(trackId);
      if (it == trails.end()) {
        it = trails.emplace(trackId, TrackTrail()).first;
        it->second.alive = newest.contains(trackId);
      }
      it->second.pixels.push_back(o.views[0].pixel);
    }
  }
}

// Walks the entries under the scan rule, reading the window's private parameters as a friend.
float trackParallax(const TrackWindow &window, int32_t trackId, float monoWeight, int mode) {
  ORVANDEL_CHECK(isKnownMode(mode));
  const bool multi = window.multiCameraTracks();
  // The oldest entry holding the track decides only for an observation
  // already used in an update, met in the fresh mode of a single-camera
  // window: it is looked up the first time one is met, which most walks
  // never reach (they end at the first two unused observations).
  int64_t oldest = -1;
  // Keeps the `oldestObservationIndex` scan, which walks the whole window, off the common path.
  bool oldestKnown = false;
  const TrackObservation *previous = nullptr;
  std::size_t counted = 0;
  for (int i = 0; i < window.frameCount(); ++i) {
    const TrackObservation *o = window.find(i, trackId);
    if (o == nullptr) {
      if (multi) continue;
      break;
    }
    // Mode 1 counts every observation; modes 0 and 2 count only unused ones, except for the
    // fresh-mode oldest entry below.
    bool counts = !o->usedInUpdate;
    if (mode == kModeAll) counts = true;
    if (mode == kModeFresh && o->usedInUpdate) {
      if (!multi && !oldestKnown) {
        oldest = static_cast<int64_t>(window.oldestObservationIndex(trackId));
        oldestKnown = true;
      }
      // In a multi-camera window a used observation never counts in fresh mode.
      counts = !multi && i == oldest;
    }
    if (!counts) {
      // An uncounted observation still becomes `previous`: with entry 0 unused, entry 1 used and
      // entry 2 unused, entry 2 is compared with entry 1.
      previous = o;
      continue;
    }
    ++counted;
    // True when exactly one of the two cameras saw the track.
    const bool singleCamera = (o->cameraIndex >= 0) != (o->stereoCameraIndex >= 0);
    const float weight = multi && singleCamera ? monoWeight : 1.0f;
    // Two observations in different primary cameras give no difference; the walk just moves
    // `previous` on.
    if (previous != nullptr && o->cameraIndex >= 0 && o->cameraIndex == previous->cameraIndex) {
      const Eigen::Vector2d delta = o->views[0].pixel - previous->views[0].pixel;
      if (mode != kModeRandomSubset) {
        // Example: a delta of (3, -4) with weight 0.5 returns 3.5.
        return static_cast<float>(weight * (std::abs(delta.x()) + std::abs(delta.y())));
      }
      // Mode 2 ends at the first pair, so `counted` includes only the observations up to and
      // including it.
      break;
    }
    previous = o;
  }
  if (mode == kModeRandomSubset) {
    return static_cast<float>(
        roundedCount(window.parameters_->odometry.observationSampleRatio, counted));
  }
  return 0.0f;
}

}  // namespace odometry
