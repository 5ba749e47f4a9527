#ifndef ORVANDEL_WRAPPERS_OAK_SRC_IMAGE_BUFFER_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_IMAGE_BUFFER_H_

// The pixels of an image message, read only once the message has shown that
// they are what the engine is about to read: the size the engine expects, a
// pixel type of the engine's bytes per pixel, and a buffer holding width x
// height pixels of that type. Anything else is a plug-in error, never a read
// past the message's buffer.

#include <cstdint>
#include <string>

#include "wrappers/oak/src/device_queues.h"

namespace orvandel {
namespace daiPlugin {
namespace internal {

// Bytes per pixel of a depthai frame type by its name ("RAW8", "RAW16",
// "RGB888i", ...); 0 for a type without a whole number of bytes per pixel
// (NV12, YUV420p, packed or encoded frames) or one not known here.
int bytesPerPixelOfType(const std::string &type);

// How the engine reads an image input.
struct PixelFormat {
  int bytesPerPixel;
  const char *name;
};
constexpr PixelFormat kGrayPixels{1, "8-bit gray"};
constexpr PixelFormat kDepthPixels{2, "16-bit depth"};
constexpr PixelFormat kRgbPixels{3, "RGB"};

// The message's pixels for an engine input of `width` x `height` pixels of
// `format`. `label` names the image in the errors ("unexpected dimensions in
// <label> image", ...).
const std::uint8_t *checkedPixels(const DeviceMessage &message, const std::string &label, int width,
                                  int height, PixelFormat format);

}  // namespace internal
}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_IMAGE_BUFFER_H_
