// The descriptor tracker's step: observations from the frames' key points,
// temporal matching, new tracks, stereo pairing, outlier rejection and
// culling, and the output. The matching itself is in descriptor_matching.cpp.

#include <Eigen/Core>
#include <algorithm>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/debug_observer.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/camera/shuffle.h"
#include "tracker/features/descriptor_tracker_impl.h"
#include "tracker/features/legacy_tracker.h"
#include "util/logging.h"

namespace tracker {
namespace {

// Epipolar visualisation mode that draws the camera 0 to camera 1 matches.
constexpr int kDrawDescriptorPairs = 1;

}  // namespace

// Copies the overlap rectangles when given and lists their indices so matchStereo can shuffle the
// order. The generator is seeded from the parameters, so runs repeat. A negative track budget
// turns culling off.
template <typename KeyPoints>
DescriptorTrackerImpl<KeyPoints>::DescriptorTrackerImpl(const std::vector<OverlapRect> *overlaps,
                                                        const odometry::Parameters &parameters)
    : parameters_(parameters),
      matcher_(util::UniqueMatcher::create()),
      trackBudget_(parameters.tracker.descriptorMaxFeatures),
      random_(static_cast<std::mt19937::result_type>(parameters.odometry.randomSeed)) {
  if (overlaps) overlaps_ = *overlaps;
  for (std::size_t k = 0; k < overlaps_.size(); ++k) overlapOrder_.push_back(k);
}

// The steps run in a fixed order. Observations are rebuilt first; temporal matches then continue
// tracks; leftover usable observations start tracks. Stereo then pairs them, and RANSAC and
// culling reject some. Only after that is the output written. `tracks_` and the two-step
// observation history carry state from one call to the next.
template <typename KeyPoints>
void DescriptorTrackerImpl<KeyPoints>::process(const std::vector<Frame *> &frames,
                                               const FeaturePredictor &predictor, double,
                                               int frameNumber, TrackerOutput &output,
                                               odometry::FrameVisualization *visualization) {
  // The matching frame count may name fewer frames than the frame set has,
  // never more.
  const int limit = parameters_.tracker.descriptorCameraCount;
  // Example: a limit of 2 with four frames matches cameras 0 and 1 in time; a limit of 0 uses all
  // four.
  const std::size_t n =
      limit > 0 ? std::min(static_cast<std::size_t>(limit), frames.size()) : frames.size();
  // These pointers are only valid during this call and are cleared at its end.
  predictor_ = &predictor;
  visualization_ = visualization;
  if (visualization) {
    visualization->predictedPoints.resize(frames.size());
    for (auto &points : visualization->predictedPoints) points.clear();
  }
  // Only tracks that are matched or started in this step get a stored descriptor.
  for (auto &descriptors : trackDescriptors_) descriptors.clear();
  // rejectOutliers compares each track with this snapshot from before the step.
  previousTracks_ = tracks_;

  buildObservations(frames);
  // On the first call the history holds only the current lists, so there is nothing to match in
  // time.
  if (observationHistory_.size() == 2) matchTemporal(frames, n, frameNumber);
  startNewTracks(n, frameNumber);
  matchStereo(frames, n, frameNumber);
  rejectOutliers(frames, frameNumber);
  writeOutput(frameNumber, output);
  // rejectOutliers uses this to tell which old tracks were seen in the step just before.
  previousFrameNumber_ = frameNumber;
  predictor_ = nullptr;
  visualization_ = nullptr;
}

template <typename KeyPoints>
void DescriptorTrackerImpl<KeyPoints>::buildObservations(const std::vector<Frame *> &frames) {
  // One grid per frame, rebuilt every step. Only the current lists are ever queried through a
  // grid, as match targets.
  searchGrids_.resize(frames.size());
  observationHistory_.emplace_back(frames.size());
  std::vector<Observations> &current = observationHistory_.back();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame &frame = *frames[i];
    const int width = frame.getCameraWidth(), height = frame.getCameraHeight();
    util::PointGrid &grid = searchGrids_[i];
    grid.reset(width, height, parameters_.tracker.descriptorMatchCellSize);
    Observations &list = current[i];
    for (const auto &record : KeyPoints::of(frame)) {
      // Key points outside the image are left out with those the camera
      // cannot unproject: the search grid covers the image only.
      if (!(record.x >= 0 && record.x < width && record.y >= 0 && record.y < height)) continue;
      Eigen::Vector3d ray;
      if (!frame.camera->pixelToRay(Eigen::Vector2d(record.x, record.y), ray)) continue;
      // The grid stores the index before the push, so each grid entry equals the observation's
      // position in `list`.
      grid.add(record.x, record.y, list.size());
      Observation o;
      std::copy(record.descriptor.begin(), record.descriptor.end(), o.descriptor.begin());
      o.x = record.x;
      o.y = record.y;
      o.size = KeyPoints::size(record);
      list.push_back(o);
    }
    grid.build();
  }
  for (const OverlapRect &overlap : overlaps_) {
    // Only pairs with first < second, and the second camera present, apply. Points of the second
    // camera inside the rectangle start no tracks and are skipped as temporal sources.
    if (overlap.first >= overlap.second || overlap.second >= current.size()) continue;
    for (Observation &o : current[overlap.second]) {
      if (overlap.x0 <= o.x && o.x < overlap.x1 && overlap.y0 <= o.y && o.y < overlap.y1) {
        o.usable = false;
      }
    }
  }
  while (observationHistory_.size() > 2) observationHistory_.pop_front();
}

