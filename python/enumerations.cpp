// The two enumerations. Scoped, without arithmetic and without exported
// members: a member is reached only through its enumeration, equals only
// members of the same enumeration, and converts to its number with int().

#include "orvandel/types.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace python {

void bindEnumerations(py::module_ &module) {
  py::enum_<orvandel::TrackingStatus>(module, "TrackingStatus")
      .value("INIT", orvandel::TrackingStatus::INIT)
      .value("TRACKING", orvandel::TrackingStatus::TRACKING)
      .value("LOST_TRACKING", orvandel::TrackingStatus::LOST_TRACKING);

  // The native enumeration has further values (8 for float images) without a
  // Python name; an object can still hold them.
  py::enum_<orvandel::ColorFormat>(module, "ColorFormat")
      .value("NONE", orvandel::ColorFormat::NONE)
      .value("GRAY", orvandel::ColorFormat::GRAY)
      .value("RGB", orvandel::ColorFormat::RGB)
      .value("RGBA", orvandel::ColorFormat::RGBA)
      .value("GRAY16", orvandel::ColorFormat::GRAY16);
}

}  // namespace python
