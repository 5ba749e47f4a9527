#include "slam/optimization/loop_closure_optimizer.h"

#include <algorithm>
#include <cmath>

#include "parameters/parameters.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/optimization/map_slice.h"

namespace slam {
namespace {

class LoopClosureOptimizerImpl : public LoopClosureOptimizer {
 public:
  LoopClosureOptimizerImpl(const odometry::Parameters &parameters, Deduplicator *deduplicator,
                           DebugPublisher *debugPublisher)
      : parameters(parameters.slam),
        optimizer(MapOptimizer::create(parameters, 1)),
        deduplicator(deduplicator),
        debugPublisher(debugPublisher),
        workMap(Map::create()),
        builder(MapSlice::Builder::create()) {
    writeBackSettings.minTranslation = 0;
    writeBackSettings.minRotationDegrees = 0;
    writeBackSettings.moveMapPointsRigidly = true;
  }

  bool optimizeWithLandmarks(Map &map, KeyFrame &, Stats &stats) override {
    builder->reset(map);
    builder->addCameras(true);
    builder->addKeyFrames(true);
    builder->build(slice);
    slice.copyToMap(map, *workMap);
    closingLoop = false;
    return optimizeAndCheck(map, true, stats);
  }

  bool closeLoop(Map &map, KeyFrame &current, KeyFrame &candidate, const util::SE3 *currentPose,
                 const std::vector<cv::DMatch> &matches, bool apply, std::int32_t maxIdSpan,
                 Stats &stats) override {
    if (debugPublisher != nullptr) stats.attempted = true;
    const bool connected = collectLoopChain(map, current, candidate, maxIdSpan);
    if (debugPublisher != nullptr) stats.chainLength = chain.size();
    // A key frame without a previous one is made while relocalising: the
    // chain cannot reach the candidate through it.
    if (!connected || chain.size() < 2) return false;
    const KeyFrame *end = chain.back();
    chain.pop_back();
    if (apply && chain.size() + 1 < parameters.loopClosureMinChain) return false;

    buildLoopSlice(map, current, candidate, *end, currentPose, matches);
    closingLoop = true;
    if (!optimizeAndCheck(map, apply, stats)) return false;
    if (currentPose != nullptr && apply) {
      current.mapPose.position = currentPose->position;
      current.mapPose.orientation = currentPose->orientation;
    }
    if (!matches.empty()) deduplicator->deduplicate(map, matches);
    return true;
  }

 private:
  // Walks back from `current`; false when it runs out of previous key frames
  // before it stops.
  bool collectLoopChain(Map &map, KeyFrame &current, const KeyFrame &candidate,
                        std::int32_t maxIdSpan) {
    chain.clear();
    KeyFrame *q = &current;
    while (true) {
      chain.push_back(q);
      KeyFrame *n = q->previous;
      if (n == nullptr) return false;
      if (!map.hasVioConstraint(n->id, q->id)) return true;
      if (n->id == candidate.id || (maxIdSpan > 0 && current.id > n->id + maxIdSpan)) {
        chain.push_back(n);
        return true;
      }
      q = n;
    }
  }

  void buildLoopSlice(Map &map, KeyFrame &current, const KeyFrame &candidate, const KeyFrame &end,
                      const util::SE3 *currentPose, const std::vector<cv::DMatch> &matches) {
    builder->reset(map);
    builder->addCameras(true);
    if (currentPose != nullptr) builder->addConstantKeyFrame(current.id);
    builder->addConstantKeyFrame(candidate.id);
    if (end.id != candidate.id) builder->addConstantKeyFrame(end.id);
    for (const KeyFrame *keyFrame : chain) builder->addKeyFrameIfAbsent(keyFrame->id);
    // Key frames that earlier loop closures linked to the chain hold it in
    // place where it was closed before.
    for (const KeyFrame *keyFrame : chain) {
      for (const LoopClosureLink &link : map.loopClosureLinks(keyFrame->id)) {
        if (!builder->hasKeyFrame(link.to)) builder->addConstantKeyFrame(link.to);
      }
    }
    builder->build(slice);
    slice.copyToMap(map, *workMap);

    if (currentPose == nullptr) {
      // The current key frame (and every chain key frame that sees them)
      // observes the matched old map points, which stay where they are.
      for (const cv::DMatch &match : matches) {
        const MapPointObservation &currentObservation = map.observation(current.id, match.queryIdx);
        const MapPoint &old = map.mapPoint(match.trainIdx, true);
        if (!workMap->hasMapPoint(old.id, true)) {
          workMap->addMapPoint(old.id) = old;
          slice.elements.push_back({MapSlice::kMapPoint, old.id});
          slice.constantElements.insert({MapSlice::kMapPoint, old.id});
        }
        for (const KeyFrame *keyFrame : chain) {
          if (slice.constantElements.contains({MapSlice::kKeyFrame, keyFrame->id})) continue;
          if (keyFrame->id == current.id) {
            MapPointObservation &copy = workMap->addObservation(current.id, old.id);
            copy = currentObservation;
            copy.mapPoint = old.id;
          } else if (const MapPointObservation *seen = map.findObservation(keyFrame->id, old.id)) {
            workMap->addObservation(keyFrame->id, old.id) = *seen;
          }
        }
      }
    } else {
      KeyFrame &work = workMap->keyFrame(current.id, true);
      work.mapPose.position = currentPose->position;
      work.mapPose.orientation = currentPose->orientation;
    }
  }

