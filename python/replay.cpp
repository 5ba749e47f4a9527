// The replay of a recording folder, driven from Python. Outputs and mapper
// outputs reach Python callables on the engine's delivery threads; those
// take the interpreter lock for each call, so every operation here that
// waits for the engine lets go of the lock while it waits.

#include "orvandel/replay.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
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

// Once the exit handlers have run, Python finalises itself, and a thread
// other than the exiting one that takes the interpreter lock from then on is
// ended on the spot (by pthread_exit, whose unwinding terminates the process
// when it passes through a destructor, as when a scoped release takes the
// lock back). So no operation here lets go of the lock once the exit handler
// of the replays has begun, and that handler waits, without the lock, until
// every thread that had let go of it in one of them has taken it back.
struct InterpreterExit {
  // Set by the exit handler; read and written with the interpreter lock held.
  bool begun = false;
  std::mutex mutex;
  std::condition_variable lockTaken;
  int unlockedThreads = 0;
};

// Never destroyed, as the exit handler may outlive static destruction.
InterpreterExit &interpreterExit() {
  static auto *exit = new InterpreterExit();
  return *exit;
}

// Lets go of the interpreter lock for its lifetime, before the exit only.
class Unlocked {
 public:
  Unlocked() {
    InterpreterExit &exit = interpreterExit();
    {
      std::lock_guard<std::mutex> lock(exit.mutex);
      ++exit.unlockedThreads;
    }
    release.emplace();
  }

  ~Unlocked() {
    release.reset();
    InterpreterExit &exit = interpreterExit();
    {
      std::lock_guard<std::mutex> lock(exit.mutex);
      --exit.unlockedThreads;
    }
    exit.lockTaken.notify_all();
  }

  Unlocked(const Unlocked &) = delete;
  Unlocked &operator=(const Unlocked &) = delete;

 private:
  std::optional<py::gil_scoped_release> release;
};

