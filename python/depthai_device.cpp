// The running depthai device behind the camera session: its output queues
// and their messages, the camera-control input, the USB speed and the
// factory calibration, each a thin layer of Python calls. Every object here
// holds Python references and is used and destroyed with the interpreter
// lock held.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "python/depthai.h"
#include "python/depthai_constants.h"

namespace py = pybind11;

namespace python {
namespace depthai {
namespace {

namespace internal = orvandel::daiPlugin::internal;
using orvandel::MonocularFeature;
using orvandel::daiPlugin::CameraSocket;
using orvandel::daiPlugin::DeviceCalibrationReader;
using orvandel::daiPlugin::NestedList;
using orvandel::daiPlugin::socketAttributePath;

// The Python object a message wraps, found again by `messageObject`.
class PythonMessage {
 public:
  // Message and ImuMessage both inherit this holder, so messageObject can recover the wrapped
  // Python object from either of them through one cross-cast.
  explicit PythonMessage(py::object object) : object_(std::move(object)) {}
  virtual ~PythonMessage() = default;
  const py::object &object() const { return object_; }

 protected:
  py::object object_;
};

// getTimestampDevice().total_seconds() of a message or an IMU report.
double deviceSeconds(const py::handle &object) {
  // Both Python calls run on every read and nothing is cached. A device timestamp of 2.5 seconds,
  // returned as a timedelta, is read as 2.5.
  return object.attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
}

class FeatureList : public internal::TrackedFeatureList {
 public:
  // Every feature is copied into C++ once, here. After that, size() and at() make no Python calls.
  // at() uses vector::at, so an index past the end throws std::out_of_range.
  explicit FeatureList(const py::handle &features) {
    for (const py::handle feature : features) {
      const py::object position = feature.attr("position");
      MonocularFeature read;
      read.id = feature.attr("id").cast<std::int32_t>();
      read.point.x = position.attr("x").cast<float>();
      read.point.y = position.attr("y").cast<float>();
      features_.push_back(read);
    }
  }
  std::size_t size() const override { return features_.size(); }
  MonocularFeature at(std::size_t i) const override { return features_.at(i); }

 private:
  std::vector<MonocularFeature> features_;
};

// The pixels of a message: the buffer of its getData() array, viewed as
// bytes and kept (with the array) for the life of the message, so that the
// engine reads the message's own memory.
class PixelView {
 public:
  PixelView() = default;
  // Copying is deleted because two copies would both call PyBuffer_Release on the same view.
  PixelView(const PixelView &) = delete;
  PixelView &operator=(const PixelView &) = delete;
  // The destructor body runs before the members are destroyed, so the buffer is released while
  // array_ still refers to the array.
  ~PixelView() {
    if (held_) PyBuffer_Release(&view_);
  }

