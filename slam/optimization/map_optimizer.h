#ifndef ORVANDEL_SLAM_OPTIMIZATION_MAP_OPTIMIZER_H_
#define ORVANDEL_SLAM_OPTIMIZATION_MAP_OPTIMIZER_H_

// Builds and solves the least-squares problem of a map slice.
//
// Parameter blocks: the map poses of the slice's key frames, its map points
// and cameras (extrinsics, and intrinsics when they are optimised), in slice
// order. Residuals: one reprojection residual per key point of every
// observation between a sliced key frame and a sliced map point (with depth
// when the observation measures it), landmark corners (with landmarks on),
// odometry constraints between consecutive sliced key frames, loop-closure
// links between sliced key frames (with a switch weight each), pose priors,
// the odometry absolute prior, a gravity prior per key frame and the gauge
// fix of the slice's gauge key frame.
//
// The blocks are the map's own memory: the solver writes its result straight
// into the map, so the map's records must not be added, removed or moved
// between the set-up and the end of the solve, and the visitors must run
// before the next set-up. A failed solve leaves the map as it was.
//
// Preconditions of the map's contents that do not hold (an observation with
// depth whose camera's intrinsics vary, a camera whose intrinsics vary but
// that is not in the slice, an odometry constraint that carries no data, a
// landmark observation with more corners than its landmark or its depths)
// skip the residuals concerned with one warning per set-up.

#include <Eigen/Core>
#include <cstdint>
#include <functional>
#include <memory>

#include "slam/map/map.h"
#include "slam/optimization/map_slice.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class MapOptimizer {
 public:
  using ReprojectionVisitor = std::function<void(std::int32_t keyFrameId, std::int32_t mapPointId,
                                                 std::int32_t cameraId, bool outlier)>;
  using VioVisitor = std::function<void(std::int32_t fromKeyFrameId, std::int32_t toKeyFrameId,
                                        double squaredError, bool valid)>;
  using LandmarkVisitor =
      std::function<void(std::int32_t keyFrameId, std::int32_t landmarkId, bool outlier)>;

  // Back-end kind 1 is the least-squares solver; kind 0 lets the parameters
  // choose (useSecondaryOptimizer asks for kind 2). A kind without a back end
  // stops the process with "built without support %d".
  static std::unique_ptr<MapOptimizer> create(const odometry::Parameters &parameters,
                                              std::int32_t kind);

  virtual ~MapOptimizer() = default;

  // Sets up the problem of the slice (null or empty: the whole map) and
  // solves it: 0 the cost decreased, 1 it did not, 2 the solver failed.
  virtual std::int32_t optimize(Map &map, const MapSlice *slice) = 0;

  // One call per reprojection residual of the last problem whose observation
  // still exists in the map; an outlier when 2·cost/d > t², d = 3 with depth
  // and 2 without, t = reprojectionOutlierThreshold.
  virtual void visitReprojectionResiduals(const Map &map, const ReprojectionVisitor &visit) = 0;
  // One call per odometry-constraint residual of the last problem with its
  // squared Mahalanobis distance 2·cost; valid when poseGraphOutlierThreshold
  // ≥ 2·cost.
  virtual void visitVioResiduals(const Map &map, const VioVisitor &visit) = 0;
  // One call per landmark observation of the last problem that still exists;
  // an outlier when some corner's cost exceeds t².
  virtual void visitLandmarkResiduals(const Map &map, const LandmarkVisitor &visit) = 0;

  // Sets up the problem and evaluates it (see ProblemAdapter::
  // evaluateJacobian); returns the cost.
  virtual double evaluateJacobian(Map &map, const MapSlice *slice, Eigen::MatrixXd *jacobian,
                                  Eigen::VectorXd *residuals, Eigen::MatrixXd *normalMatrix,
                                  Eigen::VectorXd *negativeGradient) = 0;

  virtual std::int32_t backEndKind() const = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_MAP_OPTIMIZER_H_
