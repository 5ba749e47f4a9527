/*
 * Tests for `MapSlice` and its `Builder`, all run against the small fixture that `sliceMap`
 * builds. Each test makes a slice in one of three ways: through `assignFromMap`, through the
 * builder, or by filling `elements` and `constantElements` directly. It then runs one operation
 * and checks the result. Slices are compared as text from the two `text` helpers, work maps
 * through `describe`, and write-back results through map point positions, counters and link
 * weights.
 */
#include "slam/optimization/map_slice.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "slam/map/map_search.h"
#include "slam/map/map_test_helpers.h"

namespace slam {
namespace {

using Element = MapSlice::Element;
using testing_support::addKeyFrames;
using testing_support::addNormalizedCamera;
using testing_support::describe;

// Ids of the fixture's map points. `describe` lists them in this order, and the `positions` of
// each write-back case are indexed in the same order.
const std::vector<int> kMapPoints = {10, 11, 12, 13};

Element keyFrame(int id) { return {MapSlice::kKeyFrame, id}; }
Element mapPoint(int id) { return {MapSlice::kMapPoint, id}; }
Element camera(int id) { return {MapSlice::kCamera, id}; }

// Renders elements as space-separated tokens of a letter and an id: kind 0 gives "p", 1 gives "k",
// and any other kind gives "c". For example, {keyFrame(2), mapPoint(11)} gives "k2 p11", and an
// empty list gives "".
std::string text(const std::vector<Element> &elements) {
  std::string out;
  for (const Element &e : elements) {
    out += (out.empty() ? "" : " ") +
           std::string(e.kind == 0   ? "p"
                       : e.kind == 1 ? "k"
                                     : "c") +
           std::to_string(e.id);
  }
  return out;
}

std::string text(const MapSlice::ElementSet &set) {
  // A flat hash set has no fixed iteration order, so the set is sorted by (kind, id) first.
  // Constant sets therefore render map points, then key frames, then cameras, as in "k2 k8 c0".
  std::vector<Element> sorted(set.begin(), set.end());
  std::sort(sorted.begin(), sorted.end(), [](const Element &a, const Element &b) {
    return std::make_pair(a.kind, a.id) < std::make_pair(b.kind, b.id);
  });
  return text(sorted);
}

// Cameras 0 (normalised) and 1 (pinhole); key frames 1-4 at x = 1..4 in a
// chain; map points 10 (seen by 1, 2; descriptor), 11 (2), 12 (2, 3, 4;
// descriptor), 13 (4), each 2 m in front of its first observer, observed at
// depth 2; landmark 100 seen by 2; links 3 -> 1 and 4 -> 2; a pose prior on 3.
std::unique_ptr<Map> sliceMap() {
  std::unique_ptr<Map> map = Map::create();
  addNormalizedCamera(*map, 0);
  const double pinhole[4] = {400.0, 400.0, 320.0, 240.0};
  Camera &second = map->addCamera(1);
  second.model = Camera::Model::create(1, pinhole, 4);
  second.pose.position = Eigen::Vector3d(-0.1, 0.0, 0.0);
  addKeyFrames(*map, {{1, {10}}, {2, {10, 11, 12}}, {3, {12}}, {4, {12, 13}}});
  map->addDescriptor(10, DescriptorObservationImpl<32>(), 32);
  map->addDescriptor(12, DescriptorObservationImpl<32>(), 32);
  map->addLandmark(100).pose.position = Eigen::Vector3d(5, 5, 5);
  map->addLandmarkObservation(2, 100).camera = 0;
  // The weight of 0.5 is checked again after copying. The 4 -> 2 link keeps its default weight.
  map->addLoopClosureLink(3, 1).weight = 0.5;
  map->addLoopClosureLink(4, 2);
  odometry::PosePrior prior;
  prior.position = Eigen::Vector3d(3, 0, 0);
  *map->addAttachment(3) = KeyFrameAttachment(prior);
  return map;
}

// With a null `given`, every record is listed in kind groups, and the gauge and `firstFlag` return
// to their cleared values even though they were changed beforehand.
TEST(MapSlice, AssignFromMap) {
  const std::unique_ptr<Map> map = sliceMap();
  MapSlice slice;
  slice.gaugeKeyFrame = 4;
  slice.firstFlag = false;
  slice.assignFromMap(*map, nullptr);
  EXPECT_EQ(text(slice.elements), "c0 c1 k1 k2 k3 k4 p10 p11 p12 p13");
  EXPECT_EQ(slice.gaugeKeyFrame, -1);
  EXPECT_TRUE(slice.firstFlag);

  // This given lists nothing, so the whole map is still taken. Its constant key frame 1 is carried
  // over, but its gauge of 1 is not.
  MapSlice empty;
  empty.constantElements.insert(keyFrame(1));
  empty.gaugeKeyFrame = 1;
  slice.assignFromMap(*map, &empty);
  EXPECT_EQ(text(slice.elements), "c0 c1 k1 k2 k3 k4 p10 p11 p12 p13");
  EXPECT_EQ(text(slice.constantElements), "k1");
  EXPECT_EQ(slice.gaugeKeyFrame, -1);

  // A given that lists something is copied whole, gauge and flags included.
  MapSlice given;
  given.elements = {keyFrame(2), mapPoint(11)};
  given.gaugeKeyFrame = 2;
  given.secondFlag = false;
  slice.assignFromMap(*map, &given);
  EXPECT_EQ(text(slice.elements), "k2 p11");
  EXPECT_EQ(slice.gaugeKeyFrame, 2);
  EXPECT_FALSE(slice.secondFlag);
}

TEST(MapSliceBuilder, AddsWithDuplicateControl) {
  std::unique_ptr<Map> map = sliceMap();
  // Stages key frame 5 so that `addKeyFrames(true)` has a staging key frame to append after the
  // committed ones.
  testing_support::stageKeyFrame(*map, {5, {13}});
  const std::unique_ptr<MapSlice::Builder> builder = MapSlice::Builder::create();
  builder->reset(*map);
  EXPECT_EQ(builder->map(), map.get());
  builder->addCameras(true);
  builder->addKeyFrames(true);
  // Key frame 3 is already in the slice, so nothing is added. Ids 7 and 8 are accepted even though
  // the fixture has no such key frames.
  builder->addKeyFrameIfAbsent(3);
  builder->addKeyFrameIfAbsent(7);
  builder->addConstantKeyFrame(8);
  // Key frame 2 brings points 10, 11 and 12. Key frame 4 then adds only 13, because 12 is already
  // taken.
  builder->addObservedMapPoints(2);
  builder->addObservedMapPoints(4);
  builder->addMapPoint(10);  // no duplicate check
  builder->setKeyFrameConstant(2, true);
  builder->setConstant(camera(1), false);
  // Seven key frames: 1 to 4, staged 5, and 7 and 8. The four map points are counted by distinct
  // id, even though p10 appears twice in the list.
  EXPECT_EQ(builder->keyFrameCount(), 7u);
  EXPECT_EQ(builder->mapPointCount(), 4u);
  EXPECT_TRUE(builder->hasKeyFrame(5));
  EXPECT_FALSE(builder->hasMapPoint(99));
  MapSlice slice;
  builder->build(slice);
  EXPECT_EQ(builder->map(), nullptr);
  EXPECT_EQ(text(slice.elements), "c0 c1 k1 k2 k3 k4 k5 k7 k8 p10 p11 p12 p13 p10");
  // `addCameras(true)` made both cameras constant, and camera 1 was then released. Key frame 2 was
  // made constant by `setKeyFrameConstant`, and key frame 8 by `addConstantKeyFrame`.
  EXPECT_EQ(text(slice.constantElements), "k2 k8 c0");

  // `reset` empties the slice and the id sets, so none of the earlier elements or constants
  // remain.
  builder->reset(*map);
  builder->addKeyFrames(false);
  builder->build(slice);
  EXPECT_EQ(text(slice.elements), "k1 k2 k3 k4");
  EXPECT_TRUE(slice.constantElements.empty());
}

TEST(MapSliceBuilder, MapPointFilters) {
  const std::unique_ptr<Map> map = sliceMap();
  struct Case {
    MapSlice::MapPointFilter filter;
    const char *elements;
    const char *constants;
  };
  // In the fixture, points 10 to 13 have 2, 1, 3 and 1 observers, and only 10 and 12 have
  // descriptors. A requirement of 2 or -1 therefore selects 11 and 13, the points without
  // descriptors.
  const std::vector<Case> cases = {
      {{false, 0, 0}, "p10 p11 p12 p13", ""},
      {{true, 0, 0}, "p10 p11 p12 p13", "p10 p11 p12 p13"},
      {{false, 2, 0}, "p10 p12", ""},
      {{false, 3, 0}, "p12", ""},
      {{false, 4, 0}, "", ""},
      {{false, 0, 1}, "p10 p12", ""},
      {{true, 0, 2}, "p11 p13", "p11 p13"},
      {{false, 0, -1}, "p11 p13", ""},
      {{false, 2, 1}, "p10 p12", ""},
  };
  const std::unique_ptr<MapSlice::Builder> builder = MapSlice::Builder::create();
  MapSlice slice;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.filter.asConstant) + " " + std::to_string(c.filter.minObservers) +
                 " " + std::to_string(c.filter.descriptorRequirement));
    builder->reset(*map);
    builder->addMapPoints(c.filter);
    builder->build(slice);
    EXPECT_EQ(text(slice.elements), c.elements);
    EXPECT_EQ(text(slice.constantElements), c.constants);
  }
  // From one key frame's observations, skipping points already taken.
  builder->reset(*map);
  // Point 11 is taken first. Key frame 2 then adds 10 and 12 as constants, skipping 11. Key frame
  // 4's "no descriptors" filter rejects nothing new except the already taken 12, so 13 joins as a
  // variable point.
  builder->addMapPoint(11);
  builder->addKeyFrameMapPoints(2, {true, 0, 0});
  builder->addKeyFrameMapPoints(4, {false, 0, 2});
  builder->build(slice);
  EXPECT_EQ(text(slice.elements), "p11 p10 p12 p13");
  EXPECT_EQ(text(slice.constantElements), "p10 p12");
}