  // The buffer of `array`; raises the Python error when it has none or is
  // not contiguous.
  void hold(py::object array) {
    if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    held_ = true;
    // array_ is set only after the buffer has been obtained.
    array_ = std::move(array);
  }
  bool held() const { return held_; }
  internal::PixelBuffer buffer() const {
    // len is the byte count of the whole buffer. For example, a 640 by 400 one-byte-per-pixel
    // frame gives 256000.
    return {static_cast<const std::uint8_t *>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  py::object array_;
  Py_buffer view_{};
  bool held_ = false;
};

class Message : public internal::DeviceMessage, public PythonMessage {
 public:
  explicit Message(py::object object) : PythonMessage(std::move(object)) {}

  // Each accessor calls into Python on every use, so repeated calls re-read the message object.
  double deviceTime() const override { return deviceSeconds(object_); }
  std::int64_t sequenceNumber() const override {
    return object_.attr("getSequenceNum")().cast<std::int64_t>();
  }
  std::shared_ptr<const internal::TrackedFeatureList> trackedFeatures() const override {
    return std::make_shared<FeatureList>(object_.attr("trackedFeatures"));
  }
  double exposureSeconds() const override {
    return object_.attr("getExposureTime")().attr("total_seconds")().cast<double>();
  }
  std::uint32_t exposureMicroseconds() const override {
    return object_.attr("getExposureTime")().attr("microseconds").cast<std::uint32_t>();
  }
  std::uint32_t sensitivity() const override {
    return object_.attr("getSensitivity")().cast<std::uint32_t>();
  }
  int width() const override { return object_.attr("getWidth")().cast<int>(); }
  int height() const override { return object_.attr("getHeight")().cast<int>(); }
  // The member of the frame-type enumeration that getType() gives, by name.
  std::string type() const override {
    return py::str(object_.attr("getType")().attr("name")).cast<std::string>();
  }
  // The session checks the buffer against the frame's size and type before
  // it reads from it.
  internal::PixelBuffer pixels() const override {
    // getData() is called on the first pixels() call only; later calls return the same held
    // buffer. pixels_ is mutable because pixels() is const.
    if (!pixels_.held()) pixels_.hold(object_.attr("getData")());
    return pixels_.buffer();
  }

 private:
  mutable PixelView pixels_;
};

class OutputQueue : public internal::DeviceOutputQueue {
 public:
  explicit OutputQueue(py::object queue) : queue_(std::move(queue)) {}
  bool has() override { return queue_.attr("has")().cast<bool>(); }
  // Each get() wraps the dequeued Python object in a new Message. has() lets a caller check for a
  // message first.
  std::shared_ptr<internal::DeviceMessage> get() override {
    return std::make_shared<Message>(queue_.attr("get")());
  }

 private:
  py::object queue_;
};

internal::ImuReport imuReport(const py::handle &report) {
  // The time comes from the report's own device timestamp, not from the enclosing message.
  internal::ImuReport read;
  read.time = deviceSeconds(report);
  read.x = report.attr("x").cast<float>();
  read.y = report.attr("y").cast<float>();
  read.z = report.attr("z").cast<float>();
  return read;
}

class ImuMessage : public internal::ImuMessage, public PythonMessage {
 public:
  explicit ImuMessage(py::object object) : PythonMessage(std::move(object)) {}
  // The packet list is read from Python again on every call, giving a fresh vector. Each packet
  // contributes its accelerometer report and its gyroscope report.
  std::vector<internal::ImuPacket> packets() const override {
    std::vector<internal::ImuPacket> result;
    for (const py::handle packet : object_.attr("packets")) {
      internal::ImuPacket read;
      read.accelerometer = imuReport(packet.attr("acceleroMeter"));
      read.gyroscope = imuReport(packet.attr("gyroscope"));
      result.push_back(read);
    }
    return result;
  }
};

class ImuQueue : public internal::ImuOutputQueue {
 public:
  explicit ImuQueue(py::object queue) : queue_(std::move(queue)) {}
  bool has() override { return queue_.attr("has")().cast<bool>(); }
  std::shared_ptr<internal::ImuMessage> get() override {
    return std::make_shared<ImuMessage>(queue_.attr("get")());
  }

 private:
  py::object queue_;
};

class ControlInput : public internal::ControlInput {
 public:
  // One CameraControl object is built when the input is opened and reused for every send, so
  // settings made on it earlier stay on it.
  explicit ControlInput(py::object queue)
      : queue_(std::move(queue)), control_(depthaiAttribute("CameraControl")()) {}
  void sendManualExposure(std::uint32_t exposureMicroseconds, std::uint32_t sensitivity) override {
    // The exposure is set on the shared control object first, and only then is the object sent.
    control_.attr("setManualExposure")(exposureMicroseconds, sensitivity);
    queue_.attr("send")(control_);
  }

 private:
  py::object queue_;
  py::object control_;
};

// Rows may differ in length, and an empty row gives an empty vector. For example, [[1, 2], [3]]
// becomes {{1, 2}, {3}}. A value that cannot be cast to double raises.
NestedList nestedList(const py::handle &rows) {
  NestedList result;
  for (const py::handle row : rows) {
    std::vector<double> values;
    for (const py::handle value : row) values.push_back(value.cast<double>());
    result.push_back(std::move(values));
  }
  return result;
}

class CalibrationReader : public DeviceCalibrationReader {
 public:
  explicit CalibrationReader(py::object handler) : handler_(std::move(handler)) {}

  NestedList cameraExtrinsics(CameraSocket source, CameraSocket destination) override {
    return nestedList(handler_.attr("getCameraExtrinsics")(socket(source), socket(destination)));
  }
  std::string boardName() override {
    // If eepromToJson() does not return a dict, its result is converted with dict() so that get()
    // can be used on it.
    py::object eeprom = handler_.attr("eepromToJson")();
    if (!py::isinstance<py::dict>(eeprom)) eeprom = py::dict(eeprom);
    // A missing boardName gives an empty string. Any other value goes through str(), so a number
    // comes back as its text.
    return py::str(eeprom.attr("get")("boardName", "")).cast<std::string>();
  }
  NestedList stereoLeftRectificationRotation() override {
    return nestedList(handler_.attr("getStereoLeftRectificationRotation")());
  }
  NestedList stereoRightRectificationRotation() override {
    return nestedList(handler_.attr("getStereoRightRectificationRotation")());
  }
  NestedList cameraIntrinsics(CameraSocket camera, int width, int height) override {
    return nestedList(handler_.attr("getCameraIntrinsics")(socket(camera), width, height));
  }
  std::vector<double> distortionCoefficients(CameraSocket camera) override {
    std::vector<double> result;
    // The coefficients come back as one flat list, in the order the Python call yields them.
    for (const py::handle value : handler_.attr("getDistortionCoefficients")(socket(camera))) {
      result.push_back(value.cast<double>());
    }
    return result;
  }

 private:
  // The socket's attribute path is resolved in the depthai module on every call.
  static py::object socket(CameraSocket camera) {
    return depthaiAttribute(socketAttributePath(camera));
  }

  py::object handler_;
};

class SessionDevice : public internal::SessionDevice {
 public:
  explicit SessionDevice(py::object device) : device_(std::move(device)) {}

  std::shared_ptr<internal::DeviceOutputQueue> getOutputQueue(const std::string &name, int maxSize,
                                                              bool blocking) override {
    return std::make_shared<OutputQueue>(openQueue(name, maxSize, blocking));
  }
  std::shared_ptr<internal::ImuOutputQueue> getImuQueue(const std::string &name, int maxSize,
                                                        bool blocking) override {
    return std::make_shared<ImuQueue>(openQueue(name, maxSize, blocking));
  }
  std::shared_ptr<internal::ControlInput> getControlInput(const std::string &name) override {
    // The input queue is looked up by name and wrapped once; each ControlInput then keeps its own
    // CameraControl object.
    return std::make_shared<ControlInput>(device_.attr("getInputQueue")(name));
  }
  internal::UsbSpeed usbSpeed() override {
    const py::object speed = device_.attr("getUsbSpeed")();
    internal::UsbSpeed result;
    // The speed is compared by identity with the UNKNOWN member. When it matches, the function
    // returns early and value, superValue and name keep their defaults.
    result.unknown = speed.is(depthaiAttribute("UsbSpeed.UNKNOWN"));
    if (result.unknown) return result;
    result.value = speed.attr("value").cast<int>();
    // The SUPER member's number is returned alongside the device's own, so the caller can compare
    // the two without Python.
    result.superValue = depthaiAttribute("UsbSpeed.SUPER").attr("value").cast<int>();
    result.name = py::str(speed.attr("name")).cast<std::string>();
    return result;
  }
  std::unique_ptr<DeviceCalibrationReader> readCalibration() override {
    // Every call reads the calibration from the device again and returns a new reader that owns
    // the result.
    return std::make_unique<CalibrationReader>(device_.attr("readCalibration")());
  }

 private:
  py::object openQueue(const std::string &name, int maxSize, bool blocking) {
    return device_.attr("getOutputQueue")(name, py::arg("maxSize") = maxSize,
                                          py::arg("blocking") = blocking);
  }

  py::object device_;
};

}  // namespace

// This is the only way out of this file to the device wrapper. The caller must hold the
// interpreter lock.
std::shared_ptr<internal::SessionDevice> sessionDevice(py::object device) {
  return std::make_shared<SessionDevice>(std::move(device));
}

py::object messageObject(const internal::RawMessage &message) {
  // Only Message and ImuMessage from this file derive from PythonMessage. Any other RawMessage
  // makes the cast yield null and throws std::invalid_argument.
  const auto *python = dynamic_cast<const PythonMessage *>(&message);
  if (!python) throw std::invalid_argument("the message holds no Python object");
  return python->object();
}

}  // namespace depthai
}  // namespace python
