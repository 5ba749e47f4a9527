/*
 * Turns a device's factory calibration, read through a DeviceCalibrationReader, into the engine's
 * calibration.json text plus the colour camera's geometry and the image sizes.
 * readDeviceCalibration first picks the camera sockets from the configuration. It then reads the
 * mono pair's extrinsics, board transform and optional rectification, derives the
 * colour-to-primary transform, sets the image sizes and reads the colour camera. Last, it writes
 * the text. The helpers pass a MonoPair and a partly filled DeviceCalibration along in that order.
 * Each later step reads fields that an earlier step set, so the calls must not be reordered.
 */
#include "wrappers/oak/src/device_calibration.h"

#include "wrappers/oak/src/plugin_messages.h"

namespace orvandel {
namespace daiPlugin {
namespace {

// The device keeps translations in centimetres; the calibration text holds
// metres.
constexpr float kExtrinsicScale = 0.01f;

// Returned by imuToCameraLeftForBoard for names starting with "BW", and for any unrecognised name.
const Matrix4 kBoardA = {{{0, -1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, 1, 0.0025}, {0, 0, 0, 1}}};
// Returned for names starting with "DM" or "OAK-D-S2".
const Matrix4 kBoardB = {{{0, 1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, -1, 0.0025}, {0, 0, 0, 1}}};
// Returned for names starting with "RAE".
const Matrix4 kBoardRae = {{
    {-0.026782301252137763, 0.9996169846558838, -0.006970819687709129, 0.021948639715667087},
    {0.49301449762079336, 0.01927471696901628, 0.8698075594184504, -0.024889825829214833},
    {0.8696087703532873, 0.019858732921390454, -0.4933418867797468, -0.049834371192552886},
    {0, 0, 0, 1},
}};

// A host-given IMU-to-left-camera matrix counts when its corner is set; an
// all-zero matrix means none. NaN counts as set.
bool isOverride(const Matrix4 &imuToCameraLeft) { return !(imuToCameraLeft[3][3] == 0.0); }

// Keeps the rotation or camera-matrix block and drops the fourth row and column.
Matrix3 topLeft3x3(const Matrix4 &matrix) {
  Matrix3 block{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) block[i][j] = matrix[i][j];
  }
  return block;
}

// Narrows each coefficient to float, keeping the count and order of the device's list.
std::vector<float> toSinglePrecision(const std::vector<double> &values) {
  return std::vector<float>(values.begin(), values.end());
}

// One mono camera of the tracking pair: its IMU-to-camera transform, the
// socket that names it and the socket whose intrinsics describe its image
// (after rectification both images share the right camera's).
struct MonoCamera {
  Matrix4 imuToCamera;
  CameraSocket socket;
  CameraSocket intrinsicsSocket;
  // Identity unless the pair is rectified; then the device's rotation for that side, kept so
  // readColorToPrimary can turn the colour frame the same way.
  Matrix4 rectification;
};

// The defaults are the front pair CAM_B/CAM_C with a 1080p colour sensor; only a RAE configuration
// changes the sockets or the colour resolution.
struct CameraChoice {
  CameraSocket left = CameraSocket::CAM_B;
  CameraSocket right = CameraSocket::CAM_C;
  bool stereo = true;
  bool rae = false;
  const char *colorResolutionName = "1080p";
};

CameraChoice chooseCameras(const Configuration &configuration) {
  CameraChoice choice;
  choice.stereo = configuration.useStereo;
  // A RAE device always runs its pair as stereo, even when useStereo is false, and uses a 720p
  // colour sensor.
  if (internalFlag(configuration, "isRae")) {
    choice.rae = true;
    choice.stereo = true;
    choice.colorResolutionName = "720p";
    if (internalFlag(configuration, "useRaeBackCameras")) {
      choice.left = CameraSocket::CAM_D;
      choice.right = CameraSocket::CAM_E;
    }
  }
  return choice;
}

// Reads the intrinsics at the given image size, because the device scales the camera matrix to it.
// Distortion is read only for BROWN_CONRADY, so a pinhole camera makes no distortion read.
CameraJsonInput cameraFromDevice(DeviceCalibrationReader &device, CameraSocket socket,
                                 const ImageSize &size, const Matrix4 &imuToCamera,
                                 CameraModel model) {
  CameraJsonInput camera;
  camera.intrinsics =
      topLeft3x3(matrixFromDevice(device.cameraIntrinsics(socket, size.width, size.height), 1.0f));
  camera.size = size;
  camera.imuToCamera = imuToCamera;
  camera.model = model;
  if (model == CameraModel::BROWN_CONRADY) {
    camera.distortion = toSinglePrecision(device.distortionCoefficients(socket));
  }
  return camera;
}

// The tracking pair of mono cameras with their model.
struct MonoPair {
  MonoCamera primary;
  MonoCamera secondary;
  bool rectified;
  CameraModel model;
};

MonoPair readMonoPair(const Configuration &configuration, const CameraChoice &cameras,
                      const Matrix4 &imuToCameraLeft, DeviceCalibrationReader &device) {
  // The device gives left-to-right with translation in centimetres; kExtrinsicScale brings it to
  // metres. For example, -7.5 cm becomes about -0.075 m.
  const Matrix4 leftToRight =
      matrixFromDevice(device.cameraExtrinsics(cameras.left, cameras.right), kExtrinsicScale);
  // The board name is read even when an override is given, although only imuToCameraLeftForBoard
  // uses it.
  const std::string board = device.boardName();
  const Matrix4 imuToLeft =
      isOverride(imuToCameraLeft) ? imuToCameraLeft : imuToCameraLeftForBoard(board);
  MonoCamera left{imuToLeft, cameras.left, cameras.left, identity4()};
  // Composition order: IMU to left first, then left to right, so the right camera's transform is
  // leftToRight × imuToLeft.
  MonoCamera right{multiply4x4(leftToRight, imuToLeft), cameras.right, cameras.right, identity4()};

  // The same rule as the pipeline's: rectified images come with stereo or
  // when forced. They are rotated into the common rectified frame and share
  // the right camera's intrinsics.
  const bool rectified =
      (configuration.useStereo || configuration.forceRectified) && !configuration.forceUnrectified;
  if (rectified) {
    left.rectification = matrixFromDevice(device.stereoLeftRectificationRotation(), 1.0f);
    right.rectification = matrixFromDevice(device.stereoRightRectificationRotation(), 1.0f);
    // The rectification is applied on the left, after the IMU-to-camera transform, so each
    // camera's frame becomes its rectified frame.
    left.imuToCamera = multiply4x4(left.rectification, left.imuToCamera);
    right.imuToCamera = multiply4x4(right.rectification, right.imuToCamera);
    left.intrinsicsSocket = cameras.right;
  }
  const CameraModel model = rectified ? CameraModel::PINHOLE : CameraModel::BROWN_CONRADY;
  // In monocular mode the right camera is the primary one.
  if (cameras.stereo) return {left, right, rectified, model};
  return {right, left, rectified, model};
}

// On a RAE device the colour camera's extrinsics are not used: identity
// stands in for them, and rectification still applies.
Matrix4 readColorToPrimary(const CameraChoice &cameras, const MonoPair &pair,
                           DeviceCalibrationReader &device) {
  Matrix4 colorToPrimary = identity4();
  if (cameras.rae) {
    warn("Setting color->primary calibration to identity matrix!\n");
  } else {
    colorToPrimary = matrixFromDevice(
        device.cameraExtrinsics(CameraSocket::CAM_A, pair.primary.socket), kExtrinsicScale);
  }
  // The colour transform ends in the primary camera's rectified frame. It is premultiplied by the
  // same rotation that readMonoPair applied to that camera.
  if (pair.rectified) colorToPrimary = multiply4x4(pair.primary.rectification, colorToPrimary);
  return colorToPrimary;
}

void setImageSizes(const Configuration &configuration, const CameraChoice &cameras,
                   DeviceCalibration &result) {
  // Unsupported mono resolutions throw from monoResolution. The colour size is chosen from the
  // mono height and the sensor name.
  const MonoResolution mono = monoResolution(configuration.inputResolution);
  result.monoSize = {mono.width, mono.height};
  result.monoSensorResolution = mono.sensorResolution;
  const ColorResolution color = colorResolution(mono.height, cameras.colorResolutionName);
  result.colorSize = {color.width, color.height};
  result.colorSensorResolution = color.sensorResolution;
  // colorImageSize must be set before readColorCamera, which reads intrinsics at this size.
  result.colorImageSize = configuration.useColor
                              ? ImageSize{color.previewWidth, color.previewHeight}
                              : result.colorSize;
}

void readColorCamera(const CameraChoice &cameras, DeviceCalibrationReader &device,
                     DeviceCalibration &result) {
  // The colour distortion is read even on a RAE device, where the intrinsics are replaced by
  // identity.
  result.colorDistortion = toSinglePrecision(device.distortionCoefficients(CameraSocket::CAM_A));
  if (cameras.rae) {
    warn("Setting color camera intrinsics to identity matrix!\n");
    result.colorIntrinsics = identity3();
    return;
  }
  const ImageSize &size = result.colorImageSize;
  result.colorIntrinsics = topLeft3x3(matrixFromDevice(
      device.cameraIntrinsics(CameraSocket::CAM_A, size.width, size.height), 1.0f));
}

// The calibration.json text. With `useColor` the colour camera tracks: it
// comes first, the primary mono camera second, and the colour camera becomes
// the primary camera (`colorToPrimary` identity). Otherwise the mono pair is
// followed by the colour camera as "auxiliary".
std::string calibrationText(const Configuration &configuration, const MonoPair &pair,
                            DeviceCalibrationReader &device, DeviceCalibration &result) {
  const MonoCamera &primary = pair.primary;
  std::string json = "{\"cameras\":[";
  if (configuration.useColor) {
    // Uses the colorToPrimary computed before it is reset below. inverse(colorToPrimary) ×
    // imuToPrimary gives IMU to colour, so these two lines must stay in this order.
    const Matrix4 imuToColor =
        multiply4x4(rigidInverse(result.colorToPrimary), primary.imuToCamera);
    // The colour camera is now the primary camera, so the returned DeviceCalibration carries
    // identity here.
    result.colorToPrimary = identity4();
    json += cameraJson(cameraFromDevice(device, CameraSocket::CAM_A, result.colorImageSize,
                                        imuToColor, CameraModel::BROWN_CONRADY));
    json += "," + cameraJson(cameraFromDevice(device, primary.intrinsicsSocket, result.monoSize,
                                              primary.imuToCamera, pair.model));
    json += "]";
  } else {
    const MonoCamera &secondary = pair.secondary;
    json += cameraJson(cameraFromDevice(device, primary.intrinsicsSocket, result.monoSize,
                                        primary.imuToCamera, pair.model));
    json += "," + cameraJson(cameraFromDevice(device, secondary.intrinsicsSocket, result.monoSize,
                                              secondary.imuToCamera, pair.model));
    json += "],\"auxiliary\":[" +
            auxiliaryCameraJson(result.colorIntrinsics, result.colorImageSize,
                                result.colorToPrimary, result.colorDistortion) +
            "]";
  }
  // The GNSS offset is appended only when set, after the camera arrays and before the closing
  // brace.
  if (configuration.imuToGnss) {
    const Vector3d &offset = *configuration.imuToGnss;
    json += ",\"imuToGnss\":[" + numberJson(offset.x) + "," + numberJson(offset.y) + "," +
            numberJson(offset.z) + "]";
  }
  return json + "}";
}

}  // namespace

const char *socketAttributePath(CameraSocket socket) {
  switch (socket) {
    case CameraSocket::CAM_A:
      return "CameraBoardSocket.CAM_A";
    case CameraSocket::CAM_B:
      return "CameraBoardSocket.CAM_B";
    case CameraSocket::CAM_C:
      return "CameraBoardSocket.CAM_C";
    case CameraSocket::CAM_D:
      return "CameraBoardSocket.CAM_D";
    case CameraSocket::CAM_E:
      return "CameraBoardSocket.CAM_E";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

bool startsWith(const std::string &text, const std::string &prefix) {
  // The size check keeps compare from reading past the end of a shorter text, so "B" does not
  // match "BW".
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The prefixes are checked in order. "OAK-D" alone matches none of them and falls through to the
// warning.
Matrix4 imuToCameraLeftForBoard(const std::string &boardName) {
  if (startsWith(boardName, "BW")) return kBoardA;
  if (startsWith(boardName, "DM") || startsWith(boardName, "OAK-D-S2")) return kBoardB;
  if (startsWith(boardName, "RAE")) return kBoardRae;
  warn(
      "unrecoginzed OAK board name '%s'\nyou may need to manually set IMU-to-camera extrinsics "
      "(configuration.imuToCameraLeft)\n",
      boardName.c_str());
  return kBoardA;
}

Matrix4 matrixFromDevice(const NestedList &rows, float scale) {
  const std::size_t n = rows.size();
  // Only 3×3 or 4×4 are accepted, and every row must have n entries; a ragged or 2×2 list throws.
  bool square = n == 3 || n == 4;
  for (const auto &row : rows) square = square && row.size() == n;
  if (!square) throw pluginError("the device calibration holds a matrix of unexpected shape");
  Matrix4 matrix = identity4();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // Each entry is narrowed to float first, so the stored double equals the device's
      // single-precision value.
      double value = static_cast<float>(rows[i][j]);
      // Scales the last column above the bottom row. For 4×4 that is the translation; callers pass
      // 1.0 for 3×3 rotations, so those stay unchanged.
      if (j == n - 1 && i + 1 < n) value *= scale;
      matrix[i][j] = value;
    }
  }
  return matrix;
}

DeviceCalibration readDeviceCalibration(const Configuration &configuration,
                                        const Matrix4 &imuToCameraLeft,
                                        DeviceCalibrationReader &device) {
  // The order of calls matters: colorToPrimary needs the pair's rectification, readColorCamera
  // needs colorImageSize, and calibrationText needs all of them and resets colorToPrimary.
  const CameraChoice cameras = chooseCameras(configuration);
  const MonoPair pair = readMonoPair(configuration, cameras, imuToCameraLeft, device);
  DeviceCalibration result;
  result.colorToPrimary = readColorToPrimary(cameras, pair, device);
  setImageSizes(configuration, cameras, result);
  readColorCamera(cameras, device, result);
  result.calibrationJson = calibrationText(configuration, pair, device, result);
  return result;
}

}  // namespace daiPlugin
}  // namespace orvandel
