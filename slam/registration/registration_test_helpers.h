#ifndef ORVANDEL_SLAM_REGISTRATION_REGISTRATION_TEST_HELPERS_H_
#define ORVANDEL_SLAM_REGISTRATION_REGISTRATION_TEST_HELPERS_H_

// For the registration tests and benchmarks: point clouds with normals
// sampled from known geometry (a room, the corner of a room, a single
// plane), depth clouds cast from a textured scene as a depth camera sees it,
// and pose comparisons.

#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "slam/map/map.h"
#include "testing/scene.h"
#include "util/point_cloud.h"
#include "util/transform.h"

namespace slam {
namespace registration_test {

struct Rectangle {
  Eigen::Vector3d origin;
  Eigen::Vector3d u;  // unit
  Eigen::Vector3d v;  // unit, orthogonal to u
  double width;
  double height;
};

inline void setCentroid(util::PointCloud &cloud) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3f &p : cloud.points) sum += p.cast<double>();
  cloud.centroid =
      cloud.points.empty()
          ? Eigen::Vector3f::Zero()
          : Eigen::Vector3f((sum / static_cast<double>(cloud.points.size())).cast<float>());
}

// `count` random points on each rectangle, in proportion to its area, with
// the rectangle's normal turned towards `viewpoint`.
inline util::PointCloud sampleRectangles(const std::vector<Rectangle> &rectangles, int count,
                                         const Eigen::Vector3d &viewpoint, unsigned seed) {
  double area = 0.0;
  for (const Rectangle &r : rectangles) area += r.width * r.height;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  util::PointCloud cloud;
  for (const Rectangle &r : rectangles) {
    const int n = static_cast<int>(std::lround(count * r.width * r.height / area));
    Eigen::Vector3d normal = r.u.cross(r.v);
    for (int i = 0; i < n; ++i) {
      const Eigen::Vector3d p =
          r.origin + unit(random) * r.width * r.u + unit(random) * r.height * r.v;
      const Eigen::Vector3d n3 =
          normal.dot(viewpoint - p) < 0.0 ? Eigen::Vector3d(-normal) : normal;
      cloud.points.push_back(p.cast<float>());
      cloud.normals.push_back(n3.cast<float>());
    }
  }
  setCentroid(cloud);
  return cloud;
}

// A 6 x 5 x 3 m room around the origin (floor at z = 0) with two boxes
// standing in it, normals facing the room's centre.
inline util::PointCloud roomCloud(int count, unsigned seed = 1) {
  const Eigen::Vector3d x = Eigen::Vector3d::UnitX(), y = Eigen::Vector3d::UnitY(),
                        z = Eigen::Vector3d::UnitZ();
  std::vector<Rectangle> faces = {
      {{-3, -2.5, 0}, x, y, 6, 5},     {{-3, -2.5, 3}, x, y, 6, 5},    // floor, ceiling
      {{-3, -2.5, 0}, x, z, 6, 3},     {{-3, 2.5, 0}, x, z, 6, 3},     // side walls
      {{-3, -2.5, 0}, y, z, 5, 3},     {{3, -2.5, 0}, y, z, 5, 3},     // end walls
      {{1, 0.5, 0}, x, z, 0.8, 1.0},   {{1, 0.5, 0}, y, z, 0.6, 1.0},  // a box's two faces
      {{-2, -1.5, 0}, x, z, 0.5, 1.4}, {{-2, -1.5, 1.4}, x, y, 0.5, 0.5}};
  return sampleRectangles(faces, count, Eigen::Vector3d(0, 0, 1.5), seed);
}

// The floor and two walls meeting at the origin, 2 m each way.
inline util::PointCloud cornerCloud(int count, unsigned seed = 1) {
  const Eigen::Vector3d x = Eigen::Vector3d::UnitX(), y = Eigen::Vector3d::UnitY(),
                        z = Eigen::Vector3d::UnitZ();
  const std::vector<Rectangle> faces = {
      {{0, 0, 0}, x, y, 2, 2}, {{0, 0, 0}, x, z, 2, 2}, {{0, 0, 0}, y, z, 2, 2}};
  return sampleRectangles(faces, count, Eigen::Vector3d(1, 1, 1), seed);
}

// A 4 x 4 m floor.
inline util::PointCloud planeCloud(int count, unsigned seed = 1) {
  const std::vector<Rectangle> faces = {
      {{-2, -2, 0}, Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 4, 4}};
  return sampleRectangles(faces, count, Eigen::Vector3d(0, 0, 1.5), seed);
}

// The cloud's positions and normals moved by `transform`.
inline util::PointCloud transformed(const util::PointCloud &cloud, const util::SE3 &transform) {
  util::PointCloud out;
  const Eigen::Matrix3d rotation = transform.rotationMatrix();
  for (const Eigen::Vector3f &p : cloud.points) out.points.push_back((transform * p).cast<float>());
  for (const Eigen::Vector3f &n : cloud.normals) {
    out.normals.push_back((rotation * n.cast<double>()).cast<float>());
  }
  setCentroid(out);
  return out;
}

