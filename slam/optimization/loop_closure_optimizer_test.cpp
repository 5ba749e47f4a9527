#include "slam/optimization/loop_closure_optimizer.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>

#include "parameters/parameters.h"
#include "slam/map/recording_debug_publisher.h"
#include "slam/optimization/synthetic_map.h"

namespace slam {
namespace {

using testing_support::linkKeyFrames;

// Key frames around a square loop of side `side` metres, upright (body z up,
// so that odometry heading drift is a turn about the body's z axis). The
// odometry turns a little too far at every step (a gyroscope bias), which
// makes its position drift; map poses start at the odometry poses. The
// newest key frame is staged; it closes the loop back to key frame 0.
struct DriftScene {
  std::unique_ptr<Map> map = Map::create();
  std::vector<util::SE3> truth;
  int current = 0;
  double pathLength = 0;
};

DriftScene driftScene(int perSide, double side, double yawDriftPerStep) {
  DriftScene s;
  testing_support::addNormalizedCamera(*s.map);
  // Truth: walk the square, turning 90 degrees at each corner.
  std::vector<util::SE3> truth;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  double heading = 0;
  const double step = side / perSide;
  for (int corner = 0; corner < 4; ++corner) {
    for (int i = 0; i < perSide; ++i) {
      truth.emplace_back(position,
                         Eigen::Quaterniond(Eigen::AngleAxisd(heading, Eigen::Vector3d::UnitZ())));
      position += step * Eigen::Vector3d(std::cos(heading), std::sin(heading), 0);
      s.pathLength += step;
      if (i == perSide - 1) heading += M_PI / 2;
    }
  }
  truth.emplace_back(position,
                     Eigen::Quaterniond(Eigen::AngleAxisd(heading, Eigen::Vector3d::UnitZ())));
  s.truth = truth;

  // Odometry: the true relative motions, each turned a little further.
  util::SE3 odometry = truth[0];
  const Eigen::Quaterniond bias(Eigen::AngleAxisd(yawDriftPerStep, Eigen::Vector3d::UnitZ()));
  s.current = static_cast<int>(truth.size()) - 1;
  for (int k = 0; k <= s.current; ++k) {
    if (k > 0) {
      util::SE3 relative = truth[k - 1].inverse() * truth[k];
      relative.orientation = relative.orientation * bias;
      odometry = odometry * relative;
    }
    KeyFrame &keyFrame = k == s.current ? *s.map->beginKeyFrame(k) : s.map->addKeyFrame(k);
    keyFrame.time = k;
    keyFrame.mapPose = odometry;
    keyFrame.odometryPose = odometry;
    keyFrame.vioPrior = true;
    if (k > 0) linkKeyFrames(*s.map, k - 1, k);
  }
  return s;
}

double worstPositionError(const Map &map, const DriftScene &s) {
  double worst = 0;
  for (int k = 0; k <= s.current; ++k) {
    worst = std::max(worst, (map.keyFrame(k, true).mapPose.position - s.truth[k].position).norm());
  }
  return worst;
}

class LoopClosureOptimizerTest : public ::testing::Test {
 protected:
  std::unique_ptr<LoopClosureOptimizer> makeOptimizer() {
    return LoopClosureOptimizer::create(parameters, deduplicator.get(), &publisher);
  }
  odometry::Parameters parameters;
  std::unique_ptr<Deduplicator> deduplicator = Deduplicator::create();
  RecordingDebugPublisher publisher;
  LoopClosureOptimizer::Stats stats;
};

TEST_F(LoopClosureOptimizerTest, CorrectsAOnePercentDrift) {
  DriftScene s = driftScene(10, 10.0, 0.0012);
  Map &map = *s.map;
  const double drift =
      (map.keyFrame(s.current, true).mapPose.position - s.truth[s.current].position).norm();
  // About 1 % of the 40 m path.
  EXPECT_GT(drift / s.pathLength, 0.007);
  EXPECT_LT(drift / s.pathLength, 0.015);
  const double before = worstPositionError(map, s);

  // A registration gives the current key frame's pose relative to the
  // first one: the truth.
  const util::SE3 registered = s.truth[s.current];
  auto optimizer = makeOptimizer();
  ASSERT_TRUE(optimizer->closeLoop(map, *map.stagingKeyFrame(), map.keyFrame(0, false), &registered,
                                   {}, true, 0, stats));
  EXPECT_TRUE(stats.attempted);
  EXPECT_EQ(stats.chainLength, static_cast<std::uint64_t>(s.current + 1));
  EXPECT_LT(stats.maxTiltDegrees, 0.01);
  const double after = worstPositionError(map, s);
  EXPECT_LT(after, 0.1 * drift) << "before " << before << " after " << after;
  EXPECT_EQ(map.stagingKeyFrame()->mapPose.position, registered.position);
  EXPECT_EQ(map.keyFrame(0, false).mapPose.position, s.truth[0].position);
}

// The poses of every key frame, to tell that a refused loop left them.
struct PoseRecord {
  std::vector<util::SE3> map, odometry;
};
PoseRecord posesOf(const Map &map, int last) {
  PoseRecord r;
  for (int k = 0; k <= last; ++k) {
    r.map.push_back(map.keyFrame(k, true).mapPose);
    r.odometry.push_back(map.keyFrame(k, true).odometryPose);
  }
  return r;
}
void expectUnchanged(const Map &map, const PoseRecord &before) {
  for (int k = 0; k < static_cast<int>(before.map.size()); ++k) {
    const KeyFrame &keyFrame = map.keyFrame(k, true);
    EXPECT_EQ(keyFrame.mapPose.position, before.map[k].position) << k;
    EXPECT_EQ(keyFrame.mapPose.orientation.coeffs(), before.map[k].orientation.coeffs()) << k;
    EXPECT_EQ(keyFrame.odometryPose.position, before.odometry[k].position) << k;
  }
}

// A place recognised falsely: the current key frame matched points of
// another place, or registered to it, decimetres or metres from where a few
// centimetres of drift can have put it. At 30 cm each of the hundred
// odometry constraints takes a share within its own uncertainty, but
// together they cannot: the loop is refused whatever its matches, and the
// map stays. The same loop a centimetre off closes.
TEST_F(LoopClosureOptimizerTest, ACorrectionTheChainsOdometryCannotExplainIsRefused) {
  const struct {
    const char *name;
    bool sparse;
    double shift;  // m, where the recognised place puts the current key frame
    bool closes;
  } cases[] = {
      {"registered 1 cm away", false, 0.01, true}, {"registered 30 cm away", false, 0.3, false},
      {"registered 3 m away", false, 3.0, false},  {"matched 1 cm away", true, 0.01, true},
      {"matched 30 cm away", true, 0.3, false},    {"matched 3 m away", true, 3.0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DriftScene s = driftScene(25, 10.0, 0.00005);
    Map &map = *s.map;
    // An odometry of 0.3 millimetres and 0.03 milliradians per link (1.3 mm
    // and 0.4 milliradians once the map's constraint scales widen them): over
    // the 100 links of the square a few centimetres at its end.
    for (int k = 1; k <= s.current; ++k) {
      VioConstraint &constraint = map.vioConstraint(k - 1, k);
      Uncertainty u{};
      for (int i = 0; i < 3; ++i) {
        u[i * 4] = 1e-9f;
        u[9 + i * 4] = 1e-7f;
      }
      constraint = VioConstraint(constraint.relativePose(), u);
    }
    KeyFrame &current = *map.stagingKeyFrame();
    const PoseRecord before = posesOf(map, s.current);
    const Eigen::Vector3d shift(c.shift, 0.0, 0.0);
    util::SE3 registered = current.mapPose;
    registered.position += shift;
    std::vector<cv::DMatch> matches;
    if (c.sparse) {
      // Sixty points above the current key frame (its camera looks up), and
      // the old points it matched them to, seen from the first key frames,
      // where the recognised place has them: moved by the shift.
      for (int i = 0; i < 60; ++i) {
        const Eigen::Vector3d local(-1.0 + 0.4 * (i % 6), -1.0 + 0.2 * (i / 6), 4.0 + 0.05 * i);
        const Eigen::Vector3d seen = current.mapPose * local;
        map.addMapPoint(100 + i).position = seen + shift;
        map.addNewMapPoint(200 + i).position = seen;
        for (int k : {0, 1}) {
          const Eigen::Vector3d there = map.keyFrame(k, true).mapPose.inverse() * (seen + shift);
          if (there.z() <= 0.0) continue;
          map.addObservation(k, 100 + i)
              .keyPoints.push_back(CameraKeyPoint{0, static_cast<float>(there.x() / there.z()),
                                                  static_cast<float>(there.y() / there.z())});
        }
        MapPointObservation &o = map.addObservation(s.current, 200 + i);
        o.keyPoints.push_back(CameraKeyPoint{0, static_cast<float>(local.x() / local.z()),
                                             static_cast<float>(local.y() / local.z())});
        matches.emplace_back(200 + i, 100 + i, 0.0f);
      }
    }
    auto optimizer = makeOptimizer();
    stats = {};
    EXPECT_EQ(optimizer->closeLoop(map, current, map.keyFrame(0, false),
                                   c.sparse ? nullptr : &registered, matches, true, 0, stats),
              c.closes);
    if (c.closes) {
      EXPECT_LT(stats.chainSquaredError, parameters.slam.poseGraphOutlierThreshold);
      continue;
    }
    EXPECT_GT(stats.chainSquaredError, parameters.slam.poseGraphOutlierThreshold);
    EXPECT_TRUE(stats.odometryLinksInvalid);
    expectUnchanged(map, before);
  }
}

// The key frames a loop moves take their odometry poses along (heading and
// position; the odometry's own vertical stays), so that the odometry prior
// of later adjustments holds them where the loop put them.
TEST_F(LoopClosureOptimizerTest, TheKeyFramesItMovesCarryTheirOdometryPoses) {
  DriftScene s = driftScene(10, 10.0, 0.0012);
  Map &map = *s.map;
  const PoseRecord before = posesOf(map, s.current);
  const util::SE3 registered = s.truth[s.current];
  auto optimizer = makeOptimizer();
  ASSERT_TRUE(optimizer->closeLoop(map, *map.stagingKeyFrame(), map.keyFrame(0, false), &registered,
                                   {}, true, 0, stats));
  int moved = 0;
  for (int k = 0; k <= s.current; ++k) {
    SCOPED_TRACE(k);
    const KeyFrame &keyFrame = map.keyFrame(k, true);
    moved += (keyFrame.mapPose.position - before.map[k].position).norm() > 0.01;
    // The map and odometry poses started equal: the positions stay equal.
    EXPECT_LT((keyFrame.odometryPose.position - keyFrame.mapPose.position).norm(), 1e-9);
    // The odometry turned about the vertical only.
    const Eigen::Matrix3d turn =
        keyFrame.odometryPose.rotationMatrix() * before.odometry[k].rotationMatrix().transpose();
    EXPECT_LT((turn.col(2) - Eigen::Vector3d::UnitZ()).norm(), 1e-9);
    EXPECT_LT(keyFrame.odometryPose.orientation.angularDistance(keyFrame.mapPose.orientation),
              0.002);
  }
  EXPECT_GT(moved, s.current / 2);
}

TEST_F(LoopClosureOptimizerTest, ATiltedSolutionIsRefusedAndTheMapStays) {
  DriftScene s = driftScene(5, 5.0, 0.002);
  Map &map = *s.map;
  std::vector<util::SE3> before;
  for (int k = 0; k <= s.current; ++k) before.push_back(map.keyFrame(k, true).mapPose);
  // A registration that tilts the current key frame by 20 degrees pulls the
  // chain over with it once nothing holds the vertical.
  parameters.slam.gravityPriorStd = 0;
  util::SE3 registered = s.truth[s.current];
  registered.orientation = registered.orientation *
                           Eigen::Quaterniond(Eigen::AngleAxisd(0.35, Eigen::Vector3d::UnitX()));
  auto optimizer = makeOptimizer();
  EXPECT_FALSE(optimizer->closeLoop(map, *map.stagingKeyFrame(), map.keyFrame(0, false),
                                    &registered, {}, true, 0, stats));
  EXPECT_GT(stats.maxTiltDegrees, 3.0);
  for (int k = 0; k <= s.current; ++k) {
    EXPECT_EQ(map.keyFrame(k, true).mapPose.position, before[k].position) << k;
    EXPECT_EQ(map.keyFrame(k, true).mapPose.orientation.coeffs(), before[k].orientation.coeffs());
  }
}

TEST_F(LoopClosureOptimizerTest, ShortOrBrokenChainsAreRefused) {
  DriftScene s = driftScene(2, 2.0, 0.001);
  Map &map = *s.map;
  KeyFrame &current = *map.stagingKeyFrame();
  const util::SE3 registered = s.truth[s.current];
  auto optimizer = makeOptimizer();

  // Current and candidate alone: two key frames, below the minimum of 3.
  EXPECT_FALSE(optimizer->closeLoop(map, current, map.keyFrame(s.current - 1, false), &registered,
                                    {}, true, 0, stats));
  EXPECT_EQ(stats.chainLength, 2u);

  // A missing odometry constraint ends the chain early.
  map.removeVioConstraint(s.current - 2, s.current - 1);
  EXPECT_FALSE(
      optimizer->closeLoop(map, current, map.keyFrame(0, false), &registered, {}, true, 0, stats));
  EXPECT_EQ(stats.chainLength, 2u);  // stops where the constraint is missing

  // A key frame without a previous one (made while relocalising) ends the
  // chain: the loop is not closed, and nothing stops.
  DriftScene detached = driftScene(2, 2.0, 0.001);
  Map &other = *detached.map;
  other.keyFrame(3, false).previous = nullptr;
  EXPECT_FALSE(optimizer->closeLoop(other, *other.stagingKeyFrame(), other.keyFrame(0, false),
                                    &registered, {}, true, 0, stats));
  EXPECT_EQ(stats.chainLength, static_cast<std::uint64_t>(detached.current - 3 + 1));
}

TEST_F(LoopClosureOptimizerTest, TheIdSpanEndsTheChainAtAConstantKeyFrame) {
  for (const int span : {3, 0}) {
    SCOPED_TRACE(span);
    DriftScene s = driftScene(5, 5.0, 0.0015);
    Map &map = *s.map;
    const int end = s.current - span - 1;
    const util::SE3 before = map.keyFrame(s.current - 4, false).mapPose;
    const util::SE3 afterEnd = map.keyFrame(s.current - 3, false).mapPose;
    // A small correction, that a few key frames can take up.
    util::SE3 registered = map.stagingKeyFrame()->mapPose;
    registered.position += Eigen::Vector3d(0.01, 0.01, 0);
    auto optimizer = makeOptimizer();
    EXPECT_TRUE(optimizer->closeLoop(map, *map.stagingKeyFrame(), map.keyFrame(0, false),
                                     &registered, {}, true, span, stats));
    if (span == 3) {
      // current − 3 .. current variable, current − 4 held as the chain's end.
      EXPECT_EQ(stats.chainLength, 5u);
      EXPECT_EQ(end, s.current - 4);
      EXPECT_EQ(map.keyFrame(end, false).mapPose.position, before.position);
      EXPECT_NE(map.keyFrame(end + 1, false).mapPose.position, afterEnd.position);
    } else {
      // The whole way back to the candidate.
      EXPECT_EQ(stats.chainLength, static_cast<std::uint64_t>(s.current + 1));
      EXPECT_NE(map.keyFrame(s.current - 4, false).mapPose.position, before.position);
    }
  }
}

TEST_F(LoopClosureOptimizerTest, SparseClosureMergesTheMatchedMapPoints) {
  DriftScene s = driftScene(5, 5.0, 0.0015);
  Map &map = *s.map;
  KeyFrame &current = *map.stagingKeyFrame();
  // Points near the start, seen by key frames 0 and 1 (old ids 100...) and
  // again by the current key frame (new ids 200...), which matched them.
  std::vector<cv::DMatch> matches;
  for (int i = 0; i < 12; ++i) {
    const Eigen::Vector3d point(1.0 + 0.3 * (i % 4), -2.0 + 0.4 * (i / 4), 0.5 + 0.1 * i);
    map.addMapPoint(100 + i).position = point;
    map.addNewMapPoint(200 + i).position = current.mapPose * (s.truth[s.current].inverse() * point);
    for (int k : {0, 1}) {
      MapPointObservation &o = map.addObservation(k, 100 + i);
      o.keyPoints.push_back(CameraKeyPoint{0, 0.01f * i, 0.0f});
    }
    MapPointObservation &o = map.addObservation(s.current, 200 + i);
    o.keyPoints.push_back(CameraKeyPoint{0, 0.01f * i, 0.0f});
    matches.emplace_back(200 + i, 100 + i, 0.0f);
  }
  // The pose graph alone decides here: keep the reprojections out.
  parameters.slam.reprojectionStd = 1e6f;
  auto optimizer = makeOptimizer();
  EXPECT_TRUE(
      optimizer->closeLoop(map, current, map.keyFrame(0, false), nullptr, matches, true, 0, stats));
  for (int i = 0; i < 12; ++i) {
    EXPECT_FALSE(map.hasMapPoint(100 + i, true)) << i;
    EXPECT_TRUE(map.hasObservation(0, 200 + i)) << i;
    EXPECT_TRUE(map.hasObservation(1, 200 + i)) << i;
  }
}

}  // namespace
}  // namespace slam
