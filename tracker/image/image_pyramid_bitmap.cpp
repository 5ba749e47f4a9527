/*
 * Builds a pyramid from a bitmap by handing its matrix to fromMat.
 */
#include "tracker/image/image_pyramid.h"
#include "util/bitmap.h"

namespace tracker {

std::shared_ptr<ImagePyramid> ImagePyramid::Factory::fromBitmap(const util::Bitmap &bitmap) {
  return fromMat(bitmap.getMat());
}

}  // namespace tracker
