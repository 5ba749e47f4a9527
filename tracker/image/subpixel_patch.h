#ifndef ORVANDEL_TRACKER_IMAGE_SUBPIXEL_PATCH_H_
#define ORVANDEL_TRACKER_IMAGE_SUBPIXEL_PATCH_H_

// A rectangle of an 8-bit grey image sampled at a sub-pixel centre into
// floats, bilinearly, equal to the image library's sub-pixel rectangle
// (8-bit in, float out) to the last bit. Where the rectangle and its
// right and bottom neighbours lie inside the image (about four calls in five
// for corner refinement) the samples are computed here in the library's
// exact arithmetic: per row, the left pixel's share of each sample is
// carried from the previous sample's right share, scaled in double. Near the
// border, where the library clamps coordinates to the image and weighs the
// four pixels of each sample directly, so does this; only centres far
// outside the image are left to the library's own function.

#include <opencv2/core.hpp>

namespace tracker {

enum class PatchKernel {
  kVector4,  // four samples at a time where the build has SSE2
  kFastest,  // eight at a time where the processor has AVX2, else kVector4
};

// Fills `patch`, whose size is the rectangle's (32-bit float, one channel,
// not empty), with the rectangle of `image` (8-bit, one channel, not empty)
// centred on `centre`. Both kernels give equal values. Throws std::invalid_argument
// for a centre that is not finite or lies 2^31 or more pixels away.
void sampleSubpixelPatch(const cv::Mat &image, cv::Point2f centre, cv::Mat &patch,
                         PatchKernel kernel = PatchKernel::kFastest);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_SUBPIXEL_PATCH_H_