  bool optimizeAndCheck(Map &map, bool writeBack, Stats &stats) {
    for (KeyFrame &keyFrame : workMap->keyFrames()) keyFrame.vioPrior = false;
    if (optimizer->optimize(*workMap, &slice) == 2) {
      if (debugPublisher != nullptr) stats.optimizationFailed = true;
      return false;
    }
    if (!checkGravityDirections(stats)) return false;
    const bool linksValid = checkOdometryLinksAreValid();
    stats.chainSquaredError = chainSquaredError;
    if (!linksValid) {
      if (debugPublisher != nullptr) stats.odometryLinksInvalid = true;
      return false;
    }
    // Each link may bend within its own uncertainty, yet a false loop spreads
    // a correction of metres over enough links to pass them one by one. The
    // solve spreads a loop's correction over the chain so as to minimise the
    // links' summed squared Mahalanobis distances, and that minimum is the
    // squared Mahalanobis distance of the whole correction against the
    // chain's accumulated uncertainty: one six-degree-of-freedom test, like
    // that of a single link, with the same threshold.
    if (closingLoop && !(chainSquaredError <= parameters.poseGraphOutlierThreshold)) {
      if (debugPublisher != nullptr) stats.odometryLinksInvalid = true;
      return false;
    }
    if (parameters.useLandmarks && !enoughLandmarkInliers()) return false;
    // A loop's correction is where the map now knows its key frames to be:
    // the odometry prior must not pull them back towards their drifted
    // poses.
    writeBackSettings.carryOdometryPoses = closingLoop;
    writeBackSettings.source = workMap.get();
    writeBackSettings.destination = &map;
    if (writeBack) slice.writeBack(writeBackSettings);
    return true;
  }

  // The largest change of a variable key frame's vertical, seen from its
  // body, between its odometry and its solved map orientation.
  bool checkGravityDirections(Stats &stats) {
    const Eigen::Vector3f down(0, 0, -1);
    float smallestCosine = 1.0f;
    for (const KeyFrame &keyFrame : workMap->keyFrames()) {
      if (slice.constantElements.contains({MapSlice::kKeyFrame, keyFrame.id})) continue;
      const Eigen::Vector3f solved = keyFrame.mapPose.orientation.cast<float>().conjugate() * down;
      const Eigen::Vector3f odometry =
          keyFrame.odometryPose.orientation.cast<float>().conjugate() * down;
      smallestCosine = std::min(smallestCosine, solved.dot(odometry));
    }
    const double degrees =
        std::acos(std::max(-1.0, static_cast<double>(smallestCosine))) * 57.29577951308232;
    stats.maxTiltDegrees = degrees;
    return !(degrees > parameters.maxLoopClosureTilt);
  }

  bool checkOdometryLinksAreValid() {
    int invalid = 0;
    chainSquaredError = 0.0;
    optimizer->visitVioResiduals(*workMap,
                                 [&](std::int32_t, std::int32_t, double squaredError, bool valid) {
                                   if (!valid) ++invalid;
                                   chainSquaredError += squaredError;
                                 });
    return invalid == 0;
  }

  bool enoughLandmarkInliers() {
    std::uint32_t inliers = 0;
    optimizer->visitLandmarkResiduals(*workMap, [&](std::int32_t, std::int32_t, bool outlier) {
      if (!outlier) ++inliers;
    });
    return inliers >= parameters.landmarkMinObservations;
  }

  const odometry::SlamParameters &parameters;
  std::unique_ptr<MapOptimizer> optimizer;
  Deduplicator *deduplicator;
  DebugPublisher *debugPublisher;
  std::vector<KeyFrame *> chain;
  // The squared Mahalanobis distances of the last solve's odometry
  // constraints, summed.
  double chainSquaredError = 0.0;
  // The solve closes a loop (not the landmark mode's whole-map solve).
  bool closingLoop = false;
  MapSlice slice;
  std::unique_ptr<Map> workMap;
  MapSlice::WriteBackSettings writeBackSettings;
  std::unique_ptr<MapSlice::Builder> builder;
};

}  // namespace

std::unique_ptr<LoopClosureOptimizer> LoopClosureOptimizer::create(
    const odometry::Parameters &parameters, Deduplicator *deduplicator,
    DebugPublisher *debugPublisher) {
  return std::make_unique<LoopClosureOptimizerImpl>(parameters, deduplicator, debugPublisher);
}

}  // namespace slam
