// A loop closure followed by the bundle adjustments that the mapping step
// runs after it: the correction the loop made must survive them.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "parameters/parameters.h"
#include "slam/map/deduplicator.h"
#include "slam/optimization/bundle_adjuster.h"
#include "slam/optimization/loop_closure_optimizer.h"
#include "slam/optimization/synthetic_map.h"

namespace slam {
namespace {

using testing_support::lookAt;

constexpr int kSteps = 40;  // key frames 0 .. 40, the last back at the first

// A camera walks a circle of 2 m radius looking out at the wall of a round
// room (5 m radius) and comes back to where it started. Each wall point gets
// a map point when a key frame sees it and its previous one did not, so the
// points the last key frames see are new map points for the points the
// first key frames saw: the loop matches them. The odometry drifts in
// heading and position; map poses, odometry poses and map points sit where
// the drifted odometry put them, as before any loop was closed. The last key
// frame is staged.
struct CircleScene {
  std::unique_ptr<Map> map = Map::create();
  std::vector<util::SE3> truth;
  // Matches of the last key frame's map points (query) to the first visit's
  // (train).
  std::vector<cv::DMatch> matches;
};

CircleScene circleScene(double driftDegrees, double driftMetres) {
  CircleScene s;
  Map &map = *s.map;
  testing_support::addNormalizedCamera(map);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> angle(0, 2 * M_PI), height(-1.5, 1.5);
  std::vector<Eigen::Vector3d> wall;
  for (int p = 0; p < 1500; ++p) {
    const double a = angle(random);
    wall.emplace_back(5 * std::cos(a), 5 * std::sin(a), height(random));
  }
  std::normal_distribution<double> pixel(0.0, 0.5 / 500);

  // The drift grows by the same turn about the vertical and the same
  // horizontal shift at every step.
  const Eigen::Quaterniond turn(
      Eigen::AngleAxisd(driftDegrees * M_PI / 180 / kSteps, Eigen::Vector3d::UnitZ()));
  const Eigen::Vector3d shift = Eigen::Vector3d(0.6, 0.8, 0.0) * driftMetres / kSteps;
  util::SE3 odometry;
  std::vector<int> trackOf(wall.size(), -1), firstOf(wall.size(), -1);
  std::vector<bool> seenBefore(wall.size(), false);
  int nextPoint = 0;
  for (int k = 0; k <= kSteps; ++k) {
    const double a = 2 * M_PI * k / kSteps;
    const Eigen::Vector3d position(2 * std::cos(a), 2 * std::sin(a), 0.0);
    s.truth.push_back(lookAt(position, 2.5 * position + Eigen::Vector3d(0, 0, 0.1)));
    if (k == 0) {
      odometry = s.truth[0];
    } else {
      const util::SE3 motion = s.truth[k - 1].inverse() * s.truth[k];
      odometry = odometry * motion;
      odometry.position += shift;
      odometry.orientation = (turn * odometry.orientation).normalized();
    }
    KeyFrame &keyFrame = k == kSteps ? *map.beginKeyFrame(k) : map.addKeyFrame(k);
    keyFrame.time = k;
    keyFrame.frameNumber = k;
    keyFrame.mapPose = odometry;
    keyFrame.odometryPose = odometry;
    keyFrame.vioPrior = true;
    if (k > 0) testing_support::linkKeyFrames(map, k - 1, k);

    const util::SE3 toCamera = s.truth[k].inverse();
    std::vector<bool> seen(wall.size(), false);
    for (std::size_t p = 0; p < wall.size(); ++p) {
      const Eigen::Vector3d y = toCamera * wall[p];
      if (y(2) < 0.5 || std::abs(y(0) / y(2)) > 0.6 || std::abs(y(1) / y(2)) > 0.6) continue;
      seen[p] = true;
      if (!seenBefore[p]) {
        trackOf[p] = nextPoint++;
        MapPoint &point =
            k == kSteps ? map.addNewMapPoint(trackOf[p]) : map.addMapPoint(trackOf[p]);
        point.position = odometry * y;
        DescriptorObservationImpl<32> descriptor;
        descriptor.bytes[0] = static_cast<std::uint8_t>(p);
        map.addDescriptor(trackOf[p], descriptor, 32);
        if (firstOf[p] < 0) firstOf[p] = trackOf[p];
      }
      MapPointObservation &observation = map.addObservation(k, trackOf[p]);
      observation.depth = static_cast<float>(y.norm());
      observation.keyPoints.push_back(
          CameraKeyPoint{0, static_cast<float>(y(0) / y(2) + pixel(random)),
                         static_cast<float>(y(1) / y(2) + pixel(random))});
      if (k == kSteps && firstOf[p] != trackOf[p])
        s.matches.emplace_back(trackOf[p], firstOf[p], 0.0f);
    }
    seenBefore = seen;
  }
  return s;
}

double positionError(const Map &map, const CircleScene &s, int id) {
  return (map.keyFrame(id, true).mapPose.position - s.truth[id].position).norm();
}

double meanError(const Map &map, const CircleScene &s) {
  double sum = 0;
  for (int k = 0; k <= kSteps; ++k) sum += positionError(map, s, k);
  return sum / (kSteps + 1);
}

enum class Closure { kSparse, kSparseWithoutLink, kIcp };

struct Case {
  Closure closure;
  double driftDegrees;
};

class LoopCorrectionTest : public ::testing::TestWithParam<Case> {};

// The step as the mapping step runs it: the loop closed, the loop-closure
// link recorded (unless the case leaves it out), the key frame committed, the
// local bundle adjustment. The odometry prior of every key frame must not
// pull the corrected key frames back to their drifted poses, neither in that
// adjustment nor in a global one after it.
TEST_P(LoopCorrectionTest, TheNextAdjustmentsKeepTheLoopsCorrection) {
  const Case c = GetParam();
  CircleScene s = circleScene(c.driftDegrees, 0.11 * c.driftDegrees);
  Map &map = *s.map;
  ASSERT_GT(s.matches.size(), 30u);
  odometry::Parameters parameters;
  parameters.slam.localBundleAdjustment = true;
  std::unique_ptr<Deduplicator> deduplicator = Deduplicator::create();
  auto loopClosure = LoopClosureOptimizer::create(parameters, deduplicator.get(), nullptr);
  auto adjuster = BundleAdjuster::create(parameters);

  KeyFrame &current = *map.stagingKeyFrame();
  KeyFrame &candidate = map.keyFrame(0, false);
  const double drifted = positionError(map, s, kSteps);
  EXPECT_GT(drifted, 0.08);
  LoopClosureOptimizer::Stats stats;
  util::SE3 relative;
  if (c.closure == Closure::kIcp) {
    // A registration against the first key frame, 2 mm off.
    relative = s.truth[0].inverse() * s.truth[kSteps];
    relative.position += Eigen::Vector3d(0.002, 0.0, 0.0);
    const util::SE3 registered = candidate.mapPose * relative;
    ASSERT_TRUE(loopClosure->closeLoop(map, current, candidate, &registered, {}, true, 0, stats));
  } else {
    ASSERT_TRUE(
        loopClosure->closeLoop(map, current, candidate, nullptr, s.matches, true, 0, stats));
    relative = candidate.mapPose.inverse() * current.mapPose;
  }
  const double closed = positionError(map, s, kSteps);
  EXPECT_LT(closed, 0.25 * drifted);
  if (c.closure != Closure::kSparseWithoutLink) {
    LoopClosureLink &link = map.addLoopClosureLink(kSteps, 0);
    link.relativePose = relative;
    link.uncertainty = map.vioConstraint(kSteps - 1, kSteps).uncertainty();
    for (float &u : link.uncertainty) u *= parameters.slam.vioUncertaintyScale;
  }
  map.commitKeyFrame();

  // The newest key frame stays corrected (the registration's 2 mm are below
  // what the adjustment resolves: 5 mm count as its floor).
  ASSERT_NE(adjuster->localBundleAdjustment(map, -1, {}), 2);
  const double adjusted = positionError(map, s, kSteps);
  EXPECT_LT(adjusted, 2 * std::max(closed, 0.005))
      << "drifted " << drifted << " m, closed " << closed << " m";

  // A global adjustment does not undo the correction. (Nor does it lower the
  // mean error: every key frame's odometry prior now holds it where the loop
  // solve put it, within the prior's 2 cm / 0.002 rad, and the solve took up
  // the correction partly by turning the chain's headings, on the mean
  // further from the truth than the drift had left them.)
  const double before = meanError(map, s);
  ASSERT_NE(adjuster->globalBundleAdjustment(map), 2);
  EXPECT_LT(meanError(map, s), 1.05 * before);
}

std::string caseName(const ::testing::TestParamInfo<Case> &info) {
  static const char *const names[] = {"Sparse", "SparseWithoutLink", "Icp"};
  return std::string(names[static_cast<int>(info.param.closure)]) +
         std::to_string(static_cast<int>(info.param.driftDegrees)) + "Degrees";
}

INSTANTIATE_TEST_SUITE_P(Closures, LoopCorrectionTest,
                         ::testing::Values(Case{Closure::kSparse, 1.0}, Case{Closure::kSparse, 2.0},
                                           Case{Closure::kSparseWithoutLink, 1.0},
                                           Case{Closure::kSparseWithoutLink, 2.0},
                                           Case{Closure::kIcp, 1.0}, Case{Closure::kIcp, 2.0}),
                         caseName);

}  // namespace
}  // namespace slam
