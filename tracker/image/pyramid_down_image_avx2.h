#ifndef ORVANDEL_TRACKER_IMAGE_PYRAMID_DOWN_IMAGE_AVX2_H_
#define ORVANDEL_TRACKER_IMAGE_PYRAMID_DOWN_IMAGE_AVX2_H_

// The pyramid step (see pyramid_down.h) of a whole image for processors with
// AVX2 (callers check util::cpuHasAvx2()). The 5x5 filter is separable, so
// each source row r first gets its horizontal term at the kept columns c,
//   H_r(c) = r(c - 2) + 4 r(c - 1) + 6 r(c) + 4 r(c + 1) + r(c + 2),
// and output row y is (H_2y-2 + 4 H_2y-1 + 6 H_2y + 4 H_2y+1 + H_2y+2 + 128)
// >> 8: the integers of the vertical sums taken first, so the results are
// equal bit for bit (the total, at most 256 x 255 + 128, fits 16 unsigned
// bits). Each source row's terms are made once: output rows are made in
// order, each from the two new source rows it reads, with the part of the
// sum the next output row shares carried in a state row between them, so
// that memory is read and written as plain streams.

#include <cstddef>
#include <cstdint>

namespace tracker {

// The narrowest source the kernel takes: its 16-output steps cover outputs
// 1 .. outputs - 2, whose taps stay inside the row.
constexpr int kHalveImageAvx2MinWidth = 35;

#if defined(__x86_64__)
// Writes the halved `width` x `height` 8-bit `source`, rows `sourceStep`
// bytes apart, into `destination` ((width + 1) / 2 x (height + 1) / 2, rows
// `destinationStep` bytes apart). `state` is a work area of width + 1
// entries. Needs width >= kHalveImageAvx2MinWidth and height >= 1.
void halveImageAvx2(const std::uint8_t *source, std::size_t sourceStep, int width, int height,
                    std::uint8_t *destination, std::size_t destinationStep, std::uint16_t *state);
#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_PYRAMID_DOWN_IMAGE_AVX2_H_
