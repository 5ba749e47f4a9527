#ifndef ORVANDEL_WRAPPERS_OAK_SRC_RESOLUTIONS_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_RESOLUTIONS_H_

// Camera resolutions by name: image sizes and the depthai sensor modes that
// give them. A sensor mode is named by its attribute path below the "depthai"
// module (for example "MonoCameraProperties.SensorResolution.THE_400_P"); the
// Python-facing layer walks that path to obtain the value.

#include <string>

namespace orvandel {
namespace daiPlugin {

struct ImageSize {
  int width = 0;
  int height = 0;
};

struct MonoResolution {
  int width = 0;
  int height = 0;
  std::string sensorResolution;
};

struct ColorResolution {
  int width = 0;
  int height = 0;
  std::string sensorResolution;
  int previewWidth = 0;
  int previewHeight = 0;
};

// "400p": 640 x 400, "800p": 1280 x 800 (exact, case-sensitive). Anything else
// throws "invalid or unsupported mono input resolution <name>".
MonoResolution monoResolution(const std::string &name);

// "4K": 3840 x 2160, "1080p": 1920 x 1080, "720p": 1280 x 720 (the colour mode
// of the RAE device); anything else throws "invalid or unsupported color input
// resolution <name>". The preview follows the mono image height: 400 gives
// 640 x 360, 800 gives 1280 x 720; another height warns "unsuitable mono
// height" and throws "cannot find suitable color resolution".
ColorResolution colorResolution(int monoHeight, const std::string &name);

}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_RESOLUTIONS_H_