TEST(MapSliceBuilder, RemoveWeakMapPoints) {
  const std::unique_ptr<Map> map = sliceMap();
  const std::unique_ptr<MapSlice::Builder> builder = MapSlice::Builder::create();
  MapSlice slice;
  // Interleaves points, key frames and cameras as p10 k1 p11 c0 c1 k2 p12 p13, with 13 held
  // constant.
  const auto run = [&](std::uint32_t minObservers) {
    builder->reset(*map);
    builder->addMapPoint(10);
    builder->addKeyFrame(1);
    builder->addMapPoint(11);
    builder->addCameras(false);
    builder->addKeyFrame(2);
    builder->addMapPoint(12);
    builder->addMapPoint(13);
    builder->setConstant(mapPoint(13), true);
    builder->removeWeakMapPoints(minObservers);
    const std::size_t count = builder->mapPointCount();
    builder->build(slice);
    return text(slice.elements) + " | " + std::to_string(count);
  };
  // 0 only moves cameras and key frames to the front, in order.
  EXPECT_EQ(run(0), "k1 c0 c1 k2 p11 p10 p12 p13 | 4");
  // Observers are counted among the sliced key frames 1 and 2: 10 has two,
  // 11 and 12 one, 13 none but is constant.
  EXPECT_EQ(run(1), "k1 c0 c1 k2 p11 p10 p12 p13 | 4");
  // Points 11 and 12 have one sliced observer each and are dropped. Point 10, with two, and
  // constant point 13 remain, and the removed points no longer count.
  EXPECT_EQ(run(2), "k1 c0 c1 k2 p10 p13 | 2");
  // Point 10's two observers now fall short of three, so only the constant point 13 is left.
  EXPECT_EQ(run(3), "k1 c0 c1 k2 p13 | 1");
}

