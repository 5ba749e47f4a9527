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

}  // namespace
}  // namespace slam
