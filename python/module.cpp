// The entry of the extension module `orvandel` and its body.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "python/bindings.h"
#include "python/depthai.h"
#include "python/version_check.h"

namespace py = pybind11;

namespace {

// The version the module was compiled for: "3.11" for CPython 3.11.
#define ORVANDEL_PYTHON_STRINGIFY_(x) #x
#define ORVANDEL_PYTHON_STRINGIFY(x) ORVANDEL_PYTHON_STRINGIFY_(x)
constexpr const char *kCompiledFor =
    ORVANDEL_PYTHON_STRINGIFY(PY_MAJOR_VERSION) "." ORVANDEL_PYTHON_STRINGIFY(PY_MINOR_VERSION);

// Everything the module holds, in the order in which signatures may name it.
// The submodules are registered under their dotted names too, so that
// `import orvandel.mapping` works once the module is loaded.
void initModule(py::module_ &module) {
  python::bindEnumerations(module);
  python::bindValueTypes(module);
  python::bindCameras(module);
  python::bindOutput(module);
  python::bindBitmapAndFrame(module);
  // After Frame: the replay's callbacks hand over outputs and frames.
  python::bindReplay(module);
  py::module_ mapping = module.def_submodule("mapping");
  python::bindMapping(mapping);
  py::module_ depthai = module.def_submodule("depthai");
  python::depthai::bindConfiguration(depthai);
  python::depthai::bindPipeline(depthai);
}

}  // namespace

// Written out rather than generated, so that the version check is the one the
// tests exercise.
extern "C" PYBIND11_EXPORT PyObject *PyInit_orvandel() {
  const std::string mismatch = python::interpreterMismatch(kCompiledFor, Py_GetVersion());
  if (!mismatch.empty()) {
    PyErr_SetString(PyExc_ImportError, mismatch.c_str());
    return nullptr;
  }
  pybind11::detail::get_internals();
  static py::module_::module_def definition;
  py::module_ module;
  try {
    module = py::module_::create_extension_module("orvandel", nullptr, &definition);
  } catch (py::error_already_set &error) {
    // The interpreter could not make the module object: its own error is
    // the import error.
    error.restore();
    return nullptr;
  } catch (const std::exception &error) {
    PyErr_SetString(PyExc_ImportError, error.what());
    return nullptr;
  }
  try {
    initModule(module);
    return module.ptr();
  } catch (py::error_already_set &error) {
    py::raise_from(error, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception &error) {
    PyErr_SetString(PyExc_ImportError, error.what());
    return nullptr;
  }
}
