#ifndef ORVANDEL_SLAM_OPTIMIZATION_SYNTHETIC_MAP_H_
#define ORVANDEL_SLAM_OPTIMIZATION_SYNTHETIC_MAP_H_

// For tests and benchmarks of the optimisers: maps made from a known scene,
// with the truth kept beside them.
//
// Key frames move along a path and look at a cloud of points; every point
// that falls in a key frame's field of view becomes an observation whose key
// point is the exact projection plus Gaussian pixel noise. Consecutive key
// frames are joined by odometry constraints measured from the odometry poses
// (the truth unless a drift is given). Every point gets one descriptor, so
// that the filters that ask for descriptors accept it.

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "slam/map/map.h"
#include "slam/map/map_test_helpers.h"

namespace slam {
namespace testing_support {

struct SyntheticMapOptions {
  int keyFrames = 20;
  int points = 1000;
  // Key frames sit on an arc of this radius around the cloud, spread over
  // `arcDegrees`, all looking at its centre; points fill a cube of side
  // `cloudSize` around the centre.
  double radius = 6.0;
  double arcDegrees = 60.0;
  double cloudSize = 4.0;
  // Observation noise in pixels of a camera with this focal length.
  double pixelNoise = 0.5;
  double focalLength = 500.0;
  // Half-width of the field of view in normalised coordinates.
  double fieldOfView = 0.6;
  // Per-key-frame cap on observations (0: no cap), nearest points first.
  int maxObservationsPerKeyFrame = 0;
  unsigned seed = 1;
};

struct SyntheticMap {
  std::unique_ptr<Map> map;
  std::vector<util::SE3> keyFrameTruth;     // by key-frame id
  std::vector<Eigen::Vector3d> pointTruth;  // by map-point id
};

// The uncertainty of an odometry constraint: 1 mm and 1 mrad per axis.
inline Uncertainty constraintUncertainty() {
  Uncertainty u{};
  for (int i = 0; i < 3; ++i) {
    u[i * 4] = 1e-6f;
    u[9 + i * 4] = 1e-6f;
  }
  return u;
}

// A camera pose at `position` looking at `target` with world z up: the
// camera's z axis points at the target, its y axis down.
inline util::SE3 lookAt(const Eigen::Vector3d &position, const Eigen::Vector3d &target) {
  const Eigen::Vector3d forward = (target - position).normalized();
  const Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitZ()).normalized();
  const Eigen::Vector3d down = forward.cross(right);
  Eigen::Matrix3d r;
  r.col(0) = right;
  r.col(1) = down;
  r.col(2) = forward;
  return util::SE3(position, Eigen::Quaterniond(r));
}

// Observes every point of `truth` that key frame `id` (at `pose`) sees.
inline void observePoints(Map &map, int id, const util::SE3 &pose,
                          const std::vector<Eigen::Vector3d> &truth,
                          const SyntheticMapOptions &options, std::mt19937 &random) {
  std::normal_distribution<double> noise(0.0, options.pixelNoise / options.focalLength);
  const util::SE3 toCamera = pose.inverse();
  std::vector<std::pair<double, int>> visible;
  for (int p = 0; p < static_cast<int>(truth.size()); ++p) {
    const Eigen::Vector3d y = toCamera * truth[p];
    if (y(2) < 0.5) continue;
    if (std::abs(y(0) / y(2)) > options.fieldOfView || std::abs(y(1) / y(2)) > options.fieldOfView)
      continue;
    visible.emplace_back(y.norm(), p);
  }
  std::sort(visible.begin(), visible.end());
  if (options.maxObservationsPerKeyFrame > 0 &&
      static_cast<int>(visible.size()) > options.maxObservationsPerKeyFrame) {
    visible.resize(options.maxObservationsPerKeyFrame);
  }
  for (const auto &[distance, p] : visible) {
    const Eigen::Vector3d y = toCamera * truth[p];
    MapPointObservation &observation = map.addObservation(id, p);
    observation.depth = static_cast<float>(distance);
    observation.keyPoints.push_back(
        CameraKeyPoint{0, static_cast<float>(y(0) / y(2) + noise(random)),
                       static_cast<float>(y(1) / y(2) + noise(random))});
  }
}

// Joins key frame `to` to `from` as the key-frame creator does: previous
// pointer and the odometry constraint inverse(odometry(to)) ∘ odometry(from).
inline void linkKeyFrames(Map &map, int from, int to) {
  map.setPreviousKeyFrame(to, from);
  const KeyFrame &a = map.keyFrame(from, true);
  const KeyFrame &b = map.keyFrame(to, true);
  map.addVioConstraint(from, to) =
      VioConstraint(b.odometryPose.inverse() * a.odometryPose, constraintUncertainty());
}

inline SyntheticMap makeSyntheticMap(const SyntheticMapOptions &options) {
  SyntheticMap scene;
  scene.map = Map::create();
  Map &map = *scene.map;
  std::mt19937 random(options.seed);
  addNormalizedCamera(map);

  std::uniform_real_distribution<double> cube(-options.cloudSize / 2, options.cloudSize / 2);
  for (int p = 0; p < options.points; ++p) {
    scene.pointTruth.emplace_back(cube(random), cube(random), cube(random));
    map.addMapPoint(p).position = scene.pointTruth.back();
    DescriptorObservationImpl<32> descriptor;
    descriptor.bytes[0] = static_cast<std::uint8_t>(p);
    map.addDescriptor(p, descriptor, 32);
  }

  const double arc = options.arcDegrees * M_PI / 180.0;
  for (int k = 0; k < options.keyFrames; ++k) {
    const double angle =
        options.keyFrames == 1 ? 0.0 : -arc / 2 + arc * k / (options.keyFrames - 1);
    const Eigen::Vector3d position(options.radius * std::cos(angle),
                                   options.radius * std::sin(angle), 0.3 * std::sin(3 * angle));
    const util::SE3 pose = lookAt(position, Eigen::Vector3d::Zero());
    scene.keyFrameTruth.push_back(pose);
    KeyFrame &keyFrame = map.addKeyFrame(k);
    keyFrame.time = k;
    keyFrame.frameNumber = k;
    keyFrame.mapPose = pose;
    keyFrame.odometryPose = pose;
    observePoints(map, k, pose, scene.pointTruth, options, random);
    if (k > 0) linkKeyFrames(map, k - 1, k);
  }
  return scene;
}

// Moves a pose by `translation` metres in a random direction and turns it by
// `degrees` about a random axis.
inline util::SE3 perturb(const util::SE3 &pose, double translation, double degrees,
                         std::mt19937 &random) {
  std::normal_distribution<double> normal;
  const Eigen::Vector3d direction =
      Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
  const Eigen::Vector3d axis =
      Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(degrees * M_PI / 180.0, axis));
  return util::SE3(pose.position + translation * direction, (turn * pose.orientation).normalized());
}

inline double rotationDegrees(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b) {
  return a.angularDistance(b) * 180.0 / M_PI;
}

}  // namespace testing_support
}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_SYNTHETIC_MAP_H_
