#ifndef ORVANDEL_API_VALUES_CALIBRATION_H_
#define ORVANDEL_API_VALUES_CALIBRATION_H_

// calibration.json: the parser that turns its text into per-camera records
// and the calibration fields of the parameter record, the calibration view a
// Vio builds from those records (scaling, time shift and frame adjustments),
// and the camera model of each incoming frame.
//
// Everything wrong in the file is the caller's input and throws
// std::invalid_argument, before any camera is built: the camera factory
// itself stops the process on a coefficient list it cannot use, so the
// parser checks every list first.

#include <Eigen/Core>
#include <cstddef>
#include <istream>
#include <memory>
#include <vector>

#include "api/values/camera_parameters.h"
#include "parameters/camera_calibration.h"
#include "parameters/command_line_parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"

namespace api {

// Reads the whole stream. Fills `parameters.cameras` (replacing its list) and,
// in the algorithm parameters, imuToOutput, imuToGnss and the lidar list. A
// file without cameras parses; the builder refuses it.
void parseCalibration(std::istream &json, CommandLineParameters &parameters);

class Calibration {
 public:
  virtual ~Calibration() = default;
  // Per camera index; an index past the end throws std::out_of_range
  // "invalid vector subscript".
  virtual const Eigen::Matrix4d &imuToCamera(std::size_t i) const = 0;
  virtual const std::vector<Eigen::Matrix4d> &imuToCameras() const = 0;
  virtual const std::vector<tracker::RollingShutter> &rollingShutters() const = 0;
  virtual CameraCalibration camera(std::size_t i) const = 0;
  virtual std::size_t cameraCount() const = 0;
  // Camera 0 or 1 has a fisheye-family model (Kannala-Brandt or
  // omnidirectional).
  virtual bool fisheye() const = 0;

  // The adjusted view of the parsed cameras. `scales` holds one intrinsic
  // scale factor per camera (missing entries count as 1). May change the
  // time shift and imuToOutput of `parameters`: averages the two cameras'
  // time shifts into the first, takes the first camera's frame as the output
  // frame when asked, turns the second camera by 180 degrees about its
  // optical axis when it is mounted upside down.
  static std::unique_ptr<Calibration> create(const std::vector<CameraCalibration> &cameras,
                                             const std::vector<double> &scales,
                                             odometry::Parameters &parameters);
};

// The camera-model description of a frame of camera `cameraIndex`: the
// frame's own intrinsics where given (>= 0), else the calibration's, else the
// image centre for the principal point. Without any focal length it throws
// std::invalid_argument "No focal lengths found. Please provide values in
// calibration.json.". An index without a calibrated camera throws
// std::out_of_range.
tracker::CameraModelDefinition resolveCameraModel(const Calibration &calibration,
                                                  const odometry::Parameters &parameters,
                                                  const CameraParameters &frameParameters,
                                                  int width, int height, int cameraIndex);

}  // namespace api

#endif  // ORVANDEL_API_VALUES_CALIBRATION_H_
