#include "odometry/pipeline/lidar_cloud.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <limits>

#include "odometry/pipeline/lidar_test_helpers.h"
#include "odometry/pipeline/side_input_test_helpers.h"
#include "testing/camera_rig.h"

namespace odometry {
namespace {

// Distance of each point to the plane n . x = d, largest of all.
double largestPlaneDistance(const std::vector<Eigen::Vector3f> &points, const Eigen::Vector3d &n,
                            double d) {
  double largest = 0.0;
  for (const Eigen::Vector3f &p : points) {
    largest = std::max(largest, std::abs(n.dot(p.cast<double>()) - d));
  }
  return largest;
}

// Largest distance of the points from their own best-fitting plane.
double flatness(const std::vector<Eigen::Vector3f> &points) {
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3f &p : points) mean += p.cast<double>();
  mean /= static_cast<double>(points.size());
  Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
  for (const Eigen::Vector3f &p : points) {
    scatter += (p.cast<double>() - mean) * (p.cast<double>() - mean).transpose();
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
  const Eigen::Vector3d n = solver.eigenvectors().col(0);
  return largestPlaneDistance(points, n, n.dot(mean));
}

// A sweep of a wall taken while driving towards it and turning: after motion
// compensation every point lies on the wall (in the key frame's camera
// frame) to within 1 cm; taken with one pose for the whole sweep it does not.
TEST(LidarCloud, SweepOfAWallTakenWhileMovingIsPlanarAfterCompensation) {
  test::CircleDrive::Options options;
  options.radius = 20.0;
  options.speed = 5.0;
  options.restDuration = 0.0;
  const test::CircleDrive drive(options);
  const auto scene = test::wallScene(14.0);
  const LidarMount mount = test::skewedMount(kHesaiLidarModel);
  const util::LidarSample sweep = test::spinningSweep(*scene, drive, mount, 2.0);
  // Trail poses at 10 Hz around the sweep, the key frame at the newest.
  const test::PoseListAdapter adapter =
      test::PoseListAdapter::fromTrajectory(drive, {1.8, 1.9, 2.0, 2.1, 2.2});
  const Eigen::Matrix4d imuToCamera = testing_support::defaultImuToCamera();
  const Eigen::Matrix4d worldToCamera = adapter.worldToCamera(imuToCamera);
  Parameters parameters;
  parameters.odometry.lidarIntensityColors = true;
  util::PointCloud cloud;
  std::vector<SelectedLidarPoint> scratch;
  prepareLidarCloud(sweep, worldToCamera, cloud, mount, adapter, parameters, scratch);

  // The wall x = 14 in the camera frame.
  const Eigen::Matrix4d cameraToWorld = worldToCamera.inverse();
  const Eigen::Vector3d n =
      cameraToWorld.topLeftCorner<3, 3>().transpose() * Eigen::Vector3d::UnitX();
  const double d = 14.0 - cameraToWorld(0, 3);
  ASSERT_GT(cloud.points.size(), 2000u);
  EXPECT_LT(largestPlaneDistance(cloud.points, n, d), 0.01);
  EXPECT_LT(flatness(cloud.points), 0.01);
  EXPECT_EQ(cloud.colors.size(), cloud.points.size());
  EXPECT_TRUE(cloud.normals.empty());
  Eigen::Vector3f mean = Eigen::Vector3f::Zero();
  for (const Eigen::Vector3f &p : cloud.points) mean += p;
  EXPECT_LT((cloud.centroid - mean / static_cast<float>(cloud.points.size())).norm(), 1e-4);

  util::PointCloud raw;
  rawLidarView(sweep, 2.05, worldToCamera, mount, adapter, parameters, raw);
  EXPECT_EQ(raw.points.size(), sweep.points.size());
  std::vector<Eigen::Vector3f> rawValid;
  for (std::size_t k = 0; k < sweep.points.size(); ++k) {
    if (sweep.points[k].valid) rawValid.push_back(raw.points[k]);
  }
  EXPECT_GT(largestPlaneDistance(rawValid, n, d), 0.1);
}

// Points on a plain list at times inside one trail interval, with identity
// poses and mounting, so the output is the selection in the lidar frame.
class LidarSelection : public ::testing::Test {
 protected:
  LidarSelection() : mount(identityMount()) {
    parameters.odometry.lidarColumnStride = 1;  // every point, unless a test thins
    adapter.poses = {{1.0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0)},
                     {0.0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0)}};
  }

