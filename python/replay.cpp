// The replay of a recording folder, driven from Python. Outputs and mapper
// outputs reach Python callables on the engine's delivery threads; those
// take the interpreter lock for each call, so every operation here that
// waits for the engine lets go of the lock while it waits.

#include "orvandel/replay.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvandel/mapping.h"
#include "orvandel/output.h"
#include "orvandel/vio.h"
#include "python/bindings.h"
#include "python/callbacks.h"
#include "python/configuration_text.h"

namespace py = pybind11;

namespace python {

namespace {

using OutputCallback = void(std::shared_ptr<const orvandel::VioOutput>);
using ExtendedOutputCallback = void(std::shared_ptr<const orvandel::VioOutput>,
                                    const std::vector<std::shared_ptr<const orvandel::Frame>> &);

// The native replay goes when its last Python reference goes. Its
// destructor stops the replay and shuts the Vio down, which joins the
// delivery threads; a callback on one of them may be waiting for the
// interpreter lock, so the lock is let go meanwhile.
struct DeleteWithoutLock {
  void operator()(orvandel::Replay *replay) const {
    if (PyGILState_Check()) {
      py::gil_scoped_release unlocked;
      delete replay;
    } else {
      delete replay;
    }
  }
};

std::shared_ptr<orvandel::Replay> buildReplay(const std::string &folder,
                                              const PythonCallable &mapper,
                                              const py::dict &configuration) {
  orvandel::Vio::Builder vioBuilder = orvandel::Vio::builder();
  if (!mapper.callable.is_none()) vioBuilder.setMapperCallback(mapperCallback(mapper));
  if (!configuration.empty()) vioBuilder.setConfigurationYAML(configurationText(configuration));
  std::unique_ptr<orvandel::Replay> replay =
      orvandel::Replay::builder(folder, std::move(vioBuilder)).build();
  return std::shared_ptr<orvandel::Replay>(replay.release(), DeleteWithoutLock());
}

// Steps through the recording without the interpreter lock; between steps
// it takes the lock to run Python's signal handlers, so Ctrl+C stops the
// loop (and is raised) once the step in progress has finished. The replay
// stays open then.
void runReplay(orvandel::Replay &replay) {
  bool interrupted = false;
  {
    py::gil_scoped_release unlocked;
    while (replay.replayOneLine()) {
      py::gil_scoped_acquire locked;
      if (PyErr_CheckSignals() != 0) {
        interrupted = true;
        break;
      }
    }
  }
  if (interrupted) throw py::error_already_set();
}

// The engine's setters wait for a delivery in progress to end; that delivery
// may be a Python callback waiting for the lock, so the setters run without it.
void setOutputCallback(orvandel::Replay &replay, const PythonCallable &callback) {
  auto native = nativeCallback<OutputCallback>(
      callback, [](const std::shared_ptr<const orvandel::VioOutput> &output) {
        return py::make_tuple(shared(output));
      });
  py::gil_scoped_release unlocked;
  replay.setOutputCallback(native);
}

void setExtendedOutputCallback(orvandel::Replay &replay, const PythonCallable &callback) {
  auto native = nativeCallback<ExtendedOutputCallback>(
      callback, [](const std::shared_ptr<const orvandel::VioOutput> &output,
                   const std::vector<std::shared_ptr<const orvandel::Frame>> &frames) {
        py::list list;
        for (const auto &frame : frames) list.append(shared(frame));
        return py::make_tuple(shared(output), list);
      });
  py::gil_scoped_release unlocked;
  replay.setExtendedOutputCallback(native);
}

}  // namespace

void bindReplay(py::module_ &module) {
  // One empty dictionary, made once, is the default configuration of both
  // constructor forms; construction only reads it.
  const py::dict noConfiguration;
  py::class_<orvandel::Replay, std::shared_ptr<orvandel::Replay>>(module, "Replay",
                                                                  "Replay previously recorded data")
      .def(py::init([](const std::string &folder, const PythonCallable &mapperCallback,
                       const py::dict &configuration) {
             return buildReplay(folder, mapperCallback, configuration);
           }),
           "Build a replay from a given folder containing the dataset", py::arg("folder"),
           py::kw_only(), py::arg("mapperCallback") = py::none(),
           py::arg("configuration") = noConfiguration)
      .def(py::init([](const std::string &folder, const PythonCallable &mapperCallback,
                       const py::dict &configuration) {
             return buildReplay(folder, mapperCallback, configuration);
           }),
           "Build a replay from a given folder containing the dataset with a mapping callback",
           py::arg("folder"), py::arg("mapperCallback"), py::kw_only(),
           py::arg("configuration") = noConfiguration)
      .def("setPlaybackSpeed", &orvandel::Replay::setPlaybackSpeed,
           "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, "
           "-1.0 == unlimited. Defaults to 1.0.")
      .def("startReplay", &orvandel::Replay::startReplay,
           "Starts replaying the data in the background until close() is called or entire "
           "session has been played.")
      .def("runReplay", &runReplay,
           "Starts replaying the data and blocks until close() is called or the entire session "
           "has played out")
      .def("close", &orvandel::Replay::close, "Closes replay.",
           py::call_guard<py::gil_scoped_release>())
      .def("setOutputCallback", &setOutputCallback, "Set a callback that's called for new output")
      .def("setExtendedOutputCallback", &setExtendedOutputCallback,
           "Set a callback that's called for new output");
}

}  // namespace python
