#ifndef ORVANDEL_UTIL_IMAGE_REMAP_H_
#define ORVANDEL_UTIL_IMAGE_REMAP_H_

// Resamples images through a geometric mapping that is evaluated once: for
// every destination pixel the source 2 x 2 block and four fixed-point bilinear
// weights are stored, so remapping a frame costs only integer arithmetic.

#include <cstdint>
#include <functional>
#include <memory>

namespace util {

class ImageRemap {
 public:
  // Source position of a destination pixel, in source pixels (x along the
  // row, y down the rows).
  struct Point {
    float x;
    float y;
  };

  // Calls `map` exactly once per destination pixel, rows outer and columns
  // inner, with the destination column and row. A destination pixel whose
  // 2 x 2 source block does not lie wholly inside the source (including a
  // position that is negative, huge or not a number) has no source and comes
  // out black. Source coordinates are kept in 16 bits: throws
  // std::invalid_argument for a source wider or taller than 65534 pixels or a
  // negative size.
  static std::unique_ptr<ImageRemap> create(int sourceWidth, int sourceHeight, int destinationWidth,
                                            int destinationHeight,
                                            const std::function<Point(int, int)> &map);

  virtual ~ImageRemap() = default;

  // Fills the destination (destinationWidth x destinationHeight pixels) from
  // the source (sourceWidth x sourceHeight); both packed, rows without
  // padding. channels * bytesPerChannel must be 1 to 4 (otherwise fatal
  // "unsupported bytes per pixel"). Interpolation works on 8-bit channels;
  // wider channels are copied from the top-left pixel of the block instead.
  // Safe to call from several threads at once, each with its own destination.
  virtual void remap(const std::uint8_t *source, int channels, int bytesPerChannel,
                     bool interpolate, std::uint8_t *destination) const = 0;
};

}  // namespace util

#endif  // ORVANDEL_UTIL_IMAGE_REMAP_H_
