#include "slam/registration/icp.h"

#include <gtest/gtest.h>

#include <cmath>

#include "parameters/parameters.h"
#include "slam/map/map_search.h"
#include "slam/registration/registration_test_helpers.h"

namespace slam {
namespace {

using registration_test::moved;
using registration_test::rotationErrorDegrees;
using registration_test::seenFrom;
using registration_test::translationError;

constexpr double kDegree = M_PI / 180.0;

class IcpTest : public ::testing::Test {
 protected:
  std::unique_ptr<ICP> makeIcp() { return ICP::create(parameters, *search); }

  // Key frame records as multi-way registration hands them over: id, pose,
  // cloud (in the key frame's frame).
  static KeyFrame record(int id, const util::SE3 &pose, std::shared_ptr<util::PointCloud> cloud) {
    KeyFrame keyFrame;
    keyFrame.id = id;
    keyFrame.mapPose = pose;
    keyFrame.odometryPose = pose;
    keyFrame.pointCloud = std::move(cloud);
    return keyFrame;
  }

  odometry::Parameters parameters;
  std::unique_ptr<MapSearch> search = MapSearch::create();
};

struct RecoveryCase {
  const char *name;
  bool room;  // else the corner of a room
  bool pointToPlane;
  Eigen::Vector3d translation;
  Eigen::Vector3d rotationVector;  // degrees
};

// B's map pose is wrong by a known motion; the registration must find B's
// true pose relative to A. Point to plane registers two independent samples
// of the surfaces, reduced by the default octree grid: planes match wherever
// the points fall. Point to point can only be exact on the same points
// (independent samples leave it millimetres off), so it gets them unreduced.
TEST_F(IcpTest, RecoversKnownTransforms) {
  const RecoveryCase cases[] = {
      {"room, plane, shift", true, true, {0.05, -0.03, 0.02}, {0, 0, 0}},
      {"room, plane, turn", true, true, {0.0, 0.0, 0.0}, {1.0, -1.5, 3.0}},
      {"room, plane, both", true, true, {-0.08, 0.04, 0.03}, {0.5, 0.8, -4.0}},
      {"room, point, both", true, false, {-0.06, 0.04, 0.02}, {0.5, 0.8, -3.0}},
      {"corner, plane, both", false, true, {0.06, 0.05, -0.04}, {2.0, -1.0, 2.5}},
      {"corner, point, both", false, false, {0.04, 0.03, -0.03}, {1.0, -1.0, 2.0}},
  };
  for (const RecoveryCase &c : cases) {
    SCOPED_TRACE(c.name);
    parameters.slam.icpPointToPlane = c.pointToPlane;
    parameters.slam.icpVoxelSize = c.pointToPlane ? 0.1f : 0.0f;
    const auto icp = makeIcp();
    const auto sample = [&c](unsigned seed) {
      return c.room ? registration_test::roomCloud(20000, seed)
                    : registration_test::cornerCloud(6000, seed);
    };
    const util::PointCloud worldA = sample(1);
    const util::PointCloud worldB = sample(c.pointToPlane ? 2 : 1);
    const util::SE3 poseA = registration_test::levelCamera({0.2, 0.1, 1.2}, 0.3);
    const util::SE3 poseB = registration_test::levelCamera({0.5, -0.2, 1.3}, 0.6);
    const util::SE3 wrongB = moved(poseB, c.translation, c.rotationVector * kDegree);
    const KeyFrame a = record(1, poseA, seenFrom(worldA, poseA));
    const KeyFrame b = record(2, wrongB, seenFrom(worldB, poseB));
    const ICP::Result result = icp->compute(a, b, Uncertainty{}, 0.3f, 0.1f, false);
    ASSERT_TRUE(result.success);
    const util::SE3 truth = poseA.inverse() * poseB;
    EXPECT_LT(translationError(result.transform, truth), 0.001);
    EXPECT_LT(rotationErrorDegrees(result.transform, truth), 0.1);
    EXPECT_LT(translationError(result.odometryTransform, poseA.inverse() * wrongB), 1e-12);
  }
}

// A floor alone leaves two translations free: the run converges and the
// overlap is fine, but the translation covariance is degenerate.
TEST_F(IcpTest, SinglePlaneFailsTheEigenvalueRatio) {
  const auto icp = makeIcp();
  const util::PointCloud floor = registration_test::planeCloud(8000);
  const util::SE3 poseA = registration_test::levelCamera({0.0, 0.0, 1.2}, 0.0);
  const util::SE3 poseB = registration_test::levelCamera({0.3, 0.1, 1.2}, 0.2);
  const KeyFrame a = record(1, poseA, seenFrom(floor, poseA));
  const KeyFrame b = record(2, moved(poseB, {0, 0, 0.03}, {0, 0, 0}), seenFrom(floor, poseB));
  EXPECT_FALSE(icp->compute(a, b, Uncertainty{}, 0.3f, 0.1f, false).success);
  EXPECT_FALSE(icp->compute(a, b, Uncertainty{}, 0.3f, 1e-6f, false).success);
  // Without the ratio test the same registration is accepted.
  EXPECT_TRUE(icp->compute(a, b, Uncertainty{}, 0.3f, 0.0f, false).success);

  const util::PointCloud room = registration_test::roomCloud(8000);
  const KeyFrame roomA = record(3, poseA, seenFrom(room, poseA));
  const KeyFrame roomB = record(4, moved(poseB, {0, 0, 0.03}, {0, 0, 0}), seenFrom(room, poseB));
  EXPECT_TRUE(icp->compute(roomA, roomB, Uncertainty{}, 0.3f, 0.25f, false).success);
}

// The bound checker refuses a correction larger than icpMaxTranslation or
// icpMaxRotation, even when the matcher reaches far enough to make it.
TEST_F(IcpTest, BoundCheckerRefusesLargeCorrections) {
  struct Case {
    const char *name;
    Eigen::Vector3d translation;
    Eigen::Vector3d rotationVector;  // degrees
    float maxTranslation;
    float maxRotation;
    bool success;
  };
  const Case cases[] = {
      {"0.5 m, default bound", {0.5, 0, 0}, {0, 0, 0}, 0.35f, 0.78f, false},
      {"0.5 m, wider bound", {0.5, 0, 0}, {0, 0, 0}, 0.6f, 0.78f, true},
      {"4 degrees, 3 degree bound", {0, 0, 0}, {0, 0, 4}, 0.35f, 0.052f, false},
      {"4 degrees, 6 degree bound", {0, 0, 0}, {0, 0, 4}, 0.35f, 0.105f, true},
  };
  const util::PointCloud room = registration_test::roomCloud(20000);
  const util::SE3 poseA = registration_test::levelCamera({0.0, 0.0, 1.2}, 0.0);
  const util::SE3 poseB = registration_test::levelCamera({0.2, 0.1, 1.2}, 0.2);
  parameters.slam.icpMaxCorrespondenceDistance = 1.0f;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    parameters.slam.icpMaxTranslation = c.maxTranslation;
    parameters.slam.icpMaxRotation = c.maxRotation;
    const auto icp = makeIcp();
    const KeyFrame a = record(1, poseA, seenFrom(room, poseA));
    const KeyFrame b =
        record(2, moved(poseB, c.translation, c.rotationVector * kDegree), seenFrom(room, poseB));
    const ICP::Result result = icp->compute(a, b, Uncertainty{}, 0.3f, 0.1f, false);
    EXPECT_EQ(result.success, c.success);
    if (result.success) {
      EXPECT_LT(translationError(result.transform, poseA.inverse() * poseB), 0.001);
    }
  }
}

// Overlap is the matched fraction of the smaller cloud, whichever side it is
// on: 500 points against 5000 overlap by about the trim ratio (0.85), where
// counting over the larger cloud would give a tenth of that.
TEST_F(IcpTest, OverlapIsMeasuredOnTheSmallerCloud) {
  const auto icp = makeIcp();
  const util::SE3 poseA = registration_test::levelCamera({0.0, 0.0, 1.2}, 0.0);
  const util::SE3 poseB = registration_test::levelCamera({0.2, 0.1, 1.2}, 0.2);
  const util::SE3 wrongB = moved(poseB, {0.02, 0.01, 0}, {0, 0, 1.0 * kDegree});
  const KeyFrame large = record(1, poseA, seenFrom(registration_test::roomCloud(5000, 1), poseA));
  const KeyFrame small = record(2, wrongB, seenFrom(registration_test::roomCloud(500, 2), poseB));
  const KeyFrame largeB = record(3, wrongB, seenFrom(registration_test::roomCloud(5000, 1), poseB));
  const KeyFrame smallA = record(4, poseA, seenFrom(registration_test::roomCloud(500, 2), poseA));
  EXPECT_TRUE(icp->compute(large, small, Uncertainty{}, 0.7f, 0.1f, false).success);
  EXPECT_TRUE(icp->compute(smallA, largeB, Uncertainty{}, 0.7f, 0.1f, false).success);
  // The trimmed-distance filter keeps 85 % of the pairs at most.
  EXPECT_FALSE(icp->compute(large, small, Uncertainty{}, 0.9f, 0.1f, false).success);
}

// With four degrees of freedom only yaw and translation move, in the map
// frame (z up): a yaw and shift error is removed, a roll error stays.
TEST_F(IcpTest, FourDofModeKeepsRollAndPitch) {
  const auto icp = makeIcp();
  const util::PointCloud room = registration_test::roomCloud(20000);
  const util::SE3 poseA = registration_test::levelCamera({0.0, 0.0, 1.2}, 0.0);
  const util::SE3 poseB = registration_test::levelCamera({0.2, 0.1, 1.2}, 0.2);
  const KeyFrame a = record(1, poseA, seenFrom(room, poseA));

  const util::SE3 yawed = moved(poseB, {0.05, -0.04, 0.03}, {0, 0, 3.0 * kDegree});
  const ICP::Result result =
      icp->compute(a, record(2, yawed, seenFrom(room, poseB)), Uncertainty{}, 0.3f, 0.1f, true);
  ASSERT_TRUE(result.success);
  EXPECT_LT(translationError(result.transform, poseA.inverse() * poseB), 0.001);
  EXPECT_LT(rotationErrorDegrees(result.transform, poseA.inverse() * poseB), 0.1);

  const util::SE3 rolled = moved(poseB, {0.05, -0.04, 0.03}, {1.5 * kDegree, 0, 3.0 * kDegree});
  const ICP::Result tilted =
      icp->compute(a, record(3, rolled, seenFrom(room, poseB)), Uncertainty{}, 0.0f, 0.0f, true);
  ASSERT_TRUE(tilted.success);
  // The correction applied in the map: registered pose * inverse(given pose).
  const util::SE3 correction = (poseA * tilted.transform * rolled.inverse()).normalized();
  EXPECT_LT(
      (correction.rotationMatrix() * Eigen::Vector3d::UnitZ() - Eigen::Vector3d::UnitZ()).norm(),
      1e-6);
  EXPECT_GT(rotationErrorDegrees(tilted.transform, poseA.inverse() * poseB), 1.0);
}

// A cloud with icpMinPoints - 1 points fails every registration silently.
TEST_F(IcpTest, TooFewPointsFailWithoutAMessage) {
  parameters.slam.icpVoxelSize = 0.0f;
  const util::SE3 poseA = registration_test::levelCamera({0.0, 0.0, 1.2}, 0.0);
  const util::SE3 poseB = registration_test::levelCamera({0.1, 0.1, 1.2}, 0.1);
  const util::PointCloud room = registration_test::roomCloud(6000);
  util::PointCloud hundred = registration_test::roomCloud(6000);
  hundred.points.resize(100);
  hundred.normals.resize(100);
  const KeyFrame a = record(1, poseA, seenFrom(room, poseA));
  const KeyFrame b = record(2, moved(poseB, {0.01, 0, 0}, {0, 0, 0}), seenFrom(hundred, poseB));
  for (std::uint32_t minPoints : {101u, 100u}) {
    SCOPED_TRACE(minPoints);
    parameters.slam.icpMinPoints = minPoints;
    const auto icp = makeIcp();
    ::testing::internal::CaptureStderr();
    const bool success = icp->compute(a, b, Uncertainty{}, 0.3f, 0.0f, false).success;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(success, minPoints == 100u);
  }
}

TEST_F(IcpTest, WarningsAreExact) {
  const util::PointCloud room = registration_test::roomCloud(6000);
  const util::SE3 poseB = registration_test::levelCamera({0.1, 0.1, 1.2}, 0.1);
  // A at the identity: its cloud is used as it is, and nothing is printed.
  const KeyFrame a = record(1, util::SE3(), seenFrom(room, util::SE3()));
  const KeyFrame b = record(2, moved(poseB, {0.01, 0, 0}, {0, 0, 0}), seenFrom(room, poseB));
  {
    const auto icp = makeIcp();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(icp->compute(a, b, Uncertainty{}, 0.3f, 0.1f, false).success);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {
    // Four degrees of freedom need point to plane; the run goes on with six.
    parameters.slam.icpPointToPlane = false;
    const auto icp = makeIcp();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(icp->compute(a, b, Uncertainty{}, 0.3f, 0.1f, true).success);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Orvandel WARN: 4 DoF is not available for point to point point ICP, using 6DoF.\n");
    parameters.slam.icpPointToPlane = true;
  }
  {
    // A pose that is not a rigid transformation cannot place a cloud; the
    // registration is refused rather than answered with NaN.
    KeyFrame broken = b;
    broken.mapPose.position.x() = NAN;
    const auto icp = makeIcp();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(icp->compute(a, broken, Uncertainty{}, 0.3f, 0.1f, false).success);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Orvandel WARN: ICP::applyTransformation(): transformation is not a valid rigid "
              "transformation! Projecting onto an orthogonal basis.\n"
              "Orvandel WARN: ICP::applyTransformation() failed! Invalid transformation: "
              "RigidTransformation: Error, rotation matrix is not orthogonal.\n");
  }
}

// With icpPerformanceStats the runs are summed up when the object goes.
TEST_F(IcpTest, PerformanceStatisticsAtExit) {
  parameters.slam.icpPerformanceStats = true;
  const util::PointCloud room = registration_test::roomCloud(6000);
  const util::SE3 pose = registration_test::levelCamera({0.1, 0.1, 1.2}, 0.1);
  const KeyFrame a = record(1, pose, seenFrom(room, pose));
  const KeyFrame b = record(2, moved(pose, {0.01, 0, 0}, {0, 0, 0}), seenFrom(room, pose));
  auto icp = makeIcp();
  EXPECT_TRUE(icp->compute(a, b, Uncertainty{}, 0.3f, 0.1f, false).success);
  EXPECT_TRUE(icp->compute(b, a, Uncertainty{}, 0.3f, 0.1f, false).success);
  ::testing::internal::CaptureStderr();
  icp.reset();
  const std::string summary = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(summary.rfind("ICP performance: 2 runs, 0 rejected, ", 0), 0u) << summary;
  EXPECT_NE(summary.find("ICP iterations: min "), std::string::npos) << summary;
}

using IcpDeathTest = IcpTest;

// Clouds without the normals that the configuration needs stop the process
// at their first conversion.
TEST_F(IcpDeathTest, MissingNormalsStopTheProcess) {
  util::PointCloud room = registration_test::roomCloud(2000);
  room.normals.clear();
  const util::SE3 pose = registration_test::levelCamera({0.0, 0.0, 1.2}, 0.0);
  const KeyFrame a = record(1, pose, seenFrom(room, pose));
  const KeyFrame b = record(2, pose, seenFrom(room, pose));
  EXPECT_DEATH(makeIcp()->compute(a, b, Uncertainty{}, 0.3f, 0.1f, false),
               "Orvandel ERROR: Point to plane error minimizer requires normals: "
               "-pointCloudNormalsEnabled");
  parameters.slam.icpPointToPlane = false;
  EXPECT_DEATH(makeIcp()->compute(a, b, Uncertainty{}, 0.3f, 0.1f, false),
               "Orvandel ERROR: Using icpMaxCorrespondenceAngle > 0 requires normals: "
               "-pointCloudNormalsEnabled");
  // Point to point without the normal filter needs none.
  parameters.slam.icpMaxCorrespondenceAngle = 0.0f;
  EXPECT_TRUE(makeIcp()->compute(a, b, Uncertainty{}, 0.3f, 0.1f, false).success);
  // Normals estimated by ICP itself.
  parameters.slam.icpPointToPlane = true;
  parameters.slam.icpMaxCorrespondenceAngle = 0.78f;
  parameters.slam.icpComputeNormals = true;
  parameters.slam.icpNormalMaxDistance = 0.3f;
  EXPECT_TRUE(makeIcp()->compute(a, b, Uncertainty{}, 0.3f, 0.1f, false).success);
  // Or by the spectral reduction.
  parameters.slam.icpComputeNormals = false;
  parameters.slam.icpSpectralFilter = true;
  EXPECT_TRUE(makeIcp()->compute(a, b, Uncertainty{}, 0.3f, 0.1f, false).success);
}

// Depth key frames in the textured room, on a circle of radius 0.6 m around
// its middle, each looking outwards 9.75 degrees further round than the
// last: after 37 key frames the circle starts again, so key frame 39 sits
// next to key frame 2.
class IcpMapTest : public IcpTest {
 protected:
  static const testing_support::Scene &scene() {
    static const testing_support::Scene room = testing_support::makeRoomScene();
    return room;
  }

