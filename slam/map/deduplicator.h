#ifndef ORVANDEL_SLAM_MAP_DEDUPLICATOR_H_
#define ORVANDEL_SLAM_MAP_DEDUPLICATOR_H_

// Merges old map points into the new ones they were matched to, after a loop
// closure or a relocalisation: the new points inherit every observation of
// the old ones, and the old ones leave the map. The new points keep their
// positions and descriptors. In a map that must not change (a fixed map) the
// merge goes the other way: the new points go, and their observers observe
// the old points, which stay exactly as they were.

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

  // The same matches merged the other way. For each match in order, every
  // key frame that observes the current point and not yet the candidate gets
  // a copy of its observation for the candidate; then the current point is
  // removed. A current point matched again later is already gone: that
  // match is skipped, as is a match of a point with itself. The candidates'
  // positions, descriptors and observations of other key frames are not
  // touched. Both points must exist (staged included).
  virtual void mergeIntoOld(Map &map, const std::vector<cv::DMatch> &matches) = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_MAP_DEDUPLICATOR_H_
