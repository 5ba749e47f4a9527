#ifndef ORVANDEL_SLAM_OPTIMIZATION_POSE_OPTIMIZER_H_
#define ORVANDEL_SLAM_OPTIMIZATION_POSE_OPTIMIZER_H_

// Refines the map pose of the key frame being built (the map's staging key
// frame) against the map, on a private copy of the part of the map it needs.
//
// Normal mode: the key frame is variable, its previous key frame and the map
// points it observes (those seen by at least two key frames and having
// descriptors) are constant; after the solve the observations flagged as
// outliers are removed from the map, and enough inliers must remain. ICP
// mode (the key frame's pose was just set by a point-cloud registration):
// no map points, only the odometry constraint to the previous key frame.
// A key frame with a pose-prior attachment is instead solved together with
// the whole key-frame chain as a pose graph.

#include <cstdint>
#include <memory>
#include <opencv2/core/mat.hpp>

#include "slam/map/map.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class PoseOptimizer {
 public:
  static std::unique_ptr<PoseOptimizer> create(const odometry::Parameters &parameters);

  virtual ~PoseOptimizer() = default;

  // True on success, with the key frame's map pose refined. A failed normal
  // solve keeps the key frame's pose; the outlier observations it found are
  // removed from the map all the same.
  virtual bool optimize(Map &map, KeyFrame &keyFrame, bool icpMode) = 0;

  // The debug image of the last solve: a copy of `image`.
  virtual cv::Mat visualize(const Map &map, const cv::Mat &image, const KeyFrame &keyFrame) = 0;

  // Whether the last normal-mode solve flagged an observation of this map
  // point as an outlier.
  virtual bool isOutlier(std::int32_t mapPointId) const = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_POSE_OPTIMIZER_H_
