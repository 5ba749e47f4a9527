#include "odometry/pipeline/control.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "odometry/filter/imu_anomaly_filter.h"
#include "odometry/filter/imu_jump_detector.h"
#include "odometry/pipeline/front_end.h"
#include "odometry/pipeline/imu_sample_sync.h"
#include "odometry/visual_update/debug_api.h"
#include "parameters/parameters.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_visualization.h"
#include "util/logging.h"
#include "util/timing_holders.h"

namespace odometry {
namespace {

// The smallest usual change from one reading to the next that the jump
// detection assumes: about the resolution of a device's IMU (one step of a
// gyroscope that reads 2000 degrees per second, two of an accelerometer that
// reads 16 g).
constexpr double kGyroscopeResolution = 1e-3;      // rad/s
constexpr double kAccelerometerResolution = 1e-2;  // m/s^2

bool poseIsFinite(const Output &output) {
  return output.position().allFinite() && output.orientation().allFinite() &&
         output.velocity.allFinite();
}

class ControlImplementation final : public Control {
 public:
  ControlImplementation(const Parameters &parameters, const OutputCallback &outputCallback,
                        BackEndFactory factory)
      : p_(parameters.odometry),
        factory_(std::move(factory)),
        backEnd_(factory_.create()),
        outputCallback_(outputCallback),
        hasOutput_(!parameters.odometry.visualUpdatesEnabled) {
    if (p_.imuSpikeRejection) {
      gyroscopeJumps_ = ImuJumpDetector::create(kGyroscopeResolution);
      accelerometerJumps_ = ImuJumpDetector::create(kAccelerometerResolution);
    }
    if (p_.gyroSpikeFilter) {
      gyroscopeFilter_ = ImuAnomalyFilter::create(p_.gyroSpikeThreshold, p_.gyroSpikeCount);
    }
    if (p_.accSpikeFilter) {
      accelerometerFilter_ = ImuAnomalyFilter::create(p_.accSpikeThreshold, p_.accSpikeCount);
    }
    imuSync_ = ImuSampleSync::create(parameters);
    if (p_.useFrontEnd) {
      frontEnd_ = FrontEnd::create(parameters);
      // Frames reach the back end on the IMU clock (the configured shift);
      // the front end answers them at the same times.
      frontEnd_->setTimeOffset(p_.timeShift);
    }
    sampleSync_ = SampleSync::create(
        parameters, [this](SyncedSample &sample, const std::vector<SampleSync::PoseSample> &poses,
                           const std::vector<SampleSync::Trigger> &triggers) {
          return processSyncedSample(sample, poses, triggers);
        });
  }

  void lockBiases() override {
    post([this] { backEnd_->lockBiases(); });
  }
  void conditionOnLastPose() override {
    post([this] { backEnd_->conditionOnLastPose(); });
  }
  void connectDebugAPI(DebugAPI **debugApi) override {
    post([this, debugApi] {
      if (debugApi && *debugApi) debugReceiver_ = *debugApi;
      backEnd_->connectDebugAPI(debugApi);
    });
  }
  std::string statusString() override {
    std::lock_guard<std::recursive_mutex> lock(backEndMutex_);
    return backEnd_ ? backEnd_->statusString() : std::string();
  }
  void reset(bool keepPose, double time) override;
  void addGyro(double t, const Eigen::Vector3d &v) override {
    addReading(t, v, gyroscopeJumps_.get(), gyroscopeFilter_.get(), true);
  }
  void addAcc(double t, const Eigen::Vector3d &v) override {
    addReading(t, v, accelerometerJumps_.get(), accelerometerFilter_.get(), false);
  }
  void addGnss(double t, const Eigen::Vector3d &enuPosition,
               const Eigen::Matrix3d &covariance) override {
    sampleSync_->addGnss(t, enuPosition, covariance);
  }
  void addLidar(const std::shared_ptr<util::LidarSample> &sample) override {
    sampleSync_->addLidar(sample);
  }
  void addAltitude(double t, float value) override;
  void addVps(double t, const std::vector<orvandel::CameraRayTo3DMatch> &matches) override {
    sampleSync_->addVps(t, matches);
  }
  void addPoseSample(const SampleSync::PoseSample &sample) override {
    sampleSync_->addPoseSample(sample);
  }
  void processFrontEndOutputs() override;
  void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
    // A NaN time would be ordered nowhere: every queue keyed on time stalls.
    if (!std::isfinite(frameSet->time)) {
      util::warn("Ignoring frame set with a non-finite time\n");
      return;
    }
    if (frameSet->visualization) frameSet->visualization->trackerImage = frameSet->images[0];
    if (frontEnd_ && p_.deliverOutputs) {
      frontEnd_->addFrame(frameSet->time, frameSet->index, std::move(frameSet->visualization));
    }
    sampleSync_->addFrame(std::move(frameSet));
  }
  void addTrigger(double t, int tag) override {
    if (!std::isfinite(t)) {
      util::warn("Ignoring trigger with a non-finite time\n");
      return;
    }
    if (frontEnd_) {
      frontEnd_->addTrigger(t, tag);
    } else {
      sampleSync_->addTrigger(t, tag);
    }
  }
  void enqueueAndWaitVisualizationHelper(const std::function<void(const BackEnd &)> &fn) override {
    sampleSync_->runOnWorker(
        [this, &fn] {
          std::lock_guard<std::recursive_mutex> lock(backEndMutex_);
          fn(*backEnd_);
        },
        true);
  }

