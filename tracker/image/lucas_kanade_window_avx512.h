#ifndef ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_WINDOW_AVX512_H_
#define ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_WINDOW_AVX512_H_

// Two windows sampled, or compared, at once for processors with AVX-512BW:
// the AVX2 kernel's one-step-a-row walk (windows of 8 to 15 columns), the
// first window in the lower half of each 512-bit vector and the second in
// the upper half, so that every lane does the arithmetic of the AVX2 kernel
// and adds its float sums in the same order: each window gets the same bits
// as the AVX2 kernel gives it alone. Callers check pairAvx512Fits() first.

#include "tracker/image/lucas_kanade_window.h"
#include "tracker/image/lucas_kanade_window_avx2.h"

namespace tracker {

#if defined(__x86_64__)

// Whether this processor runs the pair kernels and they take windows of
// `window` columns.
bool pairAvx512Fits(int window);

// One window of a pair: its top-left pixel on the next level, its weights
// and the previous window it is compared with.
struct PairedWindow {
  int x = 0, y = 0;
  BilinearWeights weights;
  const Avx2WindowBuffers *buffers = nullptr;
};

// sampleWindowAvx2 of both windows on `level` (a level with gradients),
// into their buffers, which must be of the same window size and apart.
void samplePairAvx512(const LevelView &level, const PairedWindow &first, const PairedWindow &second,
                      GradientMatrix &firstMatrix, GradientMatrix &secondMatrix);

// mismatchWindowAvx2 of both windows on `level`, whose buffers must be of
// the same window size and apart.
void mismatchPairAvx512(const LevelView &level, const PairedWindow &first,
                        const PairedWindow &second, Mismatch &firstMismatch,
                        Mismatch &secondMismatch);

#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_WINDOW_AVX512_H_