  static util::SE3 truePose(int id) {
    const double angle = id * 9.75 * kDegree;
    return registration_test::levelCamera(
        Eigen::Vector3d(0.6 * std::cos(angle), 0.6 * std::sin(angle), 1.4), angle);
  }

  // A wide depth camera (106 degrees across), so that every view holds a
  // corner of the room: a wall alone leaves a translation unconstrained.
  void addKeyFrames(int count) {
    for (int id = 0; id < count; ++id) {
      registration_test::addCloudKeyFrame(
          *map, id, truePose(id), id,
          registration_test::depthCloud(scene(), 64, 48, 24.0, truePose(id)), id - 1);
    }
  }

  std::unique_ptr<Map> map = Map::create();
};

TEST_F(IcpMapTest, RefinesTheOdometryMotion) {
  addKeyFrames(4);
  // The odometry got key frame 3 wrong by a yaw and a shift.
  KeyFrame &b = map->keyFrame(3, false);
  b.mapPose = moved(truePose(3), {0.03, -0.02, 0.01}, {0, 0, 1.5 * kDegree});
  const auto icp = makeIcp();
  const ICP::Result result = icp->refineVioTransform(*map, map->keyFrame(2, false), b);
  ASSERT_TRUE(result.success);
  const util::SE3 truth = truePose(2).inverse() * truePose(3);
  EXPECT_LT(translationError(result.transform, truth), 0.001);
  EXPECT_LT(rotationErrorDegrees(result.transform, truth), 0.1);
  EXPECT_EQ(result.prior, registration_test::odometryUncertainty());
  EXPECT_LT(translationError(result.odometryTransform, truePose(2).inverse() * b.mapPose), 1e-12);

  // Key frames 1 and 3 have no odometry constraint between them.
  const ICP::Result unlinked = icp->refineVioTransform(*map, map->keyFrame(1, false), b);
  EXPECT_FALSE(unlinked.success);
  EXPECT_EQ(unlinked.prior, Uncertainty{});
}

TEST_F(IcpMapTest, RefinesALoopClosure) {
  addKeyFrames(8);
  const auto icp = makeIcp();
  // A loop candidate's pose for key frame 7, off by a few centimetres and a
  // degree; its map pose is left as it is.
  const util::SE3 given = moved(truePose(7), {-0.04, 0.03, 0.02}, {0.3 * kDegree, 0, -kDegree});
  const ICP::Result result = icp->refineLoopClosureTransform(*map, map->keyFrame(2, false),
                                                             map->keyFrame(7, false), given);
  ASSERT_TRUE(result.success);
  const util::SE3 truth = truePose(2).inverse() * truePose(7);
  EXPECT_LT(translationError(result.transform, truth), 0.001);
  EXPECT_LT(rotationErrorDegrees(result.transform, truth), 0.1);
  EXPECT_LT(translationError(result.odometryTransform, truth), 1e-12);
}

TEST_F(IcpMapTest, ProximityDetection) {
  addKeyFrames(40);
  // The loop has drifted: the newest key frame sits a little off.
  KeyFrame &current = map->keyFrame(39, false);
  current.mapPose = moved(truePose(39), {0.03, 0.02, 0}, {0, 0, kDegree});
  const auto icp = makeIcp();
  KeyFrame untouched;
  KeyFrame *found = &untouched;

  // The first detection needs a key-frame time of loopCandidateMinAge (5 s).
  current.time = 4.9;
  EXPECT_FALSE(icp->proximityDetection(*map, found, current).success);
  EXPECT_EQ(found, &untouched);

  // Key frame 38 is nearest, but the 30 predecessors are not candidates;
  // key frame 2, at the same place one round earlier, is.
  current.time = 39.0;
  const ICP::Result result = icp->proximityDetection(*map, found, current);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, 2);
  ASSERT_TRUE(result.success);
  const util::SE3 truth = truePose(2).inverse() * truePose(39);
  EXPECT_LT(translationError(result.transform, truth), 0.001);
  EXPECT_LT(rotationErrorDegrees(result.transform, truth), 0.1);

  // The next detection waits 5 s of key-frame time.
  found = &untouched;
  current.time = 43.9;
  EXPECT_FALSE(icp->proximityDetection(*map, found, current).success);
  EXPECT_EQ(found, &untouched);
  current.time = 44.0;
  EXPECT_TRUE(icp->proximityDetection(*map, found, current).success);
  EXPECT_EQ(found->id, 2);

  // With every key frame excluded there is nothing to find.
  parameters.slam.icpProximityExcludedKeyFrames = 39;
  KeyFrame *none = &untouched;
  EXPECT_FALSE(makeIcp()->proximityDetection(*map, none, current).success);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace slam
