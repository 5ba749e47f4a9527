#ifndef ORVANDEL_SLAM_ENGINE_BITMAP_PIXELS_H_
#define ORVANDEL_SLAM_ENGINE_BITMAP_PIXELS_H_

// Reading the pixels of a public bitmap as packed rows, whatever stride the
// bitmap keeps.

#include <opencv2/core.hpp>

#include "orvandel/bitmap.h"

namespace slam {

// A matrix over the bitmap's pixels (one channel per colour channel), packed:
// a view when the rows already are, otherwise a packed copy. Throws
// std::invalid_argument "unsupported colorFormat" for formats without a
// pixel layout.
cv::Mat packedPixels(const orvandel::Bitmap &bitmap);

}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_BITMAP_PIXELS_H_
