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
    if (initialPosePending_) {
      // Roll and pitch from gravity, heading from the stored orientation.
      const Eigen::Vector4d q = util::removeYawOffset(storedOrientation_, filter->orientation());
      filter->transform(storedPosition_, q, -1);
    }
    storedGoodOrientation_ = filter->orientation();
    orientationInitialized_ = true;
  }
  if (imu.jump) openImuCheck(imu);
  filter->predict(t, imu.gyroscope, imu.accelerometer);
  filter->normalizeOrientation(true);
  afterImuSample(imu, hasPreviousImu_ ? t - previousImu_.time : 0.0);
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
  }
  if (initialPosePending_ && trackingQuality->statusLabel() == 2) {
    filter->translate(storedPosition_);
    initialPosePending_ = false;
  }
  if (p.outputFeaturePoints) {
    pointCloudHandler->collectTrackPoints(*vioAdapter, trackWindow, *frames_.at(0)->camera, frames_,
                                          frameSet, featurePoints_);
  }
  captureView(frameSet, t);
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

int Session::processSample(SyncedSample &sample, Output &out) {
  // A diverged back end waits for the control to replace it.
  if (diverged_) return 0;
  if (faults_->faulty) holdReadings(sample.imu);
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
  // The camera's verdicts on an IMU jump under check (a refuted one turns
  // the filter to the motion the camera showed and loses tracking) and on
  // held readings.
  const CameraMotionCheck::View view = viewOf(frameSet);
  const bool refuted = judgeImuCheck(view, t);
  judgeHeldReadings(view, t);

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
  if (refuted) out.statusLabel = 3;
  if (!p.useFrontEnd) {
    if (DebugAPI *debug = debugApi()) debug->addMotion(out.angularVelocity, out.acceleration);
  }
  out.stationaryVisual = trackerOutput_.visualStationary;
  out.stationaryImu = filter->isStationary();
  // While IMU sensors are held, a pose is good where the camera confirmed
  // it.
  if (trackingQuality->isTracking() && filter->mean().allFinite() &&
      (!faults_->faulty || trackingQuality->lastUpdateGood())) {
    storedPosition_ = filter->position();
    storedGoodOrientation_ = filter->orientation();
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
