#include "slam/map/map_culling.h"

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/map/map_search.h"
#include "slam/map/map_test_helpers.h"

namespace slam {
namespace {

using testing_support::addKeyFrames;
using testing_support::addNormalizedCamera;
using testing_support::TestKeyFrame;

void giveDescriptor(Map &map, int mapPoint) {
  map.addDescriptor(mapPoint, DescriptorObservationImpl<32>(), 32);
}

// A chain of `count` key frames; key frame k sees its own point 100 k, its
// own point 100 k + 1 with a descriptor, and the shared point 100 k + 2 that
// the next key frame sees too (with a descriptor).
std::unique_ptr<Map> chain(int count) {
  std::unique_ptr<Map> map = Map::create();
  addNormalizedCamera(*map, 0);
  for (int k = 1; k <= count; ++k) {
    std::vector<int> points = {100 * k, 100 * k + 1, 100 * k + 2};
    if (k > 1) points.push_back(100 * (k - 1) + 2);
    addKeyFrames(*map, {{k, points}});
    giveDescriptor(*map, 100 * k + 1);
    giveDescriptor(*map, 100 * k + 2);
  }
  return map;
}

TEST(MapCulling, KeyFramePassRemovesLonelyPointsWithoutDescriptors) {
  odometry::SlamParameters parameters;
  const std::unique_ptr<MapCulling> culling = MapCulling::create(parameters);
  std::unique_ptr<Map> map = chain(3);
  // A point seen twice without descriptors survives too.
  addKeyFrames(*map, {{4, {400, 300}}});
  culling->cullKeyFrameMapPoints(*map, map->keyFrame(2, false));
  EXPECT_FALSE(map->hasMapPoint(200, false));  // one observer, no descriptor
  EXPECT_TRUE(map->hasMapPoint(201, false));   // one observer, a descriptor
  EXPECT_TRUE(map->hasMapPoint(202, false));
  EXPECT_TRUE(map->hasMapPoint(102, false));
  culling->cullKeyFrameMapPoints(*map, map->keyFrame(3, false));
  EXPECT_TRUE(map->hasMapPoint(300, false));  // two observers, no descriptor
  MapSearch::create()->fullConsistencyCheck(*map);
}

TEST(MapCulling, MapPassSkipsTheNewestKeyFrames) {
  struct Case {
    int lag;
    int examined;  // key frame whose points are culled; 0: none
  };
  for (const Case &c : std::vector<Case>{{3, 3}, {0, 6}, {-2, 6}, {5, 1}, {6, 0}, {9, 0}}) {
    SCOPED_TRACE(c.lag);
    odometry::SlamParameters parameters;
    parameters.cullingKeyFrameLag = c.lag;
    parameters.maxKeyFrames = 1;  // never reached when nothing is examined
    const std::unique_ptr<MapCulling> culling = MapCulling::create(parameters);
    std::unique_ptr<Map> map = chain(6);
    const bool removedKeyFrame = culling->cullMap(*map);
    for (int k = 2; k <= 6; ++k) {
      // The lonely point with a descriptor goes only from the examined key
      // frame; the lonely point without one stays. (Key frame 1 goes as the
      // oldest whenever a key frame was examined.)
      EXPECT_EQ(map->hasMapPoint(100 * k + 1, false), k != c.examined) << k;
      EXPECT_TRUE(map->hasMapPoint(100 * k, false)) << k;
    }
    EXPECT_EQ(map->hasMapPoint(101, false), c.examined == 0);
    EXPECT_EQ(removedKeyFrame, c.examined != 0);
    EXPECT_EQ(map->keyFrameCount(), c.examined != 0 ? 5u : 6u);
  }
}

TEST(MapCulling, MapPassObserverThreshold) {
  for (int least : {1, 2, 3}) {
    SCOPED_TRACE(least);
    odometry::SlamParameters parameters;
    parameters.minMapPointObservers = least;
    const std::unique_ptr<MapCulling> culling = MapCulling::create(parameters);
    std::unique_ptr<Map> map = chain(6);
    culling->cullMap(*map);
    // Key frame 3 is examined: 301 has one observer, 302 and 202 two.
    EXPECT_EQ(map->hasMapPoint(301, false), least <= 1);
    EXPECT_EQ(map->hasMapPoint(302, false), least <= 2);
    EXPECT_EQ(map->hasMapPoint(202, false), least <= 2);
    EXPECT_TRUE(map->hasMapPoint(300, false));  // no descriptor
  }
}

TEST(MapCulling, KeyFrameBoundRemovesTheOldest) {
  odometry::SlamParameters parameters;
  const std::unique_ptr<MapCulling> culling = MapCulling::create(parameters);
  EXPECT_EQ(parameters.maxKeyFrames, 200u);

  std::unique_ptr<Map> atBound = chain(200);
  EXPECT_FALSE(culling->cullMap(*atBound));
  EXPECT_EQ(atBound->keyFrameCount(), 200u);

  std::unique_ptr<Map> aboveBound = chain(201);
  EXPECT_TRUE(culling->cullMap(*aboveBound));
  EXPECT_EQ(aboveBound->keyFrameCount(), 200u);
  EXPECT_EQ(aboveBound->keyFrames().begin()->id, 2);
  EXPECT_EQ(aboveBound->keyFrame(2, false).previous, nullptr);
  // The points only the oldest key frame saw went with it.
  EXPECT_FALSE(aboveBound->hasMapPoint(100, false));
  EXPECT_FALSE(aboveBound->hasMapPoint(101, false));
  EXPECT_TRUE(aboveBound->hasMapPoint(102, false));
  MapSearch::create()->fullConsistencyCheck(*aboveBound);

  parameters.maxKeyFrames = 0;  // no limit
  std::unique_ptr<Map> unlimited = chain(201);
  EXPECT_FALSE(culling->cullMap(*unlimited));
  EXPECT_EQ(unlimited->keyFrameCount(), 201u);
}

}  // namespace
}  // namespace slam
