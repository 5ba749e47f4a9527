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

// WindowSampler::samplePrevious and mismatch for a window of at least 8.
GradientMatrix sampleWindowAvx2(const LevelView &level, int x, int y,
                                const BilinearWeights &weights, const Avx2WindowBuffers &buffers);
Mismatch mismatchWindowAvx2(const LevelView &level, int x, int y, const BilinearWeights &weights,
                            const Avx2WindowBuffers &buffers);

#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_WINDOW_AVX2_H_
