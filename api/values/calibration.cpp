// The calibration view of a Vio and the camera model of each frame.

#include "api/values/calibration.h"

#include <stdexcept>

#include "parameters/parameters.h"
#include "util/logging.h"

namespace api {
namespace {

// Bounds-checked read that throws the same out_of_range text as cameraPoseFromBody for an index at
// or past the size.
template <class T>
const T &at(const std::vector<T> &list, std::size_t i) {
  if (i >= list.size()) throw std::out_of_range("invalid vector subscript");
  return list[i];
}

class CalibrationImpl : public Calibration {
 public:
  // Also writes into parameters: the averaged time shift and, when output is in the first camera
  // frame, imuToOutput.
  CalibrationImpl(const std::vector<CameraCalibration> &cameras, const std::vector<double> &scales,
                  odometry::Parameters &parameters) {
    odometry::OdometryParameters &odometry = parameters.odometry;
    // With a second-camera shift the time shift becomes the mean of both, for example 0.0 and 0.01
    // give 0.005, after warning that only the second was set.
    if (odometry.secondCameraTimeShift != 0.0) {
      if (odometry.timeShift == 0.0) {
        util::warn("Time shift provided only for second camera.\n");
      }
      odometry.timeShift = 0.5 * (odometry.timeShift + odometry.secondCameraTimeShift);
    }
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      // A copy, so the flip and scaling below leave the caller's calibration unchanged.
      CameraCalibration camera = cameras[i];
      // Taken before the flip and scaling, and only from camera 0.
      if (odometry.outputInFirstCameraFrame && i == 0) parameters.imuToOutput = camera.imuToCamera;
      if (parameters.tracker.secondCameraUpsideDown && i == 1) {
        // 180 degrees about the optical axis: x and y change sign.
        camera.imuToCamera.topRows<2>() *= -1.0;
      }
      // Cameras past the end of scales keep scale 1; intrinsics at or below zero are left
      // unscaled, so negative values stay negative for resolveCameraModel to replace.
      const double scale = i < scales.size() ? scales[i] : 1.0;
      for (double *value : {&camera.focalLengthX, &camera.focalLengthY, &camera.principalPointX,
                            &camera.principalPointY}) {
        if (*value > 0.0) *value *= scale;
      }
      matrices.push_back(camera.imuToCamera);
      shutters.push_back({camera.shutterRollTime, camera.rollingShutterLeftToRight});
      records.push_back(camera);
      // Only the first two cameras decide fisheye, and once set it stays set.
      if (i < 2 && (camera.model == static_cast<int>(tracker::CameraModel::KANNALA_BRANDT) ||
                    camera.model == static_cast<int>(tracker::CameraModel::OMNIDIR))) {
        fisheye_ = true;
      }
    }
  }

  const Eigen::Matrix4d &imuToCamera(std::size_t i) const override { return at(matrices, i); }
  const std::vector<Eigen::Matrix4d> &imuToCameras() const override { return matrices; }
  const std::vector<tracker::RollingShutter> &rollingShutters() const override { return shutters; }
  CameraCalibration camera(std::size_t i) const override { return at(records, i); }
  std::size_t cameraCount() const override { return records.size(); }
  bool fisheye() const override { return fisheye_; }

 private:
  std::vector<Eigen::Matrix4d> matrices;
  std::vector<tracker::RollingShutter> shutters;
  std::vector<CameraCalibration> records;
  bool fisheye_ = false;
};

}  // namespace

std::unique_ptr<Calibration> Calibration::create(const std::vector<CameraCalibration> &cameras,
                                                 const std::vector<double> &scales,
                                                 odometry::Parameters &parameters) {
  return std::make_unique<CalibrationImpl>(cameras, scales, parameters);
}

// Each intrinsic comes from the frame when its value is not negative, otherwise from the
// calibration; a principal point still negative falls back to the image centre, and a focal length
// still negative throws.
tracker::CameraModelDefinition resolveCameraModel(const Calibration &calibration,
                                                  const odometry::Parameters &parameters,
                                                  const CameraParameters &frameParameters,
                                                  int width, int height, int cameraIndex) {
  // Negative indices are rejected here because the size_t cast would wrap them.
  if (cameraIndex < 0) throw std::out_of_range("invalid vector subscript");
  const CameraCalibration camera = calibration.camera(static_cast<std::size_t>(cameraIndex));
  // With the frame's own intrinsics switched off, the calibration's are used.
  const CameraParameters p =
      parameters.tracker.useFrameCameraParameters ? frameParameters : CameraParameters();
  tracker::CameraModelDefinition d;
  d.focalLengthX = p.focalLengthX < 0.0 ? camera.focalLengthX : p.focalLengthX;
  d.focalLengthY = p.focalLengthY < 0.0 ? camera.focalLengthY : p.focalLengthY;
  d.principalPointX = p.principalPointX < 0.0 ? camera.principalPointX : p.principalPointX;
  d.principalPointY = p.principalPointY < 0.0 ? camera.principalPointY : p.principalPointY;
  // Example: width 640 with no principal point in the frame or the calibration gives 320.
  if (d.principalPointX < 0.0) d.principalPointX = width * 0.5;
  if (d.principalPointY < 0.0) d.principalPointY = height * 0.5;
  if (d.focalLengthX < 0.0 || d.focalLengthY < 0.0) {
    throw std::invalid_argument(
        "No focal lengths found. Please provide values in calibration.json.");
  }
  // Mirrors the principal point for the flipped second camera: 300 across a width of 640 becomes
  // 340.
  if (parameters.tracker.secondCameraUpsideDown && cameraIndex == 1) {
    d.principalPointX = width - d.principalPointX;
    d.principalPointY = height - d.principalPointY;
  }
  // A fisheye camera among the first two makes every camera use Kannala-Brandt, including an
  // omnidirectional one.
  d.model =
      calibration.fisheye() ? static_cast<int>(tracker::CameraModel::KANNALA_BRANDT) : camera.model;
  d.distortionCoefficients = camera.distortionCoefficients;
  return d;
}

}  // namespace api