TEST(MapSliceBuilder, KeepBestMapPoints) {
  const std::unique_ptr<Map> map = sliceMap();
  const std::unique_ptr<MapSlice::Builder> builder = MapSlice::Builder::create();
  MapSlice slice;
  // Builds the list p12 k2 p10 p13 p11 with 11 constant, then keeps the `count` best points
  // according to the given weight table.
  const auto run = [&](std::uint32_t count, std::map<int, float> weights) {
    builder->reset(*map);
    builder->addMapPoint(12);
    builder->addKeyFrame(2);
    builder->addMapPoint(10);
    builder->addMapPoint(13);
    builder->addMapPoint(11);
    builder->setConstant(mapPoint(11), true);
    builder->keepBestMapPoints(count, [&](std::int32_t id, const MapSlice::Builder &b) {
      // The weight function receives the builder that calls it.
      EXPECT_EQ(&b, builder.get());
      return weights.at(id);
    });
    builder->build(slice);
    return text(slice.elements) + " | " + text(slice.constantElements);
  };
  const std::map<int, float> equal = {{10, 1.0f}, {11, 1.0f}, {12, 1.0f}, {13, 1.0f}};
  // Equal weights keep the greater ids; the order of the rest is kept.
  EXPECT_EQ(run(2, equal), "p12 k2 p13 | p11");
  EXPECT_EQ(run(3, equal), "p12 k2 p13 p11 | p11");
  // Points 10 and 11 have the two greatest weights, 5 and 4.
  EXPECT_EQ(run(2, {{10, 5.0f}, {11, 4.0f}, {12, 1.0f}, {13, 0.5f}}), "k2 p10 p11 | p11");
  // Points 11 and 13 tie at weight 3, and the greater id, 13, wins.
  EXPECT_EQ(run(1, {{10, 2.0f}, {11, 3.0f}, {12, 2.0f}, {13, 3.0f}}), "k2 p13 | p11");
  // Nothing happens for 0 or at least as many as there are.
  EXPECT_EQ(run(0, equal), "p12 k2 p10 p13 p11 | p11");
  EXPECT_EQ(run(4, equal), "p12 k2 p10 p13 p11 | p11");
}

