/*
 * Exercises the Map through a fixed scenario: each test builds it, changes it and compares a text
 * snapshot from describe or single lookups. Most mutations are followed by the full consistency
 * check, so every cascade must leave the tables agreeing. Staged against committed records,
 * removal cascades, duplicate observations, chain repair after removals, descriptor sizes, NaN
 * detection and reference stability each get a test of their own.
 */
#include "slam/map/map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "slam/map/map_search.h"
#include "slam/map/map_test_helpers.h"

namespace slam {
namespace {

using testing_support::addKeyFrames;
using testing_support::addNormalizedCamera;
using testing_support::describe;
using testing_support::stageKeyFrame;

// Ids that describe is asked about. In the expected strings an id no longer in the map is left
// out, and a trailing s marks a staged point, as 16s becomes 16 after commit.
const std::vector<int> kMapPoints = {10, 11, 12, 13, 14, 15, 16, 17};
const std::vector<int> kLandmarks = {100, 101};

// Key frames 1-4 in a chain with odometry constraints, the staging key frame
// 5 following 4, map points 10-17 (16 and 17 staged, 17 unobserved), two
// landmarks, a loop-closure link 3 -> 1 and an attachment of key frame 2.
std::unique_ptr<Map> makeScenario() {
  std::unique_ptr<Map> map = Map::create();
  addNormalizedCamera(*map, 0);
  addKeyFrames(*map, {{1, {10, 11}}, {2, {11, 12, 13}}, {3, {13, 14}}, {4, {14, 15}}});
  // The staging key frame 5 sees 14, shared with 3 and 4, and 16, which exists only staged.
  stageKeyFrame(*map, {5, {14, 16}});
  // A staged point with no observer: it shows as 17s: and is gone once the staging key frame is
  // committed, discarded or removed.
  map->addNewMapPoint(17);
  map->addLandmark(100);
  map->addLandmark(101);
  map->addLandmarkObservation(1, 100);
  map->addLandmarkObservation(2, 100);
  map->addLandmarkObservation(1, 101);
  map->addLoopClosureLink(3, 1);
  map->addAttachment(2)->kind = KeyFrameAttachment::kPosePrior;
  DescriptorObservationImpl<32> descriptor;
  // This fixes the descriptor size at 32, which clear keeps.
  map->addDescriptor(15, descriptor, 32);
  return map;
}

TEST(Map, ScenarioAsBuilt) {
  const std::unique_ptr<Map> map = makeScenario();
  EXPECT_EQ(describe(*map, kMapPoints, kLandmarks),
            "kf 1(-) 2(1) 3(2) 4(3)\n"
            "staging 5(4)\n"
            "mp 10:1 11:1,2 12:2 13:2,3 14:3,4,5 15:4 16s:5 17s:\n"
            "vio 1-2 2-3 3-4 4-5\n"
            "lm 100:1,2 101:1\n"
            "lmobs 1-100 1-101 2-100\n"
            "links 3-1");
  MapSearch::create()->fullConsistencyCheck(*map);
  // Counts cover committed records only: four key frames without 5, and points 10-15 without the
  // staged 16 and 17.
  EXPECT_EQ(map->keyFrameCount(), 4u);
  EXPECT_EQ(map->mapPointCount(), 6u);
}

struct CascadeCase {
  const char *name;
  std::function<void(Map &)> act;
  const char *expected;
};

// Each case starts from the scenario above and must leave a map that passes
// the full consistency check. Landmark observation records go with their
// landmark or key frame.
TEST(Map, RemovalCascades) {
  // Traces to follow in the strings: removing key frame 1 drops point 10 and landmark 101, whose
  // only observer or observation it was, and the link 3-1. Discarding or removing the staging key
  // frame drops 16, 17 and the constraint 4-5. Committing it keeps 16, now unstaged.
  const std::vector<CascadeCase> cases = {
      {"remove the oldest key frame", [](Map &m) { m.removeKeyFrame(1, false); },
       "kf 2(-) 3(2) 4(3)\nstaging 5(4)\nmp 11:2 12:2 13:2,3 14:3,4,5 15:4 16s:5 17s:\n"
       "vio 2-3 3-4 4-5\nlm 100:2\nlmobs 2-100\nlinks"},
      {"remove a middle key frame after replacing its constraints",
       [](Map &m) {
         // Key frame 3 holds constraints 2-3 and 3-4, and its removal would then stop the process.
         // Bridging 2-4 and dropping 3-4 first lets it go, after which 4 follows 2 and the vio
         // line reads 1-2 2-4 4-5.
         m.addVioConstraint(2, 4) = VioConstraint(util::SE3(), Uncertainty{});
         m.removeVioConstraint(3, 4);
         m.removeKeyFrame(3, false);
       },
       "kf 1(-) 2(1) 4(2)\nstaging 5(4)\nmp 10:1 11:1,2 12:2 13:2 14:4,5 15:4 16s:5 17s:\n"
       "vio 1-2 2-4 4-5\nlm 100:1,2 101:1\nlmobs 1-100 1-101 2-100\nlinks"},
      {"remove the staging key frame by id", [](Map &m) { m.removeKeyFrame(5, true); },
       "kf 1(-) 2(1) 3(2) 4(3)\nstaging -\nmp 10:1 11:1,2 12:2 13:2,3 14:3,4 15:4\n"
       "vio 1-2 2-3 3-4\nlm 100:1,2 101:1\nlmobs 1-100 1-101 2-100\nlinks 3-1"},
      {"discard the staging key frame", [](Map &m) { m.discardKeyFrame(); },
       "kf 1(-) 2(1) 3(2) 4(3)\nstaging -\nmp 10:1 11:1,2 12:2 13:2,3 14:3,4 15:4\n"
       "vio 1-2 2-3 3-4\nlm 100:1,2 101:1\nlmobs 1-100 1-101 2-100\nlinks 3-1"},
      {"commit the staging key frame", [](Map &m) { m.commitKeyFrame(); },
       "kf 1(-) 2(1) 3(2) 4(3) 5(4)\nstaging -\nmp 10:1 11:1,2 12:2 13:2,3 14:3,4,5 15:4 16:5\n"
       "vio 1-2 2-3 3-4 4-5\nlm 100:1,2 101:1\nlmobs 1-100 1-101 2-100\nlinks 3-1"},
      {"remove the last observer of a map point", [](Map &m) { m.removeObservation(4, 15); },
       "kf 1(-) 2(1) 3(2) 4(3)\nstaging 5(4)\nmp 10:1 11:1,2 12:2 13:2,3 14:3,4,5 16s:5 17s:\n"
       "vio 1-2 2-3 3-4 4-5\nlm 100:1,2 101:1\nlmobs 1-100 1-101 2-100\nlinks 3-1"},
      {"remove a duplicated observation",
       [](Map &m) {
         // Listing 12 twice in key frame 2 and removing the observation once leaves no 12 at all.
         // The expected string drops the point, and test 78 of the check would stop the process if
         // a copy were still listed.
         m.addObservation(2, 12);
         m.removeObservation(2, 12);
       },
       "kf 1(-) 2(1) 3(2) 4(3)\nstaging 5(4)\nmp 10:1 11:1,2 13:2,3 14:3,4,5 15:4 16s:5 17s:\n"
       "vio 1-2 2-3 3-4 4-5\nlm 100:1,2 101:1\nlmobs 1-100 1-101 2-100\nlinks 3-1"},
      {"remove a map point the staging key frame sees", [](Map &m) { m.removeMapPoint(14, true); },
       "kf 1(-) 2(1) 3(2) 4(3)\nstaging 5(4)\nmp 10:1 11:1,2 12:2 13:2,3 15:4 16s:5 17s:\n"
       "vio 1-2 2-3 3-4 4-5\nlm 100:1,2 101:1\nlmobs 1-100 1-101 2-100\nlinks 3-1"},
      {"clear a key frame's observations", [](Map &m) { m.clearKeyFrameObservations(2); },
       "kf 1(-) 2(1) 3(2) 4(3)\nstaging 5(4)\nmp 10:1 11:1 13:3 14:3,4,5 15:4 16s:5 17s:\n"
       "vio 1-2 2-3 3-4 4-5\nlm 100:1,2 101:1\nlmobs 1-100 1-101 2-100\nlinks 3-1"},
      {"remove a landmark", [](Map &m) { m.removeLandmark(100); },
       "kf 1(-) 2(1) 3(2) 4(3)\nstaging 5(4)\nmp 10:1 11:1,2 12:2 13:2,3 14:3,4,5 15:4 16s:5 17s:\n"
       "vio 1-2 2-3 3-4 4-5\nlm 101:1\nlmobs 1-101\nlinks 3-1"},
      {"remove the last observation of a landmark",
       [](Map &m) { m.removeLandmarkObservation(1, 101); },
       "kf 1(-) 2(1) 3(2) 4(3)\nstaging 5(4)\nmp 10:1 11:1,2 12:2 13:2,3 14:3,4,5 15:4 16s:5 17s:\n"
       "vio 1-2 2-3 3-4 4-5\nlm 100:1,2\nlmobs 1-100 2-100\nlinks 3-1"},
  };
  for (const CascadeCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh scenario per case keeps the cases independent of each other.
    std::unique_ptr<Map> map = makeScenario();
    c.act(*map);
    EXPECT_EQ(describe(*map, kMapPoints, kLandmarks), c.expected);
    MapSearch::create()->fullConsistencyCheck(*map);
  }
}

TEST(Map, RemovedRecordsLeaveNoTrace) {
  std::unique_ptr<Map> map = makeScenario();
  // Key frame 1 was the only observer of 10 and the only observation of landmark 101, so both go
  // with it.
  map->removeKeyFrame(1, false);
  EXPECT_FALSE(map->hasObservation(1, 10));
  EXPECT_FALSE(map->hasObservation(1, 11));
  // Lookups of removed ids throw out_of_range, while attachments answers empty for an id without
  // any.
  EXPECT_THROW(map->observerCount(10), std::out_of_range);
  EXPECT_THROW(map->keyFrameMapPoints(1), std::out_of_range);
  EXPECT_TRUE(map->attachments(1).empty());
  EXPECT_FALSE(map->hasLandmark(101));

  // Key frame 4 is the last observer of 15, so the point and its descriptors go.
  map->removeObservation(4, 15);
  EXPECT_THROW(map->hasDescriptors(15), std::out_of_range);
  EXPECT_THROW(map->descriptors(15), std::out_of_range);
}

TEST(Map, DuplicateObservationIsListedTwice) {
  std::unique_ptr<Map> map = makeScenario();
  map->observation(2, 12).depth = 3.5f;
  map->observation(2, 12).useDepth = true;
  // Adding an observation that exists returns the existing record and appends the id to the list
  // again, leaving one observer entry.
  MapPointObservation &again = map->addObservation(2, 12);
  // The record is reused: key points emptied, depth and useDepth kept.
  EXPECT_TRUE(again.keyPoints.empty());
  EXPECT_EQ(again.depth, 3.5f);
  EXPECT_TRUE(again.useDepth);
  EXPECT_EQ(map->keyFrameMapPoints(2), (std::vector<int>{11, 12, 13, 12}));
  EXPECT_EQ(map->observerCount(12), 1u);
  int walked = 0;
  // The walk follows the list, so the duplicate gives a fourth step.
  for (const MapPointObservation &observation : map->keyFrameObservations(2)) {
    (void)observation;
    ++walked;
  }
  EXPECT_EQ(walked, 4);
}

TEST(Map, NoKeyFrameKeepsPointingAtARemovedOne) {
  // A chain with a gap, as loaded maps may have: 3 starts a chain of its own
  // and 4 follows 2 across it. Removing 2 finds no follower (3 has no
  // previous), but 4 must not keep a pointer to the erased record.
  std::unique_ptr<Map> map = Map::create();
  addNormalizedCamera(*map, 0);
  // Key frame 3 is added with false, and the last expectation shows it has no previous key frame.
  addKeyFrames(*map, {{1, {10}}, {2, {10, 11}}, {3, {12}, false}, {4, {12, 13}}});
  map->setPreviousKeyFrame(4, 2);
  map->removeVioConstraint(3, 4);
  stageKeyFrame(*map, {5, {13}});
  map->setPreviousKeyFrame(5, 2);
  // Both records that pointed at 2, key frame 4 and the staging key frame, move to 2's own
  // previous, key frame 1.
  map->removeKeyFrame(2, false);
  EXPECT_EQ(map->keyFrame(4, false).previous, &map->keyFrame(1, false));
  EXPECT_EQ(map->stagingKeyFrame()->previous, &map->keyFrame(1, false));
  EXPECT_EQ(map->keyFrame(3, false).previous, nullptr);
}

TEST(Map, MiddleKeyFrameWithBothConstraintsStops) {
  std::unique_ptr<Map> map = makeScenario();
  // Key frame 3 has both the 2-3 and 3-4 constraints, so its removal stops the process.
  EXPECT_DEATH(map->removeKeyFrame(3, false), "x:347");
  // The staging key frame follows 4, which has its own incoming constraint.
  EXPECT_DEATH(map->removeKeyFrame(4, false), "x:347");
}

TEST(Map, ANewMapIsEmpty) {
  std::unique_ptr<Map> map = Map::create();
  EXPECT_EQ(map->keyFrameCount(), 0u);
  EXPECT_EQ(map->mapPointCount(), 0u);
  EXPECT_EQ(map->descriptorSize(), 0u);
  EXPECT_EQ(map->stagingKeyFrame(), nullptr);
  EXPECT_FALSE(map->hasNaN());
  EXPECT_FALSE(map->hasExternalGauge());
  EXPECT_TRUE(map->keyFrames().empty());
  EXPECT_TRUE(map->keyFramesReversed().empty());
  // Per-id lists of an unknown id answer empty rather than throwing, unlike keyFrame below, whose
  // find form answers null.
  EXPECT_TRUE(map->loopClosureLinks(1).empty());
  EXPECT_TRUE(map->attachments(1).empty());
  EXPECT_THROW(map->keyFrame(1, true), std::out_of_range);
  EXPECT_EQ(map->findKeyFrame(1, true), nullptr);
}

TEST(Map, StagedRecordsAreSeenOnlyWhenAsked) {
  std::unique_ptr<Map> map = makeScenario();
  EXPECT_EQ(map->keyFrameCount(), 4u);
  // False leaves out the staging key frame; true includes it and gives the same record as
  // stagingKeyFrame.
  EXPECT_EQ(map->findKeyFrame(5, false), nullptr);
  ASSERT_NE(map->findKeyFrame(5, true), nullptr);
  EXPECT_EQ(&map->keyFrame(5, true), map->stagingKeyFrame());
  EXPECT_FALSE(map->hasMapPoint(16, false));
  EXPECT_TRUE(map->hasMapPoint(16, true));
  EXPECT_THROW(map->mapPoint(16, false), std::out_of_range);
  EXPECT_EQ(map->mapPoint(16, true).id, 16);
  std::vector<int> ids;
  // The reversed walk and the map-point walk cover committed records only, in descending and
  // ascending id order.
  for (const KeyFrame &keyFrame : map->keyFramesReversed()) ids.push_back(keyFrame.id);
  EXPECT_EQ(ids, (std::vector<int>{4, 3, 2, 1}));
  ids.clear();
  for (const MapPoint &point : map->mapPoints()) ids.push_back(point.id);
  EXPECT_EQ(ids, (std::vector<int>{10, 11, 12, 13, 14, 15}));
}

// Lookups by id follow every way a map point enters or leaves the committed
// table: commit of its staging key frame, removal, clear and a new add.
TEST(Map, CommittedMapPointsAreFoundById) {
  std::unique_ptr<Map> map = makeScenario();
  map->mapPoint(16, true).position = Eigen::Vector3d(1, 2, 3);
  // Commit moves the staged 16 into the committed table with its position and drops 17, which no
  // key frame observes.
  map->commitKeyFrame();
  ASSERT_TRUE(map->hasMapPoint(16, false));
  EXPECT_EQ(map->mapPoint(16, false).id, 16);
  EXPECT_EQ(map->mapPoint(16, false).position, Eigen::Vector3d(1, 2, 3));
  EXPECT_FALSE(map->hasMapPoint(17, true));
  EXPECT_THROW(map->mapPoint(17, true), std::out_of_range);

  map->removeMapPoint(16, false);
  EXPECT_FALSE(map->hasMapPoint(16, false));
  EXPECT_THROW(map->mapPoint(16, false), std::out_of_range);
  EXPECT_EQ(map->mapPoint(15, false).id, 15);

  map->clear();
  EXPECT_FALSE(map->hasMapPoint(10, false));
  EXPECT_THROW(map->mapPoint(10, false), std::out_of_range);
  // After clear, an id can be added afresh and is found with its new data.
  map->addMapPoint(10).position = Eigen::Vector3d(4, 5, 6);
  EXPECT_EQ(map->mapPoint(10, false).position, Eigen::Vector3d(4, 5, 6));
}

TEST(Map, BeginningAgainResetsOnlyTheRecord) {
  std::unique_ptr<Map> map = makeScenario();
  // Beginning a new staging key frame resets the record, while the lists of the old staging id 5
  // stay as they were.
  KeyFrame *staging = map->beginKeyFrame(6);
  EXPECT_EQ(staging->id, 6);
  EXPECT_EQ(staging->previous, nullptr);
  EXPECT_EQ(staging->pointCloud, nullptr);
  // The earlier staging id's entries stay where they were.
  EXPECT_EQ(map->keyFrameMapPoints(5), (std::vector<int>{14, 16}));
  EXPECT_TRUE(map->keyFrameMapPoints(6).empty());
}

TEST(Map, AddKeyFrameResetsTheRecordAndItsLists) {
  std::unique_ptr<Map> map = makeScenario();
  // Re-adding committed key frame 2 resets it and empties its lists, but its observation records
  // and observer entries remain; this is how the check's test 130 is made to fail.
  KeyFrame &keyFrame = map->addKeyFrame(2);
  EXPECT_EQ(keyFrame.id, 2);
  EXPECT_EQ(keyFrame.previous, nullptr);
  EXPECT_TRUE(map->keyFrameMapPoints(2).empty());
  EXPECT_TRUE(map->keyFrameLandmarks(2).empty());
  // Observation records and observer entries are left as they were.
  EXPECT_TRUE(map->hasObservation(2, 12));
  EXPECT_EQ(map->observerCount(12), 1u);
}

TEST(Map, LinksAndConstraintsFoundOrCreated) {
  std::unique_ptr<Map> map = Map::create();
  // Looking up an absent link creates one with zero endpoints, weight 1 and an all-zero
  // quaternion, and addLoopClosureLink fills in the endpoints. Links are directed: 8-7 is not 7-8.
  LoopClosureLink &plain = map->loopClosureLink(7, 8);
  EXPECT_EQ(plain.from, 0);
  EXPECT_EQ(plain.to, 0);
  EXPECT_EQ(plain.weight, 1.0);
  EXPECT_EQ(plain.relativePose.orientation.coeffs(), Eigen::Vector4d::Zero());
  LoopClosureLink &named = map->addLoopClosureLink(7, 9);
  EXPECT_EQ(named.from, 7);
  EXPECT_EQ(named.to, 9);
  EXPECT_TRUE(map->hasLoopClosureLink(7, 8));
  EXPECT_FALSE(map->hasLoopClosureLink(8, 7));

  VioConstraint &fresh = map->addVioConstraint(1, 2);
  EXPECT_EQ(fresh.valid, 0u);
  Uncertainty uncertainty{};
  uncertainty[9] = 0.5f;
  fresh = VioConstraint(util::SE3(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond::Identity()),
                        uncertainty);
  // A second add for the same pair returns the same record with its data kept.
  VioConstraint &again = map->addVioConstraint(1, 2);
  EXPECT_EQ(&again, &fresh);
  EXPECT_EQ(again.valid, 1u);
  EXPECT_EQ(again.relativePose().position, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(again.uncertainty()[9], 0.5f);
  VioConstraint empty;
  // After the swap, the pose and uncertainty are in empty, and the pose left in again is zero.
  empty.swap(again);
  EXPECT_EQ(empty.valid, 1u);
  EXPECT_EQ(again.valid, 1u);  // swap copies `valid` one way only
  EXPECT_EQ(again.relativePose().position, Eigen::Vector3d::Zero());
  EXPECT_EQ(empty.uncertainty()[9], 0.5f);
  map->removeVioConstraint(1, 2);
  EXPECT_EQ(map->findVioConstraint(1, 2), nullptr);
}

TEST(Map, AttachmentsKeepInsertionOrder) {
  std::unique_ptr<Map> map = Map::create();
  map->addAttachment(3)->kind = 2;
  odometry::PosePrior prior;
  prior.position = Eigen::Vector3d(4, 5, 6);
  *map->addAttachment(3) = KeyFrameAttachment(prior);
  map->addAttachment(3)->kind = 1;
  ASSERT_EQ(map->attachments(3).size(), 3u);
  // The attachment found for kind 1 carries the prior's position, though the third attachment also
  // has kind 1.
  const KeyFrameAttachment *found = map->findAttachment(3, 1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->data()->position, Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(map->findAttachment(3, 7), nullptr);
  map->removeAttachments(3);
  EXPECT_TRUE(map->attachments(3).empty());
}

TEST(Map, DescriptorTablesFollowTheSize) {
  std::unique_ptr<Map> map = Map::create();
  map->addMapPoint(1);
  EXPECT_FALSE(map->hasDescriptors(1));
  DescriptorObservationImpl<64> wide;
  wide.bytes[63] = 7;
  wide.scale = 2.0f;
  map->addDescriptor(1, wide, 64);
  EXPECT_EQ(map->descriptorSize(), 64u);
  ASSERT_TRUE(map->hasDescriptors(1));
  const DescriptorObservation &stored = *map->descriptors(1).begin();
  EXPECT_EQ(stored.descriptor()[63], 7);
  EXPECT_EQ(stored.scale, 2.0f);

  // Size 0 copies from the 64-byte table; clear keeps the size.
  std::unique_ptr<Map> work = Map::create();
  std::unique_ptr<Map> unknown = Map::create();
  unknown->addMapPoint(1);
  // Copying from a map whose size is 0 leaves the target at 0, and copying from the 64-byte map
  // sets it to 64.
  unknown->copyDescriptorsTo(1, *work);
  EXPECT_EQ(work->descriptorSize(), 0u);
  map->copyDescriptorsTo(1, *work);
  EXPECT_EQ(work->descriptorSize(), 64u);
  EXPECT_EQ(work->descriptors(1).size(), 1u);
  work->clear();
  EXPECT_EQ(work->descriptorSize(), 64u);

  map->clearDescriptors(1);
  EXPECT_FALSE(map->hasDescriptors(1));
  DescriptorObservationImpl<32> narrow;
  map->addDescriptor(1, narrow, 16);  // another size: nothing stored
  // The size still changes to 16 even though no descriptor was stored.
  EXPECT_EQ(map->descriptorSize(), 16u);
}

TEST(Map, SortedObserversShareOneBuffer) {
  std::unique_ptr<Map> map = makeScenario();
  // The range points into a buffer shared by calls. The second call, for point 11, rewrites it, so
  // its first element becomes 1.
  const Map::IdRange first = map->sortedObservers(14);
  EXPECT_EQ(testing_support::joinIds(first), "3,4,5");
  map->sortedObservers(11);
  EXPECT_EQ(*first.begin(), 1);  // overwritten by the second call
}

TEST(Map, HasNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<const char *, std::function<void(Map &)>>> cases = {
      {"map point", [&](Map &m) { m.mapPoint(12, false).position.y() = nan; }},
      {"staged map point", [&](Map &m) { m.mapPoint(16, true).position.z() = nan; }},
      {"key-frame position", [&](Map &m) { m.keyFrame(2, false).mapPose.position.x() = nan; }},
      {"key-frame orientation",
       [&](Map &m) { m.keyFrame(3, false).mapPose.orientation.w() = nan; }},
      {"staging key frame", [&](Map &m) { m.stagingKeyFrame()->mapPose.position.z() = nan; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    std::unique_ptr<Map> map = makeScenario();
    EXPECT_FALSE(map->hasNaN());
    c.second(*map);
    EXPECT_TRUE(map->hasNaN());
  }
  std::unique_ptr<Map> map = makeScenario();
  // An infinite position is not NaN, and the odometry pose is not examined.
  map->mapPoint(12, false).position.x() = inf;
  map->keyFrame(2, false).odometryPose.position.x() = nan;
  EXPECT_FALSE(map->hasNaN());
}

TEST(Map, ClearEmptiesEverythingButTheDescriptorSize) {
  std::unique_ptr<Map> map = makeScenario();
  map->clear();
  // Clear removes the cameras as well, but the descriptor size of 32 from the scenario stays.
  EXPECT_EQ(describe(*map, kMapPoints, kLandmarks), "kf\nstaging -\nmp\nvio\nlm\nlmobs\nlinks");
  EXPECT_EQ(map->cameraCount(), 0u);
  EXPECT_EQ(map->descriptorSize(), 32u);
}

TEST(Map, PointFromDepth) {
  std::unique_ptr<Map> map = Map::create();
  Camera &camera = addNormalizedCamera(*map, 1);
  camera.pose = util::SE3(Eigen::Vector3d(-0.1, 0, 0), Eigen::Quaterniond::Identity());
  const util::SE3 keyFramePose(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(Eigen::AngleAxisd(
                                                             0.5, Eigen::Vector3d::UnitZ())));
  MapPointObservation observation;
  observation.keyPoints.push_back(CameraKeyPoint{1, 0.3f, -0.2f});
  Eigen::Vector3d out(9, 9, 9);

  // A negative depth fails and leaves out untouched at (9, 9, 9).
  observation.depth = -0.01f;
  EXPECT_FALSE(observation.pointFromDepth(keyFramePose, *map, out));
  EXPECT_EQ(out, Eigen::Vector3d(9, 9, 9));

  // Depth 0 is valid and gives the camera centre.
  observation.depth = 0.0f;
  ASSERT_TRUE(observation.pointFromDepth(keyFramePose, *map, out));
  EXPECT_TRUE(out.isApprox(keyFramePose * camera.pose.inverse().position, 1e-12));

  // Depth is a distance along the unit ray, not a z coordinate: the point is 2 times the
  // normalized (0.3, -0.2, 1), taken through the inverse camera pose and then the key-frame pose.
  observation.depth = 2.0f;
  ASSERT_TRUE(observation.pointFromDepth(keyFramePose, *map, out));
  const Eigen::Vector3d ray = Eigen::Vector3d(0.3, -0.2, 1.0).normalized();
  const Eigen::Vector3d expected = keyFramePose * (camera.pose.inverse() * (2.0 * ray));
  EXPECT_TRUE(out.isApprox(expected, 1e-6));

  MapPointObservation noKeyPoints;
  noKeyPoints.depth = 1.0f;
  // An observation without key points stops the process with x:17.
  EXPECT_DEATH(noKeyPoints.pointFromDepth(keyFramePose, *map, out), "x:17");
}

TEST(Map, ReferencesSurviveOtherInsertions) {
  std::unique_ptr<Map> map = Map::create();
  KeyFrame &first = map->addKeyFrame(1);
  MapPoint &point = map->addMapPoint(1);
  MapPointObservation &observation = map->addObservation(1, 1);
  // Thousands of insertions into every table must not move records already handed out; the writes
  // below go through the early references.
  for (int id = 2; id < 2000; ++id) {
    map->addKeyFrame(id);
    map->addMapPoint(id);
    map->addObservation(id, id);
    map->addObservation(1, id);
  }
  first.time = 1.5;
  observation.depth = 4.0f;
  point.position.x() = 3.0;
  EXPECT_EQ(map->keyFrame(1, false).time, 1.5);
  EXPECT_EQ(map->observation(1, 1).depth, 4.0f);
  EXPECT_EQ(map->mapPoint(1, false).position.x(), 3.0);
}

}  // namespace
}  // namespace slam
