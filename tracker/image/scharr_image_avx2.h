#ifndef ORVANDEL_TRACKER_IMAGE_SCHARR_IMAGE_AVX2_H_
#define ORVANDEL_TRACKER_IMAGE_SCHARR_IMAGE_AVX2_H_

// The Scharr gradients of a whole image (see scharr_gradients.h) for
// processors with AVX2 (callers check util::cpuHasAvx2()). The filters are
// separable, so per image row r and column x two row terms
//   h_r(x) = r(x + 1) - r(x - 1),   q_r(x) = 3 (r(x - 1) + r(x + 1)) + 10 r(x)
// give the gradients of the row between rows a (above) and b (below):
//   gx = 3 (h_a + h_b) + 10 h_c,   gy = q_b - q_a,
// the same integers as the 3-10-3 column sums and central differences
// taken first, so the results are equal bit for bit. Each row's terms are
// made once, in the pass that writes the output row above it, and kept in
// a three-row ring for the two output rows after it; rows are walked in
// order, so that memory is read and written as plain streams.

#include <cstddef>
#include <cstdint>

namespace tracker {

// The narrowest image the kernel takes: its 16-column steps read one column
// either side of columns 1 .. width - 2.
constexpr int kScharrImageAvx2MinWidth = 18;

#if defined(__x86_64__)
// Writes the gradients (x, y per pixel, 16-bit) of the `width` x `height`
// 8-bit `image`, rows `imageStep` bytes apart, into `gradients`, rows
// `gradientStep` bytes apart. `terms` is a work area of 6 x width entries.
// Needs width >= kScharrImageAvx2MinWidth and height >= 1.
void scharrImageAvx2(const std::uint8_t *image, std::size_t imageStep, int width, int height,
                     std::int16_t *gradients, std::size_t gradientStep, std::int16_t *terms);
#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_SCHARR_IMAGE_AVX2_H_