struct CopyCase {
  const char *name;
  std::vector<Element> elements;
  std::vector<Element> constants;
  // The expected text is compared with `describe` of the work map.
  const char *expected;  // null: the same as the source
};

// Which records reach the work map, by which elements are sliced and which of
// them are constant.
TEST(MapSlice, CopyToMap) {
  const std::unique_ptr<Map> map = sliceMap();
  const std::vector<Element> all = {camera(0),    camera(1),   keyFrame(1),  keyFrame(2),
                                    keyFrame(3),  keyFrame(4), mapPoint(10), mapPoint(11),
                                    mapPoint(12), mapPoint(13)};
  // These cases follow the copy rules. A variable key frame 2 brings landmark 100 and its
  // observation, and keeps its observation of constant point 10. A constant key frame 2 drops that
  // observation and every landmark. Link 4 -> 2 survives when only key frame 2 is constant and
  // vanishes when both are constant. Link 3 -> 1 is dropped when key frame 1 is outside the slice.
  const std::vector<CopyCase> cases = {
      {"everything variable", all, {}, nullptr},
      {"variable key frame, constant point",
       {keyFrame(2), keyFrame(3), mapPoint(10), mapPoint(11), mapPoint(12)},
       {mapPoint(10)},
       "kf 2(-) 3(2)\nstaging -\nmp 10:2 11:2 12:2,3\nvio 2-3\nlm 100:2\nlmobs 2-100\nlinks"},
      {"constant key frame, constant point",
       {keyFrame(2), keyFrame(3), mapPoint(10), mapPoint(11), mapPoint(12)},
       {keyFrame(2), mapPoint(10)},
       "kf 2(-) 3(2)\nstaging -\nmp 10: 11:2 12:2,3\nvio 2-3\nlm\nlmobs\nlinks"},
      {"link to a constant key frame from a variable one",
       {keyFrame(4), keyFrame(2), mapPoint(12)},
       {keyFrame(2)},
       "kf 2(-) 4(-)\nstaging -\nmp 12:2,4\nvio\nlm\nlmobs\nlinks 4-2"},
      {"link between constant key frames",
       {keyFrame(4), keyFrame(2), mapPoint(12)},
       {keyFrame(2), keyFrame(4)},
       "kf 2(-) 4(-)\nstaging -\nmp 12:2,4\nvio\nlm\nlmobs\nlinks"},
      {"link to a key frame outside the slice",
       {keyFrame(3), keyFrame(4)},
       {},
       "kf 3(-) 4(3)\nstaging -\nmp\nvio 3-4\nlm\nlmobs\nlinks"},
  };
  const std::string everything = describe(*map, kMapPoints, {100});
  std::unique_ptr<Map> work = Map::create();
  // A stale record that copying must clear away.
  work->addKeyFrame(9);
  for (const CopyCase &c : cases) {
    SCOPED_TRACE(c.name);
    MapSlice slice;
    slice.elements = c.elements;
    slice.constantElements.insert(c.constants.begin(), c.constants.end());
    slice.copyToMap(*map, *work);
    EXPECT_EQ(describe(*work, kMapPoints, {100}),
              c.expected == nullptr ? everything : std::string(c.expected));
  }
}

