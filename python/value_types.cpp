// The small records of the public interface: vectors, the quaternion, the
// timed pose, WGS84 coordinates and the GNSS-VIO output.
//
// A property that holds a record (the position of a pose, the coordinates of
// a GNSS-VIO output) reads as a view of the record inside its owner and keeps
// the owner alive; writing such a property copies the given value in.

#include <pybind11/stl.h>

#include <memory>

#include "orvandel/camera.h"
#include "orvandel/output.h"
#include "orvandel/types.h"
#include "python/arrays.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace python {

namespace {

void bindVectors(py::module_ &module) {
  py::class_<orvandel::Vector3d, std::shared_ptr<orvandel::Vector3d>>(
      module, "Vector3d",
      "Vector in R^3. Can represent, e.g., velocity, position or angular velocity. Each property "
      "is a ``float``.")
      .def(py::init([]() {
        return orvandel::Vector3d{0.0, 0.0, 0.0};
      }))
      .def(py::init([](double x, double y, double z) {
        return orvandel::Vector3d{x, y, z};
      }))
      .def_readwrite("x", &orvandel::Vector3d::x)
      .def_readwrite("y", &orvandel::Vector3d::y)
      .def_readwrite("z", &orvandel::Vector3d::z);

  // Python floats are rounded to single precision on the way in.
  py::class_<orvandel::Vector3f, std::shared_ptr<orvandel::Vector3f>>(
      module, "Vector3f", "Vector in R^3. Single precision.")
      .def(py::init([]() {
        return orvandel::Vector3f{0.0f, 0.0f, 0.0f};
      }))
      .def(py::init([](float x, float y, float z) {
        return orvandel::Vector3f{x, y, z};
      }))
      .def_readwrite("x", &orvandel::Vector3f::x)
      .def_readwrite("y", &orvandel::Vector3f::y)
      .def_readwrite("z", &orvandel::Vector3f::z);
}

void bindQuaternionAndPose(py::module_ &module) {
  py::class_<orvandel::Quaternion>(
      module, "Quaternion",
      "Quaternion representation of a rotation. Hamilton convention. Each property is a "
      "``float``.")
      .def_readwrite("w", &orvandel::Quaternion::w)
      .def_readwrite("x", &orvandel::Quaternion::x)
      .def_readwrite("y", &orvandel::Quaternion::y)
      .def_readwrite("z", &orvandel::Quaternion::z);

  py::class_<orvandel::Pose>(
      module, "Pose",
      "Represents the pose (position & orientation) of a device at a given time. This typically "
      "corresponds the pose of the IMU (configurable). See :class:`.CameraPose` for exact poses "
      "of the cameras. ")
      .def_readwrite("time", &orvandel::Pose::time,
                     "``float`` timestamp in seconds, synchronized with device monotonic time "
                     "(not host)")
      .def_readwrite("position", &orvandel::Pose::position,
                     ":class:`.Vector3d` position of the IMU / camera")
      .def_readwrite("orientation", &orvandel::Pose::orientation,
                     ":class:`.Quaternion` orientation of the IMU / camera, local-to-world")
      .def(
          "asMatrix", [](const orvandel::Pose &pose) { return matrixToArray(pose.asMatrix()); },
          "4x4 matrix that converts homogeneous local coordinates to homogeneous world "
          "coordinates")
      // A plain function of the class, not a static method: called through
      // an instance, the instance takes the place of the time and the call
      // is refused.
      .def("fromMatrix", &orvandel::Pose::fromMatrix,
           "Create a pose from a timestamp and 4x4 local-to-world matrix");
}

void bindWgsCoordinates(py::module_ &module) {
  py::class_<orvandel::WgsCoordinates>(
      module, "WgsCoordinates",
      "WGS84 coordinates: latitude and longitude in degrees, altitude in metres. Each property "
      "is a ``float``.")
      .def(py::init([]() {
        return orvandel::WgsCoordinates{0.0, 0.0, 0.0};
      }))
      .def_readwrite("latitude", &orvandel::WgsCoordinates::latitude)
      .def_readwrite("longitude", &orvandel::WgsCoordinates::longitude)
      .def_readwrite("altitude", &orvandel::WgsCoordinates::altitude);
}

void bindGnssVioOutput(py::module_ &module) {
  py::class_<orvandel::GnssVioOutput, std::shared_ptr<orvandel::GnssVioOutput>>(
      module, "GnssVioOutput", "GNSS-VIO output")
      .def_readonly("coordinates", &orvandel::GnssVioOutput::coordinates,
                    "current :class:`.WgsCoordinates`")
      .def_readonly("orientation", &orvandel::GnssVioOutput::orientation,
                    "current :class:`.Quaternion`")
      .def_readonly("velocity", &orvandel::GnssVioOutput::velocity, "current :class:`.Vector3d`")
      // Nested lists, unlike the numpy covariances of VioOutput.
      .def_readonly("enuPositionCovariance", &orvandel::GnssVioOutput::enuPositionCovariance,
                    "enu position uncertainty, 3x3 covariance matrix")
      .def_readonly("velocityCovariance", &orvandel::GnssVioOutput::velocityCovariance,
                    "velocity uncertainty, 3x3 covariance matrix")
      .def("getEnuCameraPose", &orvandel::GnssVioOutput::getEnuCameraPose,
           "Get the global pose of a particular camera. The \"world\" coordinate system of the "
           "camera pose is an East-North-Up system, whose origin is at the given WGS84 "
           "coordinates.");
}

}  // namespace

void bindValueTypes(py::module_ &module) {
  bindVectors(module);
  bindQuaternionAndPose(module);
  bindWgsCoordinates(module);
  bindGnssVioOutput(module);
}

}  // namespace python
