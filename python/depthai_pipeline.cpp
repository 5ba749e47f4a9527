// The classes `Pipeline` and `Session` of the submodule `depthai`: the camera
// plug-in's node graph built inside a depthai pipeline, and the session that
// runs the engine on the device opened with it. Each method goes straight to
// the plug-in; the only logic here is the keyword constructor, the hand-over
// of the Python hooks and callbacks, and the context-manager protocol.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "orvandel/mapping.h"
#include "orvandel/output.h"
#include "python/callbacks.h"
#include "python/depthai.h"
#include "wrappers/oak/src/configuration.h"
#include "wrappers/oak/src/pipeline.h"
#include "wrappers/oak/src/plugin_messages.h"
#include "wrappers/oak/src/session.h"
#include "wrappers/oak/src/vendor_version.h"

namespace py = pybind11;

namespace python {
namespace depthai {
namespace {

namespace dai = orvandel::daiPlugin;
using dai::internal::NodeRecord;
using dai::internal::RawMessage;

// The handle over the depthai pipeline, once the installed package is known
// to be of the series the plug-in's calls are written for: another series
// would fail at the first node it lacks, with an error far from the cause. A
// package that gives no version is taken as it is.
std::shared_ptr<dai::internal::VendorHandle> checkedPipelineHandle(py::object daiPipeline) {
  const py::object package = py::module_::import("depthai");
  if (py::hasattr(package, "__version__")) {
    const std::string problem = dai::unsupportedVendorVersion(py::str(package.attr("__version__")));
    if (!problem.empty()) throw dai::pluginError(problem);
  }
  return vendorHandle(std::move(daiPipeline));
}

// The Python object of `Pipeline`: the plug-in's pipeline and the record of
// Python hooks that each session started from it copies.
struct PythonPipeline {
  PythonPipeline(py::object daiPipeline, const dai::Configuration &configuration,
                 dai::Pipeline::MapperCallback mapperCallback = {})
      : native(*checkedPipelineHandle(std::move(daiPipeline)), configuration,
               std::move(mapperCallback)) {}

