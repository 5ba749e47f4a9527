// The filter back end: construction, the operations besides the step and
// output filling, and the back-end factory.

#include "odometry/pipeline/filter_session.h"

#include <sstream>
#include <stdexcept>

#include "odometry/pipeline/key_frame_session.h"
#include "odometry/visual_update/debug_api.h"
#include "parameters/parameters.h"
#include "util/logging.h"

namespace odometry {

// Keeps only a pointer to `parameters`, so the caller's object must outlive these resources;
// recreate repoints it at the new parameters.
SessionResources::SessionResources(const Parameters &parameters,
                                   api::OutputProcessor *outputProcessor,
                                   SlamHandlerFactory slamHandlerFactory)
    : parameters(&parameters),
      outputProcessor(outputProcessor),
      pointListPool("session point cloud"),
      slamHandlerFactory(std::move(slamHandlerFactory)) {}

namespace {

// The output filter is built from this copy, whose trail holds a single pose whatever the caller's
// trail length is.
Parameters withOneTrailPose(const Parameters &parameters) {
  Parameters copy = parameters;
  copy.odometry.cameraTrailLength = 1;
  return copy;
}

std::unique_ptr<EkfInit> makeEkfInit(const Parameters &parameters) {
  // Stereo start-up needs both the setting and stereo tracking; otherwise there is no EkfInit and
  // the session checks for null before using one.
  if (!parameters.odometry.stereoInitialization || !parameters.tracker.useStereo) return nullptr;
  return EkfInit::create(parameters);
}

}  // namespace

// outputFilter is created from outputParameters_, the copy kept in this object, not from the
// caller's parameters.
CoordinateTransformer::CoordinateTransformer(const Parameters &parameters)
    : parameters(&parameters),
      poseTrailPool("coordinate transformer pose trail"),
      outputParameters_(withOneTrailPose(parameters)),
      outputFilter(EKF::create(outputParameters_)) {}

// `parameters` comes from the resources, which are moved in first; optional components (external
// poses, GNSS, duplicate-frame check) stay null when their settings are off.
Session::Session(std::unique_ptr<SessionResources> resourcesIn)
    : resources(std::move(resourcesIn)),
      parameters(resources->parameters),
      filter(EKF::create(*parameters)),
      trackWindow(*parameters),
      visualUpdate(VisualUpdate::create(*parameters)),
      externalPoseState(
          parameters->odometry.useExternalPoses ? ExternalPoseState::create(*parameters) : nullptr),
      gnssState(parameters->odometry.useGnss ? GnssState::create(*parameters) : nullptr),
      trackingQuality(TrackingQualityEstimator::create(*parameters)),
      trackerControl(TrackerControl::create(*parameters)),
      vioAdapter(EKFVioAdapter::create(*filter, trackWindow, *parameters)),
      duplicateFrameCheck(parameters->tracker.duplicateFrameCheck
                              ? DuplicateFrameCheck::create(*parameters)
                              : nullptr),
      stationarityTest(parameters->odometry),
      coordinateTransformer(*parameters),
      pointCloudHandler(PointCloudHandler::create(*parameters)) {
  // Seeds window entry 0 so the window is never empty; statusString reads frameTime(frameCount() -
  // 1), which needs at least one entry.
  trackWindow.addFrame(0, 0.0);
  // Faults are created only when the resources carry none, so a back end made by recreate keeps
  // what the previous one knew of faulty readings.
  if (!resources->imuFaults) resources->imuFaults = std::make_shared<ImuFaults>();
  faults_ = resources->imuFaults.get();
  // The motion check is likewise kept across a recreate.
  if (!faults_->motionCheck) {
    faults_->motionCheck = std::make_unique<CameraMotionCheck>(parameters->tracker);
  }
  // A new back end tracks afresh: the camera's checks of held readings start
  // from its own views. A check of a jump goes on: it measures against the
  // view from before the jump.
  faults_->confirmation = ImuFaults::Confirmation();
  if (parameters->slam.useSlam) {
    if (!resources->slamHandlerFactory) {
      throw std::invalid_argument("useSlam: this engine was built without a mapping hand-over");
    }
    slamHandler =
        resources->slamHandlerFactory(*resources, coordinateTransformer, *pointCloudHandler);
  }
  ekfInit = makeEkfInit(*parameters);
  // A debug API connected earlier through the resources is handed on to the new components here.
  if (debugApi()) forwardDebugApi(debugApi());
}

Session::~Session() = default;

void Session::forwardDebugApi(DebugAPI *debugApi) {
  // The mapping hand-over and the stereo start-up may be absent; the other components always exist
  // once constructed.
  if (slamHandler) slamHandler->connectDebugAPI();
  pointCloudHandler->connectDebugAPI(debugApi);
  if (ekfInit) ekfInit->connectDebugAPI(debugApi);
  visualUpdate->setDebugSink(debugApi);
  trackerControl->connectDebugAPI(debugApi);
}

void Session::connectDebugAPI(DebugAPI **debugApi) {
  // Keeps the pointer to the host's pointer, so debugApi() reads whatever the host sets later; it
  // is forwarded now only if already set.
  resources->debugApi = debugApi;
  if (debugApi && *debugApi) forwardDebugApi(*debugApi);
}

std::string Session::statusString() {
  std::ostringstream text;
  // Trail length in seconds: entry 0 minus the oldest entry, e.g. 10.0 and 9.5 give 0.5.
  text << filter->printState() << ", trail len (s) "
       << trackWindow.frameTime(0) - trackWindow.frameTime(trackWindow.frameCount() - 1);
  const std::string quality = trackingQuality->qualityText();
  if (!quality.empty()) text << ", " << quality;
  return text.str();
}

void Session::addPoseSample(const SampleSync::PoseSample &sample) {
  // Pose samples are refused until the orientation has been initialized.
  ORVANDEL_CHECK_CODE(orientationInitialized_, 505);
  if (!externalPoseState) return;
  externalPoseState->addSample(sample, filter.get(), &trackWindow);
  // The flag latches: it stays true even if the external-pose state stops being aligned.
  if (externalPoseState->isAligned()) externalPoseAligned_ = true;
}

// Only stores the pose; initialPosePending_ lets answersTriggers report a pose before the first
// step.
void Session::setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {
  storedPosition_ = position;
  storedOrientation_ = orientation;
  storedGoodOrientation_ = orientation;
  initialPosePending_ = true;
}

void Session::condition(bool periodic) {
  double t = 0.0;
  if (!filter->time(t)) {
    // A host may ask before the first IMU sample: there is no pose yet to
    // condition on.
    util::warn("conditionOnLastPose ignored: the filter has no pose yet\n");
    return;
  }
  // A lastConditionTime_ of 0.0 counts as never conditioned, so the first periodic call always
  // runs; with an interval of 2, last 10.0 and t 11.5 it is skipped.
  if (periodic && lastConditionTime_ != 0.0 &&
      t - lastConditionTime_ < parameters->odometry.conditionInterval) {
    return;
  }
  trackWindow.resetPointSlots();
  filter->conditionOnLastPose();
  // Non-periodic calls also restart the interval from this time.
  lastConditionTime_ = t;
}

std::unique_ptr<BackEnd> BackEnd::create(const Parameters &parameters,
                                         api::OutputProcessor *outputProcessor,
                                         SlamHandlerFactory slamHandlerFactory) {
  if (parameters.slam.useKeyFrameBackEnd) {
    // No key-frame engine is handed down here: this refuses with the reason.
    return createKeyFrameBackEnd(parameters, outputProcessor, {});
  }
  return std::make_unique<Session>(std::make_unique<SessionResources>(
      parameters, outputProcessor, std::move(slamHandlerFactory)));
}

std::unique_ptr<BackEnd> BackEnd::recreate(const Parameters &parameters,
                                           std::unique_ptr<BackEnd> previous) {
  // Key-frame back ends are recreated by their own path, which receives the previous back end
  // whole.
  if (parameters.slam.useKeyFrameBackEnd) {
    return recreateKeyFrameBackEnd(parameters, std::move(previous));
  }
  // What is known of faulty IMU readings goes on with the resources.
  std::unique_ptr<SessionResources> resources = previous->takeResources();
  resources->parameters = &parameters;
  auto next = std::make_unique<Session>(std::move(resources));
  previous.reset();
  return next;
}

}  // namespace odometry
