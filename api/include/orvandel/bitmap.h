#ifndef ORVANDEL_BITMAP_H_
#define ORVANDEL_BITMAP_H_

// The image container of the engine as the host sees it.

#include <cstdint>
#include <memory>

#include "orvandel/export.h"
#include "orvandel/types.h"

namespace cv {
class Mat;
}

namespace orvandel {

class ORVANDEL_EXPORT Bitmap {
 public:
  virtual ~Bitmap() = default;
  virtual int getWidth() const = 0;
  virtual int getHeight() const = 0;
  // Channel order is not stored: BGR and BGRA bitmaps report RGB and RGBA.
  virtual ColorFormat getColorFormat() const = 0;
  // The first pixel. A bitmap without pixels has no data; asking for it is an error.
  virtual const std::uint8_t *getData() const = 0;
  virtual std::uint8_t *getData() = 0;

  // Newly allocated pixels of the format's channel count and sample type
  // (contents undefined). Throws std::invalid_argument "unsupported
  // colorFormat" for NONE and RGBA_ALT.
  static std::unique_ptr<Bitmap> create(int width, int height, ColorFormat colorFormat);

  // Shares the matrix's pixels without copying. When the matrix owns its
  // buffer the bitmap holds a reference to it; otherwise the memory must
  // outlive the bitmap.
  static std::unique_ptr<Bitmap> createReference(cv::Mat &mat);

  // An OpenCV view of the pixels. Without `convert` the matrix shares the
  // bitmap's pixels and is valid while the bitmap lives and is not cleared.
  // With `convert`, RGB and RGBA bitmaps are copied into BGR and BGRA order
  // (OpenCV's own); other formats are returned unconverted and uncopied.
  // FLOAT32 bitmaps always give a one-channel float view.
  cv::Mat asOpenCV(bool convert);
};

}  // namespace orvandel

#endif  // ORVANDEL_BITMAP_H_
