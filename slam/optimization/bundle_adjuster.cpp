/*
 * Runs bundle adjustment over a map through one reusable slice builder and MapSlice. Each run
 * resets the builder, adds cameras, picks variable and constant key frames and the map points they
 * observe, and builds the slice. It then hands the slice to MapOptimizer, writes the results back
 * and prunes outlier observations and map points. The global, local, VIO and loop-closure runs
 * differ only in how they choose key frames and fix the gauge. `run` keeps the label, status and
 * removal counts of the latest run. The slice and builder persist afterwards, so the query methods
 * answer about the last build.
 */
#include "slam/optimization/bundle_adjuster.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <limits>
#include <set>

#include "parameters/parameters.h"
#include "slam/map/map_search.h"

namespace slam {
namespace {

using Element = MapSlice::Element;

// Least number of slice key frames that must observe a map point in the
// global and local runs (loopClosureBaMinObservers applies to the run after
// a loop closure only).
constexpr std::uint32_t kMinObservers = 2;

class BundleAdjusterImpl : public BundleAdjuster {
 public:
  // The maximum distance is squared once, so later range checks compare against squaredNorm
  // without a square root; a distance of 20 gives 400.
  explicit BundleAdjusterImpl(const odometry::Parameters &parameters)
      : parameters(parameters.slam),
        maxPointDistanceSquared(parameters.odometry.triangulationMaxDistance *
                                parameters.odometry.triangulationMaxDistance),
        optimizer(MapOptimizer::create(parameters, 0)),
        mapSearch(MapSearch::create()),
        builder(MapSlice::Builder::create()) {}

  // The local run always solves and never stops at building alone.
  Status localBundleAdjustment(Map &map, std::int32_t minVariableKeyFrameId,
                               const WeightFunction &weight) override {
    return localRun(map, minVariableKeyFrameId, weight, false);
  }

  Status vioBundleAdjustment(Map &map, const std::vector<std::int32_t> &constantKeyFrameIds,
                             const WeightFunction &weight) override;

  Status globalBundleAdjustment(Map &map) override { return globalRun(map, false); }

  Status loopClosureBundleAdjustment(Map &map, const std::int32_t &keyFrameId) override;

  // Once set, this is never cleared, and from then on global runs no longer hold their first key
  // frame constant.
  void setExternalGauge() override { externalGauge = true; }

  bool isMapPointInSlice(std::int32_t id) const override { return builder->hasMapPoint(id); }
  // The constant-element answers come from the last successful build; a run that stops early
  // through tooSmall leaves the previous slice in place.
  bool isMapPointConstant(std::int32_t id) const override {
    return slice.constantElements.contains(Element{MapSlice::kMapPoint, id});
  }
  bool isKeyFrameInSlice(std::int32_t id) const override { return builder->hasKeyFrame(id); }
  bool isKeyFrameConstant(std::int32_t id) const override {
    return slice.constantElements.contains(Element{MapSlice::kKeyFrame, id});
  }
  // Global runs set gaugeKeyFrame to -1.
  bool isGaugeKeyFrame(std::int32_t id) const override { return id == slice.gaugeKeyFrame; }

  MapOptimizer &mapOptimizer() override { return *optimizer; }

  // Returns nullptr whenever the global run stops early, and otherwise returns a slice that is
  // built but not optimised.
  const MapSlice *buildGlobalSlice(Map &map) override {
    return globalRun(map, true) == 0 ? &slice : nullptr;
  }

  const Run &lastRun() const override { return run; }

 private:
  void startRun(const char *label) {
    run.label = label;
    // Status 1 stands until finish overwrites it, so an early return still reports a status.
    run.status = 1;
    run.removedMapPoints = 0;
    run.removedObservations = 0;
  }
  Status finish(Status status) {
    run.status = status;
    return status;
  }
  // Too small when either the key frame count or the map point count falls below its threshold.
  bool tooSmall() const {
    return builder->keyFrameCount() < parameters.baMinKeyFrames ||
           builder->mapPointCount() < parameters.minMapPoints;
  }
  void addCameras(const Map &map) {
    // Passes true while the map holds fewer than cameraCalibrationMinKeyFrames key frames; the VIO
    // and loop-closure runs always pass true.
    builder->addCameras(map.keyFrameCount() < parameters.cameraCalibrationMinKeyFrames);
  }

