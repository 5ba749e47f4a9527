#include "slam/map/map_search.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "slam/map/map_test_helpers.h"

namespace slam {
namespace {

using testing_support::addKeyFrames;
using testing_support::addNormalizedCamera;
using testing_support::stageKeyFrame;
using testing_support::TestKeyFrame;

std::vector<int> range(int first, int count) {
  std::vector<int> ids;
  for (int i = 0; i < count; ++i) ids.push_back(first + i);
  return ids;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Key frame 1 sees points 1000-1099; key frame 2 shares 49 of them, key
// frame 3 shares 50, key frame 4 shares one and sees points of its own.
std::unique_ptr<Map> covisibilityMap() {
  std::unique_ptr<Map> map = Map::create();
  addNormalizedCamera(*map, 0);
  addKeyFrames(*map, {{1, range(1000, 100)},
                      {2, concat(range(1000, 49), {2000, 2001})},
                      {3, concat(range(1049, 50), {3000})},
                      {4, {1099, 4000, 4001}}});
  return map;
}

std::vector<int> covisible(MapSearch &search, const Map &map, int keyFrame, int least) {
  std::vector<int> ids;
  search.findCovisibleKeyFrames(
      map, map.keyFrame(keyFrame, true), [&](int id) { ids.push_back(id); }, least);
  return ids;
}

TEST(MapSearch, CovisibilityAtItsThreshold) {
  const std::unique_ptr<Map> map = covisibilityMap();
  const std::unique_ptr<MapSearch> search = MapSearch::create();
  struct Case {
    int least;
    std::vector<int> expected;
  };
  for (const Case &c : std::vector<Case>{{1, {2, 3, 4}},
                                         {2, {2, 3}},
                                         {49, {2, 3}},
                                         {50, {3}},
                                         {51, {}},
                                         {0, {2, 3, 4}},
                                         {-5, {2, 3, 4}}}) {
    SCOPED_TRACE(c.least);
    EXPECT_EQ(covisible(*search, *map, 1, c.least), c.expected);
  }
  // Symmetric for the pair at the edge, and empty without map points.
  EXPECT_EQ(covisible(*search, *map, 2, 49), (std::vector<int>{1}));
  EXPECT_EQ(covisible(*search, *map, 2, 50), (std::vector<int>{}));
  map->addKeyFrame(9);
  EXPECT_EQ(covisible(*search, *map, 9, 1), (std::vector<int>{}));
}

// The counts are kept between calls for speed: a callback that throws, or
// that searches again, must not leave them behind for the next answer.
TEST(MapSearch, CovisibilityAfterACallbackThrowsOrSearchesAgain) {
  const std::unique_ptr<Map> map = covisibilityMap();
  const std::unique_ptr<MapSearch> search = MapSearch::create();
  EXPECT_THROW(search->findCovisibleKeyFrames(
                   *map, map->keyFrame(1, true), [](int) { throw std::runtime_error("stop"); }, 1),
               std::runtime_error);
  // Key frame 2 shares 49 points: counts left behind would lift it over 50.
  EXPECT_EQ(covisible(*search, *map, 1, 50), (std::vector<int>{3}));

  std::vector<int> outer, inner;
  search->findCovisibleKeyFrames(
      *map, map->keyFrame(1, true),
      [&](int id) {
        outer.push_back(id);
        if (id == 2) inner = covisible(*search, *map, 2, 1);
      },
      1);
  EXPECT_EQ(outer, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(inner, (std::vector<int>{1}));
}

TEST(MapSearch, SecondNeighbourMapPoints) {
  std::unique_ptr<Map> map = Map::create();
  addNormalizedCamera(*map, 0);
  addKeyFrames(*map, {{1, {10, 11}}, {2, {11, 12, 13}}, {3, {13, 14}}, {4, {20}}});
  // The staging key frame shares 12 with key frame 2 but is no committed
  // neighbour.
  stageKeyFrame(*map, {5, {12, 15}});
  const std::unique_ptr<MapSearch> search = MapSearch::create();
  const auto local = [&](int keyFrame, bool includeOwn, int least) {
    std::vector<int> ids;
    search->findSecondNeighborMapPoints(
        *map, map->keyFrame(keyFrame, true), [&](int id) { ids.push_back(id); }, includeOwn, least);
    return ids;
  };
  // Key frame 2's neighbours are 1 and 3 (and the staging key frame 5).
  EXPECT_EQ(local(2, false, 1), (std::vector<int>{10, 14}));
  EXPECT_EQ(local(2, true, 1), (std::vector<int>{10, 11, 13, 14}));
  EXPECT_EQ(local(2, true, 2), (std::vector<int>{}));
  EXPECT_EQ(local(4, true, 1), (std::vector<int>{}));
  // From the staging key frame: its committed neighbour 2, each point once.
  EXPECT_EQ(local(5, false, 1), (std::vector<int>{11, 13}));
}

TEST(MapSearch, KeyFramesAfter) {
  const std::unique_ptr<Map> map = covisibilityMap();
  const std::unique_ptr<MapSearch> search = MapSearch::create();
  const auto after = [&](int keyFrame, std::uint64_t count) {
    std::vector<int> ids;
    for (const KeyFrame *k : search->keyFramesAfter(*map, map->keyFrame(keyFrame, false), count)) {
      ids.push_back(k->id);
    }
    return ids;
  };
  EXPECT_EQ(after(1, 2), (std::vector<int>{2, 3}));
  EXPECT_EQ(after(2, 10), (std::vector<int>{3, 4}));
  EXPECT_EQ(after(1, 0), (std::vector<int>{}));
  EXPECT_EQ(after(4, 3), (std::vector<int>{}));
}

TEST(MapSearch, NearestKeyFrameWithPointCloud) {
  std::unique_ptr<Map> map = Map::create();
  const auto cloudAt = [](float x) {
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->centroid = Eigen::Vector3f(x, 0.0f, 0.0f);
    return cloud;
  };
  // Key frame k sits at x = k; its cloud's centroid is 1 m further along x
  // in the key frame's own frame.
  for (int id = 1; id <= 6; ++id) {
    KeyFrame &keyFrame = map->addKeyFrame(id);
    keyFrame.mapPose.position = Eigen::Vector3d(id, 0.0, 0.0);
    if (id != 4) keyFrame.pointCloud = cloudAt(1.0f);
  }
  KeyFrame *staging = map->beginKeyFrame(7);
  staging->mapPose.position = Eigen::Vector3d(2.5, 0.0, 0.0);
  staging->pointCloud = cloudAt(1.0f);
  const std::unique_ptr<MapSearch> search = MapSearch::create();
  const KeyFrame &reference = map->keyFrame(3, false);
  const auto nearest = [&](std::vector<std::uint32_t> candidates, float largest) {
    const KeyFrame *found =
        search->findNearestKeyFrameWithPointCloud(*map, candidates, reference, largest);
    return found == nullptr ? -1 : found->id;
  };
  // A negative distance answers null without looking at the candidates
  // (99 does not exist).
  EXPECT_EQ(nearest({99}, -1.0f), -1);
  EXPECT_EQ(nearest({}, 10.0f), -1);
  // Its own id and key frames without clouds are skipped.
  EXPECT_EQ(nearest({3, 4}, 10.0f), -1);
  // Exactly at the largest distance is not within it.
  EXPECT_EQ(nearest({5}, 2.0f), -1);
  EXPECT_EQ(nearest({5}, 2.001f), 5);
  // Equally near: the first in candidate order.
  EXPECT_EQ(nearest({5, 1, 2}, 10.0f), 2);
  EXPECT_EQ(nearest({1, 5}, 10.0f), 1);
  EXPECT_EQ(nearest({2, 6}, 10.0f), 2);
  // The staging key frame is a candidate too.
  EXPECT_EQ(nearest({1, 7}, 10.0f), 7);
  EXPECT_THROW(nearest({99}, 1.0f), std::out_of_range);
}

// The scenario of the map's own tests: a chain 1-4 and the staging key frame
// 5, with map points shared along the chain.
std::unique_ptr<Map> scenario() {
  std::unique_ptr<Map> map = Map::create();
  addNormalizedCamera(*map, 0);
  addKeyFrames(*map, {{1, {10, 11}}, {2, {11, 12, 13}}, {3, {13, 14}}, {4, {14, 15}}});
  stageKeyFrame(*map, {5, {14, 16}});
  return map;
}

KeyFrame &outsider(int id, double time) {
  static KeyFrame record;
  record = KeyFrame();
  record.id = id;
  record.time = time;
  return record;
}

TEST(MapSearch, ConsistencyCheckNamesTheBrokenTable) {
  const std::unique_ptr<MapSearch> passes = MapSearch::create();
  passes->fullConsistencyCheck(*scenario());
  passes->fullConsistencyCheck(*Map::create());
  // A clock that restarts gives key frames earlier times than their previous
  // ones: the chain still holds.
  std::unique_ptr<Map> restarted = scenario();
  restarted->keyFrame(3, false).time = 0.5;
  passes->fullConsistencyCheck(*restarted);

  struct Case {
    const char *name;
    std::function<void(Map &)> breakMap;
    const char *code;
  };
  const std::vector<Case> cases = {
      {"key frame under another key", [](Map &m) { m.keyFrame(2, false).id = 9; }, "x:76"},
      {"key frame lists a missing point", [](Map &m) { m.addObservation(1, 98); }, "x:78"},
      {"a neighbour lists a missing point", [](Map &m) { m.addObservation(2, 99); }, "x:83"},
      {"previous with a larger id", [](Map &m) { m.setPreviousKeyFrame(2, 3); }, "x:87"},
      {"previous outside the map",
       [](Map &m) { m.keyFrame(2, false).previous = &outsider(1, 0.0); }, "x:90"},
      {"previous skips a key frame", [](Map &m) { m.setPreviousKeyFrame(3, 1); }, "x:95"},
      {"a later key frame without previous",
       [](Map &m) { m.keyFrame(3, false).previous = nullptr; }, "x:97"},
      {"staging lists a missing point", [](Map &m) { m.addObservation(5, 97); }, "x:103"},
      {"staging previous outside the map",
       [](Map &m) { m.stagingKeyFrame()->previous = &outsider(4, 4.0); }, "x:108"},
      {"staging previous not the newest", [](Map &m) { m.setPreviousKeyFrame(5, 3); }, "x:109"},
      {"staging without previous", [](Map &m) { m.stagingKeyFrame()->previous = nullptr; },
       "x:111"},
      {"map point under another key", [](Map &m) { m.mapPoint(12, false).id = 77; }, "x:116"},
      {"observer that is no key frame", [](Map &m) { m.addObservation(9, 12); }, "x:120"},
      {"observer lists the point twice", [](Map &m) { m.addObservation(2, 12); }, "x:125"},
      {"observer does not list the point",
       [](Map &m) {
         // Resetting a key frame empties its lists but keeps the observer
         // entries; the chain is restored so that only the lists differ.
         m.addKeyFrame(4).time = 4.0;
         m.setPreviousKeyFrame(4, 3);
       },
       "x:130"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Map> map = scenario();
    c.breakMap(*map);
    const std::unique_ptr<MapSearch> search = MapSearch::create();
    EXPECT_DEATH(search->fullConsistencyCheck(*map), std::string(c.code) + "\n");
  }
}

}  // namespace
}  // namespace slam