  dai::Pipeline native;
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
};

// The session calls a hook on its worker with the interpreter lock held. A
// hook never assigned, or set to None, is not called. What the hook raises
// leaves the worker's pass as a plain error carrying Python's message, so the
// session can keep and report it without the interpreter.
dai::Hook nativeHook(const py::object &hook) {
  if (!hook || hook.is_none()) return {};
  std::shared_ptr<py::object> held = shareWithLock(hook);
  return [held](RawMessage &message) {
    try {
      (*held)(messageObject(message));
    } catch (py::error_already_set &error) {
      throw std::runtime_error(error.what());
    }
  };
}

dai::Hooks nativeHooks(const Hooks &hooks) {
  dai::Hooks result;
  result.imu = nativeHook(hooks.imu);
  result.monoPrimary = nativeHook(hooks.monoPrimary);
  result.monoSecondary = nativeHook(hooks.monoSecondary);
  result.depth = nativeHook(hooks.depth);
  result.color = nativeHook(hooks.color);
  result.trackedFeatures = nativeHook(hooks.trackedFeatures);
  return result;
}

// The sessions Python holds. A session still open when the interpreter
// exits would have its worker stopped mid-call while it waits for the
// interpreter lock; an exit handler closes them first. Touched only with the
// interpreter lock held; never destroyed, as the exit handler may outlive
// static destruction.
std::set<dai::Session *> &liveSessions() {
  static auto *sessions = new std::set<dai::Session *>();
  return *sessions;
}

struct ForgetSession {
  void operator()(dai::Session *session) const {
    liveSessions().erase(session);
    delete session;
  }
};

using SessionHolder = std::unique_ptr<dai::Session, ForgetSession>;

void closeLiveSessions() {
  // Closing may run Python code (hooks are not called, but mapper callbacks
  // may be): work on a copy.
  const std::set<dai::Session *> sessions = liveSessions();
  for (dai::Session *session : sessions) session->close();
}

SessionHolder startSession(PythonPipeline &pipeline, py::object device) {
  // The hooks as they are now; later assignments reach later sessions only.
  pipeline.native.hooks = nativeHooks(*pipeline.hooks);
  SessionHolder session(
      dai::startSession(pipeline.native, sessionDevice(std::move(device)), interpreterLock())
          .release());
  liveSessions().insert(session.get());
  return session;
}

// A handle slot: the node's object when the slot is filled, None otherwise.
// Writing fills the slot with any object, None included, and leaves the
// graph and the node's other handles as they are.
template <NodeRecord dai::Pipeline::*Member>
void defineHandle(py::class_<PythonPipeline> &cls, const char *name, const char *doc) {
  cls.def_property(
      name,
      [](const PythonPipeline &pipeline) -> py::object {
        const NodeRecord &record = pipeline.native.*Member;
        if (!record.created || !record.node) return py::none();
        return vendorObject(*record.node);
      },
      [](PythonPipeline &pipeline, py::object value) {
        NodeRecord &record = pipeline.native.*Member;
        record.node = vendorHandle(std::move(value));
        record.created = true;
      },
      doc);
}

void bindPipelineClass(py::module_ &depthai) {
  py::class_<PythonPipeline> cls(
      depthai, "Pipeline",
      "Orvandel pipeline for Depth AI API. It is recommended to build this using the constructors "
      "provided, but it is also possible to replace or configure all parts manually. The class "
      "properties correspond to Depth AI objects created by the Orvandel SDK and it is possbile "
      "to share them, e.g., by creating new output links from them, but modifying their settings "
      "(e.g., changing camera FPS), might affect VIO performance.");
  cls.def(py::init([](py::object daiPipeline) {
       return std::make_unique<PythonPipeline>(std::move(daiPipeline), dai::Configuration());
     }))
      .def(py::init([](py::object daiPipeline, const dai::Configuration &configuration) {
             return std::make_unique<PythonPipeline>(std::move(daiPipeline), configuration);
           }),
           "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration`")
      .def(py::init([](py::object daiPipeline, const dai::Configuration &configuration,
                       const PythonCallable &callback) {
             return std::make_unique<PythonPipeline>(std::move(daiPipeline), configuration,
                                                     mapperCallback(callback));
           }),
           "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration` with a "
           "mapper callback function")
      .def(
          py::init([](py::object daiPipeline, py::kwargs kwargs) {
            // A Configuration made from the keywords, exactly as the Python
            // class makes one (through its `update`), before any node is
            // created; the record is then copied out of it.
            const dai::Configuration configuration =
                py::type::of<dai::Configuration>()(**kwargs).cast<dai::Configuration>();
            return std::make_unique<PythonPipeline>(std::move(daiPipeline), configuration);
          }),
          "Initialize with a ``depthai.Pipeline`` and custom kwargs (see :class:`.Configuration`)");

  // The record is shared, so it outlives the pipeline anyway; the object
  // handed out still keeps the pipeline alive, as a reference into it would.
  cls.def_property_readonly(
      "hooks",
      py::cpp_function([](const PythonPipeline &pipeline) { return pipeline.hooks; },
                       py::keep_alive<0, 1>()),
      "Hooks to access raw data received from DepthAI such as IMU, tracked features and depth "
      "frames");
  cls.def_property(
      "imuToCameraLeft",
      [](const PythonPipeline &pipeline) { return pipeline.native.imuToCameraLeft; },
      [](PythonPipeline &pipeline, const dai::Matrix4 &matrix) {
        pipeline.native.imuToCameraLeft = matrix;
      },
      "IMU to left camera extrinsic matrix");
  cls.def_property(
      "orvandelConfigurationYAML",
      [](const PythonPipeline &pipeline) { return pipeline.native.orvandelConfigurationYAML; },
      [](PythonPipeline &pipeline, std::string text) {
        pipeline.native.orvandelConfigurationYAML = std::move(text);
      },
      "SDK internal override parameters (do not touch)");

  defineHandle<&dai::Pipeline::imu>(cls, "imu", "DepthAI IMU node");
  defineHandle<&dai::Pipeline::monoLeft>(cls, "monoLeft", "DepthAI left monocular camera node");
  defineHandle<&dai::Pipeline::monoRight>(cls, "monoRight", "DepthAI right monocular camera node");
  defineHandle<&dai::Pipeline::monoPrimary>(cls, "monoPrimary",
                                            "DepthAI primary monocular camera node");
  defineHandle<&dai::Pipeline::monoSecondary>(cls, "monoSecondary",
                                              "DepthAI secondary monocular camera node");
  defineHandle<&dai::Pipeline::color>(
      cls, "color",
      "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` (see "
      ":class:`.Configuration`).");
  defineHandle<&dai::Pipeline::stereo>(cls, "stereo", "DepthAI stereo depth node");
  defineHandle<&dai::Pipeline::featureTracker>(cls, "featureTracker",
                                               "DepthAI feature tracker node");
  defineHandle<&dai::Pipeline::xoutImu>(cls, "xoutImu", nullptr);
  defineHandle<&dai::Pipeline::xoutLeft>(cls, "xoutLeft", nullptr);
  defineHandle<&dai::Pipeline::xoutRight>(cls, "xoutRight", nullptr);
  defineHandle<&dai::Pipeline::xoutFeatures>(cls, "xoutFeatures", nullptr);
  defineHandle<&dai::Pipeline::xoutDepth>(cls, "xoutDepth", nullptr);

  cls.def("startSession", &startSession,
          "Start a VIO session. The argument must be a ``depthai.Device``");
}

// Typed, so that the signatures name VioOutput.
std::shared_ptr<orvandel::VioOutput> mutableOutput(
    std::shared_ptr<const orvandel::VioOutput> output) {
  return std::const_pointer_cast<orvandel::VioOutput>(std::move(output));
}

// How long one step of waitForOutput waits without the interpreter lock
// before it runs Python's signal handlers.
constexpr double kWaitSliceSeconds = 0.05;

// Waits in slices, running Python's signal handlers between them, so that
// Ctrl+C raises KeyboardInterrupt while the host waits (as in runReplay).
// With a time-out, None once that time has passed without output.
std::shared_ptr<orvandel::VioOutput> waitForOutput(dai::Session &session,
                                                   std::optional<double> timeout) {
  if (timeout && !(*timeout >= 0.0)) {
    throw py::value_error("timeout must be a number of seconds >= 0, or None");
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  while (true) {
    double slice = kWaitSliceSeconds;
    if (timeout) {
      const double left = *timeout - std::chrono::duration<double>(Clock::now() - started).count();
      slice = std::max(0.0, std::min(slice, left));
    }
    std::shared_ptr<const orvandel::VioOutput> output = session.waitForOutput(slice);
    if (output) return mutableOutput(std::move(output));
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (timeout && slice < kWaitSliceSeconds) return nullptr;
  }
}

void bindSessionClass(py::module_ &depthai) {
  using Session = dai::Session;
  py::class_<Session, SessionHolder>(depthai, "Session",
                                     "VIO session. Should be created via "
                                     ":func:`orvandel.depthai.Pipeline.startSession`")
      .def("hasOutput", &Session::hasOutput, "Check if there is new output available")
      .def("work", &Session::work, "DEPRECATED")
      .def(
          "getOutput", [](Session &session) { return mutableOutput(session.getOutput()); },
          "Removes the first unread output from an internal queue and returns it")
      .def("waitForOutput", &waitForOutput, py::arg("timeout") = py::none(),
           "Waits until there is new output available and returns it. With ``timeout`` (in "
           "seconds), returns None when no output arrives within that time. Ctrl+C interrupts "
           "the wait with KeyboardInterrupt")
      .def("addTrigger", &Session::addTrigger,
           "Add an external trigger input. Causes additional output corresponding to a certain "
           "timestamp to be generated. ")
      .def("addAbsolutePose", &Session::addAbsolutePose,
           "Add external pose information.VIO will correct its estimates to match the pose.")
      .def("addGnss", &Session::addGnss, "Add GNSS input (for GNSS-VIO fusion)")
      .def("getRgbCameraPose", &Session::getRgbCameraPose,
           "Get the :class:`.CameraPose` corresponding to the OAK RGB camera at a certain "
           ":class:`.VioOutput`. ")
      .def("close", &Session::close,
           "Close VIO session and free resources. Also consider using the ``with`` statement")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](Session &session, py::object, py::object, py::object) { session.close(); });
}

}  // namespace

void bindPipeline(py::module_ &depthai) {
  // Session first: startSession's signature names it.
  bindSessionClass(depthai);
  py::module_::import("atexit").attr("register")(py::cpp_function(&closeLiveSessions));
  bindPipelineClass(depthai);
}

}  // namespace depthai
}  // namespace python
