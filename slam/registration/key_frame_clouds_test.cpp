#include "slam/registration/key_frame_clouds.h"

#include <gtest/gtest.h>

#include <cmath>

#include "parameters/parameters.h"
#include "slam/map/map_search.h"
#include "slam/registration/registration_test_helpers.h"

namespace slam {
namespace {

using registration_test::addCloudKeyFrame;

std::shared_ptr<util::PointCloud> cloudAt(const Eigen::Vector3f &point) {
  auto cloud = std::make_shared<util::PointCloud>();
  cloud->points.push_back(point);
  cloud->normals.push_back(Eigen::Vector3f::UnitZ());
  cloud->centroid = point;
  return cloud;
}

class KeyFrameCloudsTest : public ::testing::Test {
 protected:
  KeyFrameClouds make() { return KeyFrameClouds(parameters.slam, *search); }

  KeyFrame keyFrame(int id, std::shared_ptr<util::PointCloud> cloud) {
    KeyFrame k;
    k.id = id;
    k.pointCloud = std::move(cloud);
    return k;
  }

  odometry::Parameters parameters;
  std::unique_ptr<MapSearch> search = MapSearch::create();
};

// The cache holds at most maxKeyFrames clouds and evicts the smallest id,
// even the key frame just converted; 0 means no limit.
TEST_F(KeyFrameCloudsTest, CacheEvictsTheSmallestId) {
  parameters.slam.maxKeyFrames = 2;
  KeyFrameClouds clouds = make();
  for (int id : {5, 3}) clouds.keyFrameCloud(keyFrame(id, cloudAt({1, 2, 3})), util::SE3());
  EXPECT_EQ(clouds.cacheSize(), 2u);
  // Key frame 1 is older than both: it is evicted at once, but its cloud is
  // still given.
  EXPECT_EQ(clouds.keyFrameCloud(keyFrame(1, cloudAt({1, 2, 3})), util::SE3()).size(), 1);
  EXPECT_FALSE(clouds.isCached(1));
  EXPECT_TRUE(clouds.isCached(3));
  clouds.keyFrameCloud(keyFrame(7, cloudAt({1, 2, 3})), util::SE3());
  EXPECT_FALSE(clouds.isCached(3));
  EXPECT_TRUE(clouds.isCached(5));
  EXPECT_TRUE(clouds.isCached(7));

  // A cached cloud serves the cloud object it was made from: another cloud
  // under the same id (a replaced cloud, a merged cloud of a group of key
  // frames) is converted and takes the entry over; the same object is not
  // converted again, so a change made to it in place goes unnoticed.
  KeyFrame seven = keyFrame(7, cloudAt({9, 9, 9}));
  EXPECT_EQ(clouds.keyFrameCloud(seven, util::SE3()).positions.col(0), Eigen::Vector3f(9, 9, 9));
  seven.pointCloud->points[0] = Eigen::Vector3f(8, 8, 8);
  EXPECT_EQ(clouds.keyFrameCloud(seven, util::SE3()).positions.col(0), Eigen::Vector3f(9, 9, 9));
  EXPECT_EQ(clouds.cacheSize(), 2u);

  parameters.slam.maxKeyFrames = 0;
  KeyFrameClouds unbounded = make();
  for (int id = 0; id < 300; ++id) unbounded.keyFrameCloud(keyFrame(id, cloudAt({0, 0, 1})), {});
  EXPECT_EQ(unbounded.cacheSize(), 300u);

  parameters.slam.icpCloudCache = false;
  KeyFrameClouds uncached = make();
  uncached.keyFrameCloud(keyFrame(1, cloudAt({0, 0, 1})), util::SE3());
  EXPECT_EQ(uncached.cacheSize(), 0u);
  EXPECT_EQ(uncached.keyFrameCloud(keyFrame(2, nullptr), util::SE3()).size(), 0);
}

// A transform within 1e-12 of the identity leaves the cloud exactly as it
// is; a larger one moves it.
TEST_F(KeyFrameCloudsTest, IdentityLeavesTheCloudAlone) {
  KeyFrameClouds clouds = make();
  const KeyFrame k = keyFrame(1, cloudAt({1.0f / 3.0f, 2, 3}));
  util::SE3 nearlyIdentity;
  nearlyIdentity.position.x() = 1e-13;
  ::testing::internal::CaptureStderr();
  const IcpPoints same = clouds.keyFrameCloud(k, nearlyIdentity);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(same.positions.col(0), Eigen::Vector3f(1.0f / 3.0f, 2, 3));
  util::SE3 shift;
  shift.position.x() = 1.0;
  EXPECT_EQ(clouds.keyFrameCloud(k, shift).positions.col(0), Eigen::Vector3f(4.0f / 3.0f, 2, 3));
}

// Below 0.001 the octree grid is neither built nor applied.
TEST_F(KeyFrameCloudsTest, VoxelSizeBelowAMillimetreKeepsEveryPoint) {
  auto twoPoints = std::make_shared<util::PointCloud>();
  twoPoints->points = {{0, 0, 1}, {0.0004f, 0, 1}};
  twoPoints->normals = {{0, 0, 1}, {0, 0, 1}};
  for (float voxel : {0.0005f, 0.001f}) {
    SCOPED_TRACE(voxel);
    parameters.slam.icpVoxelSize = voxel;
    EXPECT_EQ(make().convert(*twoPoints).size(), voxel < 0.001f ? 2 : 1);
  }
}

// Normals estimated by ICP: the cloud's own are not needed, they face the
// sensor, and points without a neighbourhood are dropped.
TEST_F(KeyFrameCloudsTest, ComputedNormals) {
  parameters.slam.icpComputeNormals = true;
  parameters.slam.icpVoxelSize = 0.0f;
  // A floor 1.5 m below the sensor, and one point far from it.
  util::PointCloud floor = registration_test::transformed(
      registration_test::planeCloud(4000),
      util::SE3(Eigen::Vector3d(0, 0, -1.5), Eigen::Quaterniond::Identity()));
  floor.normals.clear();
  floor.points.push_back({10, 10, 10});
  const IcpPoints cloud = make().convert(floor);
  ASSERT_TRUE(cloud.hasNormals);
  EXPECT_GT(cloud.size(), 3900);
  EXPECT_LT(cloud.size(), 4000);
  for (Eigen::Index i = 0; i < cloud.size(); ++i) {
    EXPECT_NEAR(cloud.positions(2, i), -1.5f, 1e-5f);
    EXPECT_NEAR(cloud.normals(2, i), 1.0f, 1e-4f);
  }
}

// Merged clouds: the chain walks back through odometry constraints (n - 1
// key frames), the local map ceil(w / 2) back and as many forward; both
// stop at a missing constraint.
TEST_F(KeyFrameCloudsTest, MergedCloudsFollowTheOdometryConstraints) {
  parameters.slam.icpVoxelSize = 0.0f;
  std::unique_ptr<Map> map = Map::create();
  // Key frame k sits at x = k and holds one point 1 m ahead of it, at
  // world (k, 0, 1): merged clouds show which key frames took part.
  for (int id = 0; id < 8; ++id) {
    const util::SE3 pose(Eigen::Vector3d(id, 0, 0), Eigen::Quaterniond::Identity());
    addCloudKeyFrame(*map, id, pose, id, cloudAt({0, 0, 1}), id - 1);
  }
  map->removeVioConstraint(1, 2);
  const auto worldX = [](const IcpPoints &cloud) {
    std::vector<int> xs;
    for (Eigen::Index i = 0; i < cloud.size(); ++i) {
      xs.push_back(static_cast<int>(std::lround(cloud.positions(0, i))));
      EXPECT_NEAR(cloud.positions(2, i), 1.0f, 1e-5f);
    }
    std::sort(xs.begin(), xs.end());
    return xs;
  };
  KeyFrameClouds clouds = make();
  const KeyFrame &five = map->keyFrame(5, false);
  EXPECT_EQ(worldX(clouds.chainCloud(map.get(), five, five.mapPose, 3)),
            (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(worldX(clouds.chainCloud(map.get(), five, five.mapPose, 0)), (std::vector<int>{5}));
  EXPECT_EQ(worldX(clouds.chainCloud(nullptr, five, five.mapPose, 3)), (std::vector<int>{5}));
  // The chain back from 5 stops at the missing constraint from 1 to 2.
  EXPECT_EQ(worldX(clouds.chainCloud(map.get(), five, five.mapPose, 10)),
            (std::vector<int>{2, 3, 4, 5}));
  // w = 3: two back, two forward.
  EXPECT_EQ(worldX(clouds.localMapCloud(*map, five, five.mapPose, 3)),
            (std::vector<int>{3, 4, 5, 6, 7}));
  const KeyFrame &two = map->keyFrame(2, false);
  EXPECT_EQ(worldX(clouds.localMapCloud(*map, two, two.mapPose, 4)), (std::vector<int>{2, 3, 4}));
  const KeyFrame &one = map->keyFrame(1, false);
  EXPECT_EQ(worldX(clouds.localMapCloud(*map, one, one.mapPose, 4)), (std::vector<int>{0, 1}));
  EXPECT_EQ(worldX(clouds.localMapCloud(*map, one, one.mapPose, 1)), (std::vector<int>{1}));
}

}  // namespace
}  // namespace slam
