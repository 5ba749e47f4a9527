/*
 * Maps mono and colour resolution names to image sizes and depthai sensor-mode paths, and sizes
 * the colour preview from the mono height. Unknown names or heights raise a plugin error.
 */
#include "wrappers/oak/src/resolutions.h"

#include "wrappers/oak/src/plugin_messages.h"

namespace orvandel {
namespace daiPlugin {

MonoResolution monoResolution(const std::string &name) {
  if (name == "400p") return {640, 400, "MonoCameraProperties.SensorResolution.THE_400_P"};
  if (name == "800p") return {1280, 800, "MonoCameraProperties.SensorResolution.THE_800_P"};
  // Names are matched exactly, so "400P" falls through to the error.
  throw pluginError("invalid or unsupported mono input resolution " + name);
}

ColorResolution colorResolution(int monoHeight, const std::string &name) {
  ColorResolution resolution;
  // The name is checked first, so an unknown name fails before the mono height is looked at.
  if (name == "4K") {
    resolution = {3840, 2160, "ColorCameraProperties.SensorResolution.THE_4_K", 0, 0};
  } else if (name == "1080p") {
    resolution = {1920, 1080, "ColorCameraProperties.SensorResolution.THE_1080_P", 0, 0};
  } else if (name == "720p") {
    resolution = {1280, 720, "ColorCameraProperties.SensorResolution.THE_720_P", 0, 0};
  } else {
    throw pluginError("invalid or unsupported color input resolution " + name);
  }
  // The preview keeps the 16:9 colour frame at the mono image's width.
  if (monoHeight == 400) {
    resolution.previewWidth = 640;
    resolution.previewHeight = 360;
  } else if (monoHeight == 800) {
    resolution.previewWidth = 1280;
    resolution.previewHeight = 720;
  } else {
    // The height goes to stderr before the throw, because the error text does not carry it.
    warn("unsuitable mono height %d\n", monoHeight);
    throw pluginError("cannot find suitable color resolution");
  }
  return resolution;
}

}  // namespace daiPlugin
}  // namespace orvandel
