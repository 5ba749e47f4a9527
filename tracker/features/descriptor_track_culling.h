#ifndef ORVANDEL_TRACKER_FEATURES_DESCRIPTOR_TRACK_CULLING_H_
#define ORVANDEL_TRACKER_FEATURES_DESCRIPTOR_TRACK_CULLING_H_

// Cuts the descriptor tracker's tracks down to its budget so that the
// survivors stay spread over the images: tracks seen in one camera only are
// held to their share of the budget first, then tracks seen in two cameras
// fill the rest. Within a pass the most crowded grid cells lose their
// youngest tracks first, one track per cell in turn.

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "tracker/camera/track.h"
#include "util/point_grid.h"

namespace tracker {

class DescriptorTrackCulling {
 public:
  struct Settings {
    int budget = 400;                 // tracks aimed at
    float singleCameraShare = 0.25f;  // of the budget, for tracks seen in one camera
    float cellSize = 0.2f;            // grid cell side relative to the shorter image side
  };

  // Culls among the tracks seen in this step (frame number not below
  // `frameNumber`) whose first observation is tracked: both statuses become
  // CULLED and the id joins `culled`. The grid spans the first frame's size;
  // `frameCount` cameras share the buckets. Writes two warnings when the
  // tracks run out before the number to remove is reached (a share outside
  // 0 to 1).
  void cull(std::map<int, Feature> &tracks, std::size_t frameCount, int width, int height,
            int frameNumber, const Settings &settings, std::mt19937 &random,
            absl::flat_hash_set<int> &culled);

 private:
  struct Entry {
    std::int64_t age;
    std::int32_t id;
  };

  // Fills the buckets with the candidates of one pass; returns their number.
  int collect(std::map<int, Feature> &tracks, int frameNumber, bool stereo);
  void cullAll(std::map<int, Feature> &tracks, absl::flat_hash_set<int> &culled);
  void cullCrowdedFirst(std::map<int, Feature> &tracks, int remove, std::mt19937 &random,
                        absl::flat_hash_set<int> &culled);

  util::PointGrid grid_;
  int width_ = 0, height_ = 0;
  std::size_t cells_ = 0;
  std::vector<std::vector<Entry>> buckets_;
  std::vector<std::pair<std::size_t, std::size_t>> order_;  // (population, bucket)
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_DESCRIPTOR_TRACK_CULLING_H_
