#ifndef ORVANDEL_TRACKER_IMAGE_SCHARR_ROWS_H_
#define ORVANDEL_TRACKER_IMAGE_SCHARR_ROWS_H_

// One row of the Scharr gradients (see scharr_gradients.h), the step
// scharrGradients repeats per row, built twice from the same loops: for the
// baseline instruction set and for AVX2. The arithmetic is integer, so the
// two give equal results at any vector width.

#include <cstdint>

namespace tracker {

// The neighbouring row or column of an edge, mirrored without repeating the
// edge; a single row or column is its own neighbour.
inline int mirroredBefore(int p, int length) { return p > 0 ? p - 1 : (length > 1 ? 1 : 0); }
inline int mirroredAfter(int p, int length) {
  return p < length - 1 ? p + 1 : (length > 1 ? length - 2 : 0);
}

// Writes the gradients (x, y per pixel) of the `width` pixels of `centre`,
// whose neighbouring rows are `above` and `below`. `smooth` and `difference`
// are work rows with room for one entry before and one after `width`.
void scharrRow(const std::uint8_t *above, const std::uint8_t *centre, const std::uint8_t *below,
               int width, std::int16_t *smooth, std::int16_t *difference, std::int16_t *out);

#if defined(__x86_64__)
// The same for processors with AVX2 (see util::cpuHasAvx2()).
void scharrRowAvx2(const std::uint8_t *above, const std::uint8_t *centre, const std::uint8_t *below,
                   int width, std::int16_t *smooth, std::int16_t *difference, std::int16_t *out);
#endif

// The loops of both: plain loops the compiler vectorises for the instruction
// set of the function it is inlined into (always, so that no copy built for
// one set is shared with the other).
[[gnu::always_inline]] inline void scharrRowLoops(const std::uint8_t *above,
                                                  const std::uint8_t *centre,
                                                  const std::uint8_t *below, int width,
                                                  std::int16_t *smooth, std::int16_t *difference,
                                                  std::int16_t *out) {
  // Vertical passes: the 3-10-3 sums (at most 16 x 255) and the central
  // differences.
  for (int x = 0; x < width; ++x) {
    smooth[x] = static_cast<std::int16_t>((above[x] + below[x]) * 3 + centre[x] * 10);
    difference[x] = static_cast<std::int16_t>(below[x] - above[x]);
  }
  smooth[-1] = smooth[mirroredBefore(0, width)];
  smooth[width] = smooth[mirroredAfter(width - 1, width)];
  difference[-1] = difference[mirroredBefore(0, width)];
  difference[width] = difference[mirroredAfter(width - 1, width)];
  // Horizontal passes, the other way round.
  for (int x = 0; x < width; ++x) {
    out[2 * x] = static_cast<std::int16_t>(smooth[x + 1] - smooth[x - 1]);
    out[2 * x + 1] =
        static_cast<std::int16_t>((difference[x + 1] + difference[x - 1]) * 3 + difference[x] * 10);
  }
}

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_SCHARR_ROWS_H_
