// Placeholder until the pipeline classes land.
#include "python/depthai.h"

namespace python {
namespace depthai {
void bindPipeline(pybind11::module_ &) {}
}  // namespace depthai
}  // namespace python
