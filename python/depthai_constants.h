#ifndef ORVANDEL_PYTHON_DEPTHAI_CONSTANTS_H_
#define ORVANDEL_PYTHON_DEPTHAI_CONSTANTS_H_

// Values of the camera vendor's package looked up by name, shared by the
// handles and the device objects of the `depthai` submodule.

#include <pybind11/pybind11.h>

#include <string>

namespace python {
namespace depthai {

// The value at a dotted attribute path below the imported module "depthai",
// for example "CameraBoardSocket.CAM_B". The module is imported on every
// call (the interpreter keeps it once loaded); an import failure or a missing
// attribute raises the Python error.
pybind11::object depthaiAttribute(const std::string &path);

}  // namespace depthai
}  // namespace python

#endif  // ORVANDEL_PYTHON_DEPTHAI_CONSTANTS_H_
