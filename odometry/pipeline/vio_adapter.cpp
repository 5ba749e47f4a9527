#include "odometry/pipeline/vio_adapter.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "odometry/filter/ekf.h"
#include "odometry/visual_update/observation_prefetch.h"
#include "odometry/visual_update/track_update.h"
#include "odometry/visual_update/track_window.h"
#include "odometry/visual_update/trail_camera_pose.h"
#include "odometry/visual_update/two_view_triangulation.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "util/filter_pose.h"

namespace odometry {
namespace {

// How many queried tracks ahead trackPoints asks for the observations it
// reads after the walk.
constexpr std::size_t kPrefetchTracks = 6;

// Asks for the cache lines that the track summaries read (the id, the stereo
// point) of the map slot `slotsAhead` after `entry`.
void prefetchAhead(const ObservationSlot &entry, std::size_t slotsAhead) {
  const std::ptrdiff_t depthOffset =
      reinterpret_cast<const char *>(&entry.second.inverseDepthPoint.z()) -
      reinterpret_cast<const char *>(&entry);
  prefetchObservationSlot(entry, slotsAhead);
  prefetchObservationSlot(entry, slotsAhead, depthOffset);
}

// The id table of summarizeTracks indexes ids directly while their range
// spans at most this many ids per query, plus the margin.
constexpr int64_t kDirectSpanPerQuery = 16;
constexpr int64_t kDirectSpanMargin = 1024;

// batch.slots as a table indexed by the id less the smallest queried one,
// `span` entries long.
struct DirectSlots {
  int32_t base;
  uint64_t span;

  std::size_t size() const { return static_cast<std::size_t>(span); }
  // The table entry of a queried id (always in range).
  int32_t &claim(TrackPointBatch &batch, int32_t id) const {
    return batch.slots[static_cast<std::size_t>(int64_t{id} - int64_t{base})];
  }
  int32_t find(const TrackPointBatch &batch, int32_t id) const {
    const uint64_t h = static_cast<uint64_t>(int64_t{id} - int64_t{base});
    return h < span ? batch.slots[static_cast<std::size_t>(h)] : -1;
  }
};

// batch.slots as an open-addressing table of `size` (a power of two)
// entries, probed linearly from the id's Fibonacci hash.
struct HashedSlots {
  uint32_t mask;
  uint32_t capacity;

  std::size_t size() const { return capacity; }
  uint32_t home(int32_t id) const {
    return static_cast<uint32_t>(
               (static_cast<uint64_t>(static_cast<uint32_t>(id)) * 0x9E3779B97F4A7C15ull) >> 32) &
           mask;
  }
  // The table entry that holds the id, or the free one it would take.
  int32_t &claim(TrackPointBatch &batch, int32_t id) const {
    uint32_t h = home(id);
    while (batch.slots[h] >= 0 && batch.tracks[static_cast<std::size_t>(batch.slots[h])].id != id) {
      h = (h + 1) & mask;
    }
    return batch.slots[h];
  }
  int32_t find(const TrackPointBatch &batch, int32_t id) const {
    uint32_t h = home(id);
    int32_t slot;
    while ((slot = batch.slots[h]) >= 0 && batch.tracks[static_cast<std::size_t>(slot)].id != id) {
      h = (h + 1) & mask;
    }
    return slot;
  }
};

class EKFVioAdapterImpl final : public EKFVioAdapter {
 public:
  EKFVioAdapterImpl(const EKF &filter, const TrackWindow &window, const Parameters &)
      : filter_(&filter), window_(&window) {}

  bool hasPoses() const override { return true; }

  Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &X) const override {
    return util::cameraToWorldMatrix(filter_->position(), filter_->orientation(), X);
  }
  Eigen::Matrix4d previousCameraToWorld(const Eigen::Matrix4d &X) const override {
    return util::cameraToWorldMatrix(filter_->posePosition(0), filter_->poseOrientation(0), X);
  }
  Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &X) const override {
    return util::worldToCameraMatrix(filter_->position(), filter_->orientation(), X);
  }
  Eigen::Matrix4d previousWorldToCamera(const Eigen::Matrix4d &X) const override {
    return util::worldToCameraMatrix(filter_->posePosition(0), filter_->poseOrientation(0), X);
  }

  bool trackPoint(int trackId, bool allowTriangulation, double minTriangulatedDistance,
                  double minDistance, double maxDistance,
                  Eigen::Vector3d &worldPoint) const override;
  void trackPoints(const std::vector<int> &trackIds, bool allowTriangulation,
                   double minTriangulatedDistance, double minDistance, double maxDistance,
                   TrackPointBatch &batch) const override;

