#include "slam/map/deduplicator.h"

#include <gtest/gtest.h>

#include "slam/map/map_search.h"
#include "slam/map/map_test_helpers.h"

namespace slam {
namespace {

using testing_support::addKeyFrames;
using testing_support::addNormalizedCamera;
using testing_support::joinIds;

// Old key frames 1-3 see the old point 10; key frame 3 also sees the new
// point 20 (with its own observation), which new key frames 4 and 5 see.
std::unique_ptr<Map> loopMap() {
  std::unique_ptr<Map> map = Map::create();
  addNormalizedCamera(*map, 0);
  addKeyFrames(*map, {{1, {10, 11}}, {2, {10}}, {3, {10, 20}}, {4, {20}}, {5, {20, 21}}});
  map->observation(1, 10).keyPoints[0].x = 0.125f;
  map->observation(3, 20).depth = 7.0f;
  map->addDescriptor(20, DescriptorObservationImpl<32>(), 32);
  return map;
}

cv::DMatch match(int current, int candidate) { return cv::DMatch(current, candidate, 3.0f); }

TEST(Deduplicator, CurrentPointInheritsTheCandidatesObservers) {
  std::unique_ptr<Map> map = loopMap();
  const Eigen::Vector3d position = map->mapPoint(20, false).position;
  Deduplicator::create()->deduplicate(*map, {match(20, 10)});
  EXPECT_FALSE(map->hasMapPoint(10, true));
  EXPECT_EQ(joinIds(map->sortedObservers(20)), "1,2,3,4,5");
  // Copies of the candidate's observations, renamed.
  EXPECT_EQ(map->observation(1, 20).mapPoint, 20);
  EXPECT_EQ(map->observation(1, 20).keyPoints[0].x, 0.125f);
  // A key frame that already saw the current point keeps its own observation.
  EXPECT_EQ(map->observation(3, 20).depth, 7.0f);
  EXPECT_EQ(map->keyFrameMapPoints(3), (std::vector<int>{20}));
  // The current point keeps its position and descriptors.
  EXPECT_EQ(map->mapPoint(20, false).position, position);
  EXPECT_TRUE(map->hasDescriptors(20));
  MapSearch::create()->fullConsistencyCheck(*map);
}

TEST(Deduplicator, AMatchOfAPointWithItselfIsSkipped) {
  std::unique_ptr<Map> map = loopMap();
  Deduplicator::create()->deduplicate(*map, {match(20, 20), match(21, 11)});
  EXPECT_TRUE(map->hasMapPoint(20, false));
  EXPECT_EQ(joinIds(map->sortedObservers(20)), "3,4,5");
  EXPECT_FALSE(map->hasMapPoint(11, false));
  EXPECT_EQ(joinIds(map->sortedObservers(21)), "1,5");
  MapSearch::create()->fullConsistencyCheck(*map);
}

TEST(Deduplicator, ACandidateMatchedTwiceIsRemovedOnce) {
  std::unique_ptr<Map> map = loopMap();
  const std::unique_ptr<Deduplicator> deduplicator = Deduplicator::create();
  deduplicator->deduplicate(*map, {match(20, 10), match(21, 10)});
  EXPECT_FALSE(map->hasMapPoint(10, true));
  EXPECT_EQ(joinIds(map->sortedObservers(20)), "1,2,3,4,5");
  EXPECT_EQ(joinIds(map->sortedObservers(21)), "1,2,3,5");
  // The instance is reused: nothing of the previous call remains.
  deduplicator->deduplicate(*map, {});
  EXPECT_TRUE(map->hasMapPoint(20, false));
  EXPECT_THROW(deduplicator->deduplicate(*map, {match(99, 11)}), std::out_of_range);
  MapSearch::create()->fullConsistencyCheck(*map);
}

// The other way (a fixed map): the new points go, their key frames observe
// the old ones, and the old points keep every field they had.
TEST(Deduplicator, MergedIntoOldPointsTheOldPointsStayAsTheyWere) {
  std::unique_ptr<Map> map = loopMap();
  const std::unique_ptr<Map> before = loopMap();
  map->observation(4, 20).depth = 3.5f;
  map->observation(4, 20).keyPoints[0].y = 0.25f;
  const std::unique_ptr<Deduplicator> deduplicator = Deduplicator::create();
  // 20 twice (the second match is skipped), 21 into 11, 10 with itself.
  deduplicator->mergeIntoOld(*map, {match(20, 10), match(20, 11), match(21, 11), match(10, 10)});
  EXPECT_FALSE(map->hasMapPoint(20, true));
  EXPECT_FALSE(map->hasMapPoint(21, true));
  EXPECT_EQ(joinIds(map->sortedObservers(10)), "1,2,3,4,5");
  EXPECT_EQ(joinIds(map->sortedObservers(11)), "1,5");
  // Key frame 4's observation of 20, renamed; key frame 3 already saw 10 and
  // keeps that observation alone.
  EXPECT_EQ(map->observation(4, 10).mapPoint, 10);
  EXPECT_EQ(map->observation(4, 10).depth, 3.5f);
  EXPECT_EQ(map->observation(4, 10).keyPoints[0].y, 0.25f);
  EXPECT_EQ(map->keyFrameMapPoints(3), (std::vector<int>{10}));
  // Key frames 1 and 2 and the old points' own fields are untouched.
  for (int keyFrame : {1, 2}) {
    EXPECT_EQ(map->keyFrameMapPoints(keyFrame), before->keyFrameMapPoints(keyFrame));
  }
  EXPECT_EQ(map->observation(1, 10).keyPoints[0].x, 0.125f);
  EXPECT_EQ(map->mapPoint(10, false).position, before->mapPoint(10, false).position);
  EXPECT_EQ(map->mapPoint(11, false).position, before->mapPoint(11, false).position);
  EXPECT_FALSE(map->hasDescriptors(10));
  MapSearch::create()->fullConsistencyCheck(*map);
  EXPECT_THROW(deduplicator->mergeIntoOld(*map, {match(5, 99)}), std::out_of_range);
}

}  // namespace
}  // namespace slam
