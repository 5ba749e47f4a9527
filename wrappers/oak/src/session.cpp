/*
 * Runs one device session. The constructor reads the calibration, derives the colour camera model
 * and the input size, creates the queue synchroniser, opens the streams, checks the USB speed,
 * builds the engine and starts a worker thread. Each worker pass takes the interpreter lock and
 * feeds IMU and frame messages onward; engine outputs arrive through onOutput into a bounded queue
 * guarded by outputMutex_, which getOutput and waitForOutput read. A worker error closes that
 * queue with its message, which a waiter then rethrows; close stops the worker, joins it and
 * destroys the engine with the lock released.
 */
#include "wrappers/oak/src/session.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "wrappers/oak/src/plugin_messages.h"
#include "wrappers/oak/src/session_impl.h"

namespace orvandel {
namespace daiPlugin {

Session::~Session() = default;

std::unique_ptr<Session> startSession(const Pipeline &pipeline,
                                      std::shared_ptr<internal::SessionDevice> device,
                                      std::shared_ptr<internal::InterpreterLock> lock,
                                      const EngineFactory &engineFactory) {
  // Any failure in the constructor propagates, so no session is returned.
  return std::make_unique<internal::SessionImpl>(pipeline, std::move(device), std::move(lock),
                                                 engineFactory);
}

namespace internal {
namespace {

// Frames the USB warnings above and below the text.
const char kRule[] =
    "############################################################################\n";

std::string unknownSpeedText() {
  return std::string("UNKNOWN USB SPEED!\n\n") + kRule +
         "If you are using Power over Ethernet (PoE) device, this warning is likely\n"
         "unnecessary. However, if you are seeing this while using USB cable, make\n"
         "sure it and the port is USB 3 or better to ensure sufficient bandwidth.\n"
         "Disable this warning by setting config.silenceUsbWarnings to true.\n" +
         kRule;
}

std::string lowSpeedText(const std::string &speed) {
  return std::string("LOW USB SPEED!\n\n") + kRule + "Your USB connection speed '" + speed +
         "' is lower than required.\n"
         "Please check that you have connected the device to an USB 3 port with an\n"
         "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.\n"
         "Disable this check by setting config.ensureSufficientUsbSpeed to false.\n" +
         kRule;
}

// Copies the nine entries into the 3 x 3 type that Camera::buildPinhole takes.
Matrix3d toMatrix3d(const Matrix3 &m) {
  Matrix3d result{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) result[i][j] = m[i][j];
  }
  return result;
}

}  // namespace

// The order matters: sizes and the camera model come from the calibration, the synchroniser must
// exist before openStreams registers queues, the control input opened there is needed when
// buildEngine sends the initial exposure, and the worker starts only once the engine it feeds
// exists.
SessionImpl::SessionImpl(const Pipeline &pipeline, std::shared_ptr<SessionDevice> device,
                         std::shared_ptr<InterpreterLock> lock, const EngineFactory &engineFactory)
    : rae_(internalFlag(pipeline.configuration, "isRae")),
      hooks_(pipeline.hooks),
      configuration_(pipeline.configuration),
      device_(std::move(device)),
      lock_(std::move(lock)) {
  {
    // The reader is scoped so that it is released as soon as the calibration has been read.
    const std::unique_ptr<DeviceCalibrationReader> reader = device_->readCalibration();
    calibration_ = readDeviceCalibration(configuration_, pipeline.imuToCameraLeft, *reader);
  }
  colorCamera_ =
      Camera::buildPinhole(toMatrix3d(calibration_.colorIntrinsics),
                           calibration_.colorImageSize.width, calibration_.colorImageSize.height);
  colorToPrimary_ = calibration_.colorToPrimary;
  monoSize_ = calibration_.monoSize;
  // The calibration is scaled to this size in buildEngine: the colour image when useColor is set,
  // the mono image otherwise.
  inputSize_ = configuration_.useColor ? calibration_.colorImageSize : calibration_.monoSize;
  // A RAE device numbers its streams independently: frames are matched by
  // device time there.
  sync_ = QueueSync::create(*device_, rae_ ? 0.01 : -1.0);
  openStreams(pipeline);
  // With ensureSufficientUsbSpeed set, a slow link throws here, before any engine exists.
  checkUsbSpeed();
  buildEngine(pipeline, engineFactory);
  try {
    // The check runs again once the engine is up, as the link may have
    // renegotiated meanwhile.
    checkUsbSpeed();
    // Reset before the thread starts, so the worker loop does not see a stale stop request.
    stop_ = false;
    worker_ = std::thread([this] { workerLoop(); });
  } catch (...) {
    // The engine goes before the output queue it delivers to, and without
    // the lock, which its callbacks may take.
    LockReleased released(*lock_);
    vio_.reset();
    throw;
  }
}

SessionImpl::~SessionImpl() {
  // close destroys the engine and leaves worker_ unjoinable, so a session already closed is not
  // closed twice.
  if (vio_ || worker_.joinable()) close();
}

namespace {

// The device takes queue sizes as int: a larger setting would wrap negative.
int queueSize(std::uint32_t value, const char *key) {
  // For example 3000000000 exceeds 2147483647 and raises "<key> must be at most 2147483647, got
  // 3000000000".
  if (value > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    throw pluginError(std::string(key) + " must be at most " +
                      std::to_string(std::numeric_limits<int>::max()) + ", got " +
                      std::to_string(value));
  }
  return static_cast<int>(value);
}

}  // namespace

void SessionImpl::openStreams(const Pipeline &pipeline) {
  // All three sizes are checked before any queue is opened, so a bad setting fails with nothing
  // registered.
  const int monoSize = queueSize(configuration_.monoQueueSize, "monoQueueSize");
  const int depthSize = queueSize(configuration_.depthQueueSize, "depthQueueSize");
  const int imuSize = queueSize(configuration_.imuQueueSize, "imuQueueSize");
  if (pipeline.xoutPrimary.created) sync_->addQueue("primary", monoSize, false);
  if (pipeline.xoutSecondary.created) sync_->addQueue("secondary", monoSize, false);
  if (pipeline.xoutPrimaryScript.created) sync_->addQueue("primaryScript", monoSize, true);
  if (pipeline.xoutSecondaryScript.created) sync_->addQueue("secondaryScript", monoSize, true);
  if (pipeline.xoutDepth.created) sync_->addQueue("depth", depthSize, false);
  // The tracked-features stream is sized by depthQueueSize.
  if (pipeline.xoutFeatures.created) sync_->addTrackedFeaturesQueue("trackedFeatures", depthSize);
  // The IMU queue is opened in every case; the control input only when the pipeline created it, so
  // control_ may stay null.
  imuQueue_ = device_->getImuQueue(deviceStreamName("imu"), imuSize, false);
  if (pipeline.xinControl.created) control_ = device_->getControlInput(deviceStreamName("control"));
}

void SessionImpl::checkUsbSpeed() {
  const UsbSpeed speed = device_->usbSpeed();
  // An unknown speed only warns, and does not throw even with ensureSufficientUsbSpeed set.
  if (speed.unknown) {
    if (!configuration_.silenceUsbWarnings) warn("%s\n", unknownSpeedText().c_str());
    return;
  }
  // A speed at or above the device's superValue passes silently.
  if (speed.value >= speed.superValue) return;
  const std::string text = lowSpeedText(speed.name);
  // A low speed throws when the check is enforced, and otherwise warns unless warnings are
  // silenced.
  if (configuration_.ensureSufficientUsbSpeed) throw pluginError(text);
  if (!configuration_.silenceUsbWarnings) warn("%s\n", text.c_str());
}

void SessionImpl::buildEngine(const Pipeline &pipeline, const EngineFactory &engineFactory) {
  // Disabled cameras force recording-only mode.
  Vio::Builder builder =
      Vio::builder()
          .setConfigurationYAML(pipeline.orvandelConfigurationYAML)
          .setCalibrationJSONScaled(calibration_.calibrationJson, inputSize_.width,
                                    inputSize_.height)
          .setRecordingFolder(configuration_.recordingFolder)
          .setRecordingOnly(configuration_.recordingOnly || configuration_.disableCameras);
  if (pipeline.mapperCallback) builder.setMapperCallback(pipeline.mapperCallback);
  if (configuration_.useVioAutoExposure) {
    // Sends the starting exposure before the engine runs; without a control input this does
    // nothing.
    setManualExposure(kInitialExposure);
    builder.setAutoExposureCallback(
        [this](const AutoExposureOutput &result) { onAutoExposure(result); });
  }
  // A caller-supplied factory receives the configured builder instead of building it here.
  vio_ = engineFactory ? engineFactory(builder) : builder.build();
  // Set after construction, so outputs reach onOutput only once vio_ holds the engine.
  vio_->setOutputCallback(
      [this](std::shared_ptr<const VioOutput> output) { onOutput(std::move(output)); });
}

bool SessionImpl::hasOutput() {
  std::lock_guard<std::mutex> guard(outputMutex_);
  return !outputs_.empty();
}

std::shared_ptr<const VioOutput> SessionImpl::getOutput() {
  std::lock_guard<std::mutex> guard(outputMutex_);
  if (outputs_.empty()) return nullptr;
  std::shared_ptr<const VioOutput> output = std::move(outputs_.front());
  outputs_.pop_front();
  // Reading resets the flag, so the next overflow warns again.
  outputsDropped_ = false;
  return output;
}

std::shared_ptr<const VioOutput> SessionImpl::waitForOutput() { return takeOutput(std::nullopt); }

std::shared_ptr<const VioOutput> SessionImpl::waitForOutput(double timeoutSeconds) {
  // Written as a negation so that NaN is rejected as well as negative values.
  if (!(timeoutSeconds >= 0.0)) {
    throw std::invalid_argument("waitForOutput: the time-out must be a number of seconds >= 0");
  }
  // Beyond a day the wait has no limit in practice, and the time point
  // cannot overflow.
  if (timeoutSeconds > 86400.0) return takeOutput(std::nullopt);
  return takeOutput(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeoutSeconds)));
}

