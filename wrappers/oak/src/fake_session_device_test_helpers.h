#ifndef ORVANDEL_WRAPPERS_OAK_SRC_FAKE_SESSION_DEVICE_TEST_HELPERS_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_FAKE_SESSION_DEVICE_TEST_HELPERS_H_

// A camera device of our own for session tests: output queues that the test
// fills with image, tracked-features and IMU messages, a control input that
// records the exposure commands, a chosen USB speed and a factory
// calibration. `FakeLock` is a real mutex standing in for the interpreter
// lock, so a session that waits while holding it hangs the test.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "wrappers/oak/src/session_device.h"

namespace orvandel {
namespace daiPlugin {
namespace fakes {

class FakeLock : public internal::InterpreterLock {
 public:
  void acquire() override { mutex_.lock(); }
  void release() override { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class FakeFeatureList : public internal::TrackedFeatureList {
 public:
  explicit FakeFeatureList(std::vector<MonocularFeature> features)
      : features_(std::move(features)) {}
  std::size_t size() const override { return features_.size(); }
  MonocularFeature at(std::size_t i) const override { return features_.at(i); }

 private:
  std::vector<MonocularFeature> features_;
};

// An image frame (pixels may be empty: a key-frame stream's filler) or a
// tracked-features message.
class FakeFrame : public internal::DeviceMessage {
 public:
  std::int64_t sequence = 0;
  double time = 0.0;  // end of exposure
  std::uint32_t exposureUs = 10000;
  std::uint32_t iso = 400;
  int w = 0;
  int h = 0;
  std::string pixelType = "RAW8";
  std::vector<std::uint8_t> bytes;
  std::vector<MonocularFeature> features;

  double deviceTime() const override { return time; }
  std::int64_t sequenceNumber() const override { return sequence; }
  std::shared_ptr<const internal::TrackedFeatureList> trackedFeatures() const override {
    return std::make_shared<FakeFeatureList>(features);
  }
  double exposureSeconds() const override { return exposureUs * 1e-6; }
  std::uint32_t exposureMicroseconds() const override { return exposureUs; }
  std::uint32_t sensitivity() const override { return iso; }
  int width() const override { return w; }
  int height() const override { return h; }
  std::string type() const override { return pixelType; }
  internal::PixelBuffer pixels() const override { return {bytes.data(), bytes.size()}; }
};

class FakeImuMessage : public internal::ImuMessage {
 public:
  std::vector<internal::ImuPacket> list;
  std::vector<internal::ImuPacket> packets() const override { return list; }
};

template <typename Message>
class FakeQueue {
 public:
  void push(std::shared_ptr<Message> message) {
    std::lock_guard<std::mutex> guard(mutex_);
    messages_.push_back(std::move(message));
  }
  bool empty() {
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_.empty();
  }
  bool hasMessage() { return !empty(); }
  std::shared_ptr<Message> take() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::shared_ptr<Message> message = messages_.front();
    messages_.pop_front();
    return message;
  }

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<Message>> messages_;
};

// A frame of one byte value, as a camera stream delivers it: gray (RAW8) by
// default, a depth image (RAW16) or an interleaved RGB image (RGB888i).
inline std::shared_ptr<FakeFrame> frame(std::int64_t sequence, double time, std::uint8_t value,
                                        int width = 640, int height = 400,
                                        const std::string &type = "RAW8") {
  const int bytesPerPixel = type == "RAW16" ? 2 : (type == "RGB888i" ? 3 : 1);
  auto message = std::make_shared<FakeFrame>();
  message->sequence = sequence;
  message->time = time;
  message->w = width;
  message->h = height;
  message->pixelType = type;
  message->bytes.assign(static_cast<std::size_t>(width) * height * bytesPerPixel, value);
  return message;
}

inline std::shared_ptr<FakeFrame> depthFrame(std::int64_t sequence, double time,
                                             std::uint8_t value) {
  return frame(sequence, time, value, 640, 400, "RAW16");
}

class FakeFrameQueue : public internal::DeviceOutputQueue, public FakeQueue<FakeFrame> {
 public:
  bool has() override { return hasMessage(); }
  std::shared_ptr<internal::DeviceMessage> get() override { return take(); }
};

class FakeImuQueue : public internal::ImuOutputQueue, public FakeQueue<FakeImuMessage> {
 public:
  bool has() override { return hasMessage(); }
  std::shared_ptr<internal::ImuMessage> get() override { return take(); }
};

class FakeControl : public internal::ControlInput {
 public:
  void sendManualExposure(std::uint32_t exposure, std::uint32_t sensitivity) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (failing) throw std::runtime_error("control input closed");
    sent.emplace_back(exposure, sensitivity);
  }
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sent;
  bool failing = false;
};

// A stereo calibration of the shape the device gives: both cameras 640 x 400
// at the 400p size, 7.5 cm apart, with 8 distortion coefficients.
class FakeCalibration : public DeviceCalibrationReader {
 public:
  NestedList cameraExtrinsics(CameraSocket, CameraSocket) override {
    return {{1, 0, 0, -7.5}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  }
  std::string boardName() override { return "OAK-D-S2"; }
  NestedList stereoLeftRectificationRotation() override { return identity(); }
  NestedList stereoRightRectificationRotation() override { return identity(); }
  NestedList cameraIntrinsics(CameraSocket, int width, int height) override {
    return {{width * 0.7, 0, width / 2.0}, {0, width * 0.7, height / 2.0}, {0, 0, 1}};
  }
  std::vector<double> distortionCoefficients(CameraSocket) override {
    return std::vector<double>(8, 0.0);
  }

 private:
  static NestedList identity() { return {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}; }
};

class FakeDevice : public internal::SessionDevice {
 public:
  std::map<std::string, std::shared_ptr<FakeFrameQueue>> frameQueues;
  std::shared_ptr<FakeImuQueue> imuQueue = std::make_shared<FakeImuQueue>();
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  std::vector<std::string> opened;
  internal::UsbSpeed speed{false, 3, 3, "SUPER"};

  std::shared_ptr<internal::DeviceOutputQueue> getOutputQueue(const std::string &name, int maxSize,
                                                              bool blocking) override {
    opened.push_back(name + " " + std::to_string(maxSize) + (blocking ? " blocking" : ""));
    auto &queue = frameQueues[name];
    if (!queue) queue = std::make_shared<FakeFrameQueue>();
    return queue;
  }
  std::shared_ptr<internal::ImuOutputQueue> getImuQueue(const std::string &name, int maxSize,
                                                        bool blocking) override {
    opened.push_back(name + " " + std::to_string(maxSize) + (blocking ? " blocking" : ""));
    return imuQueue;
  }
  std::shared_ptr<internal::ControlInput> getControlInput(const std::string &name) override {
    opened.push_back(name);
    return control;
  }
  internal::UsbSpeed usbSpeed() override { return speed; }
  std::unique_ptr<DeviceCalibrationReader> readCalibration() override {
    return std::make_unique<FakeCalibration>();
  }

  // The queue of a stream ("primary", ...), made on first use.
  FakeFrameQueue &stream(const std::string &name) {
    auto &queue = frameQueues["orvandel_" + name];
    if (!queue) queue = std::make_shared<FakeFrameQueue>();
    return *queue;
  }
};

}  // namespace fakes
}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_FAKE_SESSION_DEVICE_TEST_HELPERS_H_
