#include "slam/engine/bitmap_pixels.h"

#include <stdexcept>

namespace slam {

cv::Mat packedPixels(const orvandel::Bitmap &bitmap) {
  using orvandel::ColorFormat;
  switch (bitmap.getColorFormat()) {
    case ColorFormat::GRAY:
    case ColorFormat::RGB:
    case ColorFormat::RGBA:
    case ColorFormat::GRAY16:
    case ColorFormat::FLOAT32:
      break;
    default:
      throw std::invalid_argument("unsupported colorFormat");
  }
  // Only a view is made here; the pixels are not written.
  cv::Mat view = const_cast<orvandel::Bitmap &>(bitmap).asOpenCV(false);
  return view.isContinuous() ? view : view.clone();
}

}  // namespace slam
