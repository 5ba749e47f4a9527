// The interpreter lock (the GIL) as the camera session's lock, usable from
// any thread with only acquire() and release().
//
// Each thread keeps a stack of the thread states it gave up: release() saves
// the current state (PyEval_SaveThread) and pushes it; acquire() restores the
// state on top when there is one. A thread that never held the lock here
// (the session's worker, the engine's threads) has nothing to restore on its
// first acquire(): it gets a thread state of its own from PyGILState_Ensure,
// which it keeps across its later release()/acquire() pairs, and gives back
// when the thread ends.

#include <Python.h>

#include <memory>
#include <vector>

#include "python/callbacks.h"
#include "python/depthai.h"

namespace python {
namespace depthai {
namespace {

using orvandel::daiPlugin::internal::InterpreterLock;

struct ThreadLockState {
  std::vector<PyThreadState *> released;
  // Whether this thread made its own thread state with PyGILState_Ensure.
  bool ensured = false;
  PyGILState_STATE ensuredState = PyGILState_UNLOCKED;

  ~ThreadLockState() {
    // A thread that ends without the lock after making its own thread state
    // gives that state back. While the interpreter shuts down a thread that
    // takes the lock would be stopped by the interpreter, so the state is
    // then left to the interpreter's own cleanup.
    if (!ensured || released.size() != 1 || interpreterGone()) return;
    PyEval_RestoreThread(released.back());
    released.clear();
    PyGILState_Release(ensuredState);
  }
};

ThreadLockState &threadState() {
  thread_local ThreadLockState state;
  return state;
}

class GlobalInterpreterLock : public InterpreterLock {
 public:
  void acquire() override {
    ThreadLockState &state = threadState();
    if (!state.released.empty()) {
      PyThreadState *saved = state.released.back();
      state.released.pop_back();
      PyEval_RestoreThread(saved);
      return;
    }
    // Only a thread that had no thread state owns the one Ensure makes; a
    // Python thread's state belongs to the interpreter.
    const bool owned = PyGILState_GetThisThreadState() == nullptr;
    const PyGILState_STATE previous = PyGILState_Ensure();
    if (owned && !state.ensured) {
      state.ensured = true;
      state.ensuredState = previous;
    }
  }

  void release() override { threadState().released.push_back(PyEval_SaveThread()); }
};

}  // namespace

std::shared_ptr<InterpreterLock> interpreterLock() {
  static const std::shared_ptr<InterpreterLock> lock = std::make_shared<GlobalInterpreterLock>();
  return lock;
}

}  // namespace depthai
}  // namespace python
