#include "slam/optimization/bundle_adjuster.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "parameters/parameters.h"
#include "slam/optimization/synthetic_map.h"

namespace slam {
namespace {

using testing_support::makeSyntheticMap;
using testing_support::perturb;
using testing_support::rotationDegrees;
using testing_support::SyntheticMap;
using testing_support::SyntheticMapOptions;

TEST(BundleAdjusterTest, GlobalRunConvergesToTheTruth) {
  SyntheticMapOptions options;
  options.keyFrames = 20;
  options.points = 1000;
  options.pixelNoise = 0.5;
  // Views over a wide arc, so that 0.5 px of noise leaves every point within
  // a few millimetres.
  options.radius = 4;
  options.arcDegrees = 120;
  options.cloudSize = 3;
  SyntheticMap scene = makeSyntheticMap(options);
  Map &map = *scene.map;

  // The first key frame holds the gauge; every other key frame moves by 5 cm
  // and 1 degree, every point by 10 cm.
  std::mt19937 random(7);
  for (KeyFrame &keyFrame : map.keyFrames()) {
    if (keyFrame.id > 0) keyFrame.mapPose = perturb(keyFrame.mapPose, 0.05, 1.0, random);
  }
  for (MapPoint &point : map.mapPoints()) {
    point.position =
        perturb(util::SE3(point.position, Eigen::Quaterniond::Identity()), 0.10, 0, random)
            .position;
  }

  odometry::Parameters parameters;
  auto adjuster = BundleAdjuster::create(parameters);
  EXPECT_EQ(adjuster->globalBundleAdjustment(map), 0);
  EXPECT_EQ(adjuster->lastRun().label, "global BA");
  EXPECT_TRUE(adjuster->isKeyFrameConstant(0));
  EXPECT_EQ(adjuster->lastRun().removedObservations, 0u);

  double worstPosition = 0, worstAngle = 0, worstPoint = 0;
  for (const KeyFrame &keyFrame : map.keyFrames()) {
    const util::SE3 &truth = scene.keyFrameTruth[keyFrame.id];
    worstPosition = std::max(worstPosition, (keyFrame.mapPose.position - truth.position).norm());
    worstAngle =
        std::max(worstAngle, rotationDegrees(keyFrame.mapPose.orientation, truth.orientation));
  }
  for (const MapPoint &point : map.mapPoints()) {
    worstPoint = std::max(worstPoint, (point.position - scene.pointTruth[point.id]).norm());
  }
  EXPECT_LT(worstPosition, 0.005);
  EXPECT_LT(worstAngle, 0.1);
  EXPECT_LT(worstPoint, 0.01);
  EXPECT_EQ(map.mapPointCount(), 1000u);
}

// Key frames on a line at x = id, all seeing the same points, so that every
// key frame shares map points with the newest one.
std::unique_ptr<Map> lineOfKeyFrames(int count) {
  SyntheticMapOptions options;
  options.keyFrames = 0;
  options.points = 0;
  SyntheticMap scene = makeSyntheticMap(options);
  Map &map = *scene.map;
  std::vector<Eigen::Vector3d> points;
  for (int p = 0; p < 40; ++p) {
    points.emplace_back(count / 2.0 + (p % 8) - 4, 0.5 * (p / 8) - 1, 30.0);
    map.addMapPoint(p).position = points.back();
  }
  std::mt19937 random(1);
  options.pixelNoise = 0;
  options.fieldOfView = 10;
  for (int k = 0; k < count; ++k) {
    KeyFrame &keyFrame = map.addKeyFrame(k);
    keyFrame.time = k;
    keyFrame.mapPose = util::SE3(Eigen::Vector3d(k, 0, 0), Eigen::Quaterniond::Identity());
    keyFrame.odometryPose = keyFrame.mapPose;
    testing_support::observePoints(map, k, keyFrame.mapPose, points, options, random);
    if (k > 0) testing_support::linkKeyFrames(map, k - 1, k);
  }
  return std::move(scene.map);
}

std::string sliceKeyFrames(const BundleAdjuster &adjuster, int count, bool constant) {
  std::string out;
  for (int id = 0; id < count; ++id) {
    if (adjuster.isKeyFrameInSlice(id) && adjuster.isKeyFrameConstant(id) == constant) {
      out += (out.empty() ? "" : ",") + std::to_string(id);
    }
  }
  return out;
}

TEST(BundleAdjusterTest, LocalWindowVariableAndConstantKeyFrames) {
  odometry::Parameters parameters;
  parameters.slam.localBundleAdjustment = true;
  parameters.slam.localBaWindow = 8;
  parameters.slam.localBaKeyFrames = 20;
  struct Row {
    const char *name;
    int keyFrames;
    int minVariableKeyFrameId;
    const char *variable;
    const char *constant;
  };
  const Row rows[] = {
      // More candidates than places: picks alternate between the nearest to
      // the newest key frame and the farthest from everything chosen, until
      // the slice holds 20 key frames.
      {"alternating", 30, -1, "22,23,24,25,26,27,28,29", "0,2,4,9,13,15,16,17,18,19,20,21"},
      // The remaining candidates fit: taken by id.
      {"fitting", 14, -1, "6,7,8,9,10,11,12,13", "0,1,2,3,4,5"},
      // A key frame below the bound ends the window early.
      {"bounded", 14, 11, "11,12,13", "0,1,2,3,4,5,6,7,8,9,10"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    auto map = lineOfKeyFrames(row.keyFrames);
    auto adjuster = BundleAdjuster::create(parameters);
    EXPECT_NE(adjuster->localBundleAdjustment(*map, row.minVariableKeyFrameId, {}), 2);
    EXPECT_EQ(adjuster->lastRun().label, "local BA");
    EXPECT_EQ(sliceKeyFrames(*adjuster, row.keyFrames, false), row.variable);
    EXPECT_EQ(sliceKeyFrames(*adjuster, row.keyFrames, true), row.constant);
  }
}

TEST(BundleAdjusterTest, LocalRunFallsBackOrStays) {
  odometry::Parameters parameters;
  auto map = lineOfKeyFrames(8);
  // Off by default.
  EXPECT_EQ(BundleAdjuster::create(parameters)->localBundleAdjustment(*map, -1, {}), 1);

  // A map no longer than the window gets the global run.
  parameters.slam.localBundleAdjustment = true;
  auto adjuster = BundleAdjuster::create(parameters);
  adjuster->localBundleAdjustment(*map, -1, {});
  EXPECT_EQ(adjuster->lastRun().label, "global BA");
  EXPECT_EQ(sliceKeyFrames(*adjuster, 8, false), "1,2,3,4,5,6,7");
  EXPECT_EQ(sliceKeyFrames(*adjuster, 8, true), "0");

  // With an external gauge no key frame is held.
  adjuster->setExternalGauge();
  adjuster->globalBundleAdjustment(*map);
  EXPECT_EQ(sliceKeyFrames(*adjuster, 8, true), "");
  EXPECT_FALSE(adjuster->isGaugeKeyFrame(0));

  // Too few map points: nothing runs.
  parameters.slam.minMapPoints = 1000;
  EXPECT_EQ(BundleAdjuster::create(parameters)->globalBundleAdjustment(*map), 1);
}

TEST(BundleAdjusterTest, VioAndLoopClosureRuns) {
  odometry::Parameters parameters;
  auto adjuster = BundleAdjuster::create(parameters);
  auto empty = Map::create();
  EXPECT_EQ(adjuster->vioBundleAdjustment(*empty, {}, {}), 1);
  EXPECT_EQ(adjuster->vioBundleAdjustment(*empty, {3}, {}), 1);

  auto map = lineOfKeyFrames(10);
  EXPECT_NE(adjuster->vioBundleAdjustment(*map, {0, 1}, {}), 2);
  EXPECT_EQ(adjuster->lastRun().label, "VIO BA");
  EXPECT_EQ(sliceKeyFrames(*adjuster, 10, true), "0,1");
  EXPECT_EQ(sliceKeyFrames(*adjuster, 10, false), "2,3,4,5,6,7,8,9");

  EXPECT_NE(adjuster->loopClosureBundleAdjustment(*map, 6), 2);
  EXPECT_EQ(adjuster->lastRun().label, "loop closure BA post");
  EXPECT_EQ(sliceKeyFrames(*adjuster, 10, true), "6");
  EXPECT_EQ(sliceKeyFrames(*adjuster, 10, false), "7,8,9");
  // An id that is not in the map frees every key frame.
  adjuster->loopClosureBundleAdjustment(*map, 99);
  EXPECT_EQ(sliceKeyFrames(*adjuster, 10, true), "");
  EXPECT_EQ(sliceKeyFrames(*adjuster, 10, false), "0,1,2,3,4,5,6,7,8,9");
}

TEST(BundleAdjusterTest, OutlierPassRemovesBadObservationsAndRefreshesDepths) {
  SyntheticMapOptions options;
  options.keyFrames = 6;
  options.points = 200;
  options.pixelNoise = 0;
  SyntheticMap scene = makeSyntheticMap(options);
  Map &map = *scene.map;
  // One observation far off in one key frame of a point seen by many: it
  // goes, the point stays. A point seen by exactly two key frames loses one
  // observation and with it its support.
  int wellSeen = -1, twice = -1;
  for (const MapPoint &point : map.mapPoints()) {
    if (wellSeen < 0 && map.observerCount(point.id) >= 5 && map.hasObservation(1, point.id) &&
        map.hasObservation(3, point.id)) {
      wellSeen = point.id;
    }
  }
  ASSERT_GE(wellSeen, 0);
  map.observation(3, wellSeen).keyPoints[0].x += 0.2f;
  twice = 1000;
  map.addMapPoint(twice).position = scene.pointTruth[wellSeen] + Eigen::Vector3d(0.1, 0, 0);
  for (int k : {2, 4}) {
    const Eigen::Vector3d y = scene.keyFrameTruth[k].inverse() * map.mapPoint(twice, true).position;
    MapPointObservation &observation = map.addObservation(k, twice);
    observation.keyPoints.push_back(CameraKeyPoint{
        0, static_cast<float>(y(0) / y(2)), static_cast<float>(y(1) / y(2) + (k == 4 ? 0.3 : 0))});
  }
  // A depth without measurement is refreshed from the solved geometry.
  map.observation(1, wellSeen).depth = -1;

  odometry::Parameters parameters;
  auto adjuster = BundleAdjuster::create(parameters);
  EXPECT_NE(adjuster->globalBundleAdjustment(map), 2);
  EXPECT_FALSE(map.hasObservation(3, wellSeen));
  EXPECT_TRUE(map.hasMapPoint(wellSeen, true));
  EXPECT_FALSE(map.hasMapPoint(twice, true));
  EXPECT_GE(adjuster->lastRun().removedObservations, 2u);
  EXPECT_GE(adjuster->lastRun().removedMapPoints, 1u);
  const double distance =
      (scene.keyFrameTruth[1].inverse() * map.mapPoint(wellSeen, true).position).norm();
  EXPECT_NEAR(map.observation(1, wellSeen).depth, distance, 1e-3);
}

TEST(BundleAdjusterTest, AFailedSolveLeavesTheMapAsItWas) {
  SyntheticMapOptions options;
  options.keyFrames = 5;
  options.points = 100;
  SyntheticMap scene = makeSyntheticMap(options);
  Map &map = *scene.map;
  std::mt19937 random(3);
  for (KeyFrame &keyFrame : map.keyFrames()) {
    if (keyFrame.id > 0) keyFrame.mapPose = perturb(keyFrame.mapPose, 0.05, 1.0, random);
  }
  // A key point that is not a number makes every evaluation fail.
  const int point = *map.keyFrameMapPoints(2).begin();
  map.observation(2, point).keyPoints[0].x = std::nanf("");
  std::vector<util::SE3> poses;
  for (const KeyFrame &keyFrame : map.keyFrames()) poses.push_back(keyFrame.mapPose);
  std::vector<Eigen::Vector3d> points;
  for (const MapPoint &p : map.mapPoints()) points.push_back(p.position);

  odometry::Parameters parameters;
  auto adjuster = BundleAdjuster::create(parameters);
  EXPECT_EQ(adjuster->globalBundleAdjustment(map), 2);
  std::size_t i = 0;
  for (const KeyFrame &keyFrame : map.keyFrames()) {
    EXPECT_EQ(keyFrame.mapPose.position, poses[i].position);
    EXPECT_EQ(keyFrame.mapPose.orientation.coeffs(), poses[i++].orientation.coeffs());
  }
  i = 0;
  for (const MapPoint &p : map.mapPoints()) EXPECT_EQ(p.position, points[i++]);
  EXPECT_TRUE(map.hasObservation(2, point));
}

}  // namespace
}  // namespace slam
