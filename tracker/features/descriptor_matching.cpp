// The descriptor tracker's matching: how one list of observations is matched
// to another, how matches continue or pair tracks, and how each track's
// descriptors are kept for the output.

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/features/descriptor_tracker_impl.h"
#include "tracker/features/legacy_tracker.h"

namespace tracker {
namespace {

// Epipolar visualisation mode that records rejected matches.
constexpr int kDrawRejectedDescriptorPairs = 3;

// Differing bits of two N-byte descriptors, eight bytes at a time.
template <std::size_t N>
int hammingDistance(const std::array<std::uint8_t, N> &a, const std::array<std::uint8_t, N> &b) {
  // Both descriptor sizes split into whole 8-byte words (32 bytes for ORB, 64 for FREAK), so the
  // loop never reads past the array.
  static_assert(N % 8 == 0, "descriptors are whole 64-bit words");
  int bits = 0;
  for (std::size_t k = 0; k < N; k += 8) {
    std::uint64_t x, y;
    // Copying into 64-bit integers makes no assumption about the array's alignment; byte order
    // does not matter, because the popcount of the XOR counts the same differing bits either way.
    std::memcpy(&x, a.data() + k, 8);
    std::memcpy(&y, b.data() + k, 8);
    bits += __builtin_popcountll(x ^ y);
  }
  return bits;
}

}  // namespace

// Fills `matches` with one-to-one source-to-target pairs. Each source observation is looked for
// around its predicted position in the target's search grid. Candidates are scored by normalised
// descriptor distance, plus optional pixel-offset and size-ratio terms. The matcher then keeps the
// best unique pairs.
template <typename KeyPoints>
void DescriptorTrackerImpl<KeyPoints>::match(const MatchPass &pass, std::vector<Match> &matches) {
  const auto &p = parameters_.tracker;
  // The matcher collects candidates across the loop below, so both outputs must start empty on
  // every pass.
  matches.clear();
  matcher_->clear();
  const Frame &from = *pass.fromFrame;
  const Frame &to = *pass.toFrame;
  const float w = static_cast<float>(from.getCameraWidth());
  const float h = static_cast<float>(from.getCameraHeight());
  // Distances from the prediction are measured in pixels of a 720-pixel image.
  const float s = std::min(w, h) / 720.0f;

  // A temporal pass uses the same frame at both ends, so the camera indices match and this is
  // false. A stereo pass needs two cameras at one time.
  const bool stereo = from.getCameraIndex() != to.getCameraIndex() && pass.fromTime == pass.toTime;
  const bool epipolar = stereo && p.epipolarTolerance > 0.0f;
  // Scaled like `s`: on a 1280x720 image the tolerance is epipolarTolerance pixels; on 640x480 it
  // is two thirds of that.
  const float tolerance = std::min(w, h) * p.epipolarTolerance / 720.0f;
  Eigen::Matrix4d fromToTo = Eigen::Matrix4d::Identity();
  // Maps points from the source camera's frame into the target camera's frame through the shared
  // IMU frame. It is only needed to build epipolar curves.
  if (epipolar) fromToTo = to.getImuToCamera() * from.getImuToCamera().inverse();

  const Observations &source = *pass.source;
  const Observations &target = *pass.target;
  // `points_`, `ids_` and `predicted_` are parallel to `source`, so index j refers to the same
  // observation in all of them.
  points_.clear();
  ids_.clear();
  for (const Observation &o : source) {
    points_.push_back({o.x, o.y});
    ids_.push_back(o.trackId);
  }
  predicted_.clear();
  if (predictor_ && *predictor_) {
    (*predictor_)(points_, ids_, from.getCameraIndex(), to.getCameraIndex(), pass.fromTime,
                  pass.toTime, predicted_);
  }
  // Without a usable prediction the key points are looked for where they were.
  if (predicted_.size() != points_.size()) predicted_ = points_;

  // Only the pass kind selected by flowVisualization is drawn. A temporal pass draws in its own
  // camera, a stereo pass in the target camera.
  if (visualization_ && p.flowVisualization == pass.kind) {
    const int camera = pass.kind == kTemporalPass ? from.getCameraIndex() : to.getCameraIndex();
    auto &perCamera = visualization_->predictedPoints;
    if (camera >= 0) {
      if (perCamera.size() <= static_cast<std::size_t>(camera)) perCamera.resize(camera + 1);
      for (std::size_t j = 0; j < predicted_.size(); ++j) {
        // Keyed by track id, so a later pass into the same camera overwrites an earlier prediction
        // for that track.
        perCamera[static_cast<std::size_t>(camera)][ids_[j]] = predicted_[j];
      }
    }
  }

  const float maxDistance = parameters_.slam.maxDescriptorDistance;
  // Example: ORB has N = 32, giving 256 bits, so a Hamming distance of 64 gives d = 0.25.
  constexpr float kBits = 8.0f * N;
  for (std::size_t j = 0; j < source.size(); ++j) {
    const Observation &o = source[j];
    // Observations marked unusable in an overlap region are not continued in time.
    if (pass.kind == kTemporalPass && !o.usable) continue;
    const auto track = tracks_.find(o.trackId);
    // Sources whose track is absent from `tracks_` produce no candidate, which lets applyMatches
    // use `tracks_.at` without failing.
    if (track == tracks_.end()) continue;
    // A track is paired with one second camera for life.
    if (stereo && track->second.cameras[1] != -1 &&
        track->second.cameras[1] != to.getCameraIndex()) {
      continue;
    }
    const float P = predicted_[j].x, Q = predicted_[j].y;
    // Written as a negation so that a NaN prediction is rejected too.
    if (!(P >= 0 && Q >= 0 && P < w && Q < h)) continue;
    if (epipolar) {
      epipolarCurve(*from.camera, *to.camera, fromToTo, points_[j],
                    parameters_.odometry.triangulationMinDistance, curve_);
      // An empty curve leaves nothing to test candidates against, so the source is dropped.
      if (curve_.empty()) continue;
    }
    pass.targetGrid->query(P, Q, candidates_);
    for (const std::size_t c : candidates_) {
      const Observation &t = target[c];
      // In stereo, only target observations not yet claimed by a track can take the second point.
      if (stereo && t.trackId != -1) continue;
      const float d = static_cast<float>(hammingDistance<N>(o.descriptor, t.descriptor)) / kBits;
      // The threshold applies to the descriptor distance alone; the penalties added below may push
      // the score above it.
      if (d > maxDistance) continue;
      if (epipolar && !isNearPolyline({t.x, t.y}, curve_, tolerance)) {
        if (visualization_ && p.epipolarVisualization == kDrawRejectedDescriptorPairs) {
          visualization_->epipolarSourcePoints.push_back(points_[j]);
          visualization_->epipolarTargetPoints.push_back({t.x, t.y});
          visualization_->epipolarCurves.push_back(curve_);
        }
        continue;
      }
      // Example: with d = 0.2, s = 1, an offset of (3, 4) pixels and weight 0.01, the score is
      // 0.25. Sizes 8 and 12 with size weight 0.1 then add a further (1.5 − 1) × 0.1 = 0.05.
      float score = d;
      if (p.descriptorMatchDistanceWeight > 0.0f) {
        const float dx = (P - t.x) / s, dy = (Q - t.y) / s;
        score += p.descriptorMatchDistanceWeight * std::sqrt(dx * dx + dy * dy);
      }
      if (p.descriptorMatchSizeWeight > 0.0f && o.size > 0.0f && t.size > 0.0f) {
        const double ratio = std::max(o.size, t.size) / std::min(o.size, t.size);
        score = static_cast<float>((ratio - 1.0) * p.descriptorMatchSizeWeight + score);
      }
      // queryIdx is the source index j and trainIdx the target index c, which the loop below turns
      // back into a Match.
      matcher_->add(cv::DMatch(static_cast<int>(j), static_cast<int>(c), -1, score));
    }
  }
  // Best score first, each source and each target used once; equal scores
  // keep the order in which they were added.
  for (const cv::DMatch &m : matcher_->uniqueMatches()) {
    matches.push_back(
        {static_cast<std::size_t>(m.queryIdx), static_cast<std::size_t>(m.trainIdx), m.distance});
  }
}

// The target observation takes the source's track id. A temporal match restarts the track in its
// first camera: age plus one, stereo status cleared, current frame number. A stereo match fills
// the second-camera slot. Either way, the observation's descriptor is then stored for the output.
template <typename KeyPoints>
void DescriptorTrackerImpl<KeyPoints>::applyMatches(const Observations &source,
                                                    Observations &target,
                                                    const std::vector<Match> &matches, int camera,
                                                    int frameNumber, bool temporal) {
  for (const Match &m : matches) {
    Observation &o = target[m.target];
    o.trackId = source[m.source].trackId;
    Feature &track = tracks_.at(o.trackId);
    if (temporal) {
      track.age += 1;
      // Clearing status[1] means the pairing must be found again this step by matchStereo.
      // cameras[1] is kept, which limits that search to the same second camera.
      track.status = {{TrackStatus::TRACKED, TrackStatus::NONE}};
      track.points = {{{o.x, o.y}, Feature::Point()}};
      track.frameNumber = frameNumber;
      track.keyPointIndex[0] = static_cast<int>(m.target);
    } else {
      track.cameras[1] = camera;
      track.status[1] = TrackStatus::TRACKED;
      track.points[1] = {o.x, o.y};
      track.keyPointIndex[1] = static_cast<int>(m.target);
    }
    storeTrackDescriptor(o, track);
  }
}

// Each slot whose status counts as tracked receives this observation's bytes, keyed by track id.
template <typename KeyPoints>
void DescriptorTrackerImpl<KeyPoints>::storeTrackDescriptor(const Observation &observation,
                                                            const Feature &track) {
  for (int s = 0; s < 2; ++s) {
    if (!isTracked(track.status[s])) continue;
    slam::DescriptorObservationImpl<N> record;
    // A key point without a positive size gets scale 1.
    record.scale = observation.size > 0.0f ? observation.size : 1.0f;
    record.logDistance = -1.0f;
    record.bytes = observation.descriptor;
    trackDescriptors_[s][track.id] = record;
  }
}

// The member templates are defined in this source file, so both key point kinds are instantiated
// here for the rest of the tracker to link against.
#define ORVANDEL_INSTANTIATE_MATCHING(KeyPoints)                                                  \
  template void DescriptorTrackerImpl<KeyPoints>::match(const MatchPass &, std::vector<Match> &); \
  template void DescriptorTrackerImpl<KeyPoints>::applyMatches(                                   \
      const Observations &, Observations &, const std::vector<Match> &, int, int, bool);          \
  template void DescriptorTrackerImpl<KeyPoints>::storeTrackDescriptor(const Observation &,       \
                                                                       const Feature &);
ORVANDEL_INSTANTIATE_MATCHING(OrbKeyPoints)
ORVANDEL_INSTANTIATE_MATCHING(FreakKeyPoints)
#undef ORVANDEL_INSTANTIATE_MATCHING

}  // namespace tracker
