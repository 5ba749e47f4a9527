#include "tracker/features/descriptor_track_culling.h"

#include <algorithm>
#include <cmath>

#include "tracker/camera/shuffle.h"
#include "util/logging.h"

namespace tracker {
namespace {

// The coordinate moved into [0, size) (a non-number to 0).
float inside(float v, int size) {
  if (!(v >= 0.0f)) return 0.0f;
  const float last = std::nextafter(static_cast<float>(size), 0.0f);
  return v < last ? v : last;
}

void cullTrack(Feature &f, absl::flat_hash_set<int> &culled) {
  f.status = {{TrackStatus::CULLED, TrackStatus::CULLED}};
  culled.insert(f.id);
}

}  // namespace

void DescriptorTrackCulling::cull(std::map<int, Feature> &tracks, std::size_t frameCount, int width,
                                  int height, int frameNumber, const Settings &settings,
                                  std::mt19937 &random, absl::flat_hash_set<int> &culled) {
  grid_.reset(width, height, settings.cellSize);
  width_ = width;
  height_ = height;
  cells_ = grid_.cellCount();
  const std::size_t bucketCount = frameCount * cells_;
  if (buckets_.size() < bucketCount) buckets_.resize(bucketCount);

  int keptSingle = 0;
  for (int pass = 1; pass <= 2; ++pass) {
    const int candidates = collect(tracks, frameNumber, pass == 2);
    int remove;
    if (pass == 1) {
      const int quota =
          static_cast<int>(static_cast<float>(settings.budget) * settings.singleCameraShare);
      remove = candidates - quota;
      keptSingle = remove < 0 ? candidates : quota;
    } else {
      remove = candidates + keptSingle - settings.budget;
    }
    if (remove <= 0) continue;
    if (remove == candidates) {
      cullAll(tracks, culled);
    } else {
      cullCrowdedFirst(tracks, remove, random, culled);
    }
  }
}

int DescriptorTrackCulling::collect(std::map<int, Feature> &tracks, int frameNumber, bool stereo) {
  for (auto &bucket : buckets_) bucket.clear();
  int count = 0;
  for (const auto &[id, f] : tracks) {
    if (f.frameNumber < frameNumber || f.cameras[0] < 0 || !isTracked(f.status[0])) continue;
    if (isTracked(f.status[1]) != stereo) continue;
    const std::size_t camera = static_cast<std::size_t>(f.cameras[0]);
    if ((camera + 1) * cells_ > buckets_.size()) continue;
    // A camera of another size than the first may place a point beyond the
    // grid; it counts in the border cell.
    const std::size_t cell =
        grid_.add(inside(f.points[0].x, width_), inside(f.points[0].y, height_), 0);
    buckets_[camera * cells_ + cell].push_back({f.age, id});
    ++count;
  }
  return count;
}

void DescriptorTrackCulling::cullAll(std::map<int, Feature> &tracks,
                                     absl::flat_hash_set<int> &culled) {
  for (const auto &bucket : buckets_) {
    for (const Entry &e : bucket) cullTrack(tracks.at(e.id), culled);
  }
}

void DescriptorTrackCulling::cullCrowdedFirst(std::map<int, Feature> &tracks, int remove,
                                              std::mt19937 &random,
                                              absl::flat_hash_set<int> &culled) {
  order_.clear();
  for (std::size_t b = 0; b < buckets_.size(); ++b) order_.push_back({buckets_[b].size(), b});
  // Shuffled first, so that equally crowded cells take turns in random order.
  shuffleInPlace(order_, random);
  std::stable_sort(order_.begin(), order_.end(),
                   [](const auto &a, const auto &b) { return a.first > b.first; });
  for (auto &bucket : buckets_) {
    // Oldest first, so that the youngest sits at the back.
    std::stable_sort(bucket.begin(), bucket.end(),
                     [](const Entry &a, const Entry &b) { return a.age > b.age; });
  }
  int count = 0;
  while (true) {
    const std::size_t top = buckets_[order_.front().second].size();
    if (top == 0) {
      util::warn("Track culling removed too much.\n");
      util::warn("Track culling did not remove correct number of tracks.\n");
      return;
    }
    // One track from each of the most crowded cells in turn; once the walk
    // reaches a less crowded cell it starts again from the front.
    for (const auto &[population, b] : order_) {
      std::vector<Entry> &bucket = buckets_[b];
      if (bucket.size() != top) break;
      cullTrack(tracks.at(bucket.back().id), culled);
      bucket.pop_back();
      if (++count == remove) return;
    }
  }
}

}  // namespace tracker
