#ifndef ORVANDEL_WRAPPERS_OAK_SRC_SESSION_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_SESSION_H_

// The engine running on a live camera. Starting a session checks the USB
// link, turns the factory calibration into the engine's calibration text,
// opens the device queues, builds a Vio from the pipeline's configuration
// text and starts one worker that moves IMU packets and synchronised frame
// groups from the device into the engine. Outputs are queued for the host.
//
// Every call into the device is made under the interpreter lock: the host
// holds it when it calls in; the session gives it up while it waits for
// output, while it closes and while the engine processes a frame.
//
// An error inside a worker pass (a frame of the wrong size, a failing device
// call or hook, the exception of a mapper callback that the engine's next
// input reports) stops the worker with one warning and closes the output
// queue; `waitForOutput` then throws that error's message.

#include <cstddef>
#include <functional>
#include <memory>

#include "orvandel/camera.h"
#include "orvandel/output.h"
#include "orvandel/types.h"
#include "orvandel/vio.h"
#include "wrappers/oak/src/pipeline.h"
#include "wrappers/oak/src/session_device.h"

namespace orvandel {
namespace daiPlugin {

class Session {
 public:
  virtual ~Session();
  // Whether an output is queued.
  virtual bool hasOutput() = 0;
  // The oldest queued output, or null; never waits.
  virtual std::shared_ptr<const VioOutput> getOutput() = 0;
  // Waits for the next output. Throws "terminated during waitForOutput (not
  // safe)" when the session is closed meanwhile, or the worker's error when
  // the worker stopped on one.
  virtual std::shared_ptr<const VioOutput> waitForOutput() = 0;
  // The same, waiting at most `timeoutSeconds` (infinity: no limit); null
  // when no output came in that time. A negative or NaN time-out throws
  // std::invalid_argument. Hosts that must answer interrupts wait in slices.
  virtual std::shared_ptr<const VioOutput> waitForOutput(double timeoutSeconds) = 0;
  // Always throws: replaced by the worker thread.
  virtual bool work() = 0;
  virtual void addTrigger(double t, int tag) = 0;
  virtual void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance,
                               double orientationVariance) = 0;
  virtual void addGnss(double t, const WgsCoordinates &coordinates,
                       const Matrix3d &enuPositionCovariance) = 0;
  // The colour camera's pose at an output, with its pinhole model.
  virtual CameraPose getRgbCameraPose(const VioOutput &output) = 0;
  // Stops the worker and the engine; outputs still queued are dropped.
  // A second call does nothing.
  virtual void close() = 0;
};

// The most outputs a session queues for its host. When the host reads more
// slowly than the engine delivers, the oldest output makes room, with a
// warning ("Discarding output! ...") once until the host reads again.
constexpr std::size_t kOutputQueueCapacity = 1000;

// Makes the engine from the builder the session has filled; empty: the
// builder's own build().
using EngineFactory = std::function<std::unique_ptr<Vio>(Vio::Builder &)>;

// Starts a session on `device` with what `pipeline` holds now (configuration,
// hooks, override, configuration text, streams, mapper callback). Called
// with `lock` held; the device and the lock must outlive the session.
std::unique_ptr<Session> startSession(const Pipeline &pipeline,
                                      std::shared_ptr<internal::SessionDevice> device,
                                      std::shared_ptr<internal::InterpreterLock> lock,
                                      const EngineFactory &engineFactory = EngineFactory());

}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_SESSION_H_
