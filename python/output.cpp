// The main output record. Records inside an output (pose, velocities, trail
// entries) read as views that keep the output alive; the covariances come out
// as new arrays.

#include "orvandel/output.h"

#include <memory>

#include "python/arrays.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace python {

namespace {

// A GNSS-VIO output may compute its camera poses from the output that carries
// it while holding only a weak reference back. The Python object of the
// global pose therefore owns the carrying output too, so a global pose taken
// from an output stays usable for as long as Python holds it.
std::shared_ptr<orvandel::GnssVioOutput> globalPoseOf(
    const std::shared_ptr<orvandel::VioOutput> &output) {
  if (!output->globalPose) return nullptr;
  auto globalPose = std::const_pointer_cast<orvandel::GnssVioOutput>(output->globalPose);
  return std::shared_ptr<orvandel::GnssVioOutput>(
      globalPose.get(), [globalPose, output](orvandel::GnssVioOutput *) {});
}

// A new list on every read; each element is a view of a trail entry.
py::list poseTrailOf(py::object self) {
  auto &output = self.cast<orvandel::VioOutput &>();
  py::list trail;
  for (orvandel::Pose &pose : output.poseTrail) {
    trail.append(py::cast(&pose, py::return_value_policy::reference_internal, self));
  }
  return trail;
}

}  // namespace

void bindOutput(py::module_ &module) {
  py::class_<orvandel::VioOutput, std::shared_ptr<orvandel::VioOutput>>(module, "VioOutput",
                                                                        "Main output structure")
      .def_readonly("status", &orvandel::VioOutput::status, "current :class:`.TrackingStatus`")
      .def_readonly("pose", &orvandel::VioOutput::pose, "latest :class:`.Pose`")
      .def_property_readonly(
          "positionCovariance",
          [](const orvandel::VioOutput &output) {
            return matrixToArray(output.positionCovariance);
          },
          "position uncertainty, 3x3 covariance matrix")
      .def_property_readonly(
          "velocityCovariance",
          [](const orvandel::VioOutput &output) {
            return matrixToArray(output.velocityCovariance);
          },
          "velocity uncertainty, 3x3 covariance matrix")
      .def_readonly("velocity", &orvandel::VioOutput::velocity,
                    "current velocity (:class:`.Vector3d`)")
      .def_readonly("angularVelocity", &orvandel::VioOutput::angularVelocity,
                    "angular velocity vector in SI units (:class:`.Vector3d`)")
      .def_property_readonly("poseTrail", &poseTrailOf,
                             "trail of smoothed historical poses (list of :class:`.Pose` objects)")
      .def_readonly("tag", &orvandel::VioOutput::tag,
                    "input tag from ``addTrigger``. Set to 0 for other outputs.")
      .def_property_readonly("globalPose", &globalPoseOf,
                             "Global pose, only returned if GNSS information is provided via "
                             ":class:`.Session`.addGnss(...)")
      .def("getCameraPose", &orvandel::VioOutput::getCameraPose,
           ":class:`.CameraPose` corresponding to a camera whose index is given as the parameter. "
           "Index 0 corresponds to the *primary* camera and index 1 the *secondary* camera. ")
      .def("asJson", &orvandel::VioOutput::asJson, "a JSON representation of this object");
}

}  // namespace python