// The cloud as seen from `pose` (points in the frame that `pose` maps into
// the world), shared as a key frame holds it.
inline std::shared_ptr<util::PointCloud> seenFrom(const util::PointCloud &world,
                                                  const util::SE3 &pose) {
  return std::make_shared<util::PointCloud>(transformed(world, pose.inverse()));
}

// What a width x height pinhole depth camera with focal length `focal`
// (pixels) at `cameraToWorld` measures of the scene: one point per pixel
// that hits a surface within `maxRange`, in camera coordinates, with the
// surface normal facing the camera.
inline std::shared_ptr<util::PointCloud> depthCloud(const testing_support::Scene &scene, int width,
                                                    int height, double focal,
                                                    const util::SE3 &cameraToWorld,
                                                    double maxRange = 8.0) {
  auto cloud = std::make_shared<util::PointCloud>();
  const Eigen::Matrix3d rotation = cameraToWorld.rotationMatrix();
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const Eigen::Vector3d ray = Eigen::Vector3d((column + 0.5 - width / 2.0) / focal,
                                                  (row + 0.5 - height / 2.0) / focal, 1.0)
                                      .normalized();
      testing_support::RayHit hit;
      if (!scene.intersect(cameraToWorld.position, rotation * ray, hit)) continue;
      if (hit.distance > maxRange) continue;
      const testing_support::TexturedPlane &plane =
          scene.planes()[static_cast<std::size_t>(hit.plane)];
      Eigen::Vector3d normal = rotation.transpose() * plane.uAxis.cross(plane.vAxis);
      if (normal.dot(ray) > 0.0) normal = -normal;
      cloud->points.push_back((hit.distance * ray).cast<float>());
      cloud->normals.push_back(normal.cast<float>());
    }
  }
  setCentroid(*cloud);
  return cloud;
}

// A camera at `position` looking horizontally along `yaw` (radians from the
// world x axis), image rows level: camera-to-world.
inline util::SE3 levelCamera(const Eigen::Vector3d &position, double yaw) {
  const Eigen::Vector3d forward(std::cos(yaw), std::sin(yaw), 0.0);
  const Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitZ());
  Eigen::Matrix3d r;
  r.col(0) = right;
  r.col(1) = forward.cross(right);
  r.col(2) = forward;
  return util::SE3(position, Eigen::Quaterniond(r));
}

// `pose` moved by `translation` and turned by the rotation vector
// `rotationVector` (radians), both in the world frame.
inline util::SE3 moved(const util::SE3 &pose, const Eigen::Vector3d &translation,
                       const Eigen::Vector3d &rotationVector) {
  const double angle = rotationVector.norm();
  const Eigen::Quaterniond turn =
      angle > 0.0 ? Eigen::Quaterniond(Eigen::AngleAxisd(angle, rotationVector / angle))
                  : Eigen::Quaterniond::Identity();
  return util::SE3(translation, turn) * pose;
}

inline double translationError(const util::SE3 &a, const util::SE3 &b) {
  return (a.position - b.position).norm();
}

inline double rotationErrorDegrees(const util::SE3 &a, const util::SE3 &b) {
  return a.orientation.normalized().angularDistance(b.orientation.normalized()) * 180.0 / M_PI;
}

// The uncertainty of an odometry constraint: 1 cm and 0.01 rad per axis.
inline Uncertainty odometryUncertainty() {
  Uncertainty u{};
  for (int i = 0; i < 3; ++i) {
    u[i * 4] = 1e-4f;
    u[9 + i * 4] = 1e-4f;
  }
  return u;
}

// Adds a committed key frame with map and odometry pose `pose`, time `time`
// and `cloud`, following `previous` (when not -1) with an odometry
// constraint measured from the odometry poses.
inline KeyFrame &addCloudKeyFrame(Map &map, int id, const util::SE3 &pose, double time,
                                  std::shared_ptr<util::PointCloud> cloud, int previous) {
  KeyFrame &keyFrame = map.addKeyFrame(id);
  keyFrame.time = time;
  keyFrame.mapPose = pose;
  keyFrame.odometryPose = pose;
  keyFrame.pointCloud = std::move(cloud);
  if (previous >= 0) {
    map.setPreviousKeyFrame(id, previous);
    const KeyFrame &older = map.keyFrame(previous, false);
    map.addVioConstraint(previous, id) =
        VioConstraint(keyFrame.odometryPose.inverse() * older.odometryPose, odometryUncertainty());
  }
  return keyFrame;
}

}  // namespace registration_test
}  // namespace slam

#endif  // ORVANDEL_SLAM_REGISTRATION_REGISTRATION_TEST_HELPERS_H_