  static LidarMount identityMount() {
    LidarMount m;
    m.model = 0;
    return m;
  }

  static util::LidarPoint point(const Eigen::Vector3f &p, double t = 0.5) {
    util::LidarPoint out;
    out.x = p.x();
    out.y = p.y();
    out.z = p.z();
    out.time = t;
    out.valid = true;
    return out;
  }

  std::vector<Eigen::Vector3f> select(const util::LidarSample &sample) {
    prepareLidarCloud(sample, Eigen::Matrix4d::Identity(), cloud, mount, adapter, parameters,
                      scratch);
    return cloud.points;
  }

  Parameters parameters;
  LidarMount mount;
  test::PoseListAdapter adapter;
  util::PointCloud cloud;
  std::vector<SelectedLidarPoint> scratch;
};

// With no range limit a reading near the largest float passes the selection;
// turned by 45 degrees into the camera frame it overflows. It is dropped: the
// cloud holds finite points only.
TEST_F(LidarSelection, ReadingsThatOverflowAsTheyTurnAreDropped) {
  parameters.tracker.stereoPointCloudMaxDepth = 0.0f;
  mount.imuToLidar.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(M_PI / 4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  util::LidarSample sample;
  sample.points.push_back(point(Eigen::Vector3f(3e38f, 3e38f, 0)));
  sample.points.push_back(point(Eigen::Vector3f(1e38f, 1e38f, 0)));
  const std::vector<Eigen::Vector3f> points = select(sample);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_TRUE(points[0].allFinite());
  EXPECT_NEAR(points[0].cast<double>().norm(), std::sqrt(2.0) * 1e38, 1e32);
}

TEST_F(LidarSelection, ThinningKeepsEveryStrideColumn) {
  struct Case {
    int model;
    unsigned stride;
    std::size_t points;
    std::vector<int> keptColumns;
  };
  const Case cases[] = {
      {0, 4, 20, {0, 4, 8, 12, 16}},
      {0, 1, 5, {0, 1, 2, 3, 4}},
      {0, 3, 7, {0, 3, 6}},
      {2, 4, 32 * 10, {0, 4, 8}},  // a 32-laser sweep keeps every 4th column of all rows
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.points);
    parameters.odometry.lidarColumnStride = c.stride;
    mount.model = c.model;
    util::LidarSample sample;
    sample.model = c.model;
    const int rows = c.model == kHesaiLidarModel ? kHesaiRows : 1;
    for (std::size_t k = 0; k < c.points; ++k) {
      // Column in x, row in z, 2 m out; later columns later in time.
      const int column = static_cast<int>(k) / rows, row = static_cast<int>(k) % rows;
      sample.points.push_back(
          point(Eigen::Vector3f(2.0f, 0.01f * column, 0.01f * row), 0.1 + 0.001 * column));
    }
    const std::vector<Eigen::Vector3f> kept = select(sample);
    ASSERT_EQ(kept.size(), c.keptColumns.size() * static_cast<std::size_t>(rows));
    std::vector<int> columns;
    for (const Eigen::Vector3f &p : kept)
      columns.push_back(static_cast<int>(std::lround(p.y() * 100)));
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    EXPECT_EQ(columns, c.keptColumns);
  }
}

