#ifndef ORVANDEL_TRACKER_IMAGE_SCHARR_GRADIENTS_H_
#define ORVANDEL_TRACKER_IMAGE_SCHARR_GRADIENTS_H_

// The image gradients pyramidal Lucas-Kanade flow reads: the 3x3 Scharr
// filters (3-10-3 across, -1 0 1 along) of an 8-bit grey image, the pixels
// beyond the edges mirrored without repeating the edge pixel, as a 16-bit
// signed two-channel image (x, y). Integer arithmetic: equal pixel for pixel
// to the image library's gradients for its flow pyramid, without its
// per-call work buffer.

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace tracker {

// Writes the gradients of `image` (8-bit, one channel, at least 1x1) into
// `gradients`, (re)created only when it does not already have the image's
// size and CV_16SC2; a region of a larger matrix is written in place.
// `scratch` holds a few filtered rows between calls.
void scharrGradients(const cv::Mat &image, cv::Mat &gradients, std::vector<std::int16_t> &scratch);

// Sets the `border` pixels around `region`, a region of a larger matrix with
// at least that much room on every side, to zero.
void zeroBorder(const cv::Mat &region, int border);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_SCHARR_GRADIENTS_H_
