#ifndef ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_WINDOW_AVX2_H_
#define ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_WINDOW_AVX2_H_

// The Lucas-Kanade window loops for processors with AVX2: the SSE2 kernel's
// integer work done on two 8-pixel blocks at once, its float sums added in
// exactly the same order, or, for the columns past the whole blocks, taken
// in integers where the magnitudes of their terms show that no order of
// float additions could round, so that both give equal bits. Only these
// functions are compiled for AVX2 (a function attribute, not a file-wide
// flag), so no inline code shared with other files can come out with AVX2
// instructions; callers check util::cpuHasAvx2() first.

#include <cstdint>

#include "tracker/image/lucas_kanade_window.h"
#include "util/cpu_features.h"

namespace tracker {

#if defined(__x86_64__)

// The sampled previous window as the AVX2 kernel lays it out: `values`
// holds window x window entries, each whole 8-pixel block in the order
// 0 4 1 5 2 6 3 7, and `blockGradients` twice as many, for the block at
// entry i of `values` 8 x then 8 y from entry 2 i, in the same order; per
// row, the block ending at the window's edge has 8 entries in `tailValues`
// and 16 in `tailGradients` (8 x, then 8 y, zero in the columns left of the
// last window % 8), and the mismatch keeps the next window's 8 in
// `tailNext`.
struct Avx2WindowBuffers {
  int window = 0;
  std::int16_t *values = nullptr, *blockGradients = nullptr;
  std::int16_t *tailValues = nullptr, *tailGradients = nullptr, *tailNext = nullptr;
};

// Byte shuffles that spread two 8-byte pieces of a row (the window's first 8
// pixels, then its last 8 up to the pixel right of it) into the 16-bit pixel
// pairs (p, p + 1) of a vector step's two blocks (the first whole block, then
// the block ending at the window's edge): pixels 0-3 of each block from
// `low`, 4-7 from `high`, each 128-bit lane one block; a byte of 0x80 clears
// its destination. For windows of 8 to 15 columns.
struct PairOrders {
  signed char low[32], high[32];
};
const PairOrders &packedPairOrdersAvx2(int window);

// What a walk of a window of 8 to 16 columns, one vector step a row, leaves
// of a mismatch: the whole blocks' float lanes (x in 0-3, y in 4-7, each
// lane's sum in the SSE2 kernel's order) and, with an edge block, that
// block's integer sums of column pairs (x in 0-3, y in 4-7) and the bound on
// their magnitudes, halved, stopped at 2^24 + 1 (zero without one).
struct Avx2MismatchParts {
  alignas(32) float lanes[8];
  alignas(32) std::int32_t edgeSums[8];
  alignas(32) std::int32_t halfBound[8];
};

// The mismatch from its parts, as mismatchWindowAvx2 finishes it.
Mismatch finishMismatchAvx2(const Avx2MismatchParts &parts, const Avx2WindowBuffers &buffers);

// What the same walk leaves of a gradient matrix: the whole blocks' float
// lanes of xx, xy and yy, and, with an edge block, that block's integer
// sums of column pairs (xx in 0-3 and yy in 4-7 of `edgeSquares`, xy twice
// in `edgeXY`) and the bound on the magnitudes of the xx and yy terms,
// stopped at 2^24 + 1 (zero without one).
struct Avx2GradientParts {
  alignas(16) float xx[4];
  alignas(16) float xy[4];
  alignas(16) float yy[4];
  alignas(32) std::int32_t edgeSquares[8];
  alignas(32) std::int32_t edgeXY[8];
  alignas(32) std::int32_t bound[8];
};

// The gradient matrix from its parts, as sampleWindowAvx2 finishes it.
GradientMatrix finishGradientMatrixAvx2(const Avx2GradientParts &parts,
                                        const Avx2WindowBuffers &buffers);

// WindowSampler::samplePrevious and mismatch for a window of at least 8.
GradientMatrix sampleWindowAvx2(const LevelView &level, int x, int y,
                                const BilinearWeights &weights, const Avx2WindowBuffers &buffers);
Mismatch mismatchWindowAvx2(const LevelView &level, int x, int y, const BilinearWeights &weights,
                            const Avx2WindowBuffers &buffers);

#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_WINDOW_AVX2_H_
