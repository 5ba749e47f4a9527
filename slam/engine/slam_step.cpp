// The mapping step: one key-frame candidate in, one key frame of the map and
// one Result out.

#include "slam/engine/slam_step.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>

#include "reconstruction/reconstruction.h"
#include "slam/engine/mapper.h"
#include "slam/map/frame_set_access.h"
#include "slam/recognition/map_alignment.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/depth_frame.h"
#include "util/logging.h"
#include "util/timing_holders.h"

namespace slam {
namespace {

// The odometry constraint from a to c that replaces a -> b -> c when key
// frame b leaves the map: the motions composed, the uncertainties summed.
void mergeVioConstraints(std::int32_t a, std::int32_t b, std::int32_t c, Map &map) {
  // Both constraints are copied out before any removal, because the removals below take them out
  // of the map. Key frame b goes only after its two constraints are gone.
  const VioConstraint ab = map.vioConstraint(a, b);
  const VioConstraint bc = map.vioConstraint(b, c);
  map.removeVioConstraint(a, b);
  map.removeVioConstraint(b, c);
  map.removeKeyFrame(b, false);
  Uncertainty sum = ab.uncertainty();
  const Uncertainty second = bc.uncertainty();
  // The sum is element by element. For example, ab with 0.1 in every entry and bc with 0.2 in
  // every entry gives 0.3 in every entry of the merged constraint. The loop assumes that both
  // uncertainties have the same size.
  for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += second[k];
  // The a-to-b motion happens first, so it sits on the right of the product: bc * ab. The new
  // a-to-c entry is filled through the reference that addVioConstraint returns.
  map.addVioConstraint(a, c) = VioConstraint(bc.relativePose() * ab.relativePose(), sum);
}

// The viewing direction of a map pose: the camera's z axis in the map.
Eigen::Vector3f viewingDirection(const util::SE3 &pose) {
  // Column 2 of the rotation matrix is the camera's z axis expressed in map coordinates. It is
  // cast to float for the dot products in keyFrameDecision.
  return pose.rotationMatrix().col(2).cast<float>();
}

// Moves a result filled from the map by the rigid change the map then took,
// so that it reports the map as the step leaves it.
void moveResult(const util::Transform &change, Slam::Result &result) {
  // A point at p in the old map sits at change * p in the new one, so old coordinates are the
  // inverse change applied to new ones. A world-to-camera matrix therefore takes the inverse
  // change on its right.
  const Eigen::Matrix4d inverseChange = change.inverse().toMatrix();
  for (Slam::Result::KeyFrame &keyFrame : result.keyFrames) {
    keyFrame.worldToCamera = keyFrame.worldToCamera * inverseChange;
  }
  // Map points are moved forward by the change itself, the opposite side from the poses above.
  for (Slam::Result::MapPoint &point : result.mapPoints) point.position = change * point.position;
}

}  // namespace

bool SyncSlamImpl::process(const Slam::Input &input, Slam::Result &result) {
  if (util::TimingStatistics *timing = util::timingStatistics(util::TimingSlot::Slam)) {
    timing->nextFrame();
  }
  result.clear();
  // The pose trail must not be empty: the first Result entry is seeded from its front.
  ORVANDEL_CHECK(!input.poseTrail.empty());
  {
    // This seeded entry is the one that fillResult overwrites when tracking fails. When tracking
    // succeeds, fillResult clears the list and rebuilds it.
    Slam::Result::KeyFrame first;
    first.frameNumber = input.frameNumber;
    first.worldToCamera = input.poseTrail.front().pose;
    first.time = input.poseTrail.front().time;
    result.keyFrames.push_back(first);
  }
  if (input.externalPoseActive) bundleAdjuster->setExternalGauge();

  // The new key frame is only staged here. It is either committed when kept or discarded at the
  // end of the step, so kf points at the staging key frame until the commit.
  keyFrameCreator->createKeyFrame(*map, input, !localization.localized);
  KeyFrame *kf = map->stagingKeyFrame();
  KeyFrame *previous = kf->previous;
  const tracker::FrameSet &frameSet = *input.frameSet;

  // Both branches copy the cloud, so the key frame holds its own cloud rather than sharing the
  // depth frame's or the input's.
  if (!usePointCloudInput && frameHasDepth(frameSet, cameraFrames)) {
    const std::shared_ptr<tracker::DepthFrame> depth = frameDepth(frameSet, cameraFrames);
    const std::shared_ptr<util::PointCloud> cloud = depth ? depth->getPointCloud() : nullptr;
    if (cloud) kf->pointCloud = std::make_shared<util::PointCloud>(*cloud);
  } else if (usePointCloudInput && !input.pointCloud.points.empty()) {
    kf->pointCloud = std::make_shared<util::PointCloud>(input.pointCloud);
  }
  if (parameters.useAprilTags && aprilTag) aprilTag->process(frameSet, *map);

  // ICP against the previous key frame refines the odometry's motion.
  const bool icpRan = icp && parameters.icpEnabled && kf->pointCloud;
  // Refining against the previous key frame needs that key frame to exist and to have a cloud of
  // its own.
  const bool icpWithPrevious =
      icpRan && previous && previous->pointCloud && parameters.icpWithPreviousKeyFrame;
  ICP::Result r;
  if (icpWithPrevious) {
    r = icp->refineVioTransform(*map, *previous, *kf);
    if (r.success) {
      VioConstraint &constraint = map->vioConstraint(previous->id, kf->id);
      // The constraint keeps its uncertainty and takes the inverse of the ICP transform as its
      // motion. The key frame's pose is chained from the previous pose by the transform itself.
      constraint = VioConstraint(r.transform.inverse(), constraint.uncertainty());
      kf->mapPose = previous->mapPose * r.transform;
      result.icpApplied = true;
    }
  }

  // This assumes the map holds at least one camera.
  const Camera &firstCamera = *map->cameras().begin();
  const cv::Mat *image = frameGrayImage(frameSet, 0, cameraFrames);
  const bool needsRelocalization =
      parameters.useLandmarks ? !landmarkLocalizer->isLocalized() : !localization.localized;
  // Only the not-relocalizing branch reads this flag. It excludes externally posed input, an
  // unplaced map, a loaded fixed map, and runs with loop closure switched off.
  const bool searchAllowed = !input.externalPoseActive && localization.localized &&
                             !(localization.mapLoaded && parameters.fixedMap) &&
                             parameters.loopClosure;
  bool trackingOk = true;
  bool keep = true;
  // These members are reset at the start of every step, because the helpers below set them.
  mapChanged = false;
  landmarkLocalized = false;
  LoopClosureResult loop;

  if (needsRelocalization) {
    if (parameters.useLandmarks) {
      landmarkLocalized = landmarkLocalizer->localize(*map, reRecognitionResult);
    } else {
      // A failed relocalization clears keep. The staged key frame is then never committed and is
      // discarded at the end of the step.
      keep = relocalize(*kf, firstCamera, icpRan, image, loop);
    }
  } else {
    if (searchAllowed) {
      if (parameters.useLandmarks) {
        landmarkLocalized = landmarkLocalizer->localize(*map, reRecognitionResult);
        if (!landmarkLocalized && landmarkLocalizer->shouldResetMap(*map)) {
          // Too many failed landmark solves: the map starts afresh with this
          // input.
          map->clear();
          // The second pass reruns the whole step on the cleared map, starting from result.clear,
          // and its return value becomes this call's return value.
          return process(input, result);
        }
      } else {
        closeLoops(*kf, firstCamera, image, icpRan, loop);
      }
    }
    // Tracking against the local map runs only when no loop, proximity closure or landmark solve
    // has already placed the key frame in this step.
    if (!loop.found && !loop.proximityFound && !landmarkLocalized && parameters.localMapTracking) {
      // A successful ICP refinement hands its pose to the optimiser with the flag set. Otherwise
      // the full local-map tracking runs, which also checks the point count.
      if (icpWithPrevious && r.success) {
        trackingOk = poseOptimizer->optimize(*map, *kf, true);
      } else {
        trackingOk = localMapTracking(*kf, false);
        if (image) {
          publishImage(DebugPublisher::kLocalMapTracking,
                       [&] { return poseOptimizer->visualize(*map, *image, *kf); });
        }
      }
      // Success resets both failure counters, so failures are only counted while they happen one
      // after another.
      if (trackingOk) {
        localization.localized = localization.everLocalized = true;
        localization.trackingFailures = localization.recognitionMisses = 0;
      } else if (localization.mapLoaded && parameters.fixedMap) {
        if (++localization.trackingFailures >= parameters.maxTrackingFailures) {
          // Lost in the fixed map: back to relocalisation.
          localization.localized = false;
          // The previous key frame is removed, and its odometry constraints are merged into the
          // staged one when they exist. previous is then cleared so that the later keep-or-drop
          // step never touches it.
          if (previous) dropKeyFrame(kf->id, *previous);
          previous = nullptr;
          keep = false;
          trackingOk = false;
        }
      }
    }
  }

  if (keep) {
    // kf is re-pointed at the committed key frame, and the rest of the step works on that one.
    kf = &map->commitKeyFrame();
    // With this option only the newest key frame keeps its odometry prior, because the flag is
    // cleared on its predecessor.
    if (parameters.vioAbsolutePriorNewestOnly && kf->vioPrior && kf->previous) {
      kf->previous->vioPrior = false;
    }
    if (!parameters.fixedMap) {
      // Multiway registration follows either kind of closure. Global adjustment follows only a
      // visual loop; every other kept step gets local adjustment.
      if (parameters.multiwayAfterLoopClosure && (loop.found || loop.proximityFound) &&
          multiwayRegistration) {
        multiwayRegistration->run(*map);
      }
      if (parameters.globalBaAfterLoopClosure && loop.found) {
        bundleAdjuster->globalBundleAdjustment(*map);
      } else {
        bundleAdjuster->localBundleAdjustment(*map, -1, {});
      }
    }
  }

  // The Result is filled before the culling, dropping and alignment below. That is why the
  // alignment turn is applied to the Result afterwards.
  fillResult(*kf, result, trackingOk);

  if (keep) {
    if (previous) {
      mapCulling->cullKeyFrameMapPoints(*map, *previous);
      // The previous key frame is judged only now, once its successor is committed. In a fixed map
      // it is always dropped.
      if (parameters.fixedMap || !keyFrameDecision(*previous)) {
        mapChanged = true;
        dropKeyFrame(kf->id, *previous);
      } else {
        mapCulling->cullMap(*map);
      }
    }
    if (!parameters.fixedMap && !parameters.useLandmarks && !parameters.useAbsolutePosePrior) {
      // The count rises on every kept step that reaches this point. With mapAlignmentKeyFrames set
      // to 10, the steps that read n = 0 to 10 (eleven of them) may align.
      const std::uint64_t n = alignmentCount++;
      util::Transform turn;
      if (n <= parameters.mapAlignmentKeyFrames &&
          alignMapToOdometry(*map, true, parameters.mapAlignmentMinAngle, &turn)) {
        mapChanged = true;
        // The result was filled before the turn: outputs aligned to the
        // pose the map has already left would take the turn as a change at
        // the next result.
        moveResult(turn, result);
      }
    }
    // The creator receives the committed pose, and it is told whether any step above moved or
    // changed the map.
    if (!input.externalPoseActive) keyFrameCreator->updateCorrection(kf->mapPose, mapChanged);
    if (mapper) mapper->addKeyFrame(*kf, frameSet);
  }

  // endStep runs whether or not the key frame is kept.
  keyFrameCreator->endStep();
  // The debug map is published while a discarded key frame still exists, because kf may point at
  // the staging key frame that is dropped next.
  publishDebugMap(*kf, icpWithPrevious ? &r : nullptr, loop);
  if (!keep) map->discardKeyFrame();

  result.mesh = reconstruction ? reconstruction->getMesh() : nullptr;
  if (mapper) {
    mapper->updateMap(*map);
    mapper->setMesh(result.mesh);
    mapper->triggerCallback(false);
  }
  // The step reports success in every case. Localization and tracking outcomes travel in the
  // Result instead.
  return true;
}

void SyncSlamImpl::publishImage(int channel, const std::function<cv::Mat()> &make) {
  // The image is made only for a publisher that wants it.
  if (debugPublisher && debugPublisher->wants(channel)) {
    // make() is called only after wants() agrees, so an unwanted visualisation costs nothing.
    publishDebugImage(debugPublisher, channel, make());
  }
}

bool SyncSlamImpl::relocalize(KeyFrame &kf, const Camera &firstCamera, bool icpRan,
                              const cv::Mat *image, LoopClosureResult &loop) {
  // The starting pose is kept so that a failed verification leaves the key frame where the
  // odometry put it.
  const util::SE3 saved = kf.mapPose;
  // With ICP relocalization on, a recognised key frame is refined by ICP and its pose is adopted
  // on success. Without a recognised key frame, or with the option off, local-map tracking at the
  // relocalization threshold decides.
  auto verify = [&]() {
    util::SE3 refined;
    if (icpRan && parameters.icpRelocalization) {
      loop.hasRelativePose = true;
      const bool ok = reRecognitionResult.matchedKeyFrame ? refineCandidate(kf, loop, refined)
                                                          : localMapTracking(kf, true);
      if (ok && reRecognitionResult.matchedKeyFrame) kf.mapPose = refined;
      return ok;
    }
    loop.hasRelativePose = false;
    return localMapTracking(kf, true);
  };

  bool success = false;
  // Matching against the map is tried only after the key frame has been placed once. An empty
  // match set counts as one recognition miss.
  if (localization.everLocalized) {
    reRecognition->matchMapPointsOutsideLocalMap(*map, kf, firstCamera, false, true,
                                                 reRecognitionResult);
    if (reRecognitionResult.matches.empty()) {
      ++localization.recognitionMisses;
    } else {
      localization.recognitionMisses = 0;
      if (image) {
        publishImage(DebugPublisher::kReRecognition,
                     [&] { return reRecognition->visualize(*image); });
      }
      mergeRecognizedPoints();
      success = verify();
    }
  }
  // The single-shot localizer runs when the key frame was never placed, or after repeated misses.
  // For example, with maxTrackingFailures set to 3, it runs from the third straight miss on.
  if (!success && (!localization.everLocalized ||
                   localization.recognitionMisses >= parameters.maxTrackingFailures)) {
    if (localizer->localize(*map, firstCamera, reRecognitionResult)) {
      mergeRecognizedPoints();
      if (image) {
        publishImage(DebugPublisher::kSingleShotLocalizer,
                     [&] { return localizer->visualize(*image); });
      }
      success = verify();
    }
  }
  if (!success) {
    // The saved pose is restored so that nothing a failed verification wrote to the pose survives.
    kf.mapPose = saved;
    return false;
  }
  // Success marks the map as changed and resets both counters, as successful tracking does.
  mapChanged = true;
  localization.localized = localization.everLocalized = true;
  localization.trackingFailures = localization.recognitionMisses = 0;
  return true;
}

// A fixed map keeps its points as they are: the key frame's points go into
// the recognised ones (which also places the key frame against the map's own
// points when it is tracked), never the other way.
void SyncSlamImpl::mergeRecognizedPoints() {
  if (parameters.fixedMap) {
    deduplicator->mergeIntoOld(*map, reRecognitionResult.matches);
  } else {
    deduplicator->deduplicate(*map, reRecognitionResult.matches);
  }
}

// Callers reach this only with a matched key frame in the re-recognition result. The ICP starts
// from the pose that recognition estimated.
bool SyncSlamImpl::refineCandidate(KeyFrame &kf, LoopClosureResult &loop, util::SE3 &pose) {
  const KeyFrame &matched = map->keyFrame(reRecognitionResult.matchedKeyFrame->id, false);
  loop.icp = icp->refineLoopClosureTransform(*map, matched, kf, reRecognitionResult.pose);
  // The refined pose is the matched key frame's map pose followed by the ICP transform. It is
  // written only when the ICP succeeds.
  if (loop.icp.success) pose = matched.mapPose * loop.icp.transform;
  return loop.icp.success;
}

void SyncSlamImpl::closeLoops(KeyFrame &kf, const Camera &firstCamera, const cv::Mat *image,
                              bool icpRan, LoopClosureResult &loop) {
  searchLoopClosure(kf, firstCamera, image, icpRan, loop);
  if (loop.found) {
    mapChanged = true;
    if (parameters.addLoopClosureLinks) {
      // Without ICP, the link takes the relative pose of the two key frames as the loop closure
      // has just left them.
      const util::SE3 relative = loop.hasRelativePose
                                     ? loop.icp.transform
                                     : loop.matchKeyFrame->mapPose.inverse() * kf.mapPose;
      addLoopClosureLink(kf, *loop.matchKeyFrame, relative);
    }
    return;
  }
  // A proximity closure is tried only when no visual loop was found.
  if (icpRan && parameters.icpProximityLoopClosure) {
    loop.proximityAttempted = true;
    detectProximity(kf, loop);
  }
}

void SyncSlamImpl::searchLoopClosure(KeyFrame &kf, const Camera &firstCamera, const cv::Mat *image,
                                     bool icpRan, LoopClosureResult &loop) {
  if (debugPublisher) debugPublisher->setStage(DebugPublisher::kLoopSearchStarted);
  reRecognition->matchMapPointsOutsideLocalMap(*map, kf, firstCamera, false, true,
                                               reRecognitionResult);
  // Without matches, the step leaves the loop search with the started stage and no loop.
  if (reRecognitionResult.matches.empty()) return;
  if (image) {
    publishImage(DebugPublisher::kReRecognition, [&] { return reRecognition->visualize(*image); });
  }
  // A failed ICP refinement below ends the search without a loop and without a closing stage.
  if (!parameters.loopClosure || !reRecognitionResult.matchedKeyFrame) return;
  KeyFrame &matched = map->keyFrame(reRecognitionResult.matchedKeyFrame->id, false);
  loop.matchKeyFrame = &matched;
  util::SE3 refined;
  const util::SE3 *refinedPose = nullptr;
  if (icpRan && parameters.icpRelocalization) {
    loop.hasRelativePose = true;
    if (!refineCandidate(kf, loop, refined)) return;
    refinedPose = &refined;
  }
  // A visual loop closure corrects the whole chain back to the recognised
  // key frame: its id span is not bounded.
  loop.found =
      loopClosureOptimizer->closeLoop(*map, kf, matched, refinedPose, reRecognitionResult.matches,
                                      true, 0, reRecognitionResult.stats);
  if (debugPublisher) {
    debugPublisher->setStage(loop.found ? DebugPublisher::kLoopFound
                                        : DebugPublisher::kLoopSearchWithoutLoop);
  }
}

void SyncSlamImpl::detectProximity(KeyFrame &kf, LoopClosureResult &loop) {
  // The ICP chooses the nearby key frame and writes it into loop.proximityKeyFrame.
  loop.proximityIcp = icp->proximityDetection(*map, loop.proximityKeyFrame, kf);
  if (!loop.proximityIcp.success || !loop.proximityKeyFrame) {
    // proximityAttempted is cleared again when no usable candidate came back.
    loop.proximityAttempted = false;
    return;
  }
  const util::SE3 pose = loop.proximityKeyFrame->mapPose * loop.proximityIcp.transform;
  // The proximity closure's statistics go to a scratch object, so the step's statistics remain
  // those of the visual search.
  DebugPublisher::CurrentLoopClosureStats scratch;
  loop.proximityFound = loopClosureOptimizer->closeLoop(
      *map, kf, *loop.proximityKeyFrame, &pose, {}, true,
      static_cast<std::int32_t>(parameters.icpLoopClosureMaxSpan), scratch);
  if (!loop.proximityFound) return;
  mapChanged = true;
  if (parameters.addLoopClosureLinks) {
    addLoopClosureLink(kf, *loop.proximityKeyFrame, loop.proximityIcp.transform);
  }
}

// The link's uncertainty is that of the odometry's motion into the new key
// frame, scaled: without a previous key frame there is none, and no link.
Uncertainty SyncSlamImpl::linkUncertainty(const KeyFrame &kf) const {
  // The caller guarantees that a previous key frame and its constraint exist. With
  // vioUncertaintyScale set to 2, every entry is doubled.
  Uncertainty u = map->vioConstraint(kf.previous->id, kf.id).uncertainty();
  for (float &value : u) value *= parameters.vioUncertaintyScale;
  return u;
}

void SyncSlamImpl::addLoopClosureLink(const KeyFrame &kf, const KeyFrame &other,
                                      const util::SE3 &relativePose) {
  // Without an odometry constraint into the key frame there is no uncertainty to scale, so no link
  // is added.
  if (!kf.previous || !map->hasVioConstraint(kf.previous->id, kf.id)) return;
  LoopClosureLink &link = map->addLoopClosureLink(kf.id, other.id);
  link.relativePose = relativePose;
  link.uncertainty = linkUncertainty(kf);
}

bool SyncSlamImpl::localMapTracking(KeyFrame &kf, bool relocalizing) {
  // After the pose optimisation, points seen only from this key frame are placed again from its
  // depth. Only points that have descriptors and more than one observer count towards the score.
  if (!poseOptimizer->optimize(*map, kf, false)) return false;
  std::uint32_t count = 0;
  for (MapPointObservation &observation : map->keyFrameObservations(kf.id)) {
    if (map->observerCount(observation.mapPoint) == 1) {
      observation.pointFromDepth(kf.mapPose, *map,
                                 map->mapPoint(observation.mapPoint, true).position);
    } else if (map->hasDescriptors(observation.mapPoint)) {
      ++count;
    }
  }
  // Relocalization and ordinary tracking each have their own minimum score.
  return count >=
         (relocalizing ? parameters.relocalizationMinScore : parameters.localMapTrackingMinPoints);
}

// A true result means keep. Loop-closure links, landmark observations made while the key frame is
// unplaced, and the first key frame of a run of pose priors are always kept.
bool SyncSlamImpl::keyFrameDecision(const KeyFrame &kf) const {
  if (!map->loopClosureLinks(kf.id).empty()) return true;
  const bool placed =
      parameters.useLandmarks ? landmarkLocalizer->isLocalized() : localization.localized;
  if (!placed && !map->keyFrameLandmarkObservations(kf.id).empty()) return true;
  if (map->findAttachment(kf.id, KeyFrameAttachment::kPosePrior) && kf.previous &&
      !map->findAttachment(kf.previous->id, KeyFrameAttachment::kPosePrior)) {
    return true;
  }
  // With redundantKeyFrameAngle set to 20, c is about 0.940, so directions within 20 degrees pass
  // the test below.
  const float c = static_cast<float>(
      std::cos(parameters.redundantKeyFrameAngle / 180.0 * 3.14159265358979323846));
  const float minDistance = parameters.redundantKeyFrameDistance;
  const Eigen::Vector3f direction = viewingDirection(kf.mapPose);
  for (const KeyFrame &o : map->keyFrames()) {
    // The break relies on keyFrames() yielding ascending ids, so only older key frames are
    // compared.
    if (o.id >= kf.id) break;
    const float d = direction.dot(viewingDirection(o.mapPose));
    const double distance2 = (o.mapPose.position - kf.mapPose.position).squaredNorm();
    // A key frame is redundant when some older one looks nearly the same way from nearby. For
    // example, a distance of 0.5 is compared squared, as 0.25.
    if (d >= c && distance2 < double(minDistance) * double(minDistance)) return false;
  }
  return true;
}

void SyncSlamImpl::dropKeyFrame(std::int32_t newestId, KeyFrame &k) {
  KeyFrame *p = k.previous;
  // The merge needs both constraints, p to k and k to newest. Otherwise the key frame is removed
  // with the flag set.
  if (p && map->hasVioConstraint(p->id, k.id) && map->hasVioConstraint(k.id, newestId)) {
    mergeVioConstraints(p->id, k.id, newestId, *map);
  } else {
    map->removeKeyFrame(k.id, true);
  }
}

bool SyncSlamImpl::resultLocalized(const KeyFrame &kf) {
  // With landmarks or without absolute pose priors, placement decides. Otherwise the state only
  // moves forward, from 0 to 1 to 2.
  if (parameters.useLandmarks) return landmarkLocalizer->isLocalized();
  if (!parameters.useAbsolutePosePrior) return localization.everLocalized;
  if (const KeyFrameAttachment *prior =
          map->findAttachment(kf.id, KeyFrameAttachment::kPosePrior)) {
    const Eigen::Vector3d &position = prior->data()->position;
    if (priorAlignment.state == 0) {
      priorAlignment.firstPriorPosition = position;
      priorAlignment.state = 1;
    } else if (priorAlignment.state == 1 && (position - priorAlignment.firstPriorPosition).norm() >
                                                parameters.anchoredPriorSpan) {
      priorAlignment.state = 2;
    }
  }
  return priorAlignment.state == 2;
}

void SyncSlamImpl::fillResult(const KeyFrame &kf, Slam::Result &result, bool trackingOk) {
  result.localized = resultLocalized(kf);

  // The map points reported: every one, or those of the key frame that the
  // map trusts (descriptors and two observers) or a live track carries.
  result.mapPoints.clear();
  if (parameters.resultIncludesAllMapPoints) {
    for (const MapPoint &point : map->mapPoints()) {
      Slam::Result::MapPoint m;
      m.id = point.id;
      m.trackId = keyFrameCreator->trackOfMapPoint(point.id);
      m.position = point.position;
      result.mapPoints.push_back(m);
    }
  } else if (trackingOk) {
    for (const MapPointObservation &observation : map->keyFrameObservations(kf.id)) {
      const std::int32_t id = observation.mapPoint;
      const std::int32_t track = keyFrameCreator->trackOfMapPoint(id);
      // A point is reported when it has descriptors and also either a second observer or a live
      // track (a track id other than -1).
      if (!map->hasDescriptors(id) || (map->observerCount(id) < 2 && track == -1)) continue;
      Slam::Result::MapPoint m;
      m.id = id;
      m.trackId = track;
      m.position = map->mapPoint(id, true).position;
      result.mapPoints.push_back(m);
    }
  }

  auto fillKeyFrame = [](const KeyFrame &k, Slam::Result::KeyFrame &entry) {
    entry.time = k.time;
    entry.frameNumber = k.frameNumber;
    entry.worldToCamera = k.mapPose.inverse().toMatrix();
    entry.observations.clear();
  };
  // On a failed track, only the seeded first entry is kept, refreshed from the key frame and with
  // no observations.
  if (!trackingOk) {
    fillKeyFrame(kf, result.keyFrames.front());
    return;
  }
  // The key frame and its predecessors, each with an item per reported map
  // point it observes: the point's normalised coordinates there (from the
  // observation's first key point), linked back from the map point.
  result.keyFrames.clear();
  // At most five entries are built: the key frame itself plus up to four predecessors, following
  // previous links.
  for (const KeyFrame *k = &kf; k && result.keyFrames.size() < 5; k = k->previous) {
    Slam::Result::KeyFrame entry;
    fillKeyFrame(*k, entry);
    // The index is taken before the entry is pushed, so it equals this entry's position in
    // result.keyFrames.
    const std::int64_t entryIndex = static_cast<std::int64_t>(result.keyFrames.size());
    for (std::size_t j = 0; j < result.mapPoints.size(); ++j) {
      const MapPointObservation *observation = map->findObservation(k->id, result.mapPoints[j].id);
      if (!observation) continue;
      ORVANDEL_CHECK(!observation->keyPoints.empty());
      const CameraKeyPoint &keyPoint = observation->keyPoints.front();
      Slam::Result::Observation item;
      item.mapPointIndex = static_cast<std::int64_t>(j);
      Eigen::Vector2d point;
      // An observation that fails to unproject still takes a slot in entry.observations, but no
      // map point links back to it.
      if (map->camera(keyPoint.camera)
              .model->unproject(Eigen::Vector2f(keyPoint.x, keyPoint.y), point)) {
        item.x = static_cast<float>(point.x());
        item.y = static_cast<float>(point.y());
        // The link pairs this entry's index with the new item's index, read before the item is
        // pushed.
        result.mapPoints[j].observations.emplace_back(
            entryIndex, static_cast<std::int64_t>(entry.observations.size()));
      }
      entry.observations.push_back(item);
    }
    result.keyFrames.push_back(std::move(entry));
  }
}

}  // namespace slam