TEST(MapSlice, CopiedRecordsCarryTheirFields) {
  const std::unique_ptr<Map> map = sliceMap();
  auto cloud = std::make_shared<util::PointCloud>();
  // A cloud of its own, so that sharing can be checked by pointer equality.
  map->keyFrame(3, false).pointCloud = cloud;
  map->mapPoint(12, false).position = Eigen::Vector3d(1, 2, 3);
  map->observation(3, 12).useDepth = true;
  MapSlice slice;
  slice.assignFromMap(*map, nullptr);
  std::unique_ptr<Map> work = Map::create();
  slice.copyToMap(*map, *work);

  EXPECT_EQ(work->keyFrame(3, false).pointCloud, cloud);  // shared, not copied
  // The previous-key-frame pointer refers to the work map's record, not to the source's.
  EXPECT_EQ(work->keyFrame(3, false).previous, &work->keyFrame(2, false));
  EXPECT_EQ(work->mapPoint(12, false).position, Eigen::Vector3d(1, 2, 3));
  EXPECT_TRUE(work->observation(3, 12).useDepth);
  EXPECT_EQ(work->observation(3, 12).keyPoints.size(), 1u);
  EXPECT_EQ(work->descriptorSize(), 32u);
  EXPECT_TRUE(work->hasDescriptors(12));
  EXPECT_FALSE(work->hasDescriptors(11));
  EXPECT_EQ(work->vioConstraint(2, 3).valid, 1u);
  EXPECT_EQ(work->landmark(100).pose.position, Eigen::Vector3d(5, 5, 5));
  EXPECT_EQ(work->landmarkObservation(2, 100).camera, 0);
  EXPECT_EQ(work->loopClosureLink(3, 1).weight, 0.5);
  ASSERT_NE(work->findAttachment(3, 1), nullptr);
  EXPECT_EQ(work->findAttachment(3, 1)->posePrior.position, Eigen::Vector3d(3, 0, 0));
  // Cameras are cloned: a model of its own with the same parameters.
  const Camera &copied = work->camera(1);
  // Different model objects with the same first parameter show that the model was cloned rather
  // than shared.
  EXPECT_NE(copied.model.get(), map->camera(1).model.get());
  EXPECT_EQ(copied.model->parameters()[0], 400.0);
  EXPECT_EQ(copied.pose.position, Eigen::Vector3d(-0.1, 0.0, 0.0));
}

// Left-multiplying by a rotation about z turns the orientation in the world frame while keeping
// the position.
util::SE3 rotatedAboutZ(const util::SE3 &pose, double degrees) {
  util::SE3 result = pose;
  result.orientation =
      Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitZ())) *
      pose.orientation;
  return result;
}

struct WriteBackCase {
  const char *name;
  std::vector<Element> elements;
  std::vector<Element> constants;
  float minTranslation;
  float minRotationDegrees;
  bool rigid;
  // Applied to the solved map (and, for the depths that placing reads, the
  // destination).
  std::function<void(Map &solved, Map &destination)> solve;
  // Expected positions of map points 10-13 in the destination.
  std::vector<Eigen::Vector3d> positions;
  std::uint32_t movedMapPoints;
  std::uint32_t movedKeyFrames;
};

