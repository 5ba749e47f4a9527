#ifndef ORVANDEL_SLAM_OPTIMIZATION_CORRIDOR_MAP_H_
#define ORVANDEL_SLAM_OPTIMIZATION_CORRIDOR_MAP_H_

// For benchmarks: a map as a walk along a corridor makes it. Key frames
// 0.2 m apart move along x and look sideways at a wall of points, so each
// sees its own stretch of the wall and shares points only with its
// neighbours, as in a real map.

#include <random>

#include "slam/optimization/synthetic_map.h"

namespace slam {
namespace testing_support {

inline SyntheticMap makeCorridorMap(int keyFrames, int observationsPerKeyFrame, unsigned seed = 1) {
  SyntheticMap scene;
  scene.map = Map::create();
  Map &map = *scene.map;
  addNormalizedCamera(map);
  std::mt19937 random(seed);
  const double spacing = 0.2;
  const double length = spacing * keyFrames + 8;
  // About 20 points per square metre of wall, 4 m high, 5 m away.
  const int points = static_cast<int>(20 * length * 4);
  std::uniform_real_distribution<double> along(-4, length - 4), up(-2, 2), depth(-0.5, 0.5);
  for (int p = 0; p < points; ++p) {
    scene.pointTruth.emplace_back(along(random), 5 + depth(random), up(random));
    map.addMapPoint(p).position = scene.pointTruth.back();
    DescriptorObservationImpl<32> descriptor;
    map.addDescriptor(p, descriptor, 32);
  }
  SyntheticMapOptions options;
  options.maxObservationsPerKeyFrame = observationsPerKeyFrame;
  for (int k = 0; k < keyFrames; ++k) {
    const Eigen::Vector3d position(spacing * k, 0, 0.05 * std::sin(0.3 * k));
    const util::SE3 pose = lookAt(position, position + Eigen::Vector3d(0.1, 1, 0));
    scene.keyFrameTruth.push_back(pose);
    KeyFrame &keyFrame = map.addKeyFrame(k);
    keyFrame.time = k;
    keyFrame.mapPose = pose;
    keyFrame.odometryPose = pose;
    observePoints(map, k, pose, scene.pointTruth, options, random);
    if (k > 0) linkKeyFrames(map, k - 1, k);
  }
  // Points nobody sees do not belong to a map.
  IdSet unseen;
  for (const MapPoint &p : map.mapPoints()) {
    if (map.observerCount(p.id) == 0) unseen.insert(p.id);
  }
  map.removeMapPoints(unseen, true);
  return scene;
}

// Moves every key frame from `first` on and every point a little, as the
// odometry and triangulation leave them before an adjustment.
inline void disturb(Map &map, int first, unsigned seed) {
  std::mt19937 random(seed);
  for (KeyFrame &keyFrame : map.keyFrames()) {
    if (keyFrame.id >= first) keyFrame.mapPose = perturb(keyFrame.mapPose, 0.02, 0.3, random);
  }
  for (MapPoint &point : map.mapPoints()) {
    point.position =
        perturb(util::SE3(point.position, Eigen::Quaterniond::Identity()), 0.03, 0, random)
            .position;
  }
}

}  // namespace testing_support
}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_CORRIDOR_MAP_H_
