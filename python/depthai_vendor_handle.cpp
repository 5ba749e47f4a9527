// The vendor handle over a Python object: attribute reads, method calls and
// item lookups go straight to the interpreter, so any Python error raised by
// the vendor package reaches the caller as raised.

#include <algorithm>
#include <cstddef>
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

using orvandel::daiPlugin::internal::VendorArgument;
using orvandel::daiPlugin::internal::VendorHandle;

// Wraps one Python object. Each method returns a new handle around its Python result, so chained
// attribute, call and item steps stay Python objects until vendorObject unwraps them.
class PythonHandle : public VendorHandle {
 public:
  explicit PythonHandle(py::object object) : object_(std::move(object)) {}

  std::shared_ptr<VendorHandle> attribute(const std::string &name) override {
    return vendorHandle(py::getattr(object_, name.c_str()));
  }

  std::shared_ptr<VendorHandle> call(const std::string &method,
                                     const std::vector<VendorArgument> &arguments) override {
    // Every argument is converted before the method is looked up, so an invalid argument throws
    // before getattr runs.
    py::tuple values(arguments.size());
    for (std::size_t i = 0; i < arguments.size(); ++i) values[i] = toPython(arguments[i]);
    const py::object function = py::getattr(object_, method.c_str());
    // The tuple is unpacked as positional arguments; no keyword arguments are passed.
    return vendorHandle(function(*values));
  }

  std::shared_ptr<VendorHandle> item(const std::string &key) override {
    // The key is always sent as a Python str, never as an int.
    return vendorHandle(object_[py::str(key)]);
  }

  const py::object &object() const { return object_; }

 private:
  // CONSTANT text is a dotted path resolved from the depthai module. HANDLE must wrap a
  // PythonHandle, or vendorObject throws.
  static py::object toPython(const VendorArgument &argument) {
    using Kind = VendorArgument::Kind;
    switch (argument.kind) {
      case Kind::BOOL:
        return py::bool_(argument.boolean);
      case Kind::INT:
        return py::int_(argument.integer);
      case Kind::TEXT:
        return py::str(argument.text);
      case Kind::CONSTANT:
        return depthaiAttribute(argument.text);
      case Kind::HANDLE:
        if (!argument.handle) throw std::invalid_argument("a vendor call got an empty handle");
        return vendorObject(*argument.handle);
    }
    // Reached only when kind holds a value outside the listed cases.
    throw std::invalid_argument("a vendor call got an argument of unknown kind");
  }

  py::object object_;
};

}  // namespace

py::object depthaiAttribute(const std::string &path) {
  py::object value = py::module_::import("depthai");
  std::size_t begin = 0;
  // For "a.b": begin 0 finds '.' at 1 and looks up "a". Begin 2 finds npos, so end is clamped to 3
  // and "b" is looked up. Begin then becomes 4 and the loop ends.
  while (begin <= path.size()) {
    const std::size_t end = std::min(path.find('.', begin), path.size());
    value = py::getattr(value, path.substr(begin, end - begin).c_str());
    begin = end + 1;
  }
  return value;
}

std::shared_ptr<VendorHandle> vendorHandle(py::object object) {
  return std::make_shared<PythonHandle>(std::move(object));
}

py::object vendorObject(const VendorHandle &handle) {
  // The dynamic_cast rejects VendorHandle subclasses that were not made by vendorHandle.
  const auto *python = dynamic_cast<const PythonHandle *>(&handle);
  if (!python) throw std::invalid_argument("the vendor handle holds no Python object");
  return python->object();
}

}  // namespace depthai
}  // namespace python
