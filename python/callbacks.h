#ifndef ORVANDEL_PYTHON_CALLBACKS_H_
#define ORVANDEL_PYTHON_CALLBACKS_H_

// Python callables handed to the engine as native function objects. The
// engine calls them on its own delivery threads and copies and drops them
// wherever it likes, so every touch of the Python object takes the
// interpreter lock itself.
//
// A callable that raises must not take the engine down with it: the
// exception is reported the way Python reports errors it cannot raise
// anywhere (sys.unraisablehook) and delivery goes on with the next output.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "orvandel/mapping.h"

namespace python {

// A callable argument: any Python callable, or None for "no callback". A
// binding that takes one refuses every other object while choosing the
// overload, as for any argument of the wrong type.
struct PythonCallable {
  pybind11::object callable;  // None when empty
};

// An interpreter that is shutting down cannot be entered from another thread
// any more; a late delivery is then dropped.
inline bool interpreterGone() {
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsInitialized() || Py_IsFinalizing();
#else
  return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

// Owns one reference to a Python object; copies share it, and the last one
// drops it with the interpreter lock taken, on whatever thread that happens.
// During shutdown the reference is left to the interpreter's own clean-up.
inline std::shared_ptr<pybind11::object> shareWithLock(pybind11::object object) {
  return std::shared_ptr<pybind11::object>(new pybind11::object(std::move(object)),
                                           [](pybind11::object *held) {
                                             if (interpreterGone()) {
                                               held->release();
                                               delete held;
                                               return;
                                             }
                                             pybind11::gil_scoped_acquire lock;
                                             delete held;
                                           });
}

// How many engine callbacks into Python this thread is running: an engine
// waits for its callbacks, so inside one an operation must not wait for the
// engine.
inline thread_local int engineCallbackDepth = 0;

inline bool insideEngineCallback() { return engineCallbackDepth > 0; }

// Calls the callable with the interpreter lock held; `makeArguments` builds
// the tuple of Python arguments inside the lock. What the callable raises is
// reported as unraisable, in the name of the callable.
template <typename MakeArguments>
void callWithLock(const pybind11::object &callable, MakeArguments &&makeArguments) {
  if (interpreterGone()) return;
  pybind11::gil_scoped_acquire lock;
  struct Inside {
    Inside() { ++engineCallbackDepth; }
    ~Inside() { --engineCallbackDepth; }
  } inside;
  try {
    callable(*makeArguments());
  } catch (pybind11::error_already_set &error) {
    error.discard_as_unraisable(callable);
  } catch (const std::exception &error) {
    // An argument that could not be converted.
    PyErr_SetString(PyExc_RuntimeError, error.what());
    PyErr_WriteUnraisable(callable.ptr());
  }
}

// The native function object for a callable: each call converts the native
// arguments with `convert` (native arguments to a tuple of Python objects)
// and calls the callable with them. None gives an empty function object,
// which the engine treats as no callback.
template <typename Signature, typename Convert>
std::function<Signature> nativeCallback(const PythonCallable &python, Convert convert) {
  if (python.callable.is_none()) return {};
  auto callable = shareWithLock(python.callable);
  return [callable, convert](const auto &...arguments) {
    callWithLock(*callable, [&] { return convert(arguments...); });
  };
}

// Python shares the engine's records; it never changes them (no binding
// writes to them), so handing them over without const is safe. An empty
// pointer becomes None.
template <typename T>
pybind11::object shared(const std::shared_ptr<const T> &record) {
  return pybind11::cast(std::const_pointer_cast<T>(record));
}

// The native mapper callback for a Python callable (None: no callback); each
// call hands the callable a MapperOutput sharing the engine's record.
inline std::function<void(std::shared_ptr<const orvandel::mapping::MapperOutput>)> mapperCallback(
    const PythonCallable &callable) {
  return nativeCallback<void(std::shared_ptr<const orvandel::mapping::MapperOutput>)>(
      callable, [](const std::shared_ptr<const orvandel::mapping::MapperOutput> &output) {
        return pybind11::make_tuple(shared(output));
      });
}

}  // namespace python

namespace pybind11 {
namespace detail {

template <>
struct type_caster<python::PythonCallable> {
  PYBIND11_TYPE_CASTER(python::PythonCallable, const_name("Optional[Callable]"));

  bool load(handle source, bool) {
    if (!source) return false;
    if (!source.is_none() && !PyCallable_Check(source.ptr())) return false;
    value.callable = reinterpret_borrow<object>(source);
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // ORVANDEL_PYTHON_CALLBACKS_H_
