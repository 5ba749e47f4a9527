#ifndef ORVANDEL_SLAM_REGISTRATION_ICP_H_
#define ORVANDEL_SLAM_REGISTRATION_ICP_H_

// Registration of key-frame point clouds by iterative closest points, and the
// decision whether an alignment can be trusted.
//
// Every operation registers a cloud B (the reading) onto a cloud A (the
// reference), both first taken into map coordinates with their key frames'
// poses, so the registration starts from where the map already puts them.
// The answer is accepted only when the run converged within the configured
// bounds (icpMaxTranslation, icpMaxRotation), enough of the smaller cloud
// overlaps the other, and the translation is well constrained: the ratio of
// the smallest to the largest eigenvalue of the translation block of the
// run's covariance reaches the given minimum (a plane alone constrains only
// one direction and fails).
//
// Failures are results, never exceptions; only a transformation error of the
// run prints "ICP <operation> failed. PM::ICP invalid transformation: ...".
// Clouds that lack the normals the configuration needs stop the process (see
// KeyFrameClouds::convert).
//
// One object keeps a cache of converted clouds by key-frame id, so a key
// frame's cloud must not change once attached. Not thread-safe.

#include <cstdint>
#include <memory>

#include "slam/map/map.h"
#include "util/point_cloud.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class MapSearch;

class ICP {
 public:
  struct Result {
    // The registration ran and was accepted.
    bool success = false;
    // With `success`: B's registered pose in A's frame, normalised.
    util::SE3 transform;
    // The odometry uncertainty behind the registration (`compute`,
    // `refineVioTransform`); zero otherwise.
    Uncertainty prior = {};
    // inverse(pose of A) * pose of B before registration.
    util::SE3 odometryTransform;
    // For the debug publisher; no operation fills them.
    std::shared_ptr<const util::PointCloud> cloudA;
    std::shared_ptr<const util::PointCloud> cloudB;
  };

  // Both arguments must outlive the object.
  static std::unique_ptr<ICP> create(const odometry::Parameters &parameters, MapSearch &mapSearch);

  virtual ~ICP() = default;

  // Registers B's own cloud onto A's own cloud with the given thresholds
  // (`fourDof`: only yaw and translation move, with point-to-plane); the
  // records need only id, pose and cloud. `prior` is copied to the result.
  virtual Result compute(const KeyFrame &a, const KeyFrame &b, const Uncertainty &prior,
                         float minOverlap, float minEigenvalueRatio, bool fourDof) = 0;

  // Refines the odometry motion from A to the following key frame B: B's
  // cloud onto A's merged with its icpVioKeyFrames - 1 predecessors. Fails
  // at once when the map has no odometry constraint from A to B. The caller
  // takes pose A * transform as B's refined pose.
  virtual Result refineVioTransform(const Map &map, const KeyFrame &a, const KeyFrame &b) = 0;

  // Refines a loop closure: B (at `poseB` rather than its map pose) with its
  // predecessors onto the local map around A, icpLoopKeyFrames each.
  virtual Result refineLoopClosureTransform(const Map &map, const KeyFrame &a, const KeyFrame &b,
                                            const util::SE3 &poseB) = 0;

  // Looks for an older key frame whose cloud lies near the current one's
  // (within icpProximityRadius, the newest icpProximityExcludedKeyFrames
  // predecessors excluded) and registers against its local map. Waits
  // loopCandidateMinAge seconds of key-frame time after an accepted
  // detection; while waiting `found` is not written, otherwise it is set to
  // the nearest candidate (null when there is none).
  virtual Result proximityDetection(Map &map, KeyFrame *&found, const KeyFrame &current) = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_REGISTRATION_ICP_H_
