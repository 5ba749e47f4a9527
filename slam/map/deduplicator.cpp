/*
 * Both merge directions are carried out here through the map's public calls. Each call walks the
 * matches in order and copies observations key frame by key frame, rewriting each copy's point id.
 * It skips key frames that already observe the target, because addObservation appends to the key
 * frame's list on every call. The instance keeps scratch containers (the candidate table, the
 * merged set and the observer copy), and each call clears the ones it uses first, so one instance
 * can be reused.
 */
#include "slam/map/deduplicator.h"

#include <absl/container/flat_hash_map.h>

#include <vector>

namespace slam {
namespace {

class DeduplicatorImpl final : public Deduplicator {
 public:
  void deduplicate(Map &map, const std::vector<cv::DMatch> &matches) override {
    candidateToCurrent.clear();
    for (const cv::DMatch &match : matches) {
      const std::int32_t current = match.queryIdx;
      const std::int32_t candidate = match.trainIdx;
      // Merging a point into itself would delete the point that is kept.
      if (candidate == current) continue;
      // Throws std::out_of_range when current is neither committed nor staged, before anything is
      // copied for this match.
      map.mapPoint(current, true);  // must exist
      candidateToCurrent[candidate] = current;
      for (std::int32_t keyFrame : map.observers(candidate)) {
        if (map.hasObservation(keyFrame, current)) continue;
        MapPointObservation copy = map.observation(keyFrame, candidate);
        copy.mapPoint = current;
        map.addObservation(keyFrame, current) = std::move(copy);
      }
    }
    // Removal waits until every match has been applied. A candidate matched twice therefore lends
    // its observers to both current points before it is removed once: with 10→20 and 10→21, point
    // 21 gains key frames 1, 2 and 3.
    for (const auto &entry : candidateToCurrent) map.removeMapPoint(entry.first, true);
  }

  void mergeIntoOld(Map &map, const std::vector<cv::DMatch> &matches) override {
    merged.clear();
    for (const cv::DMatch &match : matches) {
      const std::int32_t current = match.queryIdx;
      const std::int32_t candidate = match.trainIdx;
      // After its first merge a current point has already been removed, so the merged set turns
      // any later match of it into a no-op.
      if (candidate == current || merged.contains(current)) continue;
      map.mapPoint(candidate, true);  // must exist
      map.mapPoint(current, true);
      merged.insert(current);
      // The range views the map's shared sorting buffer, which the next sortedObservers call
      // overwrites, so the ids are copied out before the loop changes the map.
      const Map::IdRange observers = map.sortedObservers(current);
      currentObservers.assign(observers.begin(), observers.end());
      for (std::int32_t keyFrame : currentObservers) {
        if (map.hasObservation(keyFrame, candidate)) continue;
        MapPointObservation copy = map.observation(keyFrame, current);
        copy.mapPoint = candidate;
        map.addObservation(keyFrame, candidate) = std::move(copy);
      }
      map.removeMapPoint(current, true);
    }
  }

 private:
  // Candidate map-point id -> current map-point id.
  absl::flat_hash_map<std::int32_t, std::int32_t> candidateToCurrent;
  // Current map points already merged into a candidate.
  IdSet merged;
  std::vector<std::int32_t> currentObservers;
};

}  // namespace

std::unique_ptr<Deduplicator> Deduplicator::create() {
  return std::make_unique<DeduplicatorImpl>();
}

}  // namespace slam