  Status globalRun(Map &map, bool buildOnly);
  Status localRun(Map &map, std::int32_t minVariableKeyFrameId, const WeightFunction &weight,
                  bool buildOnly);
  void chooseWindow(Map &map, std::int32_t minVariableKeyFrameId, const KeyFrame &newest);
  // Optimises the slice, writes it back and removes outliers.
  Status solveAndWriteBack(Map &map);
  void writeBack(Map &map);
  void removeOutliersAndUpdateDepths(Map &map);

  const odometry::SlamParameters &parameters;
  const double maxPointDistanceSquared;
  std::unique_ptr<MapOptimizer> optimizer;
  std::unique_ptr<MapSearch> mapSearch;
  bool externalGauge = false;
  MapSlice slice;
  std::unique_ptr<MapSlice::Builder> builder;
  IdSet touchedMapPoints;
  IdSet badMapPoints;
  IdSet vioKeyFrames;
  absl::flat_hash_map<std::pair<std::int32_t, std::int32_t>, util::SE3> mapToCamera;
  std::set<std::int32_t> candidateKeyFrames;
  std::vector<const KeyFrame *> chosenKeyFrames;
  MapSlice::WriteBackSettings writeBackSettings;
  Run run;
};

BundleAdjuster::Status BundleAdjusterImpl::globalRun(Map &map, bool buildOnly) {
  startRun("global BA");
  // The first key frame in map order is held constant only when nothing else fixes the gauge: no
  // external gauge on the adjuster or the map, and no landmarks.
  const bool fixGauge = !externalGauge && !map.hasExternalGauge() && map.landmarkCount() == 0;
  builder->reset(map);
  addCameras(map);
  bool first = true;
  for (const KeyFrame &keyFrame : map.keyFrames()) {
    builder->addKeyFrame(keyFrame.id);
    if (first && fixGauge) builder->setKeyFrameConstant(keyFrame.id, true);
    first = false;
  }
  builder->addMapPoints({false, kMinObservers, 0});
  if (tooSmall()) return finish(1);
  builder->build(slice);
  slice.firstFlag = false;
  slice.gaugeKeyFrame = -1;
  if (buildOnly) return finish(0);
  return finish(solveAndWriteBack(map));
}

BundleAdjuster::Status BundleAdjusterImpl::localRun(Map &map, std::int32_t minVariableKeyFrameId,
                                                    const WeightFunction &weight, bool buildOnly) {
  startRun("local BA");
  if (!parameters.localBundleAdjustment) return finish(1);
  // When the window would cover the whole map, the global run takes over and relabels `run` as
  // "global BA".
  if (parameters.localBaWholeMap || map.keyFrameCount() <= parameters.localBaWindow) {
    return globalRun(map, buildOnly);
  }
  builder->reset(map);
  addCameras(map);
  // Here keyFrameCount exceeds localBaWindow, so at least one key frame exists.
  const KeyFrame &newest = *map.keyFramesReversed().begin();
  chooseWindow(map, minVariableKeyFrameId, newest);
  if (weight) builder->keepBestMapPoints(parameters.baMaxMapPoints, weight);
  if (builder->mapPointCount() < parameters.minMapPoints) return finish(1);
  builder->removeWeakMapPoints(kMinObservers);
  if (tooSmall()) return finish(1);
  builder->build(slice);
  return finish(solveAndWriteBack(map));
}

void BundleAdjusterImpl::chooseWindow(Map &map, std::int32_t minVariableKeyFrameId,
                                      const KeyFrame &newest) {
  candidateKeyFrames.clear();
  chosenKeyFrames.clear();
  // The candidates are the key frames covisible with the newest; those later taken into the window
  // are erased from the set.
  mapSearch->findCovisibleKeyFrames(
      map, newest, [this](std::int32_t id) { candidateKeyFrames.insert(id); }, 1);

  // The window: the newest key frames, ended by one constant key frame.
  std::uint32_t constants = 0;
  std::uint32_t j = 0;
  for (const KeyFrame &keyFrame : map.keyFramesReversed()) {
    candidateKeyFrames.erase(keyFrame.id);
    chosenKeyFrames.push_back(&keyFrame);
    // The newest key frame is always variable because of j > 0. With localBaWindow 3, the three
    // newest are variable and the fourth becomes the constant end. If the map runs out first, no
    // constant is added and constants stays 0.
    if (j >= parameters.localBaWindow || (keyFrame.id < minVariableKeyFrameId && j > 0)) {
      builder->addConstantKeyFrame(keyFrame.id);
      constants = 1;
      break;
    }
    builder->addKeyFrame(keyFrame.id);
    builder->addObservedMapPoints(keyFrame.id);
    ++j;
  }

  // Constant neighbours until the slice covers localBaKeyFrames key frames:
  // alternately the one nearest to the newest key frame (odd counts) and the
  // one farthest from everything chosen (even counts), so that the fixed
  // part both anchors the window closely and spreads out.
  const std::size_t capacity = parameters.localBaKeyFrames;
  while (chosenKeyFrames.size() < capacity && !candidateKeyFrames.empty()) {
    std::int32_t pick = *candidateKeyFrames.begin();
    // When all remaining candidates fit, no scoring is done and they are taken in ascending id
    // order. With capacity 6, 4 chosen and 2 candidates, both are added.
    if (chosenKeyFrames.size() + candidateKeyFrames.size() > capacity) {
      // Odd counts minimise the squared distance to the newest key frame; even counts maximise the
      // least distance to any chosen key frame. After the window's constant (constants 1) the
      // nearest is taken, then the farthest. A window without a constant starts with the farthest.
      float best = constants % 2 == 1 ? std::numeric_limits<float>::infinity()
                                      : -std::numeric_limits<float>::infinity();
      for (const std::int32_t id : candidateKeyFrames) {
        const Eigen::Vector3d &position = map.keyFrame(id, true).mapPose.position;
        float value;
        if (constants % 2 == 1) {
          value = static_cast<float>((position - newest.mapPose.position).squaredNorm());
          if (value < best) {
            best = value;
            pick = id;
          }
        } else {
          value = std::numeric_limits<float>::infinity();
          for (const KeyFrame *chosen : chosenKeyFrames) {
            value = std::min(
                value, static_cast<float>((position - chosen->mapPose.position).squaredNorm()));
          }
          if (value > best) {
            best = value;
            pick = id;
          }
        }
      }
    }
    builder->addConstantKeyFrame(pick);
    candidateKeyFrames.erase(pick);
    chosenKeyFrames.push_back(&map.keyFrame(pick, true));
    ++constants;
  }
}

// Unlike the other runs, this solve has no writeBack step; outliers are still pruned unless the
// optimizer returns 2.
BundleAdjuster::Status BundleAdjusterImpl::vioBundleAdjustment(
    Map &map, const std::vector<std::int32_t> &constantKeyFrameIds, const WeightFunction &weight) {
  // Without key frames there is nothing to solve and no gauge to fix.
  if (map.keyFrameCount() == 0) {
    startRun("VIO BA");
    return finish(1);
  }
  // With no constants and no external gauge, this becomes a global run, which may fix the gauge
  // itself and is labelled "global BA".
  if (constantKeyFrameIds.empty() && !map.hasExternalGauge()) return globalRun(map, false);
  startRun("VIO BA");
  vioKeyFrames.clear();
  builder->reset(map);
  builder->addCameras(true);
  // Constant key frames are added first and marked, so the walk below skips them; their observed
  // map points are not added here.
  for (const std::int32_t id : constantKeyFrameIds) {
    builder->addConstantKeyFrame(id);
    vioKeyFrames.insert(id);
  }
  std::int32_t oldest = -1;
  for (const KeyFrame &keyFrame : map.keyFramesReversed()) {
    if (vioKeyFrames.contains(keyFrame.id)) continue;
    builder->addKeyFrame(keyFrame.id);
    builder->addObservedMapPoints(keyFrame.id);
    vioKeyFrames.insert(keyFrame.id);
    // The walk goes newest first, so `oldest` ends as the last variable key frame visited.
    oldest = keyFrame.id;
  }
  if (weight) builder->keepBestMapPoints(parameters.baMaxMapPoints, weight);
  builder->removeWeakMapPoints(2);
  if (tooSmall()) return finish(1);
  builder->build(slice);
  // This is reached only with an external gauge on the map; the oldest variable key frame then
  // becomes the slice's gauge.
  if (constantKeyFrameIds.empty()) {
    slice.gaugeKeyFrame = oldest;
    slice.firstFlag = false;
  }
  const Status status = optimizer->optimize(map, &slice);
  if (status != 2) removeOutliersAndUpdateDepths(map);
  return finish(status);
}

BundleAdjuster::Status BundleAdjusterImpl::loopClosureBundleAdjustment(
    Map &map, const std::int32_t &keyFrameId) {
  // Walks from the newest key frame down to keyFrameId, which becomes the constant end with its
  // observed points included. If that id is absent, every key frame stays variable.
  startRun("loop closure BA post");
  builder->reset(map);
  builder->addCameras(true);
  for (const KeyFrame &keyFrame : map.keyFramesReversed()) {
    builder->addObservedMapPoints(keyFrame.id);
    if (keyFrame.id == keyFrameId) {
      builder->addConstantKeyFrame(keyFrame.id);
      break;
    }
    builder->addKeyFrame(keyFrame.id);
  }
  builder->removeWeakMapPoints(parameters.loopClosureBaMinObservers);
  if (tooSmall()) return finish(1);
  builder->build(slice);
  return finish(solveAndWriteBack(map));
}

BundleAdjuster::Status BundleAdjusterImpl::solveAndWriteBack(Map &map) {
  const Status status = optimizer->optimize(map, &slice);
  // On status 2, neither write-back nor outlier removal happens, and the status is passed through.
  if (status == 2) return 2;
  writeBack(map);
  removeOutliersAndUpdateDepths(map);
  return status;
}

void BundleAdjusterImpl::writeBack(Map &map) {
  // The solve moved the sliced records in place; the write-back carries the
  // map points outside the slice along with the key frames that moved (from
  // their observed depth) and clamps the loop-closure weights.
  writeBackSettings.source = &map;
  writeBackSettings.destination = &map;
  writeBackSettings.minTranslation = 0;
  writeBackSettings.minRotationDegrees = 0;
  writeBackSettings.moveMapPointsRigidly = false;
  slice.writeBack(writeBackSettings);
}

void BundleAdjusterImpl::removeOutliersAndUpdateDepths(Map &map) {
  touchedMapPoints.clear();
  badMapPoints.clear();
  // First pass: each residual flagged as an outlier drops its observation, marks its map point for
  // the final check and is counted.
  optimizer->visitReprojectionResiduals(
      map, [&](std::int32_t keyFrameId, std::int32_t mapPointId, std::int32_t, bool outlier) {
        if (!outlier) return;
        map.removeObservation(keyFrameId, mapPointId);
        touchedMapPoints.insert(mapPointId);
        ++run.removedObservations;
      });

  // The map-to-camera transform of each (key frame, camera) pair, made once
  // per pass instead of once per observation.
  mapToCamera.clear();
  for (const Element &element : slice.elements) {
    // Map points deleted since the build are skipped.
    if (element.kind != MapSlice::kMapPoint || !map.hasMapPoint(element.id, true)) continue;
    const Eigen::Vector3d position = map.mapPoint(element.id, true).position;
    for (const std::int32_t keyFrameId : map.observers(element.id)) {
      MapPointObservation &observation = map.observation(keyFrameId, element.id);
      bool first = true;
      for (const CameraKeyPoint &keyPoint : observation.keyPoints) {
        // Each (key frame, camera) transform is computed on first use and reused for later key
        // points.
        const auto [entry, added] =
            mapToCamera.try_emplace(std::make_pair(keyFrameId, keyPoint.camera));
        if (added) {
          entry->second =
              map.camera(keyPoint.camera).pose * map.keyFrame(keyFrameId, true).mapPose.inverse();
        }
        const util::SE3 &toCamera = entry->second;
        const Eigen::Vector3d y = toCamera * position;
        // A point behind the camera (negative z) or beyond the maximum distance is marked bad.
        // Otherwise only the first key point of an observation without useDepth updates the depth,
        // using the full distance rather than z.
        if (y(2) < 0 || y.squaredNorm() > maxPointDistanceSquared) {
          badMapPoints.insert(element.id);
          touchedMapPoints.insert(element.id);
        } else if (first && !observation.useDepth) {
          observation.depth = static_cast<float>(y.norm());
        }
        first = false;
      }
    }
  }

  // Touched points already gone are only counted. Others are removed when they are bad or have
  // fewer observers than minMapPointObservers, where a negative threshold counts as 0. With a
  // threshold of 2, a point left with one observer is removed.
  for (const std::int32_t id : touchedMapPoints) {
    if (!map.hasMapPoint(id, true)) {
      ++run.removedMapPoints;
    } else if (map.observerCount(id) <
                   static_cast<std::size_t>(std::max(0, parameters.minMapPointObservers)) ||
               badMapPoints.contains(id)) {
      map.removeMapPoint(id, true);
      ++run.removedMapPoints;
    }
  }
}

}  // namespace

std::unique_ptr<BundleAdjuster> BundleAdjuster::create(const odometry::Parameters &parameters) {
  return std::make_unique<BundleAdjusterImpl>(parameters);
}

}  // namespace slam
