#ifndef ORVANDEL_SLAM_OPTIMIZATION_LOOP_CLOSURE_OPTIMIZER_H_
#define ORVANDEL_SLAM_OPTIMIZATION_LOOP_CLOSURE_OPTIMIZER_H_

// Corrects the map once the key frame being built (the current key frame)
// has been matched to an older key frame (the candidate): by descriptor
// matches of map points (a sparse loop closure) or by a point-cloud
// registration that gives the current key frame's map pose (an ICP loop
// closure).
//
// The chain of key frames leading from the current key frame back to the
// candidate through their odometry constraints is solved against the fixed
// candidate side on a private copy of the map. The solution is accepted only
// when it tilts no key frame's vertical by more than maxLoopClosureTilt
// degrees, keeps every odometry constraint within poseGraphOutlierThreshold
// and, with landmarks, keeps enough landmark observations; only then is it
// written back, so a refused closure leaves the map as it was. After a
// sparse closure the matched old map points merge into the new ones; after an
// ICP closure the current key frame's map points move with it to the
// registered pose.

#include <cstdint>
#include <memory>
#include <opencv2/core/types.hpp>
#include <vector>

#include "slam/map/debug_publisher.h"
#include "slam/map/deduplicator.h"
#include "slam/map/map.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class LoopClosureOptimizer {
 public:
  using Stats = DebugPublisher::CurrentLoopClosureStats;

  // The deduplicator and the debug publisher are not owned; the publisher
  // may be null, and its presence switches on the statistics other than the
  // tilt.
  static std::unique_ptr<LoopClosureOptimizer> create(const odometry::Parameters &parameters,
                                                      Deduplicator *deduplicator,
                                                      DebugPublisher *debugPublisher);

  virtual ~LoopClosureOptimizer() = default;

  // Solves the whole map (every key frame variable) with its landmark
  // observations; true when the solution passed the checks and was written
  // back.
  virtual bool optimizeWithLandmarks(Map &map, KeyFrame &keyFrame, Stats &stats) = 0;

  // Closes the loop from `current` (the map's staging key frame) to
  // `candidate`. `currentPose` is the current key frame's map pose from a
  // registration (null for a sparse closure); `matches` are the inlier
  // matches (query: current map point, train: candidate map point; empty for
  // an ICP closure). The chain walks back from `current` through previous key
  // frames joined by odometry constraints until the candidate, or, when
  // `maxIdSpan` is positive, until the first key frame more than `maxIdSpan`
  // ids below the current one, which then ends the chain held constant (the
  // meaning of icpLoopClosureMaxSpan); a key frame without a previous one or
  // a missing constraint ends it too. With `apply`, a chain shorter than
  // loopClosureMinChain key frames is refused, and an accepted solution is
  // written back. True when the solve passed its checks.
  virtual bool closeLoop(Map &map, KeyFrame &current, KeyFrame &candidate,
                         const util::SE3 *currentPose, const std::vector<cv::DMatch> &matches,
                         bool apply, std::int32_t maxIdSpan, Stats &stats) = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_LOOP_CLOSURE_OPTIMIZER_H_