// Waits for an output, for closing, or for the deadline when one is given. The interpreter lock is
// released during the wait, because the worker needs it for every pass and would otherwise never
// produce anything.
std::shared_ptr<const VioOutput> SessionImpl::takeOutput(
    const std::optional<std::chrono::steady_clock::time_point> &deadline) {
  std::shared_ptr<const VioOutput> output;
  std::string error;
  bool closed = false;
  {
    LockReleased released(*lock_);
    std::unique_lock<std::mutex> guard(outputMutex_);
    const auto ready = [this] { return !outputs_.empty() || outputsClosed_; };
    if (deadline) {
      outputReady_.wait_until(guard, *deadline, ready);
    } else {
      outputReady_.wait(guard, ready);
    }
    if (!outputs_.empty()) {
      output = std::move(outputs_.front());
      outputs_.pop_front();
      outputsDropped_ = false;
    }
    closed = outputsClosed_;
    error = workerError_;
  }
  // Once close has begun, this waiter reports termination even if it took an output.
  if (stop_) throw pluginError("terminated during waitForOutput (not safe)");
  if (output) return output;
  // The time passed without an output.
  if (!closed) return nullptr;
  // The worker stopped on an error: its message, as it was raised.
  if (!error.empty()) throw std::runtime_error(error);
  throw pluginError("terminated during waitForOutput (not safe)");
}

