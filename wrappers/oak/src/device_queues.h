#ifndef ORVANDEL_WRAPPERS_OAK_SRC_DEVICE_QUEUES_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_DEVICE_QUEUES_H_

// What the frame-queue synchroniser uses of a depthai device: its output
// queues and the messages taken from them. The Python-facing layer implements
// these over the depthai objects; every call there is a Python call, so these
// objects are used, copied and destroyed only with the interpreter lock held.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "orvandel/types.h"

namespace orvandel {
namespace daiPlugin {
namespace internal {

// Every device stream of the plug-in is named "orvandel_" followed by its
// stream name ("imu", "primary", ..., and the input "control").
constexpr char kStreamPrefix[] = "orvandel_";
inline std::string deviceStreamName(const std::string &stream) { return kStreamPrefix + stream; }

// Any message taken from the device, as the hooks see it.
class RawMessage {
 public:
  virtual ~RawMessage() = default;
};

// The feature list of one tracked-features message.
class TrackedFeatureList {
 public:
  virtual ~TrackedFeatureList() = default;
  virtual std::size_t size() const = 0;
  // Feature i: its `id` and the `x` and `y` of its `position`.
  virtual MonocularFeature at(std::size_t i) const = 0;
};

// A message's pixel bytes as the vendor package hands them over.
struct PixelBuffer {
  const std::uint8_t *data = nullptr;
  std::size_t size = 0;
};

// One message taken from a device output queue: an image frame or a
// tracked-features message.
class DeviceMessage : public RawMessage {
 public:
  // getTimestampDevice().total_seconds().
  virtual double deviceTime() const = 0;
  // getSequenceNum().
  virtual std::int64_t sequenceNumber() const = 0;
  // The message's `trackedFeatures` attribute; asked only of messages of
  // tracked-features queues.
  virtual std::shared_ptr<const TrackedFeatureList> trackedFeatures() const = 0;

  // Image messages only.
  // getExposureTime().total_seconds() and its `microseconds` field.
  virtual double exposureSeconds() const = 0;
  virtual std::uint32_t exposureMicroseconds() const = 0;
  // getSensitivity().
  virtual std::uint32_t sensitivity() const = 0;
  // getWidth(), getHeight().
  virtual int width() const = 0;
  virtual int height() const = 0;
  // The name of getType(), the frame's pixel type ("RAW8", "RAW16", ...).
  virtual std::string type() const = 0;
  // getData(): the message's own pixel buffer, valid while the message lives,
  // and its length in bytes. Nothing checks it against the frame's size here.
  virtual PixelBuffer pixels() const = 0;
};

class DeviceOutputQueue {
 public:
  virtual ~DeviceOutputQueue() = default;
  virtual bool has() = 0;
  // The next message; only called after `has` returned true.
  virtual std::shared_ptr<DeviceMessage> get() = 0;
};

class DeviceQueueSource {
 public:
  virtual ~DeviceQueueSource() = default;
  // The device's getOutputQueue(name, maxSize, blocking).
  virtual std::shared_ptr<DeviceOutputQueue> getOutputQueue(const std::string &name, int maxSize,
                                                            bool blocking) = 0;
};

}  // namespace internal
}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_DEVICE_QUEUES_H_
