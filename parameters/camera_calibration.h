#ifndef ORVANDEL_PARAMETERS_CAMERA_CALIBRATION_H_
#define ORVANDEL_PARAMETERS_CAMERA_CALIBRATION_H_

// One camera of a parsed calibration.json. The public interface's calibration
// parser fills a list of these in the run's CommandLineParameters.

#include <Eigen/Core>
#include <vector>

namespace api {

struct CameraCalibration {
  // Transform from the IMU frame to the camera frame.
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();

  // Camera-model description: intrinsics in pixels (-1 when not given), the
  // model code (0 pinhole, 1 Kannala-Brandt, 2 Brown-Conrady, 3 cylindrical,
  // 4 omnidirectional), distortion coefficients and field-of-view limit. The
  // same fields as tracker::CameraModelDefinition, which lives in a higher
  // layer and is made from these.
  double focalLengthX = -1.0;
  double focalLengthY = -1.0;
  double principalPointX = -1.0;
  double principalPointY = -1.0;
  int model = 0;
  std::vector<double> distortionCoefficients;
  float fov = 180.0f;  // degrees

  // Image width the intrinsics refer to; -1 when not given.
  int imageWidth = -1;
  // Rolling-shutter readout time of one frame (seconds) and its direction.
  double shutterRollTime = 0.0;
  bool rollingShutterLeftToRight = false;
};

}  // namespace api

#endif  // ORVANDEL_PARAMETERS_CAMERA_CALIBRATION_H_