TEST_F(LidarSelection, RangesAndSectors) {
  struct Case {
    const char *name;
    std::vector<double> sector;
    Eigen::Vector3f position;
    bool kept;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"exactly at the minimum range", {0.0}, Eigen::Vector3f(0.2f, 0, 0), true},
      {"just inside the minimum range", {0.0}, Eigen::Vector3f(0.199f, 0, 0), false},
      {"exactly at the maximum range", {0.0}, Eigen::Vector3f(0, 0, 20.0f), true},
      {"beyond the maximum range", {0.0}, Eigen::Vector3f(0, 0, 20.01f), false},
      {"not finite", {0.0}, Eigen::Vector3f(nan, 1, 1), false},
      {"sector 300..60 covers 0 degrees", {300, 60, 5}, Eigen::Vector3f(2, 0.1f, 0), false},
      {"... and 330 degrees", {300, 60, 5}, Eigen::Vector3f(2, -1, 0.5f), false},
      {"... but not 90 degrees", {300, 60, 5}, Eigen::Vector3f(0, 2, 0), true},
      {"... nor beyond its distance", {300, 60, 5}, Eigen::Vector3f(6, 0, 0), true},
      {"sector 80..100", {80, 100, 5}, Eigen::Vector3f(0.1f, 3, 0), false},
      {"... not at 0 degrees", {80, 100, 5}, Eigen::Vector3f(3, 0, 0), true},
      {"a sector without distance, far", {80, 100}, Eigen::Vector3f(0, 15, 0), false},
      {"a single value masks nothing", {90}, Eigen::Vector3f(0, 2, 0), true},
      {"straight up lies in no sector", {300, 60, 5}, Eigen::Vector3f(0, 0, 2), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    parameters.odometry.lidarMaskSector = c.sector;
    util::LidarSample sample;
    sample.points.push_back(point(c.position));
    EXPECT_EQ(select(sample).size(), c.kept ? 1u : 0u);
  }
}

