/*
 * Answers neighbourhood questions over a Map and checks that its tables agree, keeping only
 * scratch containers of its own. Covisibility counting is the base. The local-map search takes its
 * id-ordered answer and drops repeated points through the set seen, and the consistency check
 * reuses that search for test 83. The check runs key frames, then the staging key frame, then map
 * points, and the first failed test stops the process.
 */
#include "slam/map/map_search.h"

#include <algorithm>
#include <map>
#include <vector>

#include "util/logging.h"

namespace slam {
namespace {

class MapSearchImpl final : public MapSearch {
 public:
  // A point listed twice adds two to each of its observers. In the test map, key frame 1 shares 49
  // points with 2 and 50 with 3, so leastShared 50 reports only 3. Zero or below reports every key
  // frame met, since each has a count of at least one.
  void findCovisibleKeyFrames(const Map &map, const KeyFrame &keyFrame, const IdCallback &callback,
                              std::int32_t leastShared) override {
    // Key-frame ids are small and dense: the counts live in a table indexed
    // by id, and the ids met are sorted afterwards so that the callback sees
    // them in id order.
    for (std::int32_t mapPoint : map.keyFrameMapPoints(keyFrame.id)) {
      for (std::int32_t other : map.observers(mapPoint)) {
        if (other == keyFrame.id) continue;
        if (other < 0 || other >= kDenseIdLimit) {
          ++sparseCounts[other];
          continue;
        }
        const std::size_t index = static_cast<std::size_t>(other);
        if (index >= sharedCounts.size()) {
          // For id 5 the table grows to 74 entries, and the cap keeps it at kDenseIdLimit. New
          // entries start at zero, as the counting needs.
          sharedCounts.resize(std::min<std::size_t>(2 * index + 64, kDenseIdLimit), 0);
        }
        // Only the first meeting in this call sees zero, so each dense id enters metIds once.
        if (sharedCounts[index]++ == 0) metIds.push_back(other);
      }
    }
    std::sort(metIds.begin(), metIds.end());
    // The answer is gathered and the tables cleared before any callback
    // runs, so that a callback that throws, or searches again, finds them
    // clean.
    std::vector<std::int32_t> covisible;
    auto sparse = sparseCounts.begin();
    // Negative ids sort below every dense id and go first. The iterator stops at the first
    // non-negative key, and the rest, ids at or above the limit, follow the dense ids.
    for (; sparse != sparseCounts.end() && sparse->first < 0; ++sparse) {
      if (sparse->second >= leastShared) covisible.push_back(sparse->first);
    }
    for (std::int32_t id : metIds) {
      std::int32_t &count = sharedCounts[static_cast<std::size_t>(id)];
      if (count >= leastShared) covisible.push_back(id);
      // Zeroing just the visited entries restores the all-zero table without walking all of it.
      count = 0;
    }
    for (; sparse != sparseCounts.end(); ++sparse) {
      if (sparse->second >= leastShared) covisible.push_back(sparse->first);
    }
    metIds.clear();
    sparseCounts.clear();
    for (std::int32_t id : covisible) callback(id);
  }

  void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame,
                                   const IdCallback &callback, bool includeOwn,
                                   std::int32_t leastShared) override {
    seen.clear();
    if (!includeOwn) {
      const std::vector<std::int32_t> &own = map.keyFrameMapPoints(keyFrame.id);
      // Seeding the set with the own points makes the insert below fail for them.
      seen.insert(own.begin(), own.end());
    }
    findCovisibleKeyFrames(
        map, keyFrame,
        [&](std::int32_t id) {
          // The staging key frame can be covisible but contributes no points.
          if (map.findKeyFrame(id, false) == nullptr) return;
          for (std::int32_t mapPoint : map.keyFrameMapPoints(id)) {
            // A point is reported at its first sighting only, with neighbours in id order and each
            // list in its own order.
            if (seen.insert(mapPoint).second) callback(mapPoint);
          }
        },
        leastShared);
  }

  void fullConsistencyCheck(const Map &map) override {
    checkKeyFrames(map);
    checkStagingKeyFrame(map);
    checkMapPoints(map);
  }

  std::vector<const KeyFrame *> keyFramesAfter(const Map &map, const KeyFrame &keyFrame,
                                               std::uint64_t count) override {
    std::vector<const KeyFrame *> after;
    // Without this, a zero count would never match the size after a push, and every later key
    // frame would be returned.
    if (count == 0) return after;
    for (const KeyFrame &other : map.keyFrames()) {
      if (other.id <= keyFrame.id) continue;
      after.push_back(&other);
      if (after.size() == count) break;
    }
    return after;
  }

