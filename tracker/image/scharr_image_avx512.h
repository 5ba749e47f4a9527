#ifndef ORVANDEL_TRACKER_IMAGE_SCHARR_IMAGE_AVX512_H_
#define ORVANDEL_TRACKER_IMAGE_SCHARR_IMAGE_AVX512_H_

// The Scharr gradients of a whole image (see scharr_gradients.h) for
// processors with AVX-512BW (callers check util::cpuHasAvx512Bw()): the
// terms, ring and row walk of the AVX2 kernel (scharr_image_avx2.h) in
// 32-column steps. Integer arithmetic on the same sums, so the results are
// equal bit for bit.

#include <cstddef>
#include <cstdint>

namespace tracker {

// The narrowest image the kernel takes: its 32-column steps read one column
// either side of columns 1 .. width - 2.
constexpr int kScharrImageAvx512MinWidth = 34;

#if defined(__x86_64__)
// As scharrImageAvx2, for width >= kScharrImageAvx512MinWidth and
// height >= 1; `terms` is a work area of 6 x width entries.
void scharrImageAvx512(const std::uint8_t *image, std::size_t imageStep, int width, int height,
                       std::int16_t *gradients, std::size_t gradientStep, std::int16_t *terms);
#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_SCHARR_IMAGE_AVX512_H_
