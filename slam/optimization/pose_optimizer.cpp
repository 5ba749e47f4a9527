/*
 * Refines a key frame's map pose by solving on a working copy of the part of the map around it.
 * Every solve reuses the same builder, slice and working map. The builder is reset on the real
 * map, told which cameras, key frames and map points to include, and built into the slice. The
 * slice is copied into the working map for the MapOptimizer. The result returns to the real map
 * either as the key frame's new position and orientation or, for a pose-graph solve, through the
 * slice's write-back.
 */
#include "slam/optimization/pose_optimizer.h"

#include "parameters/parameters.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/optimization/map_slice.h"

namespace slam {
namespace {

class PoseOptimizerImpl : public PoseOptimizer {
 public:
  explicit PoseOptimizerImpl(const odometry::Parameters &parameters)
      : parameters(parameters.slam),
        optimizer(MapOptimizer::create(parameters, 0)),
        workMap(Map::create()),
        builder(MapSlice::Builder::create()) {
    // These zero thresholds are replaced before any write-back, since only solvePoseGraph writes
    // back; the rigid map-point setting stays.
    writeBackSettings.minTranslation = 0;
    writeBackSettings.minRotationDegrees = 0;
    writeBackSettings.moveMapPointsRigidly = true;
  }

  bool optimize(Map &map, KeyFrame &keyFrame, bool icpMode) override {
    // A pose-prior attachment sends the call to the chain solve whatever icpMode says. It leaves
    // the outlier set from the previous normal solve as it was.
    if (map.findAttachment(keyFrame.id, KeyFrameAttachment::kPosePrior) != nullptr) {
      return solvePoseGraph(map);
    }
    builder->reset(map);
    builder->addCameras(true);
    builder->addKeyFrame(keyFrame.id);
    if (keyFrame.previous != nullptr) builder->addConstantKeyFrame(keyFrame.previous->id);
    const bool useMapPoints = parameters.useTrackedFeatures && !icpMode;
    // Map points seen from two key frames at least and carrying
    // descriptors, held where the map has them.
    if (useMapPoints) builder->addKeyFrameMapPoints(keyFrame.id, {true, 2, 1});
    builder->build(slice);
    slice.copyToMap(map, *workMap);

    KeyFrame &work = workMap->keyFrame(keyFrame.id, true);
    // Only the working copy loses its VIO prior in ICP mode; the key frame in the real map keeps
    // its flag.
    work.vioPrior = icpMode ? false : keyFrame.vioPrior;
    if (useMapPoints && workMap->mapPointCount() < parameters.minMapPoints) return false;
    // An optimiser result of 2 counts as failure and leaves the real key frame's pose as it was;
    // any other result goes on.
    if (optimizer->optimize(*workMap, &slice) == 2) return false;
    // Outliers are removed from the real map before the inlier check, so a refused solve still
    // drops them.
    if (!icpMode && !removeOutliersAndCheckSuccess(map)) return false;
    keyFrame.mapPose.position = work.mapPose.position;
    keyFrame.mapPose.orientation = work.mapPose.orientation;
    return true;
  }

  cv::Mat visualize(const Map &, const cv::Mat &image, const KeyFrame &) override {
    return image.clone();
  }

  bool isOutlier(std::int32_t mapPointId) const override {
    return outlierMapPoints.contains(mapPointId);
  }

 private:
  // With a pose prior on the key frame the whole chain is solved as a pose
  // graph; key frames that moved carry the map points they observe along.
  bool solvePoseGraph(Map &map) {
    builder->reset(map);
    builder->addCameras(true);
    builder->addKeyFrames(true);
    builder->build(slice);
    slice.copyToMap(map, *workMap);
    if (optimizer->optimize(*workMap, &slice) == 2) return false;
    writeBackSettings.source = workMap.get();
    writeBackSettings.destination = &map;
    writeBackSettings.minTranslation = 0.01f;
    writeBackSettings.minRotationDegrees = 1.0f;
    slice.writeBack(writeBackSettings);
    return true;
  }

  // Removes the observations the solve flags as outliers from the map and
  // checks that enough inliers remain.
  bool removeOutliersAndCheckSuccess(Map &map) {
    outlierMapPoints.clear();
    std::uint32_t inliers = 0;
    optimizer->visitReprojectionResiduals(
        map, [&](std::int32_t keyFrameId, std::int32_t mapPointId, std::int32_t, bool outlier) {
          if (outlier) {
            outlierMapPoints.insert(mapPointId);
            map.removeObservation(keyFrameId, mapPointId);
          } else {
            ++inliers;
          }
        });
    // With useTrackedFeatures off, no map points were solved, so the inlier count is not checked
    // and the solve succeeds.
    return !parameters.useTrackedFeatures || inliers >= parameters.poseOptimizerMinInliers;
  }

  // A reference into the Parameters given to create, so those must outlive this optimiser.
  const odometry::SlamParameters &parameters;
  std::unique_ptr<MapOptimizer> optimizer;
  IdSet outlierMapPoints;
  std::unique_ptr<Map> workMap;
  MapSlice slice;
  MapSlice::WriteBackSettings writeBackSettings;
  std::unique_ptr<MapSlice::Builder> builder;
};

}  // namespace

std::unique_ptr<PoseOptimizer> PoseOptimizer::create(const odometry::Parameters &parameters) {
  return std::make_unique<PoseOptimizerImpl>(parameters);
}

}  // namespace slam
