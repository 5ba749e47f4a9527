#ifndef ORVANDEL_SLAM_MAP_DEDUPLICATOR_H_
#define ORVANDEL_SLAM_MAP_DEDUPLICATOR_H_

// Merges old map points into the new ones they were matched to, after a loop
// closure or a relocalisation: the new points inherit every observation of
// the old ones, and the old ones leave the map. The new points keep their
// positions and descriptors.

#include <memory>
#include <opencv2/core/types.hpp>
#include <vector>

#include "slam/map/map.h"

namespace slam {

class Deduplicator {
 public:
  static std::unique_ptr<Deduplicator> create();

  virtual ~Deduplicator() = default;

  // Matches as re-recognition makes them: query = the current map point's
  // id, train = the candidate (old) map point's id. For each match in order,
  // every key frame that observes the candidate and not yet the current point
  // gets a copy of its observation for the current point; then every
  // candidate is removed. A later match with the same candidate replaces the
  // current point recorded for it. A match of a point with itself is skipped.
  // Both points must exist (staged included).
  virtual void deduplicate(Map &map, const std::vector<cv::DMatch> &matches) = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_MAP_DEDUPLICATOR_H_
