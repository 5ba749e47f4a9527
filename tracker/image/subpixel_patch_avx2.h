#ifndef ORVANDEL_TRACKER_IMAGE_SUBPIXEL_PATCH_AVX2_H_
#define ORVANDEL_TRACKER_IMAGE_SUBPIXEL_PATCH_AVX2_H_

// The inside case of the sub-pixel rectangle (see subpixel_patch.h) eight
// samples at a time, for processors with AVX2: each sample takes the same
// float and double operations as in the one-sample loop, so the values are
// equal to the last bit. Only this function is compiled for AVX2 (a function
// attribute); callers check util::cpuHasAvx2() first.

#include <cstddef>
#include <cstdint>

namespace tracker {

// The shares of one rectangle's samples: of the left pixel pair (`left`
// times the top and bottom shares), of the right pair, and the factor that
// turns a sample's right share into the next sample's left share.
struct SubpixelShares {
  float left, top, bottom, topRight, bottomRight;
  double carry;
};

#if defined(__x86_64__)

// `rows` x `cols` samples into `out` (rows `outStep` floats apart) from the
// pixels at `source` (rows `step` bytes apart), which with their right and
// bottom neighbours lie inside the image.
void samplePatchAvx2(const std::uint8_t *source, std::ptrdiff_t step, int rows, int cols,
                     const SubpixelShares &shares, float *out, std::ptrdiff_t outStep);

#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_SUBPIXEL_PATCH_AVX2_H_
