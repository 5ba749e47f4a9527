#ifndef ORVANDEL_WRAPPERS_OAK_SRC_DEVICE_CALIBRATION_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_DEVICE_CALIBRATION_H_

// The device's factory calibration turned into the engine's calibration.json
// text, with the colour camera's geometry and the image sizes that the
// session needs for its own work.
//
// The device is reached through `DeviceCalibrationReader`, whose operations
// are the depthai calibration handler's reads with plain values; the
// Python-facing layer implements it over the handler that the device's
// readCalibration returns.

#include <string>
#include <vector>

#include "wrappers/oak/src/calibration_json.h"
#include "wrappers/oak/src/configuration.h"
#include "wrappers/oak/src/matrix4.h"
#include "wrappers/oak/src/resolutions.h"

namespace orvandel {
namespace daiPlugin {

enum class CameraSocket { CAM_A, CAM_B, CAM_C, CAM_D, CAM_E };

// The socket's attribute path below the "depthai" module, for example
// "CameraBoardSocket.CAM_B".
const char *socketAttributePath(CameraSocket socket);

// A matrix or a list as the device gives it, rows of numbers.
using NestedList = std::vector<std::vector<double>>;

class DeviceCalibrationReader {
 public:
  virtual ~DeviceCalibrationReader() = default;
  // getCameraExtrinsics(source, destination): 4x4, the transform from the
  // source camera to the destination camera, translation in centimetres.
  virtual NestedList cameraExtrinsics(CameraSocket source, CameraSocket destination) = 0;
  // eepromToJson()["boardName"], "" when it has none.
  virtual std::string boardName() = 0;
  // getStereoLeftRectificationRotation(), getStereoRightRectificationRotation(): 3x3.
  virtual NestedList stereoLeftRectificationRotation() = 0;
  virtual NestedList stereoRightRectificationRotation() = 0;
  // getCameraIntrinsics(socket, width, height): the 3x3 camera matrix for
  // that image size.
  virtual NestedList cameraIntrinsics(CameraSocket socket, int width, int height) = 0;
  // getDistortionCoefficients(socket).
  virtual std::vector<double> distortionCoefficients(CameraSocket socket) = 0;
};

struct DeviceCalibration {
  std::string calibrationJson;
  // Colour camera to the primary camera (the rectified one when rectifying);
  // identity when the colour camera is the primary camera.
  Matrix4 colorToPrimary{};
  // Colour camera matrix for `colorImageSize`; identity on a RAE device.
  Matrix3 colorIntrinsics{};
  std::vector<float> colorDistortion;
  ImageSize monoSize;
  // Attribute paths below "depthai" (see resolutions.h).
  std::string monoSensorResolution;
  ImageSize colorSize;
  std::string colorSensorResolution;
  // The colour image the session receives: the preview with `useColor`,
  // else the sensor image.
  ImageSize colorImageSize;
  // Metres per depth unit of the device's depth images.
  double depthScale = 0.001;
};

// Reads the factory calibration for `configuration`. `imuToCameraLeft`
// replaces the board table when its element [3][3] is not 0. Unsupported
// resolutions throw the plug-in errors of `monoResolution` and
// `colorResolution`; a matrix of the wrong shape throws a plug-in error.
DeviceCalibration readDeviceCalibration(const Configuration &configuration,
                                        const Matrix4 &imuToCameraLeft,
                                        DeviceCalibrationReader &device);

// The IMU-to-left-camera transform of a board, by board-name prefix; an
// unknown board warns and gets the "BW" boards' transform.
Matrix4 imuToCameraLeftForBoard(const std::string &boardName);

// A nested list of n rows of n numbers (n = 3 or 4) in the top-left block of
// an identity; each number narrowed to single precision as the device stores
// it; the translation column above the last row multiplied by `scale`.
Matrix4 matrixFromDevice(const NestedList &rows, float scale);

bool startsWith(const std::string &text, const std::string &prefix);

}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_DEVICE_CALIBRATION_H_
