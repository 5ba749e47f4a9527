// Placeholder until the device layer lands.
#include <stdexcept>

#include "python/depthai.h"

namespace python {
namespace depthai {
namespace internal = orvandel::daiPlugin::internal;
std::shared_ptr<internal::VendorHandle> vendorHandle(pybind11::object) {
  throw std::logic_error("not built");
}
pybind11::object vendorObject(const internal::VendorHandle &) {
  throw std::logic_error("not built");
}
std::shared_ptr<internal::SessionDevice> sessionDevice(pybind11::object) {
  throw std::logic_error("not built");
}
std::shared_ptr<internal::InterpreterLock> interpreterLock() {
  throw std::logic_error("not built");
}
pybind11::object messageObject(const internal::RawMessage &) {
  throw std::logic_error("not built");
}
}  // namespace depthai
}  // namespace python
