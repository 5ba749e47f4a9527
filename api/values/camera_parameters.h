#ifndef ORVANDEL_API_VALUES_CAMERA_PARAMETERS_H_
#define ORVANDEL_API_VALUES_CAMERA_PARAMETERS_H_

namespace api {

// Per-frame intrinsics that hosts and the replay may pass with a frame, in
// pixels; -1 means not given, and the calibration supplies the value.
struct CameraParameters {
  double focalLengthX = -1.0;
  double focalLengthY = -1.0;
  double principalPointX = -1.0;
  double principalPointY = -1.0;
};

}  // namespace api

#endif  // ORVANDEL_API_VALUES_CAMERA_PARAMETERS_H_
