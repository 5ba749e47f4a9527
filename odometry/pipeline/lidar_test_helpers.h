#ifndef ORVANDEL_ODOMETRY_PIPELINE_LIDAR_TEST_HELPERS_H_
#define ORVANDEL_ODOMETRY_PIPELINE_LIDAR_TEST_HELPERS_H_

// Lidar sweeps of a scene, made by casting each laser's ray into the scene
// from where the lidar is at that point's own time, as a spinning lidar on a
// moving device measures them.

#include <Eigen/Geometry>
#include <cmath>
#include <memory>

#include "odometry/pipeline/lidar_cloud.h"
#include "parameters/parameters.h"
#include "testing/scene.h"
#include "testing/trajectory.h"
#include "util/lidar_sample.h"

namespace odometry {
namespace test {

// A wall `distance` metres ahead along +x, facing -x, 40 m wide and 20 m high.
inline std::shared_ptr<testing_support::Scene> wallScene(double distance) {
  testing_support::TexturedPlane wall;
  wall.origin = Eigen::Vector3d(distance, -20.0, -10.0);
  wall.uAxis = Eigen::Vector3d::UnitY();
  wall.vAxis = Eigen::Vector3d::UnitZ();
  wall.texelsPerMetre = 1.0;
  wall.luminance = cv::Mat(20, 40, CV_32FC1, cv::Scalar(0.5f));
  auto scene = std::make_shared<testing_support::Scene>();
  scene->addPlane(wall);
  return scene;
}

// The lidar's mounting on the IMU: turned a quarter about z, moved a little.
inline LidarMount skewedMount(int model) {
  LidarMount mount;
  mount.model = model;
  mount.imuToLidar.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  mount.imuToLidar.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, -0.05, 0.2);
  return mount;
}

// An organised sweep of the 32-laser model: lasers at -16 .. 15 degrees of
// elevation, 2000 columns over a full turn, taking `duration` seconds from
// `start`. Rays that hit nothing give invalid filler points.
inline util::LidarSample spinningSweep(const testing_support::Scene &scene,
                                       const testing_support::Trajectory &trajectory,
                                       const LidarMount &mount, double start,
                                       double duration = 0.1) {
  util::LidarSample sample;
  sample.model = kHesaiLidarModel;
  sample.time = start;
  sample.points.resize(kHesaiRows * kHesaiColumns);
  const Eigen::Matrix4d lidarToImu = mount.imuToLidar.inverse();
  for (int column = 0; column < kHesaiColumns; ++column) {
    const double t = start + duration * column / kHesaiColumns;
    const Eigen::Matrix4d lidarToWorld = trajectory.at(t).imuToWorldMatrix() * lidarToImu;
    const double azimuth = 2.0 * M_PI * column / kHesaiColumns;
    for (int row = 0; row < kHesaiRows; ++row) {
      const double elevation = (row - 16) * M_PI / 180.0;
      const Eigen::Vector3d ray(std::cos(elevation) * std::cos(azimuth),
                                std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
      util::LidarPoint &p = sample.points[static_cast<std::size_t>(column * kHesaiRows + row)];
      p.time = t;
      p.intensity = static_cast<float>(row * 8);
      testing_support::RayHit hit;
      const Eigen::Vector3d direction = lidarToWorld.topLeftCorner<3, 3>() * ray;
      if (!scene.intersect(lidarToWorld.topRightCorner<3, 1>(), direction, hit)) continue;
      const Eigen::Vector3f point = (ray * hit.distance).cast<float>();
      p.x = point.x();
      p.y = point.y();
      p.z = point.z();
      p.valid = true;
    }
  }
  sample.endTime = start + duration * (kHesaiColumns - 1) / kHesaiColumns;
  return sample;
}

}  // namespace test
}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_LIDAR_TEST_HELPERS_H_
