// Camera models and camera poses. Matrices come out as new float64 arrays
// that share nothing with the native objects.

#include <memory>

#include "orvandel/camera.h"
#include "python/arrays.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace python {

void bindCameras(py::module_ &module) {
  py::class_<orvandel::Camera, std::shared_ptr<orvandel::Camera>>(
      module, "Camera",
      "Represents the intrinsic parameters of a particular camera. If the input image is "
      "distorted, the camera and projection matrices correspond to the undistorted / rectified "
      "image. ")
      .def(
          "getIntrinsicMatrix",
          [](const orvandel::Camera &camera) { return matrixToArray(camera.getIntrinsicMatrix()); },
          "3x3 intrinsic camera matrix (OpenCV convention, undistorted).")
      // The clip distances pass through single precision on their way in.
      .def(
          "getProjectionMatrixOpenGL",
          [](const orvandel::Camera &camera, float nearPlane, float farPlane) {
            return matrixToArray(camera.getProjectionMatrixOpenGL(nearPlane, farPlane));
          },
          "4x4 projection matrix for OpenGL (undistorted)");

  py::class_<orvandel::CameraPose>(
      module, "CameraPose",
      "Represents the pose (position & orientation) and other parameters of a particular camera.")
      .def_readonly("pose", &orvandel::CameraPose::pose, "latest :class:`.Pose`")
      // The engine hands cameras out as constant objects; Python has no
      // operation that changes one.
      .def_property_readonly(
          "camera",
          [](const orvandel::CameraPose &cameraPose) {
            return std::const_pointer_cast<orvandel::Camera>(cameraPose.camera);
          },
          ":class:`.Camera`: camera parameteres")
      .def(
          "getWorldToCameraMatrix",
          [](const orvandel::CameraPose &cameraPose) {
            return matrixToArray(cameraPose.getWorldToCameraMatrix());
          },
          "4x4 homogeneous world-to-camera matrix")
      .def(
          "getCameraToWorldMatrix",
          [](const orvandel::CameraPose &cameraPose) {
            return matrixToArray(cameraPose.getCameraToWorldMatrix());
          },
          "4x4 homogeneous camera-to-world matrix")
      .def("getPosition", &orvandel::CameraPose::getPosition,
           ":class:`.Vector3d` position of the camera");
}

}  // namespace python
