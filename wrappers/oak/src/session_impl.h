#ifndef ORVANDEL_WRAPPERS_OAK_SRC_SESSION_IMPL_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_SESSION_IMPL_H_

// The camera session's state, shared by its two source files: the life of
// the session (session.cpp) and the worker's reading steps
// (session_polling.cpp). Not for use elsewhere.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvandel/vio.h"
#include "wrappers/oak/src/auto_exposure_control.h"
#include "wrappers/oak/src/image_buffer.h"
#include "wrappers/oak/src/queue_sync.h"
#include "wrappers/oak/src/session.h"

namespace orvandel {
namespace daiPlugin {
namespace internal {

class SessionImpl : public Session {
 public:
  SessionImpl(const Pipeline &pipeline, std::shared_ptr<SessionDevice> device,
              std::shared_ptr<InterpreterLock> lock, const EngineFactory &engineFactory);
  ~SessionImpl() override;

  bool hasOutput() override;
  std::shared_ptr<const VioOutput> getOutput() override;
  std::shared_ptr<const VioOutput> waitForOutput() override;
  std::shared_ptr<const VioOutput> waitForOutput(double timeoutSeconds) override;
  bool work() override;
  void addTrigger(double t, int tag) override;
  void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance,
                       double orientationVariance) override;
  void addGnss(double t, const WgsCoordinates &coordinates,
               const Matrix3d &enuPositionCovariance) override;
  CameraPose getRgbCameraPose(const VioOutput &output) override;
  void close() override;

 private:
  // Start-up steps.
  void openStreams(const Pipeline &pipeline);
  void checkUsbSpeed();
  void buildEngine(const Pipeline &pipeline, const EngineFactory &engineFactory);

  // Outputs.
  void onOutput(std::shared_ptr<const VioOutput> output);
  // Waits for an output until `deadline` (none: without limit); null when
  // the time passed. Throws when the queue was closed.
  std::shared_ptr<const VioOutput> takeOutput(
      const std::optional<std::chrono::steady_clock::time_point> &deadline);
  // Closes the output queue and wakes every waiter. Without `error` (the
  // host closes) queued outputs are dropped; with it (the worker failed) they
  // stay readable and waiters then throw `error`.
  void closeOutputs(const std::string &error);

  // The worker and its reading steps; both run with the lock held.
  void workerLoop();
  bool pollImu();
  bool pollFrames();
  void checkImageSize(const std::shared_ptr<DeviceMessage> &message, const char *label, int width,
                      int height) const;
  // The message's pixels once its size, type and buffer match what the
  // engine reads (`size` pixels of `format`).
  const std::uint8_t *imagePixels(const std::shared_ptr<DeviceMessage> &message, const char *label,
                                  ImageSize size, PixelFormat format) const;
  static void callHook(const Hook &hook, RawMessage &message);
  void feedFeatures(const QueueSync::FrameGroup &group, double frameTime);

  // Auto exposure.
  void onAutoExposure(const AutoExposureOutput &result);
  void setManualExposure(ExposureSetting setting);

  const bool rae_;
  const Hooks hooks_;
  const Configuration configuration_;
  std::shared_ptr<SessionDevice> device_;
  std::shared_ptr<InterpreterLock> lock_;
  DeviceCalibration calibration_;
  ImageSize inputSize_;
  ImageSize monoSize_;
  std::unique_ptr<Vio> vio_;
  std::shared_ptr<ControlInput> control_;
  std::unique_ptr<QueueSync> sync_;
  std::shared_ptr<ImuOutputQueue> imuQueue_;
  ExposureHistory exposures_;
  std::vector<MonocularFeature> features_;

  std::mutex outputMutex_;
  std::condition_variable outputReady_;
  std::deque<std::shared_ptr<const VioOutput>> outputs_;
  bool outputsClosed_ = false;
  // Whether outputs were dropped since the host last read one.
  bool outputsDropped_ = false;
  // Why the worker stopped, when it stopped on an error.
  std::string workerError_;

  std::shared_ptr<const Camera> colorCamera_;
  Matrix4 colorToPrimary_{};
  std::thread worker_;
  std::atomic<bool> stop_{false};
};

}  // namespace internal
}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_SESSION_IMPL_H_
