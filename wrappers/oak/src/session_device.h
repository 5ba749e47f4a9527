#ifndef ORVANDEL_WRAPPERS_OAK_SRC_SESSION_DEVICE_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_SESSION_DEVICE_H_

// What a camera session uses of a running depthai device: its output queues
// (images, tracked features, IMU), the camera-control input, the USB link
// speed and the factory calibration, plus the interpreter lock under which
// every one of these calls is made. The Python-facing layer implements them
// over the depthai objects; tests use a device of their own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wrappers/oak/src/device_calibration.h"
#include "wrappers/oak/src/device_queues.h"

namespace orvandel {
namespace daiPlugin {
namespace internal {

// One accelerometer or gyroscope report: getTimestampDevice().total_seconds()
// and the axis values as the device gives them.
struct ImuReport {
  double time = 0.0;
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

struct ImuPacket {
  ImuReport accelerometer;
  ImuReport gyroscope;
};

class ImuMessage : public RawMessage {
 public:
  // The message's `packets`, in list order.
  virtual std::vector<ImuPacket> packets() const = 0;
};

class ImuOutputQueue {
 public:
  virtual ~ImuOutputQueue() = default;
  virtual bool has() = 0;
  virtual std::shared_ptr<ImuMessage> get() = 0;
};

// The device input "orvandel_control", with the one camera-control object
// that every exposure command reuses.
class ControlInput {
 public:
  virtual ~ControlInput() = default;
  // control.setManualExposure(exposure, sensitivity), then send(control).
  virtual void sendManualExposure(std::uint32_t exposureMicroseconds,
                                  std::uint32_t sensitivity) = 0;
};

// The device's getUsbSpeed(): UNKNOWN, or a speed with its enumeration value
// and name, compared against the value of SUPER.
struct UsbSpeed {
  bool unknown = false;
  int value = 0;
  int superValue = 0;
  std::string name;
};

class SessionDevice : public DeviceQueueSource {
 public:
  virtual std::shared_ptr<ImuOutputQueue> getImuQueue(const std::string &name, int maxSize,
                                                      bool blocking) = 0;
  // getInputQueue(name) with a new camera-control object.
  virtual std::shared_ptr<ControlInput> getControlInput(const std::string &name) = 0;
  virtual UsbSpeed usbSpeed() = 0;
  // readCalibration(): the calibration handler.
  virtual std::unique_ptr<DeviceCalibrationReader> readCalibration() = 0;
};

// The lock that serialises every call into the vendor package. The host
// holds it when it calls the session; the session gives it up where it
// waits or runs the engine, and its worker takes it for every pass.
class InterpreterLock {
 public:
  virtual ~InterpreterLock() = default;
  virtual void acquire() = 0;
  virtual void release() = 0;
};

// Holds the lock for a scope.
class LockHeld {
 public:
  explicit LockHeld(InterpreterLock &lock) : lock_(lock) { lock_.acquire(); }
  ~LockHeld() { lock_.release(); }
  LockHeld(const LockHeld &) = delete;
  LockHeld &operator=(const LockHeld &) = delete;

 private:
  InterpreterLock &lock_;
};

// Gives the lock up for a scope, taking it back also when the scope throws.
class LockReleased {
 public:
  explicit LockReleased(InterpreterLock &lock) : lock_(lock) { lock_.release(); }
  ~LockReleased() { lock_.acquire(); }
  LockReleased(const LockReleased &) = delete;
  LockReleased &operator=(const LockReleased &) = delete;

 private:
  InterpreterLock &lock_;
};

}  // namespace internal
}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_SESSION_DEVICE_H_
