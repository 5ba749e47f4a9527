/*
 * Checks an image message against what the engine will read before handing out its pixel pointer.
 * It checks the size first, then the pixel type, then the buffer length, and throws a plug-in
 * error on the first mismatch.
 */
#include "wrappers/oak/src/image_buffer.h"

#include <cstddef>
#include <map>

#include "wrappers/oak/src/plugin_messages.h"

namespace orvandel {
namespace daiPlugin {
namespace internal {

// Looked up by exact name; a name not in the table, such as NV12, gives 0.
int bytesPerPixelOfType(const std::string &type) {
  // The frame types of the vendor package that hold a whole number of bytes
  // per pixel, unpadded.
  static const std::map<std::string, int> kBytesPerPixel = {
      {"RAW8", 1},          {"GRAY8", 1},         {"YUV400p", 1},       {"RAW10", 2},
      {"RAW12", 2},         {"RAW14", 2},         {"RAW16", 2},         {"GRAYF16", 2},
      {"YUV422i", 2},       {"RGB888p", 3},       {"BGR888p", 3},       {"RGB888i", 3},
      {"BGR888i", 3},       {"YUV444p", 3},       {"YUV444i", 3},       {"RGBA8888", 4},
      {"RGB161616", 6},     {"RGBF16F16F16p", 6}, {"BGRF16F16F16p", 6}, {"RGBF16F16F16i", 6},
      {"BGRF16F16F16i", 6},
  };
  const auto found = kBytesPerPixel.find(type);
  return found == kBytesPerPixel.end() ? 0 : found->second;
}

const std::uint8_t *checkedPixels(const DeviceMessage &message, const std::string &label, int width,
                                  int height, PixelFormat format) {
  if (message.width() != width || message.height() != height) {
    throw pluginError("unexpected dimensions in " + label + " image");
  }
  const std::string type = message.type();
  const int typeBytes = bytesPerPixelOfType(type);
  if (typeBytes == 0) throw pluginError("unsupported type " + type + " of " + label + " image");
  // An unknown type has already been rejected above, so here only a known type of the wrong width
  // fails. For example, a RAW16 frame checked as kGrayPixels (2 vs 1) gives "unexpected type RAW16
  // of <label> image: 8-bit gray needed".
  if (typeBytes != format.bytesPerPixel) {
    throw pluginError("unexpected type " + type + " of " + label + " image: " + format.name +
                      " needed");
  }
  const PixelBuffer buffer = message.pixels();
  // The product is formed in size_t, not int: a 640 x 400 RAW16 frame needs 512000 bytes. A longer
  // buffer is accepted.
  const std::size_t needed = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                             static_cast<std::size_t>(typeBytes);
  if (buffer.data == nullptr || buffer.size < needed) {
    throw pluginError("image data of " + std::to_string(buffer.size) +
                      " bytes is too short for a " + std::to_string(width) + "x" +
                      std::to_string(height) + " image of type " + type + " (" + label + ")");
  }
  return buffer.data;
}

}  // namespace internal
}  // namespace daiPlugin
}  // namespace orvandel
