#ifndef ORVANDEL_PYTHON_BINDINGS_H_
#define ORVANDEL_PYTHON_BINDINGS_H_

// The pieces of the module body, one per group of classes. The body calls
// them in this order, because pybind11 renders a function's signature when
// the function is defined and names a Python class in it only when that class
// is already bound.

#include <pybind11/pybind11.h>

namespace python {

// TrackingStatus and ColorFormat.
void bindEnumerations(pybind11::module_ &module);
// Vector3d, Vector3f, Quaternion, Pose, WgsCoordinates, GnssVioOutput.
void bindValueTypes(pybind11::module_ &module);
// Camera and CameraPose.
void bindCameras(pybind11::module_ &module);
// VioOutput.
void bindOutput(pybind11::module_ &module);
// Bitmap and Frame.
void bindBitmapAndFrame(pybind11::module_ &module);
// Replay.
void bindReplay(pybind11::module_ &module);
// The classes of the submodule `mapping`.
void bindMapping(pybind11::module_ &mapping);

}  // namespace python

#endif  // ORVANDEL_PYTHON_BINDINGS_H_
