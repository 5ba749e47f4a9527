// The camera plug-in's settings record and its data hooks, from Python.
//
// `Configuration` owns its native record by value and has no attribute
// dictionary, so only its 32 members can be assigned. `update` and `asDict`
// work on their receiver through Python attribute access alone, so they apply
// to any object with the same attributes.
//
// `Hooks` is a record of six Python objects inside a pipeline; Python reaches
// it only through the pipeline, never by construction.

#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "python/depthai.h"
#include "wrappers/oak/src/configuration.h"

namespace py = pybind11;

namespace python {
namespace depthai {

namespace {

using Record = orvandel::daiPlugin::Configuration;
using ConfigurationClass = py::class_<Record>;
using HooksClass = py::class_<Hooks, std::shared_ptr<Hooks>>;

constexpr const char *kAprilTagDoc =
    "Path to .json file with AprilTag information. AprilTag detection is enabled when not "
    "empty. For the file format see: https://docs.orvandel.example/apriltags. Note: sets "
    "useSlam=true";

// Registers the record's members as read/write properties and keeps their
// names in registration order, the order of `asDict`.
class Members {
 public:
  explicit Members(ConfigurationClass &configuration) : configuration_(configuration) {}

  // A field converted by pybind11's standard caster of its type; a value the
  // caster refuses raises TypeError and leaves the field as it was. A null
  // docstring leaves the property without one.
  template <typename Field>
  Members &field(const char *name, Field Record::*member, const char *doc = nullptr) {
    configuration_.def_readwrite(name, member, doc);
    names_.emplace_back(name);
    return *this;
  }

  template <typename Getter, typename Setter>
  Members &property(const char *name, Getter getter, Setter setter, const char *doc) {
    configuration_.def_property(name, getter, setter, doc);
    names_.emplace_back(name);
    return *this;
  }

  const std::vector<std::string> &names() const { return names_; }

