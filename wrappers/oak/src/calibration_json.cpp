/*
 * Builds pieces of the calibration JSON text from a device's factory calibration. cameraJson and
 * auxiliaryCameraJson each join the intrinsics fields, a 4x4 transform and the model fields into
 * one object. Every number passes through numberJson, which throws on a non-finite value and
 * formats in the classic locale. Brown-Conrady distortion is always padded or cut to eight
 * coefficients. The functions return strings and share no state.
 */
#include "wrappers/oak/src/calibration_json.h"

#include <cmath>
#include <locale>
#include <sstream>
#include <string>

#include "wrappers/oak/src/plugin_messages.h"

namespace orvandel {
namespace daiPlugin {
namespace {

// The written distortion array has exactly this many entries: shorter input is padded with 0 and
// longer input is cut.
constexpr std::size_t kDistortionCount = 8;

// Reads k row-major: k[0][0] and k[1][1] are the focal lengths, k[0][2] and k[1][2] the principal
// point. The output has no braces, because the callers wrap it.
std::string intrinsicsJson(const Matrix3 &k, const ImageSize &size) {
  return "\"focalLengthX\":" + numberJson(k[0][0]) + ",\"focalLengthY\":" + numberJson(k[1][1]) +
         ",\"principalPointX\":" + numberJson(k[0][2]) +
         ",\"principalPointY\":" + numberJson(k[1][2]) +
         ",\"imageWidth\":" + std::to_string(size.width) +
         ",\"imageHeight\":" + std::to_string(size.height);
}

std::string distortionJson(const std::vector<float> &coefficients) {
  const long count = static_cast<long>(coefficients.size());
  // Example: 14 coefficients whose last six are all 0 are cut to 8 without a warning; if the ninth
  // is 0.01, one warning is printed.
  if (coefficients.size() < kDistortionCount) {
    warn("Expected 8 distortion coefficients, but got %ld. Appending 0s...\n", count);
  } else if (coefficients.size() > kDistortionCount) {
    for (std::size_t i = kDistortionCount; i < coefficients.size(); ++i) {
      if (coefficients[i] != 0.0f) {
        warn(
            "Unsupported number of distortion coefficients (%ld), tracking quality is "
            "impaired!\n",
            count);
        // One warning per call, however many of the extra values are non-zero.
        break;
      }
    }
  }
  std::string json = "\"distortionCoefficients\":[";
  for (std::size_t i = 0; i < kDistortionCount; ++i) {
    // The float is widened to double exactly, then printed with six significant digits like every
    // other number.
    const double value = i < coefficients.size() ? coefficients[i] : 0.0;
    json += (i > 0 ? "," : "") + numberJson(value);
  }
  return json + "]";
}

}  // namespace

std::string numberJson(double value) {
  // JSON has no NaN or infinity: the engine would fail on a parse error
  // naming no value.
  if (!std::isfinite(value)) {
    throw pluginError("calibration value is not a finite number: " + std::to_string(value));
  }
  std::ostringstream out;
  // Without the classic locale, a global locale with a comma decimal separator would write 1,5 and
  // break the JSON syntax.
  out.imbue(std::locale::classic());
  // Default precision: 458.65432 is written as 458.654 and 1e-7 as 1e-07.
  out << value;
  return out.str();
}

std::string matrixJson(const Matrix4 &matrix) {
  std::string json = "[";
  for (int i = 0; i < 4; ++i) {
    json += i > 0 ? ",[" : "[";
    // Row i is written as the i-th inner array, so the text is row-major.
    for (int j = 0; j < 4; ++j) json += (j > 0 ? "," : "") + numberJson(matrix[i][j]);
    json += "]";
  }
  return json + "]";
}

std::string modelJson(CameraModel model, const std::vector<float> &distortion) {
  // Pinhole ignores the distortion vector completely, with no warning even when coefficients are
  // given.
  if (model == CameraModel::PINHOLE) return "\"model\":\"pinhole\"";
  return "\"model\":\"brown-conrady\"," + distortionJson(distortion);
}

std::string cameraJson(const CameraJsonInput &camera) {
  return "{" + intrinsicsJson(camera.intrinsics, camera.size) +
         ",\"imuToCamera\":" + matrixJson(camera.imuToCamera) + "," +
         modelJson(camera.model, camera.distortion) + "}";
}

std::string auxiliaryCameraJson(const Matrix3 &intrinsics, const ImageSize &size,
                                const Matrix4 &colorToPrimary,
                                const std::vector<float> &distortion) {
  // The colour camera is always Brown-Conrady, and its transform goes under "rgbToPrimary" instead
  // of "imuToCamera".
  return "{" + intrinsicsJson(intrinsics, size) +
         ",\"rgbToPrimary\":" + matrixJson(colorToPrimary) + "," +
         modelJson(CameraModel::BROWN_CONRADY, distortion) + "}";
}

}  // namespace daiPlugin
}  // namespace orvandel
