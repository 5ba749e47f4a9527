#ifndef ORVANDEL_WRAPPERS_OAK_SRC_CALIBRATION_JSON_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_CALIBRATION_JSON_H_

// The pieces of the calibration.json text that the plug-in writes from a
// device's factory calibration. No whitespace; numbers as a default-formatted
// stream writes them (6 significant digits, %g style), integers in decimal.

#include <string>
#include <vector>

#include "wrappers/oak/src/matrix4.h"
#include "wrappers/oak/src/resolutions.h"

namespace orvandel {
namespace daiPlugin {

enum class CameraModel { PINHOLE, BROWN_CONRADY };

// One camera of the "cameras" array. `distortion` is read only for the
// Brown-Conrady model.
struct CameraJsonInput {
  Matrix3 intrinsics{};
  ImageSize size;
  Matrix4 imuToCamera{};
  CameraModel model = CameraModel::PINHOLE;
  std::vector<float> distortion;
};

std::string numberJson(double value);
// Four rows of four numbers.
std::string matrixJson(const Matrix4 &matrix);
// "model" and, for Brown-Conrady, "distortionCoefficients": exactly 8 numbers,
// missing ones written as 0 (with a warning), extra ones dropped (with a
// warning only when one of them is not 0). No braces.
std::string modelJson(CameraModel model, const std::vector<float> &distortion);
std::string cameraJson(const CameraJsonInput &camera);
// The colour camera beside the cameras that track: its intrinsics, image
// size, "rgbToPrimary" and its Brown-Conrady distortion.
std::string auxiliaryCameraJson(const Matrix3 &intrinsics, const ImageSize &size,
                                const Matrix4 &colorToPrimary,
                                const std::vector<float> &distortion);

}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_CALIBRATION_JSON_H_
