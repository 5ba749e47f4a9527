#ifndef ORVANDEL_TRACKER_IMAGE_SCHARR_IMAGE_WALK_H_
#define ORVANDEL_TRACKER_IMAGE_SCHARR_IMAGE_WALK_H_

// The row walk the whole-image Scharr kernels (scharr_image_avx2.h,
// scharr_image_avx512.h) share: a ring of three rows of terms h and q,
// output rows made in order, and the first and last columns, whose mirrored
// neighbours make them a case of their own. The kernels differ only in how
// many columns a vector step takes.

#include <cstddef>
#include <cstdint>

#include "tracker/image/scharr_rows.h"

namespace tracker {

// `storeTerms(row, width, h, q)` writes the terms of one image row at
// columns 1 .. width - 2; `outputRow(below, width, hAbove, qAbove, hCentre,
// hBelow, qBelow, out)` writes one output row at those columns and the terms
// of the image row below it. `terms` holds 6 x width entries.
template <typename StoreTerms, typename OutputRow>
inline void walkScharrImage(const std::uint8_t *pixels, std::size_t step, int width, int height,
                            std::int16_t *gradients, std::size_t gradientStep, std::int16_t *terms,
                            StoreTerms storeTerms, OutputRow outputRow) {
  // Row y of the image, y from -1 to height, the two outside mirrored.
  const auto row = [&](int y) {
    const int inside =
        y < 0 ? mirroredBefore(0, height) : (y >= height ? mirroredAfter(height - 1, height) : y);
    return pixels + step * static_cast<std::size_t>(inside);
  };
  // Three rows of terms, h then q, for the rows above, at and below the
  // output row, passed on by one row after each output row.
  const std::size_t span = static_cast<std::size_t>(width);
  std::int16_t *above = terms, *centre = terms + 2 * span, *below = terms + 4 * span;
  storeTerms(row(-1), width, above, above + span);
  storeTerms(row(0), width, centre, centre + span);
  const int last = width - 1;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t *rowAbove = row(y - 1), *rowBelow = row(y + 1);
    std::int16_t *out = reinterpret_cast<std::int16_t *>(
        reinterpret_cast<std::uint8_t *>(gradients) + gradientStep * static_cast<std::size_t>(y));
    outputRow(rowBelow, width, above, above + span, centre, below, below + span, out);
    std::int16_t *const free = above;
    above = centre;
    centre = below;
    below = free;
    // The first and last columns. Their mirrored neighbours are equal, so
    // the x gradient is 0 and the y gradient takes the neighbour's
    // difference twice: 6 d(1) + 10 d(0) with d = below - above.
    const auto difference = [&](int x) { return rowBelow[x] - rowAbove[x]; };
    out[0] = 0;
    out[1] = static_cast<std::int16_t>(6 * difference(1) + 10 * difference(0));
    out[2 * last] = 0;
    out[2 * last + 1] = static_cast<std::int16_t>(6 * difference(last - 1) + 10 * difference(last));
  }
}

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_SCHARR_IMAGE_WALK_H_