template <typename KeyPoints>
void DescriptorTrackerImpl<KeyPoints>::matchTemporal(const std::vector<Frame *> &frames,
                                                     std::size_t n, int frameNumber) {
  const std::vector<Observations> &previous = observationHistory_.front();
  std::vector<Observations> &current = observationHistory_.back();
  // The size check guards against the previous step having had fewer frames.
  for (std::size_t i = 0; i < n && i < previous.size(); ++i) {
    const MatchPass pass = {&previous[i], &current[i], &searchGrids_[i], frames[i], frames[i], 1, 0,
                            kTemporalPass};
    match(pass, matches_);
    // The camera argument is only used by stereo matches.
    applyMatches(previous[i], current[i], matches_, static_cast<int>(i), frameNumber, true);
  }
}

template <typename KeyPoints>
void DescriptorTrackerImpl<KeyPoints>::startNewTracks(std::size_t n, int frameNumber) {
  std::vector<Observations> &current = observationHistory_.back();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < current[i].size(); ++j) {
      Observation &o = current[i][j];
      // Observations already continued in time, or inside an overlap, start no track.
      if (!o.usable || o.trackId != -1) continue;
      Feature f;
      f.id = nextTrackId_++;
      f.cameras = {{static_cast<int>(i), -1}};
      f.status = {{TrackStatus::TRACKED, TrackStatus::NONE}};
      f.points[0] = {o.x, o.y};
      f.age = 1;
      f.frameNumber = frameNumber;
      f.keyPointIndex = {{static_cast<int>(j), -1}};
      o.trackId = f.id;
      // Descriptors are stored from the map's copy, which is the track that writeOutput reads.
      const Feature &stored = tracks_[f.id] = f;
      storeTrackDescriptor(o, stored);
    }
  }
}

template <typename KeyPoints>
void DescriptorTrackerImpl<KeyPoints>::matchStereo(const std::vector<Frame *> &frames,
                                                   std::size_t n, int frameNumber) {
  std::vector<Observations> &current = observationHistory_.back();
  // A target claimed by one pair is excluded from later pairs, so shuffling varies which overlap
  // wins such conflicts from step to step.
  shuffleInPlace(overlapOrder_, random_);
  for (const std::size_t k : overlapOrder_) {
    // The lower-numbered camera of a pair carries the track; the other one
    // contributes the second point.
    const std::size_t a = overlaps_[k].first, b = overlaps_[k].second;
    // The carrier camera b must be among the n matched cameras. The second camera a need only
    // exist in the frame set.
    if (!(b < a && b < n && a < frames.size())) continue;
    const MatchPass pass = {&current[b], &current[a], &searchGrids_[a], frames[b], frames[a],
                            0,           0,           kStereoPass};
    match(pass, matches_);
    applyMatches(current[b], current[a], matches_, static_cast<int>(a), frameNumber, false);
    // Pairs are drawn only for cameras 0 and 1.
    if (visualization_ && parameters_.tracker.epipolarVisualization == kDrawDescriptorPairs &&
        b == 0 && a == 1) {
      drawnSource_.clear();
      drawnTarget_.clear();
      for (const Match &m : matches_) {
        drawnSource_.push_back({current[b][m.source].x, current[b][m.source].y});
        drawnTarget_.push_back({current[a][m.target].x, current[a][m.target].y});
      }
      drawEpipolarCurves(drawnSource_, drawnTarget_, *frames[b], *frames[a], {}, curve_,
                         parameters_, *visualization_);
    }
  }
}

