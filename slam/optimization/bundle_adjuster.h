#ifndef ORVANDEL_SLAM_OPTIMIZATION_BUNDLE_ADJUSTER_H_
#define ORVANDEL_SLAM_OPTIMIZATION_BUNDLE_ADJUSTER_H_

// Bundle adjustment of the map: refines key-frame map poses and map-point
// positions in place, then removes outlier observations, deletes map points
// that lost their support and refreshes observation depths.
//
// Four runs: local (a window of the newest key frames with constant
// neighbours), global (the whole map), VIO (given constant key frames, the
// rest variable) and after a loop closure (every key frame newer than a
// given one). Each returns a status: 0 the cost decreased, 1 the run did not
// optimise (disabled, too few key frames or map points) or the cost did not
// decrease, 2 the solver failed (the map is then left as it was).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "slam/map/map.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/optimization/map_slice.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class BundleAdjuster {
 public:
  using Status = std::int32_t;
  // Weight of a map point when the slice keeps only the best ones; may be
  // empty.
  using WeightFunction = MapSlice::Builder::WeightFunction;

  // What the last run did.
  struct Run {
    std::string label;  // "local BA", "global BA", "VIO BA" or "loop closure BA post"
    Status status = 1;
    std::uint32_t removedMapPoints = 0;
    std::uint32_t removedObservations = 0;
  };

  static std::unique_ptr<BundleAdjuster> create(const odometry::Parameters &parameters);

  virtual ~BundleAdjuster() = default;

  // The newest localBaWindow key frames variable (fewer when one with an id
  // below `minVariableKeyFrameId` ends the window) with the map points they
  // observe, the next older key frame constant, then constant key frames
  // sharing map points with the newest one until the slice covers
  // localBaKeyFrames key frames: alternately the one nearest to the newest
  // key frame and the one farthest from all chosen so far, or, once the rest
  // fit, the rest by id. Does nothing unless localBundleAdjustment is set;
  // maps of at most localBaWindow key frames (or localBaWholeMap) get the
  // global run.
  virtual Status localBundleAdjustment(Map &map, std::int32_t minVariableKeyFrameId,
                                       const WeightFunction &weight) = 0;
  // The given key frames constant, every other key frame variable with the
  // map points it observes; nothing is written back beyond the solve itself.
  // Without given key frames and without an external gauge of the map, the
  // global run.
  virtual Status vioBundleAdjustment(Map &map, const std::vector<std::int32_t> &constantKeyFrameIds,
                                     const WeightFunction &weight) = 0;
  // Every key frame and every map point seen by enough key frames; the
  // oldest key frame constant unless a gauge comes from outside.
  virtual Status globalBundleAdjustment(Map &map) = 0;
  // Every key frame newer than `keyFrameId` variable, that one constant.
  virtual Status loopClosureBundleAdjustment(Map &map, const std::int32_t &keyFrameId) = 0;

  // From now on the global run leaves every key frame free.
  virtual void setExternalGauge() = 0;

  // About the last slice.
  virtual bool isMapPointInSlice(std::int32_t id) const = 0;
  virtual bool isMapPointConstant(std::int32_t id) const = 0;
  virtual bool isKeyFrameInSlice(std::int32_t id) const = 0;
  virtual bool isKeyFrameConstant(std::int32_t id) const = 0;
  virtual bool isGaugeKeyFrame(std::int32_t id) const = 0;

  virtual MapOptimizer &mapOptimizer() = 0;
  // Builds the global run's slice without optimising; null when the map is
  // too small for a run.
  virtual const MapSlice *buildGlobalSlice(Map &map) = 0;

  virtual const Run &lastRun() const = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_BUNDLE_ADJUSTER_H_