 private:
  ConfigurationClass &configuration_;
  std::vector<std::string> names_;
};

// The map read as a new dict; std::map iterates in ascending byte order of
// the keys, which becomes the dict's order.
std::map<std::string, std::string> readInternalParameters(const Record &record) {
  return record.internalParameters;
}

// Only a dict is accepted (anything else fails the argument conversion with
// TypeError, before the map is touched). The map is cleared and refilled in
// the dict's order, each value as its `str` form; a key that is not text
// stops the refill with RuntimeError, leaving the entries stored so far.
void writeInternalParameters(Record &record, const py::dict &parameters) {
  record.internalParameters.clear();
  for (const auto &item : parameters) {
    // Owned before any Python code runs: a value's __str__ may change the
    // dict and drop the entry the iteration only borrows.
    const auto keyObject = py::reinterpret_borrow<py::object>(item.first);
    const auto valueObject = py::reinterpret_borrow<py::object>(item.second);
    std::string value = py::str(valueObject).cast<std::string>();
    py::detail::make_caster<std::string> key;
    if (!key.load(keyObject, true)) {
      throw py::cast_error("internalParameters keys must be str, bytes or bytearray, not " +
                           std::string(py::str(py::type::of(keyObject).attr("__name__"))));
    }
    record.internalParameters[py::detail::cast_op<std::string &&>(std::move(key))] =
        std::move(value);
  }
}

// The 32 members in the order of the dictionary form.
std::vector<std::string> bindMembers(ConfigurationClass &configuration) {
  Members members(configuration);
  members
      .field("useStereo", &Record::useStereo,
             "Use stereo vision. Set to false for monocular mode (i.e., using one camera only).")
      .field("useSlam", &Record::useSlam, "Enable the SLAM module")
      .field("useGrayDepth", &Record::useGrayDepth, "Use one gray frame and depth for tracking")
      .field("mapSavePath", &Record::mapSavePath,
             "Output filename. Supported outputs types: .ply, .csv and .pcd (point cloud), and "
             ".bin (Orvandel SLAM map).")
      .field("mapLoadPath", &Record::mapLoadPath, "Load existing SLAM map (.bin format required)")
      .field("useVioAutoExposure", &Record::useVioAutoExposure,
             "Enable Orvandel auto exposure which optimizes exposure parameters for VIO "
             "performance (BETA)")
      .field("aprilTagPath", &Record::aprilTagPath, kAprilTagDoc)
      .field("useFeatureTracker", &Record::useFeatureTracker,
             "Use Movidius VPU-accelelerated feature tracking")
      .field("fastVio", &Record::fastVio, "Use more light-weight VIO settings")
      .field("forceRectified", &Record::forceRectified)
      .field("forceUnrectified", &Record::forceUnrectified)
      .field("useColor", &Record::useColor,
             "Use DepthAI color camera for tracking. Only supported for OAK-D series 2.")
      .field("meshRectification", &Record::meshRectification, "DEPRECATED")
      .field("depthScaleCorrection", &Record::depthScaleCorrection, "DEPRECATED")
      .field("extendedDisparity", &Record::extendedDisparity, "Use DepthAI extended disparity mode")
      .field("fastImu", &Record::fastImu)
      .field("useReaderThread", &Record::useReaderThread, "DEPRECATED")
      .field("imuFrequencyHz", &Record::imuFrequencyHz,
             "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead")
      .field("accFrequencyHz", &Record::accFrequencyHz)
      .field("gyroFrequencyHz", &Record::gyroFrequencyHz)
      .field("keyframeCandidateEveryNthFrame", &Record::keyframeCandidateEveryNthFrame,
             "When ``useSlam = True``, ``useFeatureTracker = True`` and "
             "``keyframeCandidateEveryNthFrame > 0``, a mono gray image is captured every N "
             "frames for SLAM.")
      .field("ensureSufficientUsbSpeed", &Record::ensureSufficientUsbSpeed)
      .field("silenceUsbWarnings", &Record::silenceUsbWarnings)
      .field("monoQueueSize", &Record::monoQueueSize)
      .field("depthQueueSize", &Record::depthQueueSize)
      .field("imuQueueSize", &Record::imuQueueSize)
      .field("inputResolution", &Record::inputResolution)
      .field("recordingFolder", &Record::recordingFolder)
      .field("recordingOnly", &Record::recordingOnly,
             "Disables VIO and only records session when recordingFolder is set.")
      .field("disableCameras", &Record::disableCameras,
             "Disables cameras + VIO, only useful for recording.")
      // The shared pointer's own caster: reading gives the vector object
      // itself (or None), writing shares the given vector (None empties).
      .field("imuToGnss", &Record::imuToGnss)
      .property("internalParameters", &readInternalParameters, &writeInternalParameters,
                "Internal SDK parameters (key-value pairs converted to string-string). Not safe "
                "for unsanitized user input");
  return members.names();
}

// Assigns each keyword to the attribute of that name, in the order passed;
// the first failing assignment stops the walk with its error.
void update(const py::object &receiver, const py::kwargs &keywords) {
  for (const auto &item : keywords) py::setattr(receiver, py::str(item.first), item.second);
}

void bindConfigurationClass(py::module_ &depthai) {
  ConfigurationClass configuration(depthai, "Configuration",
                                   "Plugin and Orvandel VIO SDK configuration variables.");
  configuration.def(py::init<>());
  // The keywords go through `update` on a temporary instance that owns its
  // record, whose record is then moved into the new one. The temporary may
  // outlive the call (an error can refer to it) and stays a valid object.
  configuration.def(py::init([](const py::kwargs &keywords) {
    py::object temporary = py::cast(Record{});
    temporary.attr("update")(**keywords);
    return std::move(temporary.cast<Record &>());
  }));
  const std::vector<std::string> names = bindMembers(configuration);
  configuration.def(
      "update", &update,
      "Update the contents of this object with kwargs corresponding to a subset of the member "
      "names");
  configuration.def(
      "asDict",
      [names](const py::object &receiver) {
        py::dict result;
        for (const std::string &name : names) result[name.c_str()] = receiver.attr(name.c_str());
        return result;
      },
      "Dictionary representation of this configuration.");
}

// A read/write property over one hook. A hook never assigned holds no
// object, which has no Python value: reading it raises TypeError.
void hookProperty(HooksClass &hooks, const char *name, py::object Hooks::*member, const char *doc) {
  hooks.def_property(
      name,
      [name, member](const Hooks &record) -> py::object {
        const py::object &hook = record.*member;
        if (!hook) throw py::type_error(std::string("the hook ") + name + " was never assigned");
        return hook;
      },
      [member](Hooks &record, py::object hook) { record.*member = std::move(hook); }, doc);
}

void bindHooksClass(py::module_ &depthai) {
  HooksClass hooks(depthai, "Hooks", "DepthAI data hooks");
  hookProperty(hooks, "imu", &Hooks::imu, "DepthAI IMU data");
  hookProperty(hooks, "monoPrimary", &Hooks::monoPrimary,
               "DepthAI primary monocular camera images");
  hookProperty(hooks, "monoSecondary", &Hooks::monoSecondary,
               "DepthAI secondary monocular camera images");
  hookProperty(hooks, "depth", &Hooks::depth, "DepthAI depth images");
  hookProperty(hooks, "color", &Hooks::color, "DepthAI color images");
  hookProperty(hooks, "trackedFeatures", &Hooks::trackedFeatures, "DepthAI tracked features");
}

}  // namespace

void bindConfiguration(py::module_ &depthai) {
  bindConfigurationClass(depthai);
  bindHooksClass(depthai);
}

}  // namespace depthai
}  // namespace python