  int poseCount() const override { return window_->frameCount() - 1; }
  Eigen::Vector3d posePosition(int i) const override { return filter_->posePosition(i); }
  Eigen::Vector4d poseOrientation(int i) const override { return filter_->poseOrientation(i); }
  double poseTime(int i) const override { return filter_->poseTime(i); }
  int poseFrameId(int i) const override { return window_->frameId(i + 1); }
  int nearestPose(double t) const override { return window_->nearestFrame(t) - 1; }

  void updateCameraPoses(const std::vector<tracker::Frame *> &frames) override {
    cameraPoses_.resize(frames.size());
    for (std::size_t j = 0; j < frames.size(); ++j) {
      window_->frameIndexList(scratchRefs_, static_cast<int64_t>(j));
      computeCameraPoses(*filter_, frames, scratchRefs_, cameraPoses_[j]);
    }
  }

 private:
  // Two-view triangulation of a track's observations in entries k (newest)
  // and oldest, in the camera of entry k; false when behind the camera or
  // nearer than the limit.
  bool triangulate(std::size_t k, std::size_t oldest, int32_t c, const Eigen::Vector2d &newestZ,
                   const Eigen::Vector2d &oldestZ, double minTriangulatedDistance,
                   Eigen::Vector3d &pc) const;
  // The point pc of camera c in entry k in world coordinates, within the
  // distance limits and finite.
  bool toWorld(std::size_t k, int32_t c, const Eigen::Vector3d &pc, double minDistance,
               double maxDistance, Eigen::Vector3d &worldPoint) const;
  void summarizeTracks(const std::vector<int> &trackIds, TrackPointBatch &batch) const;
  // summarizeTracks with the id table `slots`.
  template <typename Slots>
  void walkWindow(const std::vector<int> &trackIds, TrackPointBatch &batch,
                  const Slots &slots) const;

  const EKF *filter_;
  const TrackWindow *window_;
  std::vector<ObservationRef> scratchRefs_;
  // Per frame, the camera pose at every window entry.
  std::vector<std::vector<TrailCameraPose>> cameraPoses_;
};

bool EKFVioAdapterImpl::trackPoint(int trackId, bool allowTriangulation,
                                   double minTriangulatedDistance, double minDistance,
                                   double maxDistance, Eigen::Vector3d &worldPoint) const {
  std::size_t k = 0;
  int32_t c = 0;
  Eigen::Vector3d pc;
  if (!window_->findObservationWithDepth(trackId, k, c, pc, 0, 0)) {
    if (!allowTriangulation) return false;
    std::size_t oldest = 0;
    Eigen::Vector2d newestZ, oldestZ;
    if (!window_->findFirstAndLastObservation(trackId, k, oldest, c, newestZ, oldestZ)) {
      return false;
    }
    if (!triangulate(k, oldest, c, newestZ, oldestZ, minTriangulatedDistance, pc)) return false;
  }
  return toWorld(k, c, pc, minDistance, maxDistance, worldPoint);
}

bool EKFVioAdapterImpl::triangulate(std::size_t k, std::size_t oldest, int32_t c,
                                    const Eigen::Vector2d &newestZ, const Eigen::Vector2d &oldestZ,
                                    double minTriangulatedDistance, Eigen::Vector3d &pc) const {
  const std::vector<TrailCameraPose> &poses = checkedAt(cameraPoses_, static_cast<std::size_t>(c));
  if (k >= poses.size() || oldest >= poses.size()) return false;
  TwoViewTriangulationInput input;
  input.cameraA = &poses[k];
  input.cameraB = &poses[oldest];
  input.observationA = &newestZ;
  input.observationB = &oldestZ;
  pc = triangulateTwoViews(input, nullptr);
  if (!(pc.z() > 0.0)) return false;
  return !(minTriangulatedDistance * minTriangulatedDistance > pc.squaredNorm());
}

bool EKFVioAdapterImpl::toWorld(std::size_t k, int32_t c, const Eigen::Vector3d &pc,
                                double minDistance, double maxDistance,
                                Eigen::Vector3d &worldPoint) const {
  const double d2 = pc.squaredNorm();
  if (minDistance > 0.0 && minDistance * minDistance > d2) return false;
  if (maxDistance > 0.0 && d2 > maxDistance * maxDistance) return false;
  const std::vector<TrailCameraPose> &poses = checkedAt(cameraPoses_, static_cast<std::size_t>(c));
  if (k >= poses.size()) return false;
  const TrailCameraPose &camera = poses[k];
  const Eigen::Vector3d world = camera.center + camera.worldToCamera.transpose() * pc;
  // A non-finite point must not leave the odometry.
  if (!world.allFinite()) return false;
  worldPoint = world;
  return true;
}

