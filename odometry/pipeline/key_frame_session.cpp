/*
 * Implements the key-frame back end as a thin driver around an engine built by the caller's
 * factory. Each step, processSample makes the engine on first use, queues any GNSS fix and hands
 * the inertial sample with the stored pose to addImu. If the engine accepts it, a frame set is
 * tracked using the engine's prediction, prepareInput fills the shared input record with tracks, a
 * pose prior and a lidar cloud, and process lets the engine write the output; finishOutput then
 * updates tracking quality, the status label and the stored pose. State that must outlive a reset
 * sits in KeyFrameSessionState, which recreateKeyFrameBackEnd moves into a freshly built session.
 * Filter-only BackEnd calls end in fatal checks.
 */
#include "odometry/pipeline/key_frame_session.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "odometry/pipeline/external_pose_state.h"
#include "odometry/pipeline/gnss_state.h"
#include "odometry/pipeline/next_gen_vio_adapter.h"
#include "odometry/pipeline/point_cloud_handler.h"
#include "odometry/pipeline/pose_prior.h"
#include "odometry/pipeline/tracker_control.h"
#include "odometry/pipeline/tracking_quality.h"
#include "odometry/visual_update/debug_api.h"
#include "parameters/parameters.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_visualization.h"
#include "util/logging.h"
#include "util/transform.h"

namespace odometry {
namespace {

// Lidar sweeps wait in the buffer until the engine's trail covers them.
// While it has no poses nothing ages out; past this many sweeps the oldest
// are dropped with a warning (sweeps are large and often pooled by their
// producer).
constexpr std::size_t kLidarBufferCap = 50;
// Once the trail covers them, at most this many are kept.
constexpr std::size_t kLidarBufferKept = 15;

// An orientation counts as unset when every component's magnitude is at most 1e-12, so (0,0,0,0)
// is unset and (1,0,0,0) is not. setInitialPose and engineImuSample use this so that an all-zero
// quaternion is never stored or converted.
bool isUnset(const Eigen::Vector4d &q) { return q.cwiseAbs().maxCoeff() <= 1e-12; }

// Everything that survives a reset.
struct KeyFrameSessionState {
  // Parameters are held by pointer rather than by reference so that recreateKeyFrameBackEnd can
  // point the state at the new parameters.
  KeyFrameSessionState(const Parameters &parameters, api::OutputProcessor *outputProcessor,
                       KeyFrameEngineFactory engineFactory)
      : parameters(&parameters),
        outputProcessor(outputProcessor),
        engineFactory(std::move(engineFactory)) {}

  const Parameters *parameters;
  api::OutputProcessor *outputProcessor;
  // A slot, not a receiver: connectedDebugApi reads through it on each call, so a receiver later
  // placed in the same slot is picked up.
  DebugAPI **debugApi = nullptr;
  KeyFrameEngineFactory engineFactory;
  Eigen::Vector3d storedPosition = Eigen::Vector3d::Zero();
  // Stored w, x, y, z, because engineImuSample reads q(0) as w.
  Eigen::Vector4d storedOrientation = Eigen::Vector4d::Zero();  // all zero: none
  // A single record reused and rewritten by prepareInput on every step.
  KeyFrameInput input;
  Output lastOutput;
  TrackerControl::Output trackerOutput;
  // Filled by getFramesToTrack and then shared by depth assignment, the pose prior and lidar
  // projection within a step.
  std::vector<tracker::Frame *> frames;
  TrackingQualityEstimator::Counts qualityCounts;
  LidarSampleList lidarBuffer;
  // Running count of dropped sweeps; bufferLidar warns when it is 0, 50, 100 and so on, so one
  // warning covers each 50 drops.
  std::uint64_t lidarDrops = 0;

