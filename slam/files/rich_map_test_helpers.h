/*
 * Builds a fixed map for tests of the map files from small inline helpers that turn a seed or flag
 * into deterministic poses, descriptors, uncertainties, pose priors and observations. `richMap`
 * adds cameras, then map points with their descriptors, then key frames 1, 2 and 5 chained through
 * `setPreviousKeyFrame`, and only then the observations, which refer to key frames, points and
 * cameras already added.
 */
#ifndef ORVANDEL_SLAM_FILES_RICH_MAP_TEST_HELPERS_H_
#define ORVANDEL_SLAM_FILES_RICH_MAP_TEST_HELPERS_H_

// A small map with every record kind the binary map file holds, and the
// values it is built from, for tests of the map files.

#include <Eigen/Geometry>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "slam/map/map.h"
#include "util/point_cloud.h"

namespace slam {
namespace file_test {

// The axis is normalised here because `AngleAxisd` expects a unit axis, so callers may pass an
// axis such as {1, 1, 1}.
inline util::SE3 pose(double x, double y, double z, double angle, const Eigen::Vector3d &axis) {
  return util::SE3(Eigen::Vector3d(x, y, z),
                   Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

inline DescriptorObservationImpl<32> descriptor(int seed) {
  DescriptorObservationImpl<32> d;
  // Bytes wrap modulo 256: seed 10 gives 310 → 54 at i = 0, then 61, 68, and so on, so different
  // seeds give different byte patterns.
  for (int i = 0; i < 32; ++i) d.bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  d.direction = {{0.6f, -0.8f, 0.0f}};
  d.logDistance = 0.25f * seed;
  return d;
}

// Element i is base + 0.5 i: base 0.01 fills 0.01, 0.51, …, 8.51.
inline Uncertainty uncertainty(float base) {
  Uncertainty u;
  for (int i = 0; i < 18; ++i) u[i] = base + 0.5f * i;
  return u;
}

// Without orientation the orientation covariance is infinite on the diagonal; with it, the
// diagonal is 0.01, 0.02 and 0.03.
inline odometry::PosePrior posePrior(bool withOrientation) {
  odometry::PosePrior prior;
  prior.valid = true;
  prior.time = 1.25;
  prior.position = Eigen::Vector3d(4, 5, 6);
  prior.positionCovariance << 1, 0.1, 0.2, 0.1, 2, 0.3, 0.2, 0.3, 3;
  prior.hasOrientation = withOrientation;
  if (withOrientation) {
    prior.orientation = Eigen::Quaterniond(0.5, 0.5, -0.5, 0.5);
    prior.orientationCovariance = Eigen::Vector3d(0.01, 0.02, 0.03).asDiagonal();
  } else {
    prior.orientationCovariance =
        Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()).asDiagonal();
  }
  prior.transform(0, 3) = 0.5f;
  return prior;
}

inline MapPointObservation &observe(Map &map, std::int32_t keyFrame, std::int32_t point,
                                    float depth, std::vector<CameraKeyPoint> keyPoints) {
  MapPointObservation &observation = map.addObservation(keyFrame, point);
  observation.depth = depth;
  // A depth of zero or below, as the -1 used by `richMap`, clears `useDepth`.
  observation.useDepth = depth > 0;
  observation.keyPoints = std::move(keyPoints);
  return observation;
}

// A map with every record kind the file holds, in values that survive the
// file unchanged (camera ids at or above 1,000,000, link weights 1, scales 0,
// RGB colours, cloud centroids that are the mean of their points). With
// `cameraBase` 0 its cameras are 0, 1 and 2, as a live session numbers them.
inline std::unique_ptr<Map> richMap(std::int32_t cameraBase = 1000000) {
  auto map = Map::create();
  // The parameter counts must match each type (4 for pinhole, 3 for BAL, 0 for normalised), or
  // `Model::create` stops on its consistency check.
  const double pinhole[] = {400, 410, 320, 240};
  const double bal[] = {300, 0.01, -0.001};
  Camera &c0 = map->addCamera(cameraBase);
  c0.model = Camera::Model::create(1, pinhole, 4);
  Camera &c1 = map->addCamera(cameraBase + 1);
  c1.pose = pose(0.1, 0, 0, 0.05, {0, 1, 0});
  c1.model = Camera::Model::create(2, bal, 3);
  map->addCamera(cameraBase + 2).model = Camera::Model::create(0, nullptr, 0);

  // Point i gets descriptorCounts[i] descriptors: point 10 gets seeds 10 and 11, and point 12 gets
  // none.
  const int descriptorCounts[] = {2, 1, 0, 1};
  for (int i = 0; i < 4; ++i) {
    const int id = 10 + i;
    map->addMapPoint(id).position = Eigen::Vector3d(1.5 * i, -0.25 * i, 3 + i);
    for (int d = 0; d < descriptorCounts[i]; ++d) map->addDescriptor(id, descriptor(id + d), 32);
  }

  KeyFrame &k1 = map->addKeyFrame(1);
  k1.time = 0.5;
  k1.mapPose = pose(1, 2, 3, 0.3, {0, 0, 1});
  k1.odometryPose = pose(1.1, 2, 3, 0.31, {0, 0, 1});
  k1.vioPrior = true;
  k1.pointCloud = std::make_shared<util::PointCloud>();
  for (int i = 0; i < 3; ++i) {
    k1.pointCloud->points.emplace_back(0.5f * i, 1.0f, 2.0f + i);
    k1.pointCloud->normals.emplace_back(0.0f, 0.0f, -1.0f);
    // The colours are (0, 20, 255), (10, 20, 255) and (20, 20, 255).
    k1.pointCloud->colors.addRgb(static_cast<std::uint8_t>(10 * i), 20, 255);
  }

  KeyFrame &k2 = map->addKeyFrame(2);
  k2.time = 1.0;
  k2.mapPose = pose(2, 2, 3, 0.4, {1, 1, 1});
  k2.odometryPose = pose(2.1, 2, 3, 0.41, {1, 1, 1});
  // The chain is 1 → 2 → 5; ids 3 and 4 are never used.
  map->setPreviousKeyFrame(2, 1);
  map->addVioConstraint(1, 2) = VioConstraint(pose(1, 0, 0, 0.1, {0, 0, 1}), uncertainty(0.01f));
  k2.pointCloud = std::make_shared<util::PointCloud>();
  k2.pointCloud->points = {{1, 2, 3}, {4, 5, 6}};
  // Centroids are computed only after both clouds are filled, so each one is the mean of all its
  // points.
  for (const int id : {1, 2}) {
    util::PointCloud &cloud = *map->keyFrame(id, false).pointCloud;
    cloud.centroid = util::centroidOf(cloud.points);
  }
  *map->addAttachment(2) = KeyFrameAttachment(posePrior(true));

  KeyFrame &k5 = map->addKeyFrame(5);
  k5.time = 2.5;
  k5.mapPose = pose(3, 2.5, 3, -0.2, {0, 1, 0});
  k5.odometryPose = pose(3.1, 2.5, 3, -0.21, {0, 1, 0});
  map->setPreviousKeyFrame(5, 2);
  *map->addAttachment(5) = KeyFrameAttachment(posePrior(false));
  // The links from 5 to key frames 1 and 2 differ by `to`: x is 0.5 or 1, and the uncertainty base
  // is 0.1 or 0.2.
  for (const std::int32_t to : {1, 2}) {
    LoopClosureLink &link = map->addLoopClosureLink(5, to);
    link.relativePose = pose(0.5 * to, 0, 0, 0.2, {0, 0, 1});
    link.uncertainty = uncertainty(0.1f * to);
  }

  // Points 10 and 13 each get one observation with two key points from different cameras, and the
  // -1 depths produce observations without depth.
  observe(*map, 1, 10, 2.5f, {{cameraBase, 0.1f, -0.2f}, {cameraBase + 1, 0.11f, -0.19f}});
  observe(*map, 1, 11, -1.0f, {{cameraBase, 0.3f, 0.05f}});
  observe(*map, 1, 13, 4.0f, {{cameraBase + 2, -0.3f, 0.4f}});
  observe(*map, 2, 10, 2.4f, {{cameraBase, 0.12f, -0.2f}});
  observe(*map, 2, 12, -1.0f, {{cameraBase + 1, 0.0f, 0.0f}});
  observe(*map, 5, 11, 1.0f, {{cameraBase, -0.1f, 0.2f}});
  observe(*map, 5, 12, -1.0f, {{cameraBase, 0.2f, 0.2f}});
  observe(*map, 5, 13, -1.0f, {{cameraBase + 1, 0.3f, -0.3f}, {cameraBase, 0.31f, -0.3f}});
  return map;
}

}  // namespace file_test
}  // namespace slam

#endif  // ORVANDEL_SLAM_FILES_RICH_MAP_TEST_HELPERS_H_