// Always throws; the worker thread does the polling.
bool SessionImpl::work() { throw pluginError("Session::work() is DEPRECATED"); }

// The engine inputs below are forwarded only while the engine exists; after close they are
// ignored.
void SessionImpl::addTrigger(double t, int tag) {
  if (vio_) vio_->addTrigger(t, tag);
}

void SessionImpl::addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance,
                                  double orientationVariance) {
  if (vio_) vio_->addAbsolutePose(pose, positionCovariance, orientationVariance);
}

void SessionImpl::addGnss(double t, const WgsCoordinates &coordinates,
                          const Matrix3d &enuPositionCovariance) {
  if (vio_) vio_->addGnss(t, coordinates, enuPositionCovariance);
}

// Composes camera 0's camera-to-world matrix with colorToPrimary_ to get the colour camera's pose,
// keeping camera 0's time and pairing the pose with the colour pinhole model.
CameraPose SessionImpl::getRgbCameraPose(const VioOutput &output) {
  const Pose primary = output.getCameraPose(0).pose;
  const Matrix4d cameraToWorld = primary.asMatrix();
  Matrix4 m{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) m[i][j] = cameraToWorld[i][j];
  }
  const Matrix4 color = multiply4x4(m, colorToPrimary_);
  Matrix4d result{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) result[i][j] = color[i][j];
  }
  return CameraPose{Pose::fromMatrix(primary.time, result), colorCamera_};
}