  DebugAPI *connectedDebugApi() const { return debugApi ? *debugApi : nullptr; }
};

class NextGenSession final : public BackEnd {
 public:
  // External pose and GNSS state exist only when their parameters are on, and every later use
  // checks for null. The engine stays null until the first processSample.
  explicit NextGenSession(std::unique_ptr<KeyFrameSessionState> stateIn)
      : state(std::move(stateIn)),
        parameters(*state->parameters),
        trackerControl(TrackerControl::create(parameters)),
        vioAdapter(NextGenVioAdapter::create()),
        pointCloudHandler(PointCloudHandler::create(parameters)),
        externalPoseState(
            parameters.odometry.useExternalPoses ? ExternalPoseState::create(parameters) : nullptr),
        gnssState(parameters.odometry.useGnss ? GnssState::create(parameters) : nullptr),
        trackingQuality(TrackingQualityEstimator::create(parameters)) {
    // After a recreate the slot is already set, so the new tracker control and point cloud handler
    // get the receiver right away.
    if (state->debugApi) forwardDebugApi(state->connectedDebugApi());
  }

  void lockBiases() override { util::fatalCheck(363); }
  void conditionOnLastPose() override { util::fatalCheck(364); }
  Eigen::MatrixXd covariance() const override { util::fatalCheck(81); }
  int pointBlockStart() const override { util::fatalCheck(82); }
  void outputInertialState(Eigen::VectorXd &, Eigen::MatrixXd &) const override {
    util::fatalCheck(85);
  }

  // Only the point cloud handler and tracker control are reconnected here; the engine receives the
  // debug receiver once, from the factory, at its creation.
  void connectDebugAPI(DebugAPI **debugApi) override {
    state->debugApi = debugApi;
    forwardDebugApi(state->connectedDebugApi());
  }
  std::string statusString() override;
  int processSample(SyncedSample &sample, Output &out) override;
  void addPoseSample(const SampleSync::PoseSample &sample) override {
    if (externalPoseState) externalPoseState->addSample(sample, nullptr, nullptr);
  }
  void fillOutput(double t, Output &, bool) override { util::warn("ignoring trigger %g\n", t); }
  bool answersTriggers() const override { return false; }
  // An unset orientation discards the whole call, position included.
  void setInitialPose(const Eigen::Vector3d &position,
                      const Eigen::Vector4d &orientation) override {
    if (isUnset(orientation)) return;
    state->storedPosition = position;
    state->storedOrientation = orientation;
  }
  // The time is that of the last sample even when it produced no output. The result is true once
  // any step's process call has succeeded.
  bool latestPoseTime(double &t) const override {
    t = lastSampleTime;
    return hasOutput;
  }
  double timeShift() const override { return 0.0; }
  Eigen::Vector3d storedPosition() const override { return state->storedPosition; }
  Eigen::Vector4d orientation() const override { return state->storedOrientation; }
  // There are none: the key-frame chain keeps its state in
  // KeyFrameSessionState (recreateKeyFrameBackEnd).
  std::unique_ptr<SessionResources> takeResources() override { util::fatalCheck(__LINE__); }

  // Leaves this session with a null state, so it must be destroyed rather than used afterwards, as
  // recreateKeyFrameBackEnd does.
  std::unique_ptr<KeyFrameSessionState> takeState() { return std::move(state); }

 private:
  void forwardDebugApi(DebugAPI *debugApi) {
    pointCloudHandler->connectDebugAPI(debugApi);
    trackerControl->connectDebugAPI(debugApi);
  }
  DebugAPI *debugApi() const { return state->connectedDebugApi(); }
  KeyFrameImuSample engineImuSample(const SyncedSample &sample) const;
  void trackFrameSet(const SyncedSample &sample, double t, const Eigen::Vector3d &position,
                     const Eigen::Vector4d &orientation);
  void prepareInput(const SyncedSample &sample);
  void takePosePrior(double t);
  void bufferLidar(const SyncedSample &sample);
  void finishOutput(const SyncedSample &sample, double t, Output &out);

