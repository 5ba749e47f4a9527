#ifndef ORVANDEL_TRACKER_IMAGE_PYRAMID_DOWN_H_
#define ORVANDEL_TRACKER_IMAGE_PYRAMID_DOWN_H_

// One step down a Gaussian image pyramid for 8-bit grey images: blur with the
// 5-tap 1-4-6-4-1 kernel in both directions and keep every second pixel, the
// pixels beyond the edges mirrored without repeating the edge pixel. Integer
// arithmetic with the total rounded, (sum + 128) >> 8, so the result equals
// the image library's pyramid step pixel for pixel; unlike that step it
// allocates nothing once its scratch row has grown to the image width.

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace tracker {

// The size of the halved image: ((width + 1) / 2, (height + 1) / 2).
cv::Size halvedSize(cv::Size size);

// Writes the halved `source` (8-bit, one channel, at least 1x1) into
// `destination`, which is (re)created only when it does not already have the
// halved size and type; a region of a larger matrix of the right size is
// written in place. `scratch` holds one row of partial sums between calls.
void halveImage(const cv::Mat &source, cv::Mat &destination, std::vector<std::uint16_t> &scratch);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_PYRAMID_DOWN_H_