// Called by the engine with each output. After closing the output is discarded; at capacity the
// oldest output goes, and the warning is printed only on the first drop since the last read.
void SessionImpl::onOutput(std::shared_ptr<const VioOutput> output) {
  bool warnDropped = false;
  {
    std::lock_guard<std::mutex> guard(outputMutex_);
    if (outputsClosed_) return;
    // A host that does not keep up loses the oldest outputs, not memory.
    if (outputs_.size() >= kOutputQueueCapacity) {
      outputs_.pop_front();
      warnDropped = !outputsDropped_;
      outputsDropped_ = true;
    }
    outputs_.push_back(std::move(output));
  }
  // Notified after the mutex is released, so the woken waiter can take it at once.
  outputReady_.notify_one();
  if (warnDropped) warn("Discarding output! You are not reading outputs fast enough.\n");
}

// Marks the queue closed and wakes every waiter; only the first non-empty error is kept.
void SessionImpl::closeOutputs(const std::string &error) {
  {
    std::lock_guard<std::mutex> guard(outputMutex_);
    // Outputs queued before a worker error stay readable; closing drops them.
    if (error.empty()) outputs_.clear();
    outputsClosed_ = true;
    if (workerError_.empty()) workerError_ = error;
  }
  outputReady_.notify_all();
}

void SessionImpl::close() {
  // Set first, so a waiter woken by closeOutputs sees the termination.
  stop_ = true;
  closeOutputs("");
  if (worker_.joinable()) {
    LockReleased released(*lock_);
    // Joined with the interpreter lock released, since the worker takes that lock on each pass and
    // would block forever.
    worker_.join();
  }
  // Leaves worker_ unjoinable, so the destructor does not call close again.
  worker_ = std::thread();
  if (vio_) {
    // The engine's shutdown may still deliver outputs (the closed queue drops
    // them) and call callbacks that need the lock themselves.
    LockReleased released(*lock_);
    vio_.reset();
  }
}

void SessionImpl::workerLoop() {
  while (!stop_) {
    bool consumed = false;
    try {
      // The lock is held for one pass only and released between passes, so host threads can run.
      LockHeld held(*lock_);
      consumed = pollImu();
      // pollFrames is called first, so it runs even when the IMU already delivered something.
      if (!configuration_.disableCameras) consumed = pollFrames() || consumed;
    } catch (const std::exception &error) {
      // The device's state is unknown after a failed pass: stop reading and
      // let the host see why.
      warn("session worker stopped: %s\n", error.what());
      closeOutputs(error.what());
      return;
    } catch (...) {
      // A host hook, or a host callback the engine's next input reports, may
      // throw what is no std::exception; escaping this thread would end the
      // process.
      const char *const text = "an exception that is not a std::exception";
      warn("session worker stopped: %s\n", text);
      closeOutputs(text);
      return;
    }
    // A pass that read nothing sleeps 1 ms rather than spinning.
    if (!consumed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs on the engine's thread, so it takes the interpreter lock itself; no next exposure means the
// setting stays as it is.
void SessionImpl::onAutoExposure(const AutoExposureOutput &result) {
  LockHeld held(*lock_);
  const std::optional<ExposureSetting> next = nextExposure(exposures_, result);
  if (!next) return;
  try {
    setManualExposure(*next);
  } catch (const std::exception &error) {
    // The engine's thread must not end on a failed camera command; the
    // cameras keep their settings for this frame.
    warn("could not send the exposure control: %s\n", error.what());
  }
}

void SessionImpl::setManualExposure(ExposureSetting setting) {
  // Without a control input the setting is not sent.
  if (control_) control_->sendManualExposure(setting.exposureMicroseconds, setting.sensitivity);
}

}  // namespace internal
}  // namespace daiPlugin
}  // namespace orvandel