// Fills batch.tracks with what the window holds of each queried id. The
// window is walked entry by entry, every observation once, instead of
// looking each track up in every entry: the hash lookups into the large
// observation slots were the cost, and a walk reads the slots in storage
// order. The small table that finds a queried id stays in the first-level
// cache.
void EKFVioAdapterImpl::summarizeTracks(const std::vector<int> &trackIds,
                                        TrackPointBatch &batch) const {
  batch.tracks.clear();
  batch.trackOfQuery.resize(trackIds.size());
  if (!trackIds.empty()) {
    const auto [lowest, highest] = std::minmax_element(trackIds.begin(), trackIds.end());
    const int64_t span = int64_t{*highest} - int64_t{*lowest} + 1;
    // Track ids are handed out in increasing order, so those of the live
    // tracks mostly fit a table indexed by the id itself, which finds a
    // track in one load; a range far wider than the number of queries is
    // hashed instead.
    if (span <= kDirectSpanPerQuery * static_cast<int64_t>(trackIds.size()) + kDirectSpanMargin) {
      walkWindow(trackIds, batch, DirectSlots{*lowest, static_cast<uint64_t>(span)});
      return;
    }
  }
  std::size_t capacity = 16;
  while (capacity < 2 * trackIds.size()) capacity *= 2;
  const uint32_t mask = static_cast<uint32_t>(capacity - 1);
  // Fibonacci hashing: ids are consecutive integers, spread by the multiply.
  walkWindow(trackIds, batch, HashedSlots{mask, static_cast<uint32_t>(capacity)});
}

template <typename Slots>
void EKFVioAdapterImpl::walkWindow(const std::vector<int> &trackIds, TrackPointBatch &batch,
                                   const Slots &slots) const {
  // Grown by doubling: the id range of the live tracks widens a little from
  // frame to frame, and assign alone would allocate each time.
  if (slots.size() > batch.slots.capacity()) {
    batch.slots.reserve(std::max(slots.size(), 2 * batch.slots.capacity()));
  }
  batch.slots.assign(slots.size(), -1);
  for (std::size_t q = 0; q < trackIds.size(); ++q) {
    const int32_t id = trackIds[q];
    int32_t &slot = slots.claim(batch, id);
    if (slot < 0) {
      slot = static_cast<int32_t>(batch.tracks.size());
      batch.tracks.emplace_back();
      batch.tracks.back().id = id;
    }
    batch.trackOfQuery[q] = slot;
  }
  // Entry i's observation o of track `id`, with or without a stereo point.
  const auto add = [&](int i, int32_t id, bool hasPoint, const TrackObservation &o) {
    const int32_t slot = slots.find(batch, id);
    if (slot < 0) return;
    TrackPointBatch::Track &t = batch.tracks[static_cast<std::size_t>(slot)];
    if (t.entries == 0) t.newest = &o;
    t.oldest = &o;
    t.entries |= uint64_t{1} << i;
    if (t.depth == nullptr && hasPoint) {
      t.depth = &o;
      t.depthIndex = i;
    }
  };
  for (int i = 0; i < window_->frameCount(); ++i) {
    // The entry's key list, where it is current, holds what the walk needs
    // in a few bytes per observation.
    if (const std::vector<TrackWindow::ObservationKey> *keys = window_->observationKeys(i)) {
      for (const TrackWindow::ObservationKey &key : *keys) {
        add(i, key.trackId, key.hasPoint, *key.observation);
      }
      continue;
    }
    const TrackWindow::Observations &observations = window_->frame(i).observations;
    // The slots are far larger than a cache line and the walk reads one or
    // two lines of each (the id, the stereo point): asking for them ahead of
    // the walk lets their loads overlap.
    if (!observations.empty()) {
      const ObservationSlot &first = *observations.begin();
      for (std::size_t d = 0; d < kObservationPrefetchSlots; ++d) prefetchAhead(first, d);
    }
    for (const auto &entry : observations) {
      prefetchAhead(entry, kObservationPrefetchSlots);
      add(i, entry.first, entry.second.inverseDepthPoint.z() > 0.0, entry.second);
    }
  }
}

