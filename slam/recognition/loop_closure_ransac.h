#ifndef ORVANDEL_SLAM_RECOGNITION_LOOP_CLOSURE_RANSAC_H_
#define ORVANDEL_SLAM_RECOGNITION_LOOP_CLOSURE_RANSAC_H_

// Checks descriptor matches between the key frame being built and the map
// points of a place seen before. From the 2-D key points of the key frame's
// own map points and the 3-D positions of the matched old map points it finds
// the camera's pose among the old points by sample consensus (the engine's
// pose finding, PROSAC over the matches ranked by descriptor distance), keeps
// the matches that agree with that pose, each map point used once, and hands
// the pose back.

#include <cstdint>
#include <memory>
#include <opencv2/core/types.hpp>
#include <vector>

#include "slam/map/debug_publisher.h"
#include "slam/map/map.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class LoopClosureRansac {
 public:
  struct Result {
    // Camera-from-map pose (old map points into the camera of the key
    // points); written only when matches are accepted, so a failed call
    // leaves the pose of the last accepted one.
    util::SE3 pose;
    // The pose came from one of the two refinements of the pose search (PnP
    // on the inliers, or the 3-D alignment of the inliers).
    bool refined = false;
    // Filled only when a debug publisher is present: one record per match
    // with its inlier flag, the pose search's pose, inlier list, its two
    // camera-to-map matrices and refinement flags.
    DebugPublisher::RecognitionDebug debug;
  };

  // The debug publisher is not owned and may be null. The seed is accepted
  // for symmetry with the engine's other sample-consensus users; the pose
  // search draws from the thread's generator, seeded by `ransacSeed`.
  static std::unique_ptr<LoopClosureRansac> create(const odometry::Parameters &parameters,
                                                   std::int32_t seed,
                                                   DebugPublisher *debugPublisher);

  virtual ~LoopClosureRansac() = default;

  // `matches`: query = map point of `keyFrame` (staged ones included), train
  // = old map point, distance = descriptor distance. Every query map point
  // must be observed by `keyFrame` with at least one key point (else
  // std::out_of_range). Only matches whose first key point lies in `camera`
  // take part. On return `matches` holds the accepted matches sorted by
  // distance, or is empty when fewer than `loopClosureMinInliers` agree on a
  // pose.
  virtual void run(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                   std::vector<cv::DMatch> &matches, Result &result) = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_RECOGNITION_LOOP_CLOSURE_RANSAC_H_
