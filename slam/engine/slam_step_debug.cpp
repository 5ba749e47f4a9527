// What the mapping step reports to the debug publisher after every step: the
// whole map with the new key frame's neighbourhood, the loop search and the
// registrations it ran.

#include "slam/engine/slam_step.h"

namespace slam {
namespace {

using Flags = DebugPublisher::KeyFrameFlags;

// Every flag set; used for the marker drawn at the pose that re-recognition found for the new key
// frame.
Flags allFlags() { return Flags().set(); }

}  // namespace

// Runs after each step. It returns at once without a publisher, and otherwise always sends the
// summary, but walks the whole map only when the publisher asks for it. The re-recognition result
// is emptied afterwards, so a step whose search leaves it untouched does not report the previous
// step's match again.
void SyncSlamImpl::publishDebugMap(const KeyFrame &kf, const ICP::Result *icpResult,
                                   const LoopClosureResult &loop) {
  if (!debugPublisher) return;
  DebugPublisher &publisher = *debugPublisher;
  DebugPublisher::StepSummary summary;
  summary.keyFrames = map->keyFrameCount();
  // Non-zero only after a loaded map, when the session's ids start above the loaded ones. Counting
  // from the newest key frame down to the first id below that start, 45 key frames with loaded ids
  // 0 to 39 give a session count of 5 and 40 loaded.
  if (firstSessionKeyFrameId > 0) {
    // The session's key frames come after the loaded ones.
    std::size_t session = 0;
    for (const KeyFrame &keyFrame : map->keyFramesReversed()) {
      if (keyFrame.id < firstSessionKeyFrameId) break;
      ++session;
    }
    summary.loadedKeyFrames = summary.keyFrames - session;
  }
  summary.mapPoints = map->mapPointCount();
  // Either kind of loop counts here, while the recognition stats below record only the regular
  // one.
  summary.loopClosed = loop.found || loop.proximityFound;
  publisher.publishStepSummary(summary);
  if (publisher.wantsMap()) publishMap(publisher, kf, icpResult, loop);

  reRecognitionResult.matchedKeyFrame = nullptr;
  reRecognitionResult.matches.clear();
  reRecognitionResult.ransacResult.debug.clear();
}

void SyncSlamImpl::publishMap(DebugPublisher &publisher, const KeyFrame &kf,
                              const ICP::Result *icpResult, const LoopClosureResult &loop) {
  publisher.beginMap();

  // Refilled on every publish: the point ids the search reports around the new key frame, tested
  // for each map point below.
  localMapPoints.clear();
  mapSearch->findSecondNeighborMapPoints(
      *map, kf, [this](std::int32_t id) { localMapPoints.insert(id); }, false, 1);
  // Sent with -2 instead of the key frame's id, the same value the recognition pose below uses.
  publisher.publishKeyFrame(-2, kf.time, kf.odometryPose.toMatrix(),
                            Flags().set(DebugPublisher::kKeyFrameOdometryPose));

  reRecognitionResult.stats.loopClosed = loop.found;
  publisher.publishRecognitionDebug(reRecognitionResult.ransacResult.debug,
                                    reRecognitionResult.stats);
  // The link needs both key frames still in the map, since the new one may have been discarded.
  // The recognised pose is drawn either way.
  if (const KeyFrame *matched = reRecognitionResult.matchedKeyFrame) {
    if (map->findKeyFrame(matched->id, false) && map->findKeyFrame(kf.id, false)) {
      publisher.publishKeyFrameLink(kf.id, matched->id, DebugPublisher::kRecognitionLink);
    }
    publisher.publishKeyFrame(-2, kf.time, reRecognitionResult.pose.toMatrix(), allFlags());
  }

  for (const KeyFrame &keyFrame : map->keyFrames()) {
    Flags flags;
    flags.set(DebugPublisher::kKeyFrameInSlice, bundleAdjuster->isKeyFrameInSlice(keyFrame.id));
    flags.set(DebugPublisher::kKeyFrameConstant, bundleAdjuster->isKeyFrameConstant(keyFrame.id));
    flags.set(DebugPublisher::kKeyFrameGauge, bundleAdjuster->isGaugeKeyFrame(keyFrame.id));
    publishDebugKeyFrame(keyFrame, flags);
  }
  // A key frame the step dropped is still drawn, marked as discarded, so that it is not lost from
  // view.
  if (!map->findKeyFrame(kf.id, false)) {
    publishDebugKeyFrame(kf, Flags().set(DebugPublisher::kKeyFrameDiscarded));
  }

  // The key frame's observations, as a set of its map points: the same
  // answers as the map's table of every observation, from a set that stays in
  // cache.
  publishedKeyFramePoints.clear();
  // Copied into a set so that each map point below takes a single membership test.
  const std::vector<std::int32_t> &ownPoints = map->keyFrameMapPoints(kf.id);
  publishedKeyFramePoints.insert(ownPoints.begin(), ownPoints.end());
  for (const MapPoint &point : map->mapPoints()) {
    const std::int32_t id = point.id;
    int flags = 0;
    // A point seen by fewer than two key frames is flagged.
    if (map->observerCount(id) < 2) flags |= DebugPublisher::kMapPointFewObservers;
    if (bundleAdjuster->isMapPointInSlice(id)) flags |= DebugPublisher::kMapPointInSlice;
    if (bundleAdjuster->isMapPointConstant(id)) flags |= DebugPublisher::kMapPointConstant;
    if (map->hasDescriptors(id)) flags |= DebugPublisher::kMapPointHasDescriptors;
    if (publishedKeyFramePoints.contains(id)) flags |= DebugPublisher::kMapPointSeenByNewKeyFrame;
    if (localMapPoints.contains(id)) flags |= DebugPublisher::kMapPointInLocalMap;
    if (keyFrameCreator->debugMatchFlag(id)) flags |= DebugPublisher::kMapPointCreatorFlag;
    if (reRecognition->debugMatchFlag(id)) flags |= DebugPublisher::kMapPointRecognitionFlag;
    if (poseOptimizer->isOutlier(id)) flags |= DebugPublisher::kMapPointPoseOptimizerOutlier;
    publisher.publishMapPoint(id, point.position, flags);
  }

  // The base undoes the registration, so base times the ICP transform lands on the key frame's map
  // pose. With the transform T, kf.mapPose·T⁻¹·T gives kf.mapPose.
  if (icpResult) {
    publishIcp(&DebugPublisher::publishVioIcp, kf.mapPose * icpResult->transform.inverse(),
               *icpResult);
  }
  // The loop registration is drawn from the matched key frame's pose, and only when it yielded a
  // relative pose.
  if (loop.hasRelativePose && loop.matchKeyFrame) {
    publishIcp(&DebugPublisher::publishLoopClosureIcp, loop.matchKeyFrame->mapPose, loop.icp);
  }
  // The proximity registration is drawn only when it was attempted and both of its clouds exist.
  if (loop.proximityAttempted && loop.proximityKeyFrame && loop.proximityIcp.cloudA &&
      loop.proximityIcp.cloudB) {
    publishIcp(&DebugPublisher::publishProximityIcp, loop.proximityKeyFrame->mapPose,
               loop.proximityIcp);
  }
  for (const Landmark &landmark : map->landmarks()) {
    publisher.publishLandmark(landmark.pose.toMatrix());
  }
  publisher.endMap();
}

// The member pointer picks the channel. Each channel receives the base composed with the odometry
// guess, the base composed with the registered transform, and the base itself, with cloud B before
// cloud A. It dereferences the publisher unchecked, so it runs only from publishMap, after the
// null check.
void SyncSlamImpl::publishIcp(
    void (DebugPublisher::*publish)(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                                    const Eigen::Matrix4d &,
                                    const std::shared_ptr<const util::PointCloud> &,
                                    const std::shared_ptr<const util::PointCloud> &),
    const util::SE3 &base, const ICP::Result &icp) {
  (debugPublisher->*publish)(icp.success, (base * icp.odometryTransform).toMatrix(),
                             (base * icp.transform).toMatrix(), base.toMatrix(), icp.cloudB,
                             icp.cloudA);
}

// Also reached only after the publisher has been checked.
void SyncSlamImpl::publishDebugKeyFrame(const KeyFrame &keyFrame, Flags flags) {
  DebugPublisher &publisher = *debugPublisher;
  publisher.publishKeyFrame(keyFrame.id, keyFrame.time, keyFrame.mapPose.toMatrix(), flags);
  if (keyFrame.previous) {
    publisher.publishKeyFrameLink(keyFrame.id, keyFrame.previous->id, DebugPublisher::kChainLink);
  }
  mapSearch->findCovisibleKeyFrames(
      *map, keyFrame,
      [&](std::int32_t id) {
        // Only the lower id starts a link, so a covisible pair such as 3 and 7, when both are
        // visited, is sent once, from 7.
        if (id < keyFrame.id) {
          publisher.publishKeyFrameLink(id, keyFrame.id, DebugPublisher::kCovisibilityLink);
        }
      },
      1);
  if (keyFrame.pointCloud) publisher.publishPointCloud(keyFrame.id, keyFrame.pointCloud);
  // Each loop-closure link is drawn between the map-pose positions of its two key frames, with its
  // weight.
  for (const LoopClosureLink &link : map->loopClosureLinks(keyFrame.id)) {
    publisher.publishLoopClosureLink(map->keyFrame(link.from, true).mapPose.position,
                                     map->keyFrame(link.to, true).mapPose.position, link.weight);
  }
  for (const KeyFrameAttachment &attachment : map->attachments(keyFrame.id)) {
    // Only pose-prior attachments are drawn, at the key frame's map pose.
    if (attachment.kind == KeyFrameAttachment::kPosePrior) {
      publisher.publishPosePrior(attachment, keyFrame.mapPose.toMatrix());
    }
  }
  // Each observation pairs the observed landmark's pose with the pose that the key frame recorded
  // for it.
  for (const LandmarkObservation &observation : map->keyFrameLandmarkObservations(keyFrame.id)) {
    publisher.publishLandmarkObservation(map->landmark(observation.landmark).pose.toMatrix(),
                                         observation.pose.toMatrix());
  }
}

}  // namespace slam
