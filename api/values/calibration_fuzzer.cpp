// libFuzzer target of the calibration.json parser (built with
// ORVANDEL_BUILD_FUZZERS). A file is either refused with an exception or
// accepted; an accepted file must give, for every camera, a camera model
// that the camera factory builds (the factory stops the process on what it
// cannot use), as the frame inputs do for each frame. The address and
// undefined-behaviour sanitizers catch the rest.
//
//   build-fuzz/api/values/api_values_calibration_fuzzer -close_fd_mask=3 \
//       -dict=api/values/calibration_fuzzer.dict CORPUS_DIR

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "api/values/calibration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const CommandLineParameters defaults(0, nullptr, true);
  CommandLineParameters parameters = defaults;
  std::istringstream text(std::string(reinterpret_cast<const char *>(data), size));
  try {
    api::parseCalibration(text, parameters);
  } catch (const std::exception &) {
    return 0;  // refused
  }
  const std::unique_ptr<api::Calibration> calibration =
      api::Calibration::create(parameters.cameras, {}, parameters.parameters);
  for (std::size_t i = 0; i < parameters.cameras.size(); ++i) {
    for (const int width : {640, 1}) {
      try {
        tracker::CameraModelDefinition definition = api::resolveCameraModel(
            *calibration, parameters.parameters, api::CameraParameters(), width, 480, int(i));
        definition.model = parameters.cameras[i].model;
        tracker::Camera::build(definition, width, 480);
      } catch (const std::exception &) {
        // No focal length for a frame without its own.
      }
    }
  }
  return 0;
}
