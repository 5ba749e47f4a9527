#ifndef ORVANDEL_TRACKER_IMAGE_PYRAMID_DOWN_IMAGE_AVX512_H_
#define ORVANDEL_TRACKER_IMAGE_PYRAMID_DOWN_IMAGE_AVX512_H_

// The pyramid step (see pyramid_down.h) of a whole image for processors with
// AVX-512BW (callers check util::cpuHasAvx512Bw()): the row terms, state
// rows and walk of the AVX2 kernel (pyramid_down_image_avx2.h) in 32-output
// steps. Integer arithmetic on the same sums, so the results are equal bit
// for bit.

#include <cstddef>
#include <cstdint>

namespace tracker {

// The narrowest source the kernel takes: its 32-output steps cover outputs
// 1 .. outputs - 2, whose taps stay inside the row.
constexpr int kHalveImageAvx512MinWidth = 67;

#if defined(__x86_64__)
// As halveImageAvx2, for width >= kHalveImageAvx512MinWidth and height >= 1;
// `state` is a work area of width + 1 entries.
void halveImageAvx512(const std::uint8_t *source, std::size_t sourceStep, int width, int height,
                      std::uint8_t *destination, std::size_t destinationStep, std::uint16_t *state);
#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_PYRAMID_DOWN_IMAGE_AVX512_H_