  const KeyFrame *findNearestKeyFrameWithPointCloud(const Map &map,
                                                    const std::vector<std::uint32_t> &candidates,
                                                    const KeyFrame &keyFrame,
                                                    float largestDistance) override {
    if (largestDistance < 0.0f || candidates.empty()) return nullptr;
    ORVANDEL_CHECK(keyFrame.pointCloud != nullptr);
    const Eigen::Vector3d reference = keyFrame.mapPose * keyFrame.pointCloud->centroid;
    // Distances are compared in single precision.
    float bestSquared = largestDistance * largestDistance;
    const KeyFrame *best = nullptr;
    for (std::uint32_t candidate : candidates) {
      const std::int32_t id = static_cast<std::int32_t>(candidate);
      if (id == keyFrame.id) continue;
      const KeyFrame &other = map.keyFrame(id, true);
      if (other.pointCloud == nullptr) continue;
      const float squared = static_cast<float>(
          (reference - other.mapPose * other.pointCloud->centroid).squaredNorm());
      // The comparison is strictly greater. A reference centroid at x = 4 and a candidate's at x =
      // 6 give 4, which does not beat a bound of 2 * 2 = 4, so that candidate is refused; for the
      // same reason, ties keep the first.
      if (bestSquared > squared) {
        bestSquared = squared;
        best = &other;
      }
    }
    return best;
  }

 private:
  static void check(bool condition, int code) {
    if (!condition) util::fatalCheck(code);
  }

  // Test 125 uses the first form and 130 the second, so a list without the id passes 125 and stops
  // at 130.
  static bool listsOnce(const std::vector<std::int32_t> &list, std::int32_t id, bool atMostOnce) {
    const auto count = std::count(list.begin(), list.end(), id);
    return atMostOnce ? count <= 1 : count >= 1;
  }

  void checkKeyFrames(const Map &map) {
    const Map::ConstKeyFrameRange keyFrames = map.keyFrames();
    for (auto it = keyFrames.begin(); it != keyFrames.end(); ++it) {
      const KeyFrame &keyFrame = *it;
      check(keyFrame.id == it.key(), 76);
      for (std::int32_t mapPoint : map.keyFrameMapPoints(keyFrame.id)) {
        check(map.hasMapPoint(mapPoint, true), 78);
        check(map.hasObservation(keyFrame.id, mapPoint), 79);
      }
      findSecondNeighborMapPoints(
          map, keyFrame, [&](std::int32_t mapPoint) { check(map.hasMapPoint(mapPoint, true), 83); },
          true, 1);
      const bool first = it == keyFrames.begin();
      if (keyFrame.previous != nullptr) {
        const KeyFrame &previous = *keyFrame.previous;
        check(previous.id < keyFrame.id, 87);
        check(map.findKeyFrame(previous.id, false) == &previous, 90);
        // A failed check stops the process, so std::prev below never runs on the first key frame.
        check(!first, 92);
        check(&*std::prev(it) == &previous, 95);
      } else {
        check(first, 97);
      }
    }
  }

  void checkStagingKeyFrame(const Map &map) {
    const KeyFrame *staging = map.stagingKeyFrame();
    if (staging == nullptr) return;
    for (std::int32_t mapPoint : map.keyFrameMapPoints(staging->id)) {
      check(map.hasMapPoint(mapPoint, true), 103);
      check(map.hasObservation(staging->id, mapPoint), 104);
    }
    if (staging->previous != nullptr) {
      check(map.findKeyFrame(staging->previous->id, false) == staging->previous, 108);
      // The count test short-circuits, so an empty map fails 109 without dereferencing an empty
      // range.
      check(map.keyFrameCount() > 0 && &*map.keyFramesReversed().begin() == staging->previous, 109);
    } else {
      check(map.keyFrameCount() == 0, 111);
    }
  }

  void checkMapPoints(const Map &map) {
    const KeyFrame *staging = map.stagingKeyFrame();
    const Map::ConstMapPointRange mapPoints = map.mapPoints();
    for (auto it = mapPoints.begin(); it != mapPoints.end(); ++it) {
      const MapPoint &mapPoint = *it;
      check(mapPoint.id == it.key(), 116);
      for (std::int32_t observer : map.observers(mapPoint.id)) {
        check(map.findKeyFrame(observer, false) != nullptr ||
                  (staging != nullptr && staging->id == observer),
              120);
        const std::vector<std::int32_t> &list = map.keyFrameMapPoints(observer);
        check(listsOnce(list, mapPoint.id, true), 125);
        // The staged-inclusive lookup must reach this very record, not another under the same id.
        check(&map.mapPoint(mapPoint.id, true) == &mapPoint, 127);
        check(listsOnce(list, mapPoint.id, false), 130);
      }
    }
  }

  // Ids from here on (and negative ones) are counted in the ordered table,
  // so that a map with odd ids cannot make the dense table huge.
  static constexpr std::int32_t kDenseIdLimit = 1 << 20;
  // Number of shared map points by key-frame id below the limit (zero
  // between calls), the ids counted there in this call, and the counts of
  // the other ids in id order.
  std::vector<std::int32_t> sharedCounts;
  std::vector<std::int32_t> metIds;
  std::map<std::int32_t, std::int32_t> sparseCounts;
  // Map points already reported, or excluded as own, in the current local-map search; cleared when
  // that search starts.
  IdSet seen;
};

}  // namespace

std::unique_ptr<MapSearch> MapSearch::create() { return std::make_unique<MapSearchImpl>(); }

}  // namespace slam
