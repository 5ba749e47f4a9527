#include "util/image_remap.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "util/logging.h"

namespace util {
namespace {

constexpr std::uint16_t kNoSource = 0xFFFF;
// Largest source side whose coordinates fit in 16 bits next to kNoSource.
constexpr int kMaxSourceSide = 65534;

struct Entry {
  std::uint16_t sourceX;
  std::uint16_t sourceY;
  std::uint8_t weightTopLeft;
  std::uint8_t weightTopRight;
  std::uint8_t weightBottomLeft;
  std::uint8_t weightBottomRight;
};
static_assert(sizeof(Entry) == 8, "one map entry is 8 bytes");

constexpr Entry kInvalidEntry{kNoSource, 0, 0, 0, 0, 0};

// The entry of one source position. The bounds are checked on the float
// position before any integer conversion: p.x < sourceWidth − 1 is the same
// as trunc(p.x) ≤ sourceWidth − 2 for p.x ≥ 0, so the 2 x 2 block lies inside
// the source, while huge values (which would wrap in 16 bits or overflow the
// conversion) and NaN (which fails every comparison) have no source.
Entry makeEntry(ImageRemap::Point p, int sourceWidth, int sourceHeight) {
  if (!(p.x >= 0.0f && p.y >= 0.0f && p.x < static_cast<float>(sourceWidth - 1) &&
        p.y < static_cast<float>(sourceHeight - 1))) {
    return kInvalidEntry;
  }
  const int x = static_cast<int>(p.x);
  const int y = static_cast<int>(p.y);
  // A float just below an integer edge can still truncate onto it.
  if (x >= sourceWidth - 1 || y >= sourceHeight - 1) return kInvalidEntry;
  const float fx = p.x - static_cast<float>(x);
  const float fy = p.y - static_cast<float>(y);
  // Three weights truncated from their float values; the fourth takes the
  // remainder so that the four sum to 255.
  const int topLeft = static_cast<int>(((1.0f - fx) * (1.0f - fy)) * 255.0f);
  const int topRight = static_cast<int>(((1.0f - fy) * fx) * 255.0f);
  const int bottomLeft = static_cast<int>(((1.0f - fx) * fy) * 255.0f);
  int bottomRight = 255 - topLeft - topRight - bottomLeft;
  if (bottomRight < 0) bottomRight = 0;
  return Entry{static_cast<std::uint16_t>(x),         static_cast<std::uint16_t>(y),
               static_cast<std::uint8_t>(topLeft),    static_cast<std::uint8_t>(topRight),
               static_cast<std::uint8_t>(bottomLeft), static_cast<std::uint8_t>(bottomRight)};
}

class ImageRemapImpl : public ImageRemap {
 public:
  ImageRemapImpl(int sourceWidth, int sourceHeight, int destinationWidth, int destinationHeight,
                 const std::function<Point(int, int)> &map)
      : sourceWidth(sourceWidth) {
    entries.reserve(static_cast<std::size_t>(destinationWidth) *
                    static_cast<std::size_t>(destinationHeight));
    for (int y = 0; y < destinationHeight; ++y) {
      for (int x = 0; x < destinationWidth; ++x) {
        entries.push_back(makeEntry(map(x, y), sourceWidth, sourceHeight));
      }
    }
  }

  void remap(const std::uint8_t *source, int channels, int bytesPerChannel, bool interpolate,
             std::uint8_t *destination) const override {
    const int bytesPerPixel = channels * bytesPerChannel;
    if (channels <= 0 || bytesPerChannel <= 0 || bytesPerPixel > 4) {
      fatal("unsupported bytes per pixel");
    }
    // Bilinear weights apply to 8-bit samples only; a wider channel is not
    // split into bytes that would be blended independently.
    const bool bilinear = interpolate && bytesPerChannel == 1;
    switch (bytesPerPixel) {
      case 1:
        run<1>(source, bilinear, destination);
        break;
      case 2:
        run<2>(source, bilinear, destination);
        break;
      case 3:
        run<3>(source, bilinear, destination);
        break;
      default:
        run<4>(source, bilinear, destination);
        break;
    }
  }

 private:
  // One pass over the destination; the pixel size is a compile-time constant
  // so the per-byte loops unroll.
  template <int kBytesPerPixel>
  void run(const std::uint8_t *source, bool bilinear, std::uint8_t *destination) const {
    const std::size_t rowBytes = static_cast<std::size_t>(sourceWidth) * kBytesPerPixel;
    std::uint8_t *out = destination;
    for (const Entry &e : entries) {
      if (e.sourceX == kNoSource) {
        std::memset(out, 0, kBytesPerPixel);
      } else {
        const std::uint8_t *top = source + static_cast<std::size_t>(e.sourceY) * rowBytes +
                                  static_cast<std::size_t>(e.sourceX) * kBytesPerPixel;
        if (bilinear) {
          const std::uint8_t *bottom = top + rowBytes;
          for (int c = 0; c < kBytesPerPixel; ++c) {
            // At most 255 · 255, so 16 bits hold the sum.
            const std::uint16_t v = static_cast<std::uint16_t>(
                e.weightTopLeft * top[c] + e.weightTopRight * top[c + kBytesPerPixel] +
                e.weightBottomLeft * bottom[c] + e.weightBottomRight * bottom[c + kBytesPerPixel]);
            out[c] = static_cast<std::uint8_t>(v / 255);
          }
        } else {
          std::memcpy(out, top, kBytesPerPixel);
        }
      }
      out += kBytesPerPixel;
    }
  }

  int sourceWidth;
  std::vector<Entry> entries;
};

}  // namespace

std::unique_ptr<ImageRemap> ImageRemap::create(int sourceWidth, int sourceHeight,
                                               int destinationWidth, int destinationHeight,
                                               const std::function<Point(int, int)> &map) {
  if (sourceWidth < 0 || sourceHeight < 0 || sourceWidth > kMaxSourceSide ||
      sourceHeight > kMaxSourceSide || destinationWidth < 0 || destinationHeight < 0) {
    throw std::invalid_argument("image remap: unsupported image size");
  }
  return std::make_unique<ImageRemapImpl>(sourceWidth, sourceHeight, destinationWidth,
                                          destinationHeight, map);
}

}  // namespace util