// Before solving, point p sits 2 m in front (z) of its first observer at
// x = k. Solving moves key frame 2 by +1 in y and key frame 3 by +2 in y.
TEST(MapSlice, WriteBack) {
  // Point 12's first observer is key frame 2 at x = 2, so it starts at (2, 0, 2).
  const Eigen::Vector3d p10(1, 0, 2), p11(2, 0, 2), p12(2, 0, 2), p13(4, 0, 2);
  const auto moveTwoAndThree = [](Map &m, Map &) {
    m.keyFrame(2, false).mapPose.position.y() += 1.0;
    m.keyFrame(3, false).mapPose.position.y() += 2.0;
  };
  const std::vector<Element> twoThenThree = {camera(0), keyFrame(2), keyFrame(3)};
  // Key frame 2 claims points 10, 11 and 12 first, so key frame 3's move does not place 12. Point
  // 13 is observed only by key frame 4, which is outside the slice, so it never moves. Placing
  // from depth 2 after the y+1 move gives (2, 1, 2). Rigid carrying shifts p10 from (1, 0, 2) to
  // (1, 1, 2). With thresholds of 1.5 m and 90 degrees, only key frame 3, which moved 2 m, carries
  // point 12, to (3, 2, 2). A move of exactly 1 m meets a threshold of 1.0. The constant key frame
  // 2 cases still count key frame 3 as moved even when it has no unclaimed points.
  const std::vector<WriteBackCase> cases = {
      {"every key frame carries its points, placed from depth",
       twoThenThree,
       {},
       0.0f,
       0.0f,
       false,
       moveTwoAndThree,
       {{2, 1, 2}, {2, 1, 2}, {2, 1, 2}, p13},
       3,
       2},
      {"a constant key frame claims its points without moving them",
       twoThenThree,
       {keyFrame(2)},
       0.0f,
       0.0f,
       false,
       moveTwoAndThree,
       {p10, p11, p12, p13},
       0,
       1},
      {"the first observer in slice order places a shared point",
       {camera(0), keyFrame(3), keyFrame(2)},
       {},
       0.0f,
       0.0f,
       false,
       moveTwoAndThree,
       {{2, 1, 2}, {2, 1, 2}, {3, 2, 2}, p13},
       3,
       2},
      {"rigidly with the key frame's motion",
       twoThenThree,
       {},
       0.0f,
       0.0f,
       true,
       moveTwoAndThree,
       {{1, 1, 2}, {2, 1, 2}, {2, 1, 2}, p13},
       3,
       2},
      {"only key frames that moved far enough carry points",
       twoThenThree,
       {},
       1.5f,
       90.0f,
       false,
       moveTwoAndThree,
       {p10, p11, {3, 2, 2}, p13},
       1,
       1},
      {"exactly at the translation threshold carries",
       twoThenThree,
       {},
       1.0f,
       90.0f,
       false,
       moveTwoAndThree,
       {{2, 1, 2}, {2, 1, 2}, {2, 1, 2}, p13},
       3,
       2},
      {"a turn beyond the rotation threshold carries",
       twoThenThree,
       {},
       10.0f,
       5.0f,
       false,
       [&](Map &m, Map &) {
         // A 10-degree turn passes the 5-degree threshold, while key frame 3's 2-degree turn does
         // not. Turning about z leaves a point placed 2 m along z at (2, 0, 2).
         m.keyFrame(2, false).mapPose = rotatedAboutZ(m.keyFrame(2, false).mapPose, 10.0);
         m.keyFrame(3, false).mapPose = rotatedAboutZ(m.keyFrame(3, false).mapPose, 2.0);
       },
       {{2, 0, 2}, {2, 0, 2}, {2, 0, 2}, p13},
       3,
       1},
      {"a constant key frame does not carry above the thresholds",
       twoThenThree,
       {keyFrame(2)},
       0.5f,
       90.0f,
       false,
       moveTwoAndThree,
       {p10, p11, {3, 2, 2}, p13},
       1,
       1},
      {"sliced points take the solved position unless constant",
       {camera(0), mapPoint(10), mapPoint(11), keyFrame(2)},
       {mapPoint(10)},
       0.0f,
       0.0f,
       false,
       [](Map &m, Map &) {
         // Point 10 is constant and keeps p10, while point 11 takes its solved position. Point 11
         // is then already written, so key frame 2 carries only 12, and the moved count is 1.
         m.mapPoint(10, false).position = Eigen::Vector3d(9, 9, 9);
         m.mapPoint(11, false).position = Eigen::Vector3d(8, 8, 8);
         m.keyFrame(2, false).mapPose.position.y() += 1.0;
       },
       {p10, {8, 8, 8}, {2, 1, 2}, p13},
       1,
       1},
      {"a negative depth leaves the point where it was",
       twoThenThree,
       {},
       0.0f,
       0.0f,
       false,
       [&](Map &m, Map &destination) {
         moveTwoAndThree(m, destination);
         // With a negative depth, point 11 stays where it was, yet it is still part of the moved
         // count of 3.
         destination.observation(2, 11).depth = -1.0f;
       },
       {{2, 1, 2}, p11, {2, 1, 2}, p13},
       3,
       2},
  };
  for (const WriteBackCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Map> destination = sliceMap();
    MapSlice slice;
    slice.elements = c.elements;
    slice.constantElements.insert(c.constants.begin(), c.constants.end());
    std::unique_ptr<Map> work = Map::create();
    slice.copyToMap(*destination, *work);
    c.solve(*work, *destination);
    MapSlice::WriteBackSettings settings;
    settings.source = work.get();
    settings.destination = destination.get();
    settings.minTranslation = c.minTranslation;
    settings.minRotationDegrees = c.minRotationDegrees;
    settings.moveMapPointsRigidly = c.rigid;
    // `writeBack` clears this pre-filled state: point 77 disappears and the count comes out as the
    // case expects.
    settings.writtenMapPoints = {77};
    settings.movedMapPointCount = 99;
    slice.writeBack(settings);
    for (std::size_t i = 0; i < kMapPoints.size(); ++i) {
      EXPECT_LT((destination->mapPoint(kMapPoints[i], false).position - c.positions[i]).norm(),
                1e-9)
          << kMapPoints[i] << ": "
          << destination->mapPoint(kMapPoints[i], false).position.transpose();
    }
    EXPECT_EQ(settings.movedMapPointCount, c.movedMapPoints);
    EXPECT_EQ(settings.movedKeyFrameCount, c.movedKeyFrames);
    EXPECT_EQ(settings.writtenMapPoints.count(77), 0u);
    // Every sliced key frame takes its solved pose.
    for (const Element &e : c.elements) {
      if (e.kind != MapSlice::kKeyFrame) continue;
      EXPECT_TRUE(destination->keyFrame(e.id, false)
                      .mapPose.position.isApprox(work->keyFrame(e.id, false).mapPose.position));
    }
  }
}

