// Placeholder until the configuration classes land.
#include "python/depthai.h"

namespace python {
namespace depthai {
void bindConfiguration(pybind11::module_ &) {}
}  // namespace depthai
}  // namespace python
