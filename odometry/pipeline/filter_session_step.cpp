// The filter back end's per-sample step.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "odometry/pipeline/filter_session.h"
#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/observation_intake.h"
#include "odometry/visual_update/vps_update.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_visualization.h"
#include "util/filter_pose.h"
#include "util/logging.h"
#include "util/stage_profile.h"
#include "util/timing_holders.h"
#include "util/transform.h"

namespace odometry {
namespace {

// Adds the seconds each stage of a step takes to the "VIO functions"
// profile, while profiling is on (the replay's profiling, or a benchmark,
// fills the slot); otherwise it costs one pointer test per stage.
class StageClock {
 public:
  StageClock() : profile_(util::timingStatistics(util::TimingSlot::VioFunctions)) {
    if (profile_) last_ = std::chrono::steady_clock::now();
  }
  // Books the time since the previous lap (or construction) under `label`.
  void lap(const char *label) {
    if (!profile_) return;
    const auto now = std::chrono::steady_clock::now();
    profile_->addTime(label, std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }

 private:
  util::TimingStatistics *profile_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

void Session::inertialStep(const SyncedSample &sample) {
  const util::ScopedStage stage(util::Stage::Prediction);
  const OdometryParameters &p = parameters->odometry;
  const ImuSample &imu = sample.imu;
  const double t = imu.time;
  const double skew = std::abs(imu.time - imu.accelerometerTime);
  if (skew > 0.025) util::warn("Large acc-gyro timestamp difference: %.3f\n", skew);

  const bool startedBefore = orientationInitialized_;
  if (!orientationInitialized_) {
    // The tilt comes from gravity: a reading that shows none (a sensor that
    // stopped reads zero) would start the filter at an arbitrary tilt. The
    // filter starts at the first reading that shows gravity.
    if (!(imu.accelerometer.norm() > 0.1 * p.gravity)) {
      // Without a start nothing is ever output: the first frame set that
      // finds the filter unstarted says why.
      if (sample.frameSet && !startFailureReported_) {
        startFailureReported_ = true;
        util::warn(
            "The odometry cannot start: the accelerometer shows no gravity (its reading at "
            "%.3f s has magnitude %.3g m/s^2, about %.3g expected). Does the IMU send zeros, "
            "or an accelerometer not in m/s^2?\n",
            t, imu.accelerometer.norm(), p.gravity);
      }
      return;
    }
    filter->initializeOrientation(imu.accelerometer);
    if (startFrom_.set) {
      // A restart after a refuted IMU jump: the filter goes on from the
      // motion so far (velocity, tilt and biases too), and keeps the motion
      // it measures until tracking resumes. It keeps the uncertainty of a
      // fresh start: readings that are still faulty then drive it away (into
      // a divergence) as they would a fresh start, rather than being
      // followed by a filter sure of its biases.
      filter->transform(startFrom_.position, startFrom_.orientation, -1);
      Eigen::VectorXd mean;
      Eigen::MatrixXd covariance;
      filter->inertialState(mean, covariance);
      filter->setInertialState(startFrom_.mean, covariance);
      filter->resetClock(startFrom_.time);
      startFrom_.set = false;
      initialPosePending_ = false;
    } else if (initialPosePending_) {
      // Roll and pitch from gravity, heading from the stored orientation.
      const Eigen::Vector4d q = util::removeYawOffset(storedOrientation_, filter->orientation());
      filter->transform(storedPosition_, q, -1);
    }
    storedGoodOrientation_ = filter->orientation();
    orientationInitialized_ = true;
  }
  if (imu.jump) watchImuJump(imu, startedBefore);
  filter->predict(t, imu.gyroscope, imu.accelerometer);
  filter->normalizeOrientation(true);
  if (jumpCheck_.open) jumpCheck_.samples.push_back(imu);
  previousImu_ = imu;
  hasPreviousImu_ = true;

  if (gnssState && sample.hasGnss) gnssState->addSample(sample.gnss, filter.get());
  if (p.detectStationarity) {
    stationarityTest.add(imu.accelerometer);
    filter->setStationary(stationarityTest.isStationary());
  }
  // The zero-velocity start prior assumes a start at rest, standing in for a
  // measurement of the start motion. The stereo start-up measures that motion
  // from its first frames through a tight constraint between trail poses;
  // even a single prior before it (at the first sample) makes the filter sure
  // of a zero velocity, and a device that starts moving then gets the
  // measured motion explained by a tilt of several degrees. So with an active
  // stereo start-up the prior is not offered; it still is when the start-up
  // has given up (no overlapping camera pair) or is off.
  const bool motionMeasured = ekfInit && ekfInit->measuresStartMotion();
  if (p.initialVelocityPrior && !motionMeasured) filter->updateInitialVelocityPrior();
  if (p.horizontalSpeedLimit && filter->horizontalSpeed() > p.horizontalSpeedThreshold) {
    filter->updateHorizontalSpeed(p.horizontalSpeedTarget, p.horizontalSpeedVariance);
  }
  if (sample.hasAltitude && filter->position().z() > static_cast<double>(p.stereoMaxDepth)) {
    const int d = trackWindow.nearestFrame(sample.altitude.time);
    if (d < filter->poseCount()) {
      filter->updateAltitude(sample.altitude.value, p.altitudeStd, d - 1);
    }
  }
  if (p.conditionInterval > 0.0) condition(true);

  if (DebugAPI *debug = debugApi()) {
    // Bias-corrected readings turned into world coordinates (R(q) maps world
    // into the IMU frame, so its transpose maps back).
    const Eigen::Matrix3d imuToWorld =
        util::quaternionToRotationMatrix(filter->orientation()).transpose();
    const Eigen::Vector3d w = imuToWorld * (imu.gyroscope - filter->gyroBias());
    const Eigen::Vector3d a =
        imuToWorld * (imu.accelerometer.cwiseProduct(filter->accScale()) - filter->accBias());
    debug->addImuDebug(t, w.cast<float>(), a.cast<float>());
  }
}

void Session::advanceWindow(int frameNumber, double t) {
  const int dropped = trackWindow.addFrame(frameNumber, t);
  filter->shiftTrail(dropped - 1);
}

void Session::visualBlock(const SyncedSample &sample, bool updateFrame, bool keep, Output &out) {
  const util::ScopedStage stage(util::Stage::VisualUpdate);
  const OdometryParameters &p = parameters->odometry;
  tracker::FrameSet &frameSet = *sample.frameSet;
  FrameVisualization *visualization = frameSet.visualization.get();
  double t = 0.0;
  ORVANDEL_CHECK(filter->time(t));
  if (!keep && trackWindow.frameCount() >= 2) {
    // The previous frame's view did not change: its entry and trail pose
    // are reused for this frame.
    trackWindow.discardNewestFrame();
    filter->discardNewestPose();
  }
  trackWindow.frame(0).frameId = frameSet.frameNumber;
  trackWindow.frame(0).time = t;
  addObservations(trackWindow, trackerOutput_.features, out.focalLength, acceptedFeatureIndices_,
                  frames_, *parameters, visualization);

  if (ekfInit && !ekfInit->isInitialized()) {
    const bool ok = ekfInit->initialize(*filter, trackWindow, *frames_.at(0)->camera,
                                        trackerOutput_, frames_, frameSet);
    updateSummary_.processed = p.maxSuccessfulVisualUpdates;
    updateSummary_.used = ok ? p.maxSuccessfulVisualUpdates : 0;
    updateSummary_.rejectedTrackIds.clear();
  } else if (updateFrame || p.visualUpdateEveryFrame) {
    visualUpdate->update(*filter, trackWindow, *vioAdapter, frames_, trackerOutput_.features,
                         slamHandler ? slamHandler->mapPoints() : noMapPoints_,
                         slamHandler ? slamHandler->trackToMapPoint() : noTrackToMapPoint_,
                         featurePoints_, updateFrame, trackingQuality->isTracking(),
                         acceptedFeatureIndices_, updateSummary_, visualization);
    for (int32_t id : updateSummary_.rejectedTrackIds) trackerControl->removeTrack(id);
  }
  if (updateFrame) {
    trackingQuality->update(trackerOutput_.visualStationary,
                            {updateSummary_.processed, updateSummary_.used}, t);
    judgeImuJump(t);
  }
  if (initialPosePending_ && trackingQuality->statusLabel() == 2) {
    filter->translate(storedPosition_);
    initialPosePending_ = false;
  }
  if (p.outputFeaturePoints) {
    pointCloudHandler->collectTrackPoints(*vioAdapter, trackWindow, *frames_.at(0)->camera, frames_,
                                          frameSet, featurePoints_);
  }
  advanceWindow(frameSet.frameNumber, t);
}

void Session::applyVps(const SyncedSample &sample, FrameVisualization *visualization) {
  const int r = visualUpdate->updateVps(*filter, trackWindow, frames_, sample.vpsTime,
                                        sample.vpsMatches, visualization);
  if (r == kVpsNothingApplied && parameters->odometry.externalPoseOnce && externalPoseState) {
    externalPoseState->reset();
  }
  if (DebugAPI *debug = debugApi()) debug->addVps(sample.vpsTime, sample.vpsMatches);
}

void Session::fillVisualization(tracker::FrameSet &frameSet, Output &out) {
  if (!frameSet.visualization) return;
  FrameVisualization &v = *frameSet.visualization;
  const std::vector<SlamMapPoint> &mapPoints =
      slamHandler ? slamHandler->mapPoints() : noMapPoints_;
  const auto &trackIndex = slamHandler ? slamHandler->trackToMapPoint() : noTrackToMapPoint_;
  vioAdapter->updateCameraPoses(frames_);
  projectMapPoints(*vioAdapter, frames_, mapPoints, v.slamPointPixels);
  for (const tracker::Feature &f : trackerOutput_.features) {
    const auto it = trackIndex.find(f.id);
    v.slamPointOfFeature.push_back(it == trackIndex.end() ? -1 : it->second);
  }
  out.visualization = std::shared_ptr<FrameVisualization>(std::move(frameSet.visualization));
}

bool Session::stateDiverged(const char *&reason) const {
  const OdometryParameters &p = parameters->odometry;
  if (!filter->mean().allFinite() || !filter->covariance().diagonal().allFinite()) {
    reason = "its state is not finite";
  } else if (p.divergenceSpeed > 0.0 && filter->velocity().norm() > p.divergenceSpeed) {
    reason = "its speed exceeds divergenceSpeed";
  } else if (p.divergenceGyroBias > 0.0 && filter->gyroBias().norm() > p.divergenceGyroBias) {
    reason = "its gyroscope bias exceeds divergenceGyroBias";
  } else if (p.divergenceAccBias > 0.0 && filter->accBias().norm() > p.divergenceAccBias) {
    reason = "its accelerometer bias exceeds divergenceAccBias";
  } else {
    return false;
  }
  return true;
}

void Session::watchImuJump(const ImuSample &imu, bool startedBefore) {
  if (!parameters->odometry.imuSpikeRejection || jumpCheck_.open || diverged_) return;
  if (restartAtImuJump_) {
    // Started while the IMU was faulty: this jump may end the faulty
    // stretch, whose readings spoilt the new start. Starting once more, from
    // the same pose, takes only the readings after it (a filter that starts
    // at this very reading has taken none of the others).
    if (!startedBefore) return;
    jumpCheck_ = JumpCheck();
    jumpCheck_.refuted = jumpCheck_.again = true;
    jumpCheck_.time = imu.time;
    jumpCheck_.position = storedPosition_;
    jumpCheck_.orientation = storedGoodOrientation_;
    return;
  }
  // Only a camera that confirmed the motion so far can refute the IMU; one
  // check at a time (the end of a jumping stretch jumps too).
  if (!trackingQuality->isTracking()) return;
  jumpCheck_ = JumpCheck();
  jumpCheck_.open = true;
  jumpCheck_.time = imu.time;
  jumpCheck_.position = storedPosition_;
  jumpCheck_.orientation = storedGoodOrientation_;
  // The filter has not taken the jumping sample yet.
  filter->inertialState(jumpCheck_.mean, jumpCheck_.covariance);
  filter->time(jumpCheck_.stateTime);
  jumpCheck_.hasBefore = hasPreviousImu_;
  jumpCheck_.before = previousImu_;
}

namespace {

// The readings of a sample at time t inside a faulty stretch: on the line
// between the samples around the stretch, or the one there is.
void bridge(const ImuSample *before, const ImuSample *after, double t, Eigen::Vector3d &gyroscope,
            Eigen::Vector3d &accelerometer) {
  if (before && after && after->time > before->time) {
    const double w =
        std::min(1.0, std::max(0.0, (t - before->time) / (after->time - before->time)));
    gyroscope = (1.0 - w) * before->gyroscope + w * after->gyroscope;
    accelerometer = (1.0 - w) * before->accelerometer + w * after->accelerometer;
  } else if (before || after) {
    const ImuSample &held = before ? *before : *after;
    gyroscope = held.gyroscope;
    accelerometer = held.accelerometer;
  }
}

}  // namespace

void Session::rerunRefutedWindow() {
  JumpCheck &check = jumpCheck_;
  const std::vector<ImuSample> &samples = check.samples;
  if (samples.empty() || check.mean.size() == 0) return;
  // The faulty stretch runs from the jumping sample to the last later jump
  // (where the stream came back), or to the end when it has not come back.
  std::size_t end = samples.size();
  for (std::size_t i = samples.size() - 1; i > 0; --i) {
    if (samples[i].jump) {
      end = i;
      break;
    }
  }
  const ImuSample *before = check.hasBefore ? &check.before : nullptr;
  const ImuSample *after = end < samples.size() ? &samples[end] : nullptr;
  const std::unique_ptr<EKF> rerun = EKF::create(*parameters);
  rerun->setInertialState(check.mean, check.covariance);
  rerun->resetClock(check.stateTime);
  Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero(), accelerometer = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    gyroscope = samples[i].gyroscope;
    accelerometer = samples[i].accelerometer;
    if (i < end) bridge(before, after, samples[i].time, gyroscope, accelerometer);
    rerun->predict(samples[i].time, gyroscope, accelerometer);
    rerun->normalizeOrientation(true);
  }
  // On to the filter's time (a frame's, after the sample it rode on).
  double t = 0.0;
  filter->time(t);
  rerun->predict(t, gyroscope, accelerometer);
  rerun->normalizeOrientation(true);
  restart_.set = true;
  restart_.time = t;
  // Only the mean goes on (the restart takes the uncertainty of a fresh
  // start).
  Eigen::MatrixXd covariance;
  rerun->inertialState(restart_.mean, covariance);
  restart_.position = rerun->position();
  restart_.orientation = rerun->orientation();
  restart_.faultOpen = end == samples.size();
  restart_.held = samples.back();
  restart_.held.gyroscope = gyroscope;
  restart_.held.accelerometer = accelerometer;
}

void Session::restartFrom(const RestartState &state) {
  startFrom_ = state;
  bridging_ = state.faultOpen;
  bridgeStart_ = state.time;
}

void Session::bridgeFaultyReadings(ImuSample &imu) {
  if (imu.jump) {
    // The stream came back: its readings count again (and the camera
    // checks the jump when it tracks).
    bridging_ = false;
    return;
  }
  imu.gyroscope = startFrom_.held.gyroscope;
  imu.accelerometer = startFrom_.held.accelerometer;
  const double longest = static_cast<double>(parameters->odometry.qualityShortWindowSeconds);
  if (imu.time - bridgeStart_ > longest) {
    bridging_ = false;
    bridgeExpired_ = true;
  }
}

void Session::judgeImuJump(double t) {
  JumpCheck &check = jumpCheck_;
  if (!check.open) return;
  ++(trackingQuality->lastUpdateGood() ? check.good : check.bad);
  // A motion as the IMU measured it would leave the camera's tracks in
  // place; the filter rejecting them frame after frame means the readings
  // were not motion. Three verdicts at least: one bad frame is no evidence.
  if (check.bad > check.good && check.good + check.bad >= 3) {
    check.open = false;
    check.refuted = true;
  } else if (t - check.time > static_cast<double>(parameters->odometry.qualityShortWindowSeconds)) {
    check.open = false;
  }
}

bool Session::reportDivergence(const SyncedSample &sample, Output &out) {
  if (diverged_) return false;
  if (jumpCheck_.again) {
    util::warn(
        "IMU readings at %.3f s jumped again before tracking resumed: the odometry restarts once "
        "more from the pose before the faulty readings\n",
        jumpCheck_.time);
    storedPosition_ = jumpCheck_.position;
    storedGoodOrientation_ = jumpCheck_.orientation;
  } else if (jumpCheck_.refuted) {
    util::warn(
        "IMU readings at %.3f s jumped far beyond their usual change and the camera does not "
        "confirm the motion: a faulty IMU reading; tracking is lost and the odometry restarts "
        "from its motion up to now, the faulty readings bridged by the readings around them\n",
        jumpCheck_.time);
    rerunRefutedWindow();
    storedPosition_ = restart_.set ? restart_.position : jumpCheck_.position;
    storedGoodOrientation_ = restart_.set ? restart_.orientation : jumpCheck_.orientation;
  } else if (bridgeExpired_) {
    util::warn(
        "IMU readings still faulty at %.3f s, %.3g s after the restart: the odometry restarts "
        "once more from the motion so far, and again when they jump back\n",
        sample.imu.time, sample.imu.time - bridgeStart_);
    storedPosition_ = filter->position();
    storedGoodOrientation_ = filter->orientation();
  } else {
    const char *reason = "";
    if (!stateDiverged(reason)) return false;
    util::warn("The odometry diverged (%s): it restarts from the last good pose\n", reason);
  }
  diverged_ = true;
  // Nothing of the filter is fit to be handed out: the output is the last
  // good pose, lost.
  out = Output();
  double t = sample.imu.time;
  filter->time(t);
  out.time = out.currentPose.time = t;
  out.tag = sample.frameSet ? sample.frameSet->index : -1;
  out.currentPose.frameNumber = sample.frameSet ? sample.frameSet->frameNumber : -1;
  out.currentPose.position = storedPosition_;
  out.currentPose.orientation = storedGoodOrientation_;
  out.velocity.setZero();
  out.statusLabel = 3;
  return true;
}

int Session::processSample(SyncedSample &sample, Output &out) {
  // A diverged back end waits for the control to replace it.
  if (diverged_) return 0;
  if (bridging_) bridgeFaultyReadings(sample.imu);
  StageClock clock;
  inertialStep(sample);
  clock.lap("prediction");
  featurePoints_.clear();
  if (reportDivergence(sample, out)) return 1;
  double started = 0.0;
  if (!sample.frameSet || !filter->time(started)) return 0;
  advanceToFrameTime(sample);
  try {
    const int result = frameStep(sample, out);
    return reportDivergence(sample, out) ? 1 : result;
  } catch (...) {
    // A frame set that failed half way may have left its observations in the
    // newest window entry, where the next frame set would take them for its
    // own: the entry is emptied before the failure goes on to the caller.
    trackWindow.frame(0).observations.clear();
    featurePoints_.clear();
    throw;
  }
}

// A frame rides on the last IMU sample at or before its time: the filter is
// carried on from that sample to the frame's own time with the sample's
// readings, so that the trail pose of the frame, the visual update and the
// frame's output all belong to the frame's time.
void Session::advanceToFrameTime(const SyncedSample &sample) {
  double t = 0.0;
  const double frameTime = sample.frameSet->time;
  if (!filter->time(t) || !(frameTime > t)) return;
  filter->predict(frameTime, sample.imu.gyroscope, sample.imu.accelerometer);
  filter->normalizeOrientation(true);
}

int Session::frameStep(SyncedSample &sample, Output &out) {
  const OdometryParameters &p = parameters->odometry;
  StageClock clock;
  tracker::FrameSet &frameSet = *sample.frameSet;
  // The frame's time (or the sample's, for a frame that came late).
  double t = 0.0;
  ORVANDEL_CHECK(filter->time(t));
  frameSet.getFramesToTrack(frames_);
  if (DebugAPI *debug = debugApi()) debug->addFrame(t, *vioAdapter, frameSet);
  coordinateTransformer.imuToCamera = frames_.at(0)->getImuToCamera();
  coordinateTransformer.imuToCameraSet = true;
  if (duplicateFrameCheck && !duplicateFrameCheck->accept(sample.frameSet)) return 0;

  vioAdapter->updateCameraPoses(frames_);
  trackerControl->apply(*vioAdapter, sample.frameSet, trackerOutput_);
  pointCloudHandler->addFeatureDepths(frameSet, frames_, trackerOutput_);
  clock.lap("tracking");

  if (p.stillFrameUpdates && trackerOutput_.visualStationary && trackerOutput_.timeDelta > 0.0) {
    const double w = 1.0 / trackerOutput_.timeDelta;
    filter->updateZeroVelocity(w * p.stillFrameVelocityVariance);
    if (p.stillFrameGyroBiasVariance > 0.0) {
      filter->updateGyroBias(sample.imu.gyroscope, w * p.stillFrameGyroBiasVariance);
    }
    filter->normalizeOrientation(false);
  }

  const int stride = p.visualUpdateFrameStride;
  const bool updateFrame = frameSet.frameNumber % stride == 0 || trackWindow.frameCount() < 2;
  const bool keep = slamKeepFrame_ || (updateFrame && trackerOutput_.viewChanged);
  const bool stationaryWithFullWindow =
      filter->isStationary() && trackWindow.frameCount() == p.cameraTrailLength + 1;
  if (p.visualUpdatesEnabled) {
    if (!stationaryWithFullWindow) visualBlock(sample, updateFrame, keep, out);
  } else {
    advanceWindow(frameSet.frameNumber, t);
  }

  clock.lap("visual update");
  const util::ScopedStage outputStage(util::Stage::Output);
  if (sample.hasVps) applyVps(sample, frameSet.visualization.get());

  bool candidate = false;
  if (slamHandler) {
    SlamHandler::FrameContext context;
    context.filter = filter.get();
    context.window = &trackWindow;
    context.adapter = vioAdapter.get();
    context.featurePoints = &featurePoints_;
    context.externalPoses = externalPoseState.get();
    context.gnss = gnssState.get();
    context.visualUpdate = visualUpdate.get();
    context.statusLabel = trackingQuality->statusLabel();
    context.sample = &sample;
    context.frames = &frames_;
    context.trackerOutput = &trackerOutput_;
    context.keepFrame = keep;
    slamHandler->process(context, candidate);
  }
  slamKeepFrame_ = candidate;

  fillVisualization(frameSet, out);
  out.tag = frameSet.index;
  out.currentPose.frameNumber = frameSet.frameNumber;
  fillOutput(t, out, false);
  if (!p.useFrontEnd) {
    if (DebugAPI *debug = debugApi()) debug->addMotion(out.angularVelocity, out.acceleration);
  }
  out.stationaryVisual = trackerOutput_.visualStationary;
  out.stationaryImu = filter->isStationary();
  if (trackingQuality->isTracking() && filter->mean().allFinite()) {
    storedPosition_ = filter->position();
    storedGoodOrientation_ = filter->orientation();
    restartAtImuJump_ = false;
  }

  out.pointFeatures = resources->pointListPool.acquire();
  fillPointList(*out.pointFeatures);
  out.slamOutput = slamHandler ? slamHandler->latestResult() : nullptr;
  if (DebugAPI *debug = debugApi()) {
    debug->addFramePose(t, out.currentPose.position, out.currentPose.orientation);
    debug->endSample();
  }
  clock.lap("output");
  return candidate ? 2 : 1;
}

}  // namespace odometry
