/*
 * Converts colour formats to and from the names recording lines use. lineColorFormat folds the
 * formats a line cannot describe into RGB before naming them.
 */
#include "recorder/color_formats.h"

#include <stdexcept>

namespace recorder {

using orvandel::ColorFormat;

std::string colorFormatToString(ColorFormat colorFormat) {
  switch (colorFormat) {
    case ColorFormat::NONE:
      return "none";
    case ColorFormat::GRAY:
      return "gray";
    case ColorFormat::RGB:
      return "rgb";
    case ColorFormat::RGBA:
    // Both RGBA values share one name, so the name alone cannot tell them apart.
    case ColorFormat::RGBA_ALT:
      return "rgba";
    case ColorFormat::BGR:
    case ColorFormat::BGRA:
      throw std::invalid_argument("BGR(A) color formats should not be used in JSONL");
    case ColorFormat::GRAY16:
      return "gray16";
    default:
      throw std::invalid_argument("Unsupported recorder color format " +
                                  std::to_string(static_cast<int>(colorFormat)));
  }
}

ColorFormat colorFormatFromString(const std::string &name) {
  if (name == "gray") return ColorFormat::GRAY;
  // Both "rgb" and "rgba" read back as RGB, so reading an RGBA name and writing it again gives
  // "rgb".
  if (name == "rgb" || name == "rgba") return ColorFormat::RGB;
  if (name == "gray16") return ColorFormat::GRAY16;
  if (name == "none") return ColorFormat::NONE;
  throw std::invalid_argument("Unsupported recorder color format " + name);
}

ColorFormat lineColorFormat(ColorFormat colorFormat) {
  switch (colorFormat) {
    case ColorFormat::RGBA:
    case ColorFormat::BGR:
    case ColorFormat::BGRA:
      return ColorFormat::RGB;
    default:
      return colorFormat;
  }
}

std::string lineColorFormatName(ColorFormat colorFormat) {
  // Folding first turns BGR and BGRA into RGB, so here they give "rgb" where colorFormatToString
  // alone would throw.
  return colorFormatToString(lineColorFormat(colorFormat));
}

}  // namespace recorder