// Normals of a plane from the scan grid face the sensor; points with too few
// close neighbours (at a column gap, or far from the rest) are left out.
TEST_F(LidarSelection, ScanGridNormals) {
  parameters.tracker.pointCloudNormalsEnabled = true;
  parameters.odometry.lidarColumnStride = 1;
  mount.model = kHesaiLidarModel;
  struct Case {
    const char *name;
    int radius;
    float maxDistance;
    std::size_t kept;
  };
  // A 6 x 6 patch of a wall 2 m ahead (x = 2), 2 cm between neighbours.
  util::LidarSample sample;
  sample.model = kHesaiLidarModel;
  sample.points.resize(6 * kHesaiRows);
  for (int column = 0; column < 6; ++column) {
    for (int row = 0; row < kHesaiRows; ++row) {
      util::LidarPoint &p = sample.points[static_cast<std::size_t>(column * kHesaiRows + row)];
      p = point(Eigen::Vector3f(2.0f, 0.02f * column, 0.02f * row), 0.1 + 0.001 * column);
      p.valid = row < 6;
    }
  }
  const Case cases[] = {
      // Radius 1: four neighbours inside the patch, corners and borders have
      // fewer than the four needed.
      {"radius 1", 1, 0.1f, 16},
      // Radius 2 (di^2 + dj^2 <= 4): every point has at least four.
      {"radius 2", 2, 0.1f, 36},
      {"neighbours too far", 1, 0.015f, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    parameters.tracker.normalNeighbourhoodRadius = c.radius;
    parameters.tracker.normalMaxNeighbourDistance = c.maxDistance;
    ASSERT_EQ(select(sample).size(), c.kept);
    ASSERT_EQ(cloud.normals.size(), c.kept);
    for (const Eigen::Vector3f &normal : cloud.normals) {
      EXPECT_LT((normal - Eigen::Vector3f(-1, 0, 0)).norm(), 1e-5);
    }
  }
}

TEST_F(LidarSelection, NormalsOnlyForTheOrganisedSweep) {
  parameters.tracker.pointCloudNormalsEnabled = true;
  util::LidarSample sample;
  sample.points.push_back(point(Eigen::Vector3f(1, 0, 0)));
  EXPECT_DEATH(select(sample),
               "Orvandel ERROR: Point cloud normal computation only supported for HESAI lidar.");
}

// Points within 0.5 ms of a group's first point share the pose at that time
// plus 0.25 ms; the device moves 1 m/s along x between the two trail poses.
TEST_F(LidarSelection, PointsShareTheirGroupsPose) {
  adapter.poses[0].position = Eigen::Vector3d(1, 0, 0);
  util::LidarSample sample;
  for (double t : {0.5, 0.5004, 0.5006})
    sample.points.push_back(point(Eigen::Vector3f(2, 0, 0), t));
  const std::vector<Eigen::Vector3f> kept = select(sample);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_NEAR(kept[0].x(), 2.50025f, 1e-5f);
  EXPECT_NEAR(kept[1].x(), 2.50025f, 1e-5f);
  EXPECT_NEAR(kept[2].x(), 2.50085f, 1e-5f);
}

// Points before the oldest trail pose are dropped silently; a point after the
// current pose ends the conversion with one warning, keeping the earlier ones.
TEST_F(LidarSelection, SweepsReachingPastTheTrail) {
  util::LidarSample sample;
  for (double t : {-0.2, -0.1, 0.3, 0.6, 0.9, 1.2, 1.5}) {
    sample.points.push_back(point(Eigen::Vector3f(2, 0, 0), t));
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(select(sample).size(), 3u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: Lidar times past current pose time\n");
  EXPECT_EQ(cloud.centroid, Eigen::Vector3f(2, 0, 0));

  util::LidarSample early;
  early.points.push_back(point(Eigen::Vector3f(2, 0, 0), -1.0));
  EXPECT_TRUE(select(early).empty());
  EXPECT_EQ(cloud.centroid, Eigen::Vector3f::Zero());
}

TEST_F(LidarSelection, ZeroStrideIsRefused) {
  parameters.odometry.lidarColumnStride = 0;
  util::LidarSample sample;
  sample.points.push_back(point(Eigen::Vector3f(1, 0, 0)));
  EXPECT_THROW(select(sample), std::invalid_argument);
}

TEST(LidarNormal, NeedsFivePointsAndFacesTheSensor) {
  Eigen::Vector3f normal;
  const Eigen::Vector3f p(0, 0, 3);
  std::vector<Eigen::Vector3f> neighbours = {p, {0.1f, 0, 3}, {0, 0.1f, 3}, {-0.1f, 0, 3}};
  EXPECT_FALSE(estimateLidarNormal(p, neighbours, normal));
  neighbours.push_back({0, -0.1f, 3});
  ASSERT_TRUE(estimateLidarNormal(p, neighbours, normal));
  EXPECT_LT((normal - Eigen::Vector3f(0, 0, -1)).norm(), 1e-6);
}

// Neighbours so far apart that their spread overflows single precision give
// no direction (a zero column at 1e20 m, NaN near the largest float): no
// normal, rather than one that is not of unit length.
TEST(LidarNormal, NoneWhereTheSpreadOverflows) {
  for (const float spacing : {1e18f, 1e20f, 3e38f}) {
    SCOPED_TRACE(spacing);
    const Eigen::Vector3f p(0, 0, spacing);
    const std::vector<Eigen::Vector3f> neighbours = {p,
                                                     {spacing, 0, spacing},
                                                     {0, spacing, spacing},
                                                     {spacing, spacing, spacing},
                                                     {spacing / 2, spacing / 2, spacing}};
    Eigen::Vector3f normal = Eigen::Vector3f::Constant(7);
    const bool found = estimateLidarNormal(p, neighbours, normal);
    EXPECT_EQ(found, spacing < 1e19f);
    if (found) {
      EXPECT_LT((normal - Eigen::Vector3f(0, 0, -1)).norm(), 1e-6);
    }
  }
}

}  // namespace
}  // namespace odometry