 private:
  // A posted task runs on the odometry thread with the back end locked
  // against the status line.
  void post(std::function<void()> task) {
    sampleSync_->runOnWorker(
        [this, task = std::move(task)] {
          std::lock_guard<std::recursive_mutex> lock(backEndMutex_);
          task();
        },
        false);
  }
  void addReading(double t, const Eigen::Vector3d &v, ImuJumpDetector *jumps,
                  ImuAnomalyFilter *spikeFilter, bool leader);
  bool processSyncedSample(SyncedSample &sample, const std::vector<SampleSync::PoseSample> &poses,
                           const std::vector<SampleSync::Trigger> &triggers);
  // The step with the back end locked; returns the estimated time shift.
  double step(SyncedSample &sample, const std::vector<SampleSync::PoseSample> &poses,
              const std::vector<SampleSync::Trigger> &triggers);
  // Status bookkeeping, reset rules and delivery of a new frame output.
  void handleNewOutput(Output &output, double tp);
  static void warnDroppedStep(const SyncedSample &sample, const char *what) {
    if (sample.frameSet) {
      util::warn("Frame set at %.6f s dropped: its processing failed: %s\n", sample.frameSet->time,
                 what);
    } else {
      util::warn("IMU sample at %.6f s: its processing failed: %s\n", sample.imu.time, what);
    }
  }

  const OdometryParameters &p_;
  BackEndFactory factory_;
  // Guards backEnd_ between the odometry thread (steps, tasks, resets) and
  // callers of statusString. Recursive: the output callback, which runs
  // while a step holds it, may ask for the status line.
  std::recursive_mutex backEndMutex_;
  std::unique_ptr<BackEnd> backEnd_;
  OutputCallback outputCallback_;
  std::atomic<bool> deliveringFrontEndOutputs_{false};
  // Each used by its stream's feeding thread only.
  std::unique_ptr<ImuJumpDetector> gyroscopeJumps_;
  std::unique_ptr<ImuJumpDetector> accelerometerJumps_;
  std::unique_ptr<ImuAnomalyFilter> gyroscopeFilter_;
  std::unique_ptr<ImuAnomalyFilter> accelerometerFilter_;
  std::unique_ptr<ImuSampleSync> imuSync_;
  std::recursive_mutex imuFeedMutex_;
  // With `useFrontEnd`: answers frames and triggers from the IMU stream.
  std::unique_ptr<FrontEnd> frontEnd_;

  // Odometry thread only.
  int storedLabel_ = 0;
  // Until when a back end that replaced a diverged one is on probation.
  double probationEnd_ = -std::numeric_limits<double>::infinity();
  double firstOutputTime_ = -1.0;
  bool hasOutput_;
  DebugAPI *debugReceiver_ = nullptr;

  // Caller threads (one per kind of input).
  bool altitudeBaseSet_ = false;
  float altitudeBase_ = 0.0f;