template <typename KeyPoints>
void DescriptorTrackerImpl<KeyPoints>::rejectOutliers(const std::vector<Frame *> &frames,
                                                      int frameNumber) {
  // Built on the first call and reused after.
  if (!ransac_) ransac_ = RansacPipeline::build(parameters_);
  ransacPrevious_.clear();
  ransacCurrent_.clear();
  for (const auto &[id, track] : tracks_) {
    if (track.frameNumber < frameNumber) continue;
    const auto before = previousTracks_.find(id);
    // Only tracks seen both in this step and in the step before can be checked against their
    // earlier position. `tracks_` is an ordered map, so the two vectors stay parallel.
    if (before == previousTracks_.end() || before->second.frameNumber != previousFrameNumber_) {
      continue;
    }
    ransacCurrent_.push_back(track);
    ransacPrevious_.push_back(before->second);
  }
  ransac_->process(ransacPrevious_, ransacCurrent_, frames, frames, &overlaps_, nullptr);
  removedTrackIds_.clear();
  for (const Feature &f : ransacCurrent_) {
    for (int s = 0; s < 2; ++s) {
      // Each slot RANSAC marked is copied back into `tracks_`, and the id is collected for
      // removal.
      if (f.status[s] != TrackStatus::RANSAC) continue;
      tracks_.at(f.id).status[s] = TrackStatus::RANSAC;
      removedTrackIds_.insert(f.id);
    }
  }
  if (visualization_ && parameters_.tracker.flowVisualization != 0) {
    visualization_->ransacPreviousFeatures = ransacPrevious_;
    visualization_->ransacCurrentFeatures = ransacCurrent_;
  }
  // Culling adds its ids to the same set, so both kinds of removal end the same way.
  if (trackBudget_ >= 0) cullTracks(frames, removedTrackIds_, frameNumber);
  if (removedTrackIds_.empty()) return;
  // A rejected or culled track keeps no observation to be matched from next
  // time, so it ends here.
  for (Observations &list : observationHistory_.back()) {
    // The grid built on these lists is not queried again before buildObservations rebuilds it, so
    // erasing from them here is harmless.
    list.erase(
        std::remove_if(list.begin(), list.end(),
                       [&](const Observation &o) { return removedTrackIds_.contains(o.trackId); }),
        list.end());
  }
}

template <typename KeyPoints>
void DescriptorTrackerImpl<KeyPoints>::cullTracks(const std::vector<Frame *> &frames,
                                                  absl::flat_hash_set<int> &removed,
                                                  int frameNumber) {
  if (frames.empty()) return;
  const auto &p = parameters_.tracker;
  constexpr int kNoOverlaps = 1;  // cameraOverlapMode NONE
  DescriptorTrackCulling::Settings settings;
  settings.budget = trackBudget_;
  // Without overlaps no track can be seen in two cameras, so the whole budget goes to
  // single-camera tracks.
  settings.singleCameraShare = p.cameraOverlapMode == kNoOverlaps ? 1.0f : p.maxMonoTrackFraction;
  settings.cellSize = p.descriptorDetectionCellSize;
  // The grid takes frame 0's size; culling clamps points from other cameras into it.
  culling_.cull(tracks_, frames.size(), frames[0]->getCameraWidth(), frames[0]->getCameraHeight(),
                frameNumber, settings, random_, removed);
}

template <typename KeyPoints>
void DescriptorTrackerImpl<KeyPoints>::writeOutput(int frameNumber, TrackerOutput &output) {
  output.clear();
  // The observer also receives tracks that were rejected or culled in this step; the output
  // receives only those still tracked in their first camera.
  const bool publish = observer_ && parameters_.tracker.forwardFeatures;
  observed_.clear();
  for (const auto &[id, track] : tracks_) {
    if (track.frameNumber < frameNumber) continue;
    if (publish) observed_.push_back(track);
    if (!isTracked(track.status[0])) continue;
    output.features.push_back(track);
    // Each output feature gets one pair of slots, kept parallel to `features`.
    std::array<DescriptorSlot, 2> &slots = output.featureDescriptors.emplace_back();
    for (int s = 0; s < 2; ++s) {
      const auto stored = trackDescriptors_[s].find(id);
      if (stored == trackDescriptors_[s].end()) continue;
      const slam::DescriptorObservationImpl<N> &d = stored->second;
      output.descriptorSize = N;
      output.descriptorData.insert(output.descriptorData.end(), d.bytes.begin(), d.bytes.end());
      // Record k's bytes start at k × N in descriptorData, because every record appends exactly N
      // bytes.
      slots[s] = {true, output.descriptorRecords.size()};
      output.descriptorRecords.push_back({d.direction, d.scale, d.logDistance});
    }
  }
  if (publish) observer_->onTracks(observed_);
  // Tracks unseen for longer than the track window are forgotten.
  const int window = parameters_.odometry.cameraTrailLength;
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    // Example: at frame 100 with a window of 20, tracks last seen before frame 80 are erased,
    // while a track from frame 80 stays.
    if (it->second.frameNumber < frameNumber - window) {
      it = tracks_.erase(it);
    } else {
      ++it;
    }
  }
}

// No explicit instantiation of the whole class here: build() below
// instantiates what this file defines, and descriptor_matching.cpp instantiates
// its members itself. Instantiating the class as well would instantiate those
// members twice wherever the two files are compiled as one (unity batches).

std::unique_ptr<DescriptorTracker> DescriptorTracker::build(
    FrameDescriptorKind kind, const std::vector<OverlapRect> *overlaps,
    const odometry::Parameters &parameters) {
  // Picks the key point kind whose descriptors the tracker matches; any other kind ends the
  // program.
  switch (kind) {
    case FrameDescriptorKind::ORB:
      return std::make_unique<DescriptorTrackerImpl<OrbKeyPoints>>(overlaps, parameters);
    case FrameDescriptorKind::FREAK:
      return std::make_unique<DescriptorTrackerImpl<FreakKeyPoints>>(overlaps, parameters);
    default:
      util::fatal("Unknown FrameDescriptorKind.");
  }
}

}  // namespace tracker
