#include "slam/registration/multiway_registration.h"

#include <gtest/gtest.h>

#include <cmath>

#include "parameters/parameters.h"
#include "slam/registration/registration_test_helpers.h"

namespace slam {
namespace {

using registration_test::addCloudKeyFrame;
using registration_test::rotationErrorDegrees;
using registration_test::translationError;

constexpr double kOneDegree = M_PI / 180.0;

TEST(MultiwayGroupSizesTest, GroupsOfConsecutiveKeyFrames) {
  struct Case {
    std::size_t keyFrames;
    std::uint32_t groupSize;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {0, 10, {}},        {5, 10, {5}},       {19, 10, {19}},         {20, 10, {10, 10}},
      {25, 10, {10, 15}}, {29, 10, {10, 19}}, {30, 10, {10, 10, 10}}, {7, 3, {3, 4}},
      {3, 1, {1, 1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.keyFrames << " key frames, groups of " << c.groupSize);
    EXPECT_EQ(multiwayGroupSizes(c.keyFrames, c.groupSize), c.sizes);
  }
}

class MultiwayRegistrationTest : public ::testing::Test {
 protected:
  static const ::testing_support::Scene &scene() {
    static const ::testing_support::Scene room = ::testing_support::makeRoomScene();
    return room;
  }

  // Depth key frames on a circle of radius 0.6 m around the room's middle,
  // looking outwards, `degreesPerKeyFrame` further round each time.
  static util::SE3 circlePose(int id, double degreesPerKeyFrame) {
    const double angle = id * degreesPerKeyFrame * kOneDegree;
    return registration_test::levelCamera(
        Eigen::Vector3d(0.6 * std::cos(angle), 0.6 * std::sin(angle), 1.4), angle);
  }

  static std::shared_ptr<util::PointCloud> depthCloud(const util::SE3 &pose) {
    return registration_test::depthCloud(scene(), 64, 48, 24.0, pose);
  }

  void addCircle(int count, double degreesPerKeyFrame) {
    for (int id = 0; id < count; ++id) {
      const util::SE3 pose = circlePose(id, degreesPerKeyFrame);
      addCloudKeyFrame(*map, id, pose, id, depthCloud(pose), id - 1);
    }
  }

  odometry::Parameters parameters;
  std::unique_ptr<Map> map = Map::create();
};

// 19 key frames make one group and 20 two neighbouring ones: nothing to
// register. 30 make three, and the first and the last are registered.
TEST_F(MultiwayRegistrationTest, OnlyGroupsTwoApartAreRegistered) {
  for (int count : {19, 20}) {
    SCOPED_TRACE(count);
    map->clear();
    // 36 degrees per key frame: the views repeat every 10 key frames.
    addCircle(count, 36.0);
    EXPECT_FALSE(MultiwayRegistration::create(parameters)->run(*map));
    for (const KeyFrame &keyFrame : map->keyFrames()) {
      EXPECT_EQ(map->loopClosureLinks(keyFrame.id).size(), 0u);
    }
  }
  map->clear();
  addCircle(30, 36.0);
  ASSERT_TRUE(MultiwayRegistration::create(parameters)->run(*map));
  ASSERT_TRUE(map->hasLoopClosureLink(20, 0));
  EXPECT_EQ(map->loopClosureLinks(10).size(), 0u);
  const LoopClosureLink &link = map->loopClosureLink(20, 0);
  EXPECT_EQ(link.weight, 1.0);
  const util::SE3 truth = circlePose(0, 36.0).inverse() * circlePose(20, 36.0);
  EXPECT_LT(translationError(link.relativePose, truth), 0.001);
  EXPECT_LT(rotationErrorDegrees(link.relativePose, truth), 0.1);
  Uncertainty scaled = registration_test::odometryUncertainty();
  for (float &u : scaled) u *= parameters.slam.vioUncertaintyScale;
  EXPECT_EQ(link.uncertainty, scaled);
}

// A link the map already holds between two groups' first key frames is
// replaced in the solve by the registration (pose, uncertainty, weight 1);
// the map gets its solved weight back.
TEST_F(MultiwayRegistrationTest, ExistingLinkIsReplacedInTheSolve) {
  addCircle(30, 36.0);
  LoopClosureLink &old = map->addLoopClosureLink(20, 0);
  old.relativePose = util::SE3(Eigen::Vector3d(0.5, 0, 0), Eigen::Quaterniond::Identity());
  old.uncertainty = registration_test::odometryUncertainty();
  old.weight = 0.25;
  ASSERT_TRUE(MultiwayRegistration::create(parameters)->run(*map));
  EXPECT_NEAR(map->loopClosureLink(20, 0).weight, 1.0, 0.01);
  // Solved with the registered link: key frame 20 stays where key frame 0
  // is, not half a metre away.
  const util::SE3 relative =
      map->keyFrame(0, false).mapPose.inverse() * map->keyFrame(20, false).mapPose;
  EXPECT_LT(translationError(relative, circlePose(0, 36.0).inverse() * circlePose(20, 36.0)),
            0.001);
}

// Only the first key frames of groups 0 and 2 carry clouds: the corner of a
// room, plus a patch that does not overlap anything, on opposite sides, so
// that the groups' centroids lie `distance` apart while the corners match.
// Group 1 has no cloud and is never registered.
TEST_F(MultiwayRegistrationTest, CentroidGateAtItsEdge) {
  const util::PointCloud corner = registration_test::cornerCloud(3000);
  const auto patch = [&corner](double offset) {
    registration_test::Rectangle r{corner.centroid.cast<double>() + Eigen::Vector3d(offset, 0, 0),
                                   Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ(), 1.0, 1.0};
    return registration_test::sampleRectangles({r}, 3000, Eigen::Vector3d(0, 0, 0), 5);
  };
  const auto withPatch = [&](double offset) {
    util::PointCloud cloud = corner;
    const util::PointCloud extra = patch(offset);
    cloud.points.insert(cloud.points.end(), extra.points.begin(), extra.points.end());
    cloud.normals.insert(cloud.normals.end(), extra.normals.begin(), extra.normals.end());
    registration_test::setCentroid(cloud);
    return cloud;
  };
  for (double distance : {2.95, 3.05}) {
    SCOPED_TRACE(distance);
    map->clear();
    for (int id = 0; id < 30; ++id) {
      const util::SE3 pose(Eigen::Vector3d(0.02 * id, 0, 1), Eigen::Quaterniond::Identity());
      std::shared_ptr<util::PointCloud> cloud;
      if (id == 0) cloud = registration_test::seenFrom(withPatch(distance), pose);
      if (id == 20) cloud = registration_test::seenFrom(withPatch(-distance), pose);
      addCloudKeyFrame(*map, id, pose, id, cloud, id - 1);
    }
    const util::SE3 first = map->keyFrame(0, false).mapPose;
    EXPECT_EQ(MultiwayRegistration::create(parameters)->run(*map), distance < 3.0);
    EXPECT_EQ(map->hasLoopClosureLink(20, 0), distance < 3.0);
    // The first key frame holds the gauge.
    EXPECT_EQ(map->keyFrame(0, false).mapPose.position, first.position);
  }
}

// A later run on a grown map registers the groups as they are then. The last
// group (first key frame 20) holds only a small patch far from group 0's
// corner at first: nothing registers. Five more key frames join that group,
// the last of them seeing the corner again; the same registration object
// must now register the grown group, not the merged cloud it converted for
// the group's first key frame before.
TEST_F(MultiwayRegistrationTest, AGroupThatGrewIsRegisteredAsItIsNow) {
  const util::PointCloud corner = registration_test::cornerCloud(3000);
  registration_test::Rectangle above{corner.centroid.cast<double>() + Eigen::Vector3d(0, 0, 1.5),
                                     Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 0.2, 0.2};
  const util::PointCloud patch =
      registration_test::sampleRectangles({above}, 100, Eigen::Vector3d(0, 0, 0), 7);
  const auto pose = [](int id) {
    return util::SE3(Eigen::Vector3d(0.02 * id, 0, 1), Eigen::Quaterniond::Identity());
  };
  const auto add = [&](int id) {
    std::shared_ptr<util::PointCloud> cloud;
    if (id == 0 || id == 34) cloud = registration_test::seenFrom(corner, pose(id));
    if (id == 20) cloud = registration_test::seenFrom(patch, pose(id));
    addCloudKeyFrame(*map, id, pose(id), id, cloud, id - 1);
  };
  for (int id = 0; id < 30; ++id) add(id);
  const auto registration = MultiwayRegistration::create(parameters);
  EXPECT_FALSE(registration->run(*map));
  for (int id = 30; id < 35; ++id) add(id);
  // A fresh object registers the grown map: the answer both must give.
  auto copy = Map::create();
  for (const KeyFrame &k : map->keyFrames()) {
    addCloudKeyFrame(*copy, k.id, k.mapPose, k.time, k.pointCloud,
                     k.previous ? k.previous->id : -1);
  }
  ASSERT_TRUE(MultiwayRegistration::create(parameters)->run(*copy));
  ASSERT_TRUE(copy->hasLoopClosureLink(20, 0));
  EXPECT_TRUE(registration->run(*map));
  EXPECT_TRUE(map->hasLoopClosureLink(20, 0));
}

// A pair whose first key frames both start a chain has no odometry
// uncertainty to give the link: the pair is skipped with a warning.
TEST_F(MultiwayRegistrationTest, PairWithoutUncertaintyIsSkipped) {
  for (int id = 0; id < 30; ++id) {
    const util::SE3 pose = circlePose(id, 36.0);
    addCloudKeyFrame(*map, id, pose, id, depthCloud(pose), id == 20 ? -1 : id - 1);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(MultiwayRegistration::create(parameters)->run(*map));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Orvandel WARN: no multiway uncertainty available\n");
  EXPECT_FALSE(map->hasLoopClosureLink(20, 0));
}

// Two rounds of a circle, 40 key frames, with odometry that drifts a little
// every step in position and heading (the odometry's tilt does not drift:
// gravity holds it): by the second round the map is centimetres and degrees
// off. Registering the second round against the first pulls it back.
TEST_F(MultiwayRegistrationTest, DriftingLoopIsRegisteredConsistently) {
  const int count = 40;
  const double step = 18.0;
  // In the camera's frame: its -y axis points up.
  const util::SE3 drift(
      Eigen::Vector3d(0.003, -0.0005, 0.002),
      Eigen::Quaterniond(Eigen::AngleAxisd(0.06 * kOneDegree, -Eigen::Vector3d::UnitY())));
  std::vector<util::SE3> truth;
  for (int id = 0; id < count; ++id) {
    truth.push_back(circlePose(id, step));
    // The odometry poses chain the true motions, each a little wrong.
    const util::SE3 odometry =
        id == 0 ? truth[0]
                : map->keyFrame(id - 1, false).odometryPose *
                      (truth[static_cast<std::size_t>(id - 1)].inverse() * truth.back()) * drift;
    addCloudKeyFrame(*map, id, odometry, id, depthCloud(truth.back()), id - 1);
  }
  // Consistency of the two rounds: where the map puts key frame k + 20,
  // seen from key frame k at the same place one round earlier. The links
  // hold the rounds together from key frame 0 to key frame 30; beyond that
  // the odometry's drift is left as it is.
  const auto worstError = [&](double &meters, double &degrees) {
    meters = degrees = 0.0;
    for (int id = 0; id <= 10; ++id) {
      const util::SE3 relative =
          map->keyFrame(id, false).mapPose.inverse() * map->keyFrame(id + 20, false).mapPose;
      const util::SE3 expected =
          truth[static_cast<std::size_t>(id)].inverse() * truth[static_cast<std::size_t>(id + 20)];
      meters = std::max(meters, translationError(relative, expected));
      degrees = std::max(degrees, rotationErrorDegrees(relative, expected));
    }
  };
  double metersBefore, degreesBefore;
  worstError(metersBefore, degreesBefore);
  EXPECT_GT(metersBefore, 0.01);
  EXPECT_GT(degreesBefore, 1.0);

  const util::SE3 first = map->keyFrame(0, false).mapPose;
  ASSERT_TRUE(MultiwayRegistration::create(parameters)->run(*map));
  // Groups 0-9, 10-19, 20-29, 30-39: the second round against the first.
  EXPECT_TRUE(map->hasLoopClosureLink(20, 0));
  EXPECT_TRUE(map->hasLoopClosureLink(30, 10));
  EXPECT_EQ(map->keyFrame(0, false).mapPose.position, first.position);
  double metersAfter, degreesAfter;
  worstError(metersAfter, degreesAfter);
  EXPECT_LT(metersAfter, 0.002);
  EXPECT_LT(degreesAfter, 0.15);
}

}  // namespace
}  // namespace slam