TEST(MapSlice, WriteBackClampsLinkWeights) {
  std::unique_ptr<Map> destination = sliceMap();
  MapSlice slice;
  slice.elements = {camera(0), keyFrame(1), keyFrame(2), keyFrame(3), keyFrame(4)};
  std::unique_ptr<Map> work = Map::create();
  slice.copyToMap(*destination, *work);
  // Clamping applies only to links that already exist in the destination: 1.3 becomes 1.0 and -0.2
  // becomes 0.0.
  work->loopClosureLink(3, 1).weight = 1.3;
  work->loopClosureLink(4, 2).weight = -0.2;
  // Link 4 -> 1 exists only in the work map, so it reaches the destination unclamped.
  LoopClosureLink &added = work->addLoopClosureLink(4, 1);
  added.weight = 1.3;
  added.uncertainty[0] = 2.0f;
  MapSlice::WriteBackSettings settings;
  settings.source = work.get();
  settings.destination = destination.get();
  slice.writeBack(settings);
  EXPECT_EQ(destination->loopClosureLink(3, 1).weight, 1.0);
  EXPECT_EQ(destination->loopClosureLink(4, 2).weight, 0.0);
  // A link the destination lacks is copied whole, unclamped.
  ASSERT_TRUE(destination->hasLoopClosureLink(4, 1));
  EXPECT_EQ(destination->loopClosureLink(4, 1).weight, 1.3);
  EXPECT_EQ(destination->loopClosureLink(4, 1).uncertainty[0], 2.0f);
  EXPECT_EQ(destination->loopClosureLink(4, 1).from, 4);

  // Solving in place: source and destination the same map.
  settings.source = destination.get();
  slice.writeBack(settings);
  EXPECT_EQ(destination->loopClosureLink(4, 1).weight, 1.0);
  EXPECT_EQ(settings.movedKeyFrameCount, 4u);
}

}  // namespace
}  // namespace slam
