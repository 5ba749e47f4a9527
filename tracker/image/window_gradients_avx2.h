#ifndef ORVANDEL_TRACKER_IMAGE_WINDOW_GRADIENTS_AVX2_H_
#define ORVANDEL_TRACKER_IMAGE_WINDOW_GRADIENTS_AVX2_H_

// The gradients of a square of level pixels away from the level's edges
// (see window_gradients.h) for processors with AVX2; callers check
// util::cpuHasAvx2(). The row terms of the whole-image kernel
// (scharr_image_avx2.h): per row r, h(x) = r(x + 1) - r(x - 1) and
// q(x) = 3 (r(x - 1) + r(x + 1)) + 10 r(x), then gx = 3 (h_a + h_b) + 10 h_c
// and gy = q_b - q_a from the rows above, at and below, the same integers.

#include <cstddef>
#include <cstdint>

namespace tracker {

// Columns a vector step of the kernel takes.
constexpr int kScharrSquareStep = 16;

#if defined(__x86_64__)
// Writes the gradients of the `size` x `size` pixels from `image` (rows
// `imageStep` bytes apart) into rows of `outStep` 16-bit entries (x, y per
// pixel), in whole steps: `size` rounded up to kScharrSquareStep columns a
// row. Reads the rows from one above to one below the square, and the
// columns from one before it to one after its last whole step; the rule
// without mirrored neighbours, so every pixel of the square must have its
// eight neighbours inside the image.
void scharrSquareAvx2(const std::uint8_t *image, std::ptrdiff_t imageStep, int size,
                      std::int16_t *out, std::ptrdiff_t outStep);
#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_WINDOW_GRADIENTS_AVX2_H_
