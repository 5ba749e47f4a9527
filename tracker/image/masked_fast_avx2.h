#ifndef ORVANDEL_TRACKER_IMAGE_MASKED_FAST_AVX2_H_
#define ORVANDEL_TRACKER_IMAGE_MASKED_FAST_AVX2_H_

// The scan of whole mask tiles (see masked_fast.h) for processors with AVX2:
// one 32-byte row of a tile per load. Only this function is compiled for
// AVX2 (a function attribute); callers check util::cpuHasAvx2() first.

#include <cstddef>
#include <cstdint>

namespace tracker {

// What the rows of one tile hold: per column (bit) whether any row is open
// there, and the first and last row with any open byte (0 and 0 when none).
struct TileScan {
  std::uint32_t open;
  int first, last;
};

#if defined(__x86_64__)

// The `tiles` tiles of 32 columns side by side from `segment`, rows y0 to
// y1 - 1 of a mask with `step` bytes per row (`segment` points into row y0),
// into out[0 .. tiles - 1]; rows are numbered as in the mask.
void scanTilesAvx2(const unsigned char *segment, std::size_t step, int y0, int y1, int tiles,
                   TileScan *out);

#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_MASKED_FAST_AVX2_H_