// trackPoint's two window searches answered from the summaries:
// findObservationWithDepth walks from the newest entry and stops at the first
// stereo point, or at the first entry after the newest that lacks the track;
// findFirstAndLastObservation takes the newest and the oldest observation in
// a camera.
void EKFVioAdapterImpl::trackPoints(const std::vector<int> &trackIds, bool allowTriangulation,
                                    double minTriangulatedDistance, double minDistance,
                                    double maxDistance, TrackPointBatch &batch) const {
  const int n = window_->frameCount();
  if (n > 64) {
    // More entries than bits in a summary: one track at a time.
    VioAdapter::trackPoints(trackIds, allowTriangulation, minTriangulatedDistance, minDistance,
                            maxDistance, batch);
    return;
  }
  summarizeTracks(trackIds, batch);
  batch.known.assign(trackIds.size(), 0);
  batch.worldPoints.resize(trackIds.size());
  const uint64_t inWindow = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  for (std::size_t q = 0; q < trackIds.size(); ++q) {
    if (q + kPrefetchTracks < trackIds.size()) {
      // The walk above read none of the slots: a track's stereo point, or
      // else the camera indices and normalised coordinates of its newest and
      // oldest observations, are still to be loaded.
      const TrackPointBatch::Track &later =
          batch.tracks[static_cast<std::size_t>(batch.trackOfQuery[q + kPrefetchTracks])];
      if (later.depth != nullptr) {
        __builtin_prefetch(&later.depth->inverseDepthPoint);
        __builtin_prefetch(&later.depth->cameraIndex);
      } else if (allowTriangulation) {
        for (const TrackObservation *o : {later.newest, later.oldest}) {
          if (o == nullptr) continue;
          __builtin_prefetch(&o->cameraIndex);
          __builtin_prefetch(&o->views[0].normalized);
        }
      }
    }
    const TrackPointBatch::Track &t = batch.tracks[static_cast<std::size_t>(batch.trackOfQuery[q])];
    const uint64_t missing = ~(t.entries | 1u) & inWindow;
    const int gap = missing != 0 ? __builtin_ctzll(missing) : n;
    std::size_t k = 0;
    int32_t c = 0;
    Eigen::Vector3d pc;
    if (t.depth != nullptr && t.depthIndex < gap) {
      const Eigen::Vector3d &p = t.depth->inverseDepthPoint;
      pc = Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
      c = t.depth->cameraIndex;
      k = static_cast<std::size_t>(t.depthIndex);
    } else {
      if (!allowTriangulation || n < 2 || t.entries == 0) continue;
      // The newest and oldest entries holding the track; when both
      // observations are in a camera they are the pair to triangulate,
      // otherwise the window is searched.
      const int newest = __builtin_ctzll(t.entries);
      const int oldest = 63 - __builtin_clzll(t.entries);
      const TrackObservation *a = t.newest;
      const TrackObservation *b = t.oldest;
      std::size_t last = static_cast<std::size_t>(oldest);
      Eigen::Vector2d newestZ, oldestZ;
      if (a->cameraIndex >= 0 && b->cameraIndex >= 0) {
        if (newest == oldest) continue;
        k = static_cast<std::size_t>(newest);
        c = a->cameraIndex;
        newestZ = a->views[0].normalized;
        oldestZ = b->views[0].normalized;
      } else if (!window_->findFirstAndLastObservation(t.id, k, last, c, newestZ, oldestZ)) {
        continue;
      }
      if (!triangulate(k, last, c, newestZ, oldestZ, minTriangulatedDistance, pc)) {
        continue;
      }
    }
    Eigen::Vector3d world;
    if (toWorld(k, c, pc, minDistance, maxDistance, world)) {
      batch.known[q] = 1;
      batch.worldPoints[q] = world;
    }
  }
}

}  // namespace

bool VioAdapter::trackPointInRange(const VioAdapter &adapter, int trackId,
                                   const Parameters &parameters, bool forbidTriangulation,
                                   Eigen::Vector3d &worldPoint) {
  const double minDistance = parameters.odometry.triangulationMinDistance;
  return adapter.trackPoint(trackId, !parameters.tracker.useStereo && !forbidTriangulation,
                            minDistance, minDistance, parameters.odometry.triangulationMaxDistance,
                            worldPoint);
}

std::unique_ptr<EKFVioAdapter> EKFVioAdapter::create(const EKF &filter, const TrackWindow &window,
                                                     const Parameters &parameters) {
  return std::make_unique<EKFVioAdapterImpl>(filter, window, parameters);
}

void projectMapPoints(const VioAdapter &adapter, const std::vector<tracker::Frame *> &frames,
                      const std::vector<SlamMapPoint> &mapPoints,
                      std::vector<std::vector<Eigen::Vector2f>> &pixels) {
  pixels.resize(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::vector<Eigen::Vector2f> &list = pixels[i];
    list.clear();
    const Eigen::Matrix4d W = adapter.worldToCamera(frames[i]->getImuToCamera());
    for (const SlamMapPoint &m : mapPoints) {
      const Eigen::Vector3d pc = (W * m.position.homogeneous()).head<3>();
      Eigen::Vector2d pixel;
      if (frames[i]->camera->rayToPixel(pc, pixel)) {
        list.push_back(pixel.cast<float>());
      } else {
        list.emplace_back(-1.0f, -1.0f);
      }
    }
  }
}

}  // namespace odometry