// The native replay goes when its last Python reference goes. Its
// destructor stops the replay and shuts the Vio down, which joins the
// delivery threads; a callback on one of them may be waiting for the
// interpreter lock, so the lock is let go meanwhile. Once the exit has begun
// the lock is kept: the exit handler holds every replay played from Python
// until it has ended it, so only an ended one or one never played, which
// delivers nothing, can go then.
struct DeleteWithoutLock {
  void operator()(orvandel::Replay *replay) const {
    if (PyGILState_Check() && !interpreterExit().begun) {
      Unlocked unlocked;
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

// A replay played from Python (startReplay or runReplay), for close() and
// the exit handler.
struct PlayedReplay {
  std::weak_ptr<orvandel::Replay> replay;
  // runReplay was left on a signal: the replay stopped between two steps,
  // its Vio still running, and the step that ends it is still to come.
  bool interrupted = false;
};

// Touched only with the interpreter lock held; never destroyed, as the exit
// handler may outlive static destruction. A replay that has gone leaves an
// expired entry, dropped at the next lookup.
std::vector<PlayedReplay> &playedReplays() {
  static auto *replays = new std::vector<PlayedReplay>();
  return *replays;
}

PlayedReplay *findPlayed(const std::shared_ptr<orvandel::Replay> &replay) {
  std::vector<PlayedReplay> &replays = playedReplays();
  replays.erase(std::remove_if(replays.begin(), replays.end(),
                               [](const PlayedReplay &entry) { return entry.replay.expired(); }),
                replays.end());
  for (PlayedReplay &entry : replays) {
    if (!entry.replay.owner_before(replay) && !replay.owner_before(entry.replay)) return &entry;
  }
  return nullptr;
}

PlayedReplay &played(const std::shared_ptr<orvandel::Replay> &replay) {
  if (PlayedReplay *entry = findPlayed(replay)) return *entry;
  playedReplays().push_back({replay, false});
  return playedReplays().back();
}

// Stops and ends the replay as the native close() does, also one that
// runReplay left on a signal or at the exit, as the run tool ends a run after
// Ctrl+C: the Vio shuts down and saves its files (map, key frames, mesh) and
// makes the last mapper call, and an error of that end is thrown (the step
// after it, for an interrupted replay, then finds it ended). Called without
// the interpreter lock. Inside an engine callback the end would wait for the
// callback itself, so there only the stop is asked for; a later close() or
// the exit handler ends the replay.
void endReplay(orvandel::Replay &replay, bool interrupted) {
  replay.close();
  if (interrupted) replay.replayOneLine();
}

// Once the exit has begun, the exit handler ends every replay played from
// Python: there is nothing left for close() to do.
void closeReplay(const std::shared_ptr<orvandel::Replay> &replay) {
  if (interpreterExit().begun) return;
  bool interrupted = false;
  if (PlayedReplay *entry = findPlayed(replay); entry && !insideEngineCallback()) {
    std::swap(interrupted, entry->interrupted);
  }
  Unlocked unlocked;
  endReplay(*replay, interrupted);
}

// Once the exit has begun nothing more is played: a replay started then
// would still be playing while the interpreter goes.
void startReplay(const std::shared_ptr<orvandel::Replay> &replay) {
  if (interpreterExit().begun) return;
  played(replay);
  replay->startReplay();
}

// Steps through the recording without the interpreter lock; between steps
// it takes the lock to run Python's signal handlers, so Ctrl+C stops the
// loop (and is raised) once the step in progress has finished. The replay
// stays open then: runReplay goes on with it, close() ends it. The exit
// handler stops the loop in the same way, when runReplay plays on another
// thread (a daemon thread still playing as the interpreter exits): runReplay
// then returns, and leaves the end of the replay to the exit handler.
void runReplay(const std::shared_ptr<orvandel::Replay> &replay) {
  if (interpreterExit().begun) return;
  played(replay).interrupted = false;
  bool interrupted = false;
  {
    Unlocked unlocked;
    while (replay->replayOneLine()) {
      py::gil_scoped_acquire locked;
      if (interpreterExit().begun) {
        played(replay).interrupted = true;
        break;
      }
      if (PyErr_CheckSignals() != 0) {
        interrupted = true;
        break;
      }
    }
  }
  if (interrupted) {
    played(replay).interrupted = true;
    throw py::error_already_set();
  }
}

// An interpreter that exits with a replay still referenced would end it, if
// at all, only once Python code can no longer run: its map saved without the
// last mapper call, or nothing saved. A callback defined in the script refers
// to the script's globals, which refer to the replay: a cycle through the
// engine that Python never collects, so the replay is never destroyed, and
// its threads (a replay still playing) may still be running while the
// process's own exit frees what they use. So the exit handlers, which run
// while the interpreter is whole, close every replay played from Python,
// one after the other; an error of a replay's end is printed as unraisable.
// A replay that runReplay plays on another thread is first stopped between
// two steps, and that thread has left the replay before the end begins; the
// replays are held meanwhile, so that a thread dropping the last reference
// of its own does not destroy one unended.
void closePlayedReplays() {
  std::vector<std::shared_ptr<orvandel::Replay>> held;
  for (const PlayedReplay &entry : playedReplays()) {
    if (std::shared_ptr<orvandel::Replay> replay = entry.replay.lock()) {
      held.push_back(std::move(replay));
    }
  }
  InterpreterExit &exit = interpreterExit();
  exit.begun = true;
  {
    py::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> lock(exit.mutex);
    exit.lockTaken.wait(lock, [&exit] { return exit.unlockedThreads == 0; });
  }
  std::vector<std::pair<std::shared_ptr<orvandel::Replay>, bool>> open;
  for (std::shared_ptr<orvandel::Replay> &replay : held) {
    const PlayedReplay *entry = findPlayed(replay);
    open.emplace_back(std::move(replay), entry && entry->interrupted);
  }
  playedReplays().clear();
  for (const auto &[replay, interrupted] : open) {
    try {
      py::gil_scoped_release unlocked;
      endReplay(*replay, interrupted);
    } catch (py::error_already_set &error) {
      error.discard_as_unraisable(py::cast(replay));
    } catch (const std::exception &error) {
      PyErr_SetString(PyExc_RuntimeError, error.what());
      PyErr_WriteUnraisable(py::cast(replay).ptr());
    }
  }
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
      .def("startReplay", &startReplay,
           "Starts replaying the data in the background until close() is called or entire "
           "session has been played.")
      .def("runReplay", &runReplay,
           "Starts replaying the data and blocks until close() is called or the entire session "
           "has played out")
      .def("close", &closeReplay, "Closes replay.")
      .def("setOutputCallback", &setOutputCallback, "Set a callback that's called for new output")
      .def("setExtendedOutputCallback", &setExtendedOutputCallback,
           "Set a callback that's called for new output");
  py::module_::import("atexit").attr("register")(py::cpp_function(&closePlayedReplays));
}

}  // namespace python