  // Declaration order is construction order.
  std::unique_ptr<KeyFrameSessionState> state;
  const Parameters &parameters;
  std::unique_ptr<KeyFrameEngine> engine;
  std::unique_ptr<TrackerControl> trackerControl;
  std::unique_ptr<NextGenVioAdapter> vioAdapter;
  std::unique_ptr<PointCloudHandler> pointCloudHandler;
  std::unique_ptr<ExternalPoseState> externalPoseState;
  std::unique_ptr<GnssState> gnssState;
  std::unique_ptr<TrackingQualityEstimator> trackingQuality;
  bool hasOutput = false;
  double lastSampleTime = 0.0;
};

// Label 0 means uninitialised. KFs is the trail size plus one for the current pose, so a trail of
// 2 gives "KFs 3", and MPs is -1 without a point list. The frame and KPs parts come from the last
// prepared input, which is updated even on steps with no output.
std::string NextGenSession::statusString() {
  std::ostringstream text;
  const Output &last = state->lastOutput;
  if (last.statusLabel != 0) {
    text << "KFs " << last.poseTrailSize() + 1 << ", MPs "
         << (last.pointFeatures ? static_cast<long>(last.pointFeatures->size()) : -1L) << ", t "
         << last.time << ", quality " << trackingQuality->qualityText();
  } else {
    text << "UNINITIALIZED";
  }
  text << ", frame " << state->input.frameNumber << ", KPs " << state->input.features.size();
  return text.str();
}

// Converts the sensor readings to float and turns the stored orientation into its conjugate in x,
// y, z, w order. For example, stored (w,x,y,z) = (0.9, 0.1, -0.3, 0.2) becomes (-0.1, 0.3, -0.2,
// 0.9). While nothing is stored, the default identity (0,0,0,1) is kept.
KeyFrameImuSample NextGenSession::engineImuSample(const SyncedSample &sample) const {
  KeyFrameImuSample imu;
  imu.time = sample.imu.time;
  imu.hasFrameSet = sample.frameSet != nullptr;
  imu.gyroscope = sample.imu.gyroscope.cast<float>();
  imu.accelerometer = sample.imu.accelerometer.cast<float>();
  imu.storedPosition = state->storedPosition;
  const Eigen::Vector4d &q = state->storedOrientation;
  // The conjugate (IMU into world), x, y, z, w.
  if (!isUnset(q)) {
    imu.storedOrientation = Eigen::Vector4f(static_cast<float>(-q(1)), static_cast<float>(-q(2)),
                                            static_cast<float>(-q(3)), static_cast<float>(q(0)));
  }
  return imu;
}

void NextGenSession::trackFrameSet(const SyncedSample &sample, double t,
                                   const Eigen::Vector3d &position,
                                   const Eigen::Vector4d &orientation) {
  tracker::FrameSet &frameSet = *sample.frameSet;
  DebugAPI *debug = debugApi();
  // The debug frame is recorded before tracking and stamped with lastSampleTime, which
  // processSample has already set to this step's time.
  if (debug && vioAdapter->hasPoses()) debug->addFrame(lastSampleTime, *vioAdapter, frameSet);
  // The engine's prediction is outside input: a zero, NaN or unwritten
  // quaternion would make the predicted camera pose singular for the tracker.
  const bool usablePrediction = position.allFinite() && orientation.allFinite() &&
                                orientation.norm() > 0.5 && orientation.norm() < 2.0;
  // A quaternion of norm 1 passes the check and a zero one fails; one that passes is normalised
  // before use. If it fails, the adapter keeps its earlier predicted pose.
  if (parameters.tracker.updateVioAdapterPose && usablePrediction) {
    vioAdapter->setPredictedPose(t, position, orientation.normalized());
  }
  // Tracking must run first: the frames to track and the feature depths both rely on this step's
  // tracker output.
  trackerControl->apply(*vioAdapter, sample.frameSet, state->trackerOutput);
  frameSet.getFramesToTrack(state->frames);
  pointCloudHandler->addFeatureDepths(frameSet, state->frames, state->trackerOutput);
}

// Both queues are polled every time, but input.posePrior is written only when one of them yields a
// sample; otherwise it keeps the valid = false set by prepareInput.
void NextGenSession::takePosePrior(double t) {
  KeyFrameInput &input = state->input;
  ExternalPosePriorInput prior;
  prior.adapter = vioAdapter.get();
  prior.keyFrameMode = true;
  prior.frames = &state->frames;
  prior.parameters = &parameters;
  // Both queues are consulted every frame, so a GNSS fix leaves its queue
  // even when an external pose wins.
  const std::unique_ptr<SampleSync::PoseSample> pose =
      externalPoseState ? externalPoseState->takeNearestSample(t) : nullptr;
  const std::unique_ptr<GnssSample> fix = gnssState ? gnssState->takeNearestSample(t) : nullptr;
  if (pose) {
    prior.sample = pose.get();
    makeExternalPosePrior(input.posePrior, prior);
  } else if (fix) {
    // A fix supplies only time, position and position covariance; isGnss marks it so the prior is
    // built as a position-only one.
    SampleSync::PoseSample fixPose;
    fixPose.time = fix->time;
    fixPose.position = fix->enuPosition;
    fixPose.positionCovariance = fix->covariance;
    prior.sample = &fixPose;
    prior.isGnss = true;
    makeExternalPosePrior(input.posePrior, prior);
  }
}

// A negative lidarModelFilter accepts every sweep model. When the adapter has poses, sweeps older
// than poseTime(poseCount - 1) are removed and the newest 15 kept. The cap of 50 therefore only
// bites while there are no poses; 60 buffered sweeps, for example, lose their oldest 10.
void NextGenSession::bufferLidar(const SyncedSample &sample) {
  LidarSampleList &buffer = state->lidarBuffer;
  const int model = parameters.odometry.lidarModelFilter;
  for (const auto &sweep : sample.lidarSamples) {
    if (model < 0 || sweep->model == model) buffer.push_back(sweep);
  }
  if (vioAdapter->poseCount() >= 1) {
    const double oldest = vioAdapter->poseTime(vioAdapter->poseCount() - 1);
    while (!buffer.empty() && buffer.front()->time < oldest) buffer.erase(buffer.begin());
    while (buffer.size() > kLidarBufferKept) buffer.erase(buffer.begin());
  }
  while (buffer.size() > kLidarBufferCap) {
    if (state->lidarDrops % kLidarBufferCap == 0) util::warn("dropping keyFrameLidarSamples\n");
    ++state->lidarDrops;
    buffer.erase(buffer.begin());
  }
}

void NextGenSession::prepareInput(const SyncedSample &sample) {
  KeyFrameInput &input = state->input;
  // Assigns only the TrackerOutput base of the input, leaving the frame set, prior and cloud
  // fields to be set below.
  static_cast<tracker::TrackerOutput &>(input) = state->trackerOutput;
  input.frameSet = sample.frameSet;
  // Without a frame set, frameNumber keeps the value from the previous frame (-1 before any
  // frame).
  if (sample.frameSet) input.frameNumber = sample.frameSet->frameNumber;
  input.visualStationary = state->trackerOutput.visualStationary;
  // Cleared each step so a prior or cloud from an earlier step never reaches the engine again.
  input.posePrior.valid = false;
  input.hasPointCloud = false;
  // Called before the early return so sweeps are buffered on inertial-only steps too.
  bufferLidar(sample);
  if (!sample.frameSet) return;

  const double tf = sample.frameSet->time;
  sample.frameSet->getFramesToTrack(state->frames);
  takePosePrior(tf);
  // A cloud is built only when sweeps are buffered and a frame exists, and it is placed in the
  // first frame's camera at the frame set's time.
  if (!state->lidarBuffer.empty() && !state->frames.empty()) {
    input.hasPointCloud = true;
    const Eigen::Matrix4d worldToCamera =
        vioAdapter->worldToCamera(state->frames.front()->getImuToCamera());
    pointCloudHandler->processLidar(*vioAdapter, state->lidarBuffer, input.pointCloud,
                                    static_cast<unsigned>(input.frameNumber), tf, worldToCamera);
  }
}

void NextGenSession::finishOutput(const SyncedSample &sample, double t, Output &out) {
  tracker::FrameSet &frameSet = *sample.frameSet;
  vioAdapter->setOutput(out);
  out.time = t;
  out.tag = frameSet.index;
  // Counts for tracking quality: processed is the number of tracks, and used is the number of
  // points the engine returned, or 0 with no point list.
  state->qualityCounts.processed = static_cast<int32_t>(state->trackerOutput.features.size());
  state->qualityCounts.used =
      out.pointFeatures ? static_cast<int32_t>(out.pointFeatures->size()) : 0;
  trackingQuality->update(state->trackerOutput.visualStationary, state->qualityCounts, out.time);
  // Only label 2 is replaced by the quality estimate's label, and the stored pose follows the
  // output only while quality reports tracking. Any other label passes through unchanged.
  if (out.statusLabel == 2) {
    out.statusLabel = trackingQuality->statusLabel();
    if (trackingQuality->isTracking()) {
      state->storedPosition = out.currentPose.position;
      state->storedOrientation = out.currentPose.orientation;
    }
  }
  // Copied after the label is rewritten, so statusString shows the final label.
  state->lastOutput = out;
  if (DebugAPI *debug = debugApi()) {
    // Bias- and scale-corrected readings in world coordinates.
    const Eigen::Matrix3d imuToWorld =
        util::quaternionToRotationMatrix(out.currentPose.orientation).transpose();
    // The transpose of the world-to-IMU rotation gives IMU to world. The accelerometer is scaled
    // per axis before its bias is subtracted.
    const Eigen::Vector3d w = imuToWorld * (sample.imu.gyroscope - out.gyroscopeBias);
    const Eigen::Vector3d a =
        imuToWorld *
        (sample.imu.accelerometer.cwiseProduct(out.accelerometerScale) - out.accelerometerBias);
    debug->addImuDebug(t, w.cast<float>(), a.cast<float>());
    debug->addFramePose(out.time, out.currentPose.position, out.currentPose.orientation);
  }
  if (frameSet.visualization) {
    // Moves the visualization out of the frame set, which is left without one.
    out.visualization = std::shared_ptr<FrameVisualization>(std::move(frameSet.visualization));
  }
}

// Returns 1 only when the engine wrote an output on a step that has a frame set, and 0 otherwise.
// A GNSS fix is queued before addImu, so it can already serve as this step's prior.
int NextGenSession::processSample(SyncedSample &sample, Output &out) {
  const double t = sample.imu.time;
  lastSampleTime = t;
  if (!engine) {
    engine = state->engineFactory(parameters, state->outputProcessor, debugApi());
    if (!engine) util::fatal("Not built with support");
  }
  if (gnssState && sample.hasGnss) gnssState->addSample(sample.gnss, nullptr);

  Eigen::Vector3d predictedPosition = Eigen::Vector3d::Zero();
  Eigen::Vector4d predictedOrientation = Eigen::Vector4d::Zero();
  // A refused sample ends the step before tracking, input preparation, process and debug
  // endSample.
  if (!engine->addImu(engineImuSample(sample), predictedPosition, predictedOrientation)) return 0;

  if (sample.frameSet) {
    trackFrameSet(sample, t, predictedPosition, predictedOrientation);
  } else {
    state->trackerOutput.clear();  // the tracks only; the view flags stay
  }
  prepareInput(sample);

  const bool ok = engine->process(state->input, out);
  int result = 0;
  if (ok) {
    // Set even on inertial-only steps, which is why latestPoseTime turns true without any frame
    // output.
    hasOutput = true;
    if (sample.frameSet) {
      finishOutput(sample, t, out);
      result = 1;
    }
  }
  DebugAPI *debug = debugApi();
  // Uses the same condition as addFrame in trackFrameSet, though here it is checked after this
  // step's processing.
  if (debug && vioAdapter->hasPoses()) debug->endSample();
  return result;
}

}  // namespace

std::unique_ptr<BackEnd> createKeyFrameBackEnd(const Parameters &parameters,
                                               api::OutputProcessor *outputProcessor,
                                               KeyFrameEngineFactory engineFactory) {
  // Without a factory there is no engine at all, so construction fails right away with a message
  // chosen by useSlam.
  if (!engineFactory) {
    if (parameters.slam.useSlam) throw std::invalid_argument("Not built with support");
    throw std::invalid_argument("useKeyFrameBackEnd: this build has no key-frame engine");
  }
  return std::make_unique<NextGenSession>(std::make_unique<KeyFrameSessionState>(
      parameters, outputProcessor, std::move(engineFactory)));
}

// Moves the state out of the previous session, points it at the new parameters, builds the new
// session and only then destroys the previous one. The engine is rebuilt at the next step.
std::unique_ptr<BackEnd> recreateKeyFrameBackEnd(const Parameters &parameters,
                                                 std::unique_ptr<BackEnd> previous) {
  auto *session = dynamic_cast<NextGenSession *>(previous.get());
  ORVANDEL_CHECK(session != nullptr);
  std::unique_ptr<KeyFrameSessionState> state = session->takeState();
  state->parameters = &parameters;
  auto next = std::make_unique<NextGenSession>(std::move(state));
  previous.reset();
  return next;
}

}  // namespace odometry