  // Last: destroyed first, which stops the worker before anything it uses.
  std::unique_ptr<SampleSync> sampleSync_;
};

void ControlImplementation::addReading(double t, const Eigen::Vector3d &v, ImuJumpDetector *jumps,
                                       ImuAnomalyFilter *spikeFilter, bool leader) {
  // A NaN time would stall every queue keyed on the newest time; a NaN
  // reading would spoil the filter, and so would one far beyond what any
  // working sensor measures (one such sample sends the state kilometres away
  // or makes it NaN).
  if (!std::isfinite(t) || !v.allFinite()) {
    util::warn("Ignoring IMU reading with a non-finite time or value\n");
    return;
  }
  const double range = leader ? p_.gyroscopeRange : p_.accelerometerRange;
  if (range > 0.0 && v.norm() > range) {
    util::warn("Ignoring %s reading beyond the plausible range (%g > %s %g)\n",
               leader ? "gyroscope" : "accelerometer", v.norm(),
               leader ? "gyroscopeRange" : "accelerometerRange", range);
    return;
  }
  // The jump marks go with each reading into the pairing, which hands them
  // to the sample that takes it.
  bool added = false;
  const auto add = [&](double time, const Eigen::Vector3d &value) {
    const ImuSampleSync::Marks marks = jumps ? jumps->add(time, value) : ImuSampleSync::Marks();
    if (leader) {
      imuSync_->addLeader(time, value, marks);
    } else {
      imuSync_->addFollower(time, value, marks);
    }
    added = true;
  };
  if (!spikeFilter) {
    add(t, v);
  } else {
    spikeFilter->addSample(t, v);
    double heldTime = 0.0;
    Eigen::Vector3d held;
    while (spikeFilter->popSample(heldTime, held)) add(heldTime, held);
  }
  if (!added) return;
  // The two streams may come from two threads: the pairs enter the
  // synchroniser in the order they are paired (and, without the worker, are
  // stepped by one thread at a time). Recursive: an output callback inside a
  // step may feed the next reading.
  std::lock_guard<std::recursive_mutex> lock(imuFeedMutex_);
  ImuSample sample;
  while (imuSync_->popSynced(sample)) {
    sampleSync_->addImu(sample);
    if (frontEnd_) frontEnd_->addImu(sample);
  }
}

void ControlImplementation::processFrontEndOutputs() {
  if (!frontEnd_) return;
  // Every input thread calls this; one delivers at a time, so outputs reach
  // the host in order and never concurrently. A thread that finds delivery
  // busy leaves its outputs to the deliverer (or to the next input). A flag
  // rather than a mutex: a host callback may feed inputs from within.
  if (deliveringFrontEndOutputs_.exchange(true)) return;
  Output output;
  while (frontEnd_->popOutput(output)) {
    if (debugReceiver_) {
      debugReceiver_->addOutputPose(output.time, output.position(), output.orientation());
      debugReceiver_->addMotion(output.angularVelocity, output.acceleration);
    }
    outputCallback_(output);
  }
  deliveringFrontEndOutputs_.store(false);
}

void ControlImplementation::addAltitude(double t, float value) {
  // A NaN first value would become the base of every relative altitude.
  if (!std::isfinite(t) || !std::isfinite(value)) {
    util::warn("Ignoring altitude with a non-finite time or value\n");
    return;
  }
  if (p_.relativeAltitude) {
    if (!altitudeBaseSet_) {
      altitudeBase_ = value;
      altitudeBaseSet_ = true;
    }
    value -= altitudeBase_;
  }
  sampleSync_->addAltitude(t, value);
}

void ControlImplementation::reset(bool keepPose, double) {
  std::lock_guard<std::recursive_mutex> lock(backEndMutex_);
  double tp = 0.0;
  if (!backEnd_->latestPoseTime(tp)) return;
  firstOutputTime_ = tp;
  if (keepPose) {
    const Eigen::Vector3d p = backEnd_->storedPosition();
    const Eigen::Vector4d q = backEnd_->orientation();
    backEnd_ = factory_.recreate(std::move(backEnd_));
    backEnd_->setInitialPose(p, q);
  } else {
    backEnd_ = factory_.recreate(std::move(backEnd_));
  }
}

void ControlImplementation::handleNewOutput(Output &output, double tp) {
  output.time = tp;
  const int newLabel = output.statusLabel;
  // A back end that replaced a diverged one tracks on probation for the
  // long quality window: it is reported as lost still, so that one that
  // diverges again soon (readings faulty in a way nothing else caught) never
  // said TRACKING, and a host that asked for lost outputs gets them.
  const int reportedLabel = newLabel == 2 && tp < probationEnd_ ? 3 : newLabel;
  const int previousLabel = storedLabel_;
  if (storedLabel_ == 0 || reportedLabel != 0) storedLabel_ = reportedLabel;
  if (firstOutputTime_ < 0.0) firstOutputTime_ = tp;
  const bool timedOut = tp > firstOutputTime_ + p_.initGracePeriod;
  if (backEnd_->diverged()) {
    // Whatever the reset settings: a diverged estimate cannot go on.
    reset(true, tp);
    probationEnd_ = tp + static_cast<double>(p_.qualityLongWindowSeconds);
  } else if (storedLabel_ == 0 && timedOut && p_.resetIfNotInitialized) {
    reset(false, tp);
  } else if (p_.resetOnLostTracking && newLabel == 3 && !backEnd_->holdsTrackingForImu()) {
    reset(true, tp);
  } else if (storedLabel_ != 0 && newLabel == 0 && timedOut && !backEnd_->holdsTrackingForImu()) {
    reset(true, tp);
  }
  output.statusLabel = storedLabel_;
  const int g = static_cast<int>(trackingStatusFromLabel(storedLabel_));
  const int h = static_cast<int>(trackingStatusFromLabel(reportedLabel));
  if (debugReceiver_) debugReceiver_->setTrackingStatus(g);
  // `full`: the output counts under the status rules; the front end keeps
  // answering while they do.
  bool full = false;
  bool deliver = false;
  if (p_.outputAlways || g == static_cast<int>(orvandel::TrackingStatus::TRACKING)) {
    full = deliver = true;
  } else if (h == static_cast<int>(orvandel::TrackingStatus::INIT)) {
    full = deliver = p_.outputWhenInitializing;
  } else {
    // LOST_TRACKING: the output at which tracking is lost is delivered.
    full = p_.outputWhenLost;
    deliver = full || previousLabel == 2;
  }
  // An output whose pose is not finite is never handed on.
  if (!poseIsFinite(output)) return;
  if (frontEnd_) {
    frontEnd_->addBackEndOutput(output, full);
  } else if (deliver && p_.deliverOutputs) {
    outputCallback_(output);
  }
}

bool ControlImplementation::processSyncedSample(SyncedSample &sample,
                                                const std::vector<SampleSync::PoseSample> &poses,
                                                const std::vector<SampleSync::Trigger> &triggers) {
  const double timeShift = step(sample, poses, triggers);
  // Outside the back-end lock: the synchroniser's mutex is never taken while
  // it is held (posted tasks take the two the other way round). Frames keep
  // their own times (the filter models the shift in its visual
  // measurements); the shift moves VPS samples onto the frames they match.
  if (p_.estimateTimeShift && std::isfinite(timeShift)) {
    sampleSync_->setTimeOffset(timeShift + p_.timeShift);
  }
  return hasOutput_;
}

double ControlImplementation::step(SyncedSample &sample,
                                   const std::vector<SampleSync::PoseSample> &poses,
                                   const std::vector<SampleSync::Trigger> &triggers) {
  std::lock_guard<std::recursive_mutex> lock(backEndMutex_);
  Output output;
  if (sample.frameSet) {
    util::TimingStatistics *functions = util::timingStatistics(util::TimingSlot::VioFunctions);
    util::TimingStatistics *total = util::timingStatistics(util::TimingSlot::VioTotal);
    if (functions && total) {
      functions->nextFrame();
      total->nextFrame();
    }
  }
  bool newOutput = false;
  try {
    newOutput = backEnd_->processSample(sample, output) != 0;
  } catch (const std::invalid_argument &) {
    // The host's own input broke its contract (a host front end's answer,
    // for one): that is the caller's error and reaches the caller, through
    // the synchroniser when the worker runs the step.
    throw;
  } catch (const std::exception &e) {
    // Nothing thrown while processing one step may end the odometry thread
    // (with the worker it would end the process): the step's frame set is
    // dropped and the run goes on with the next sample.
    warnDroppedStep(sample, e.what());
  } catch (...) {
    warnDroppedStep(sample, "unknown exception");
  }
  if (newOutput) hasOutput_ = true;
  double tp = 0.0;
  if (!backEnd_->latestPoseTime(tp)) return backEnd_->timeShift();
  for (const SampleSync::PoseSample &pose : poses) backEnd_->addPoseSample(pose);
  if (newOutput) handleNewOutput(output, tp);
  for (const SampleSync::Trigger &trigger : triggers) {
    backEnd_->fillOutput(trigger.time, output, true);
    // An output the back end could not place at the trigger's time is not
    // passed off as a pose there.
    if (!backEnd_->answersTriggers() || !poseIsFinite(output)) continue;
    output.time = trigger.time;
    output.tag = trigger.tag;
    // The status of the frame outputs: the back end's own label knows
    // nothing of the probation after a divergence nor of a loss that
    // replaced the back end.
    output.statusLabel = storedLabel_;
    if (debugReceiver_) {
      debugReceiver_->addOutputPose(output.time, output.position(), output.orientation());
    }
    outputCallback_(output);
  }
  // Of the back end that goes on (a reset may have replaced it).
  return backEnd_->timeShift();
}

}  // namespace

std::unique_ptr<Control> Control::create(const Parameters &parameters,
                                         const OutputCallback &outputCallback,
                                         api::OutputProcessor *outputProcessor,
                                         SlamHandlerFactory slamHandlerFactory) {
  BackEndFactory factory;
  factory.create = [&parameters, outputProcessor, slamHandlerFactory] {
    return BackEnd::create(parameters, outputProcessor, slamHandlerFactory);
  };
  factory.recreate = [&parameters](std::unique_ptr<BackEnd> previous) {
    return BackEnd::recreate(parameters, std::move(previous));
  };
  return create(parameters, outputCallback, std::move(factory));
}

std::unique_ptr<Control> Control::create(const Parameters &parameters,
                                         const OutputCallback &outputCallback,
                                         BackEndFactory backEndFactory) {
  return std::make_unique<ControlImplementation>(parameters, outputCallback,
                                                 std::move(backEndFactory));
}

}  // namespace odometry
