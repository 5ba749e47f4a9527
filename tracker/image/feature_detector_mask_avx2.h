#ifndef ORVANDEL_TRACKER_IMAGE_FEATURE_DETECTOR_MASK_AVX2_H_
#define ORVANDEL_TRACKER_IMAGE_FEATURE_DETECTOR_MASK_AVX2_H_

// The detection mask's two row loops (see feature_detector_mask.h) for
// processors with AVX2, 16 counts per vector. Only these functions are
// compiled for AVX2 (a function attribute); callers check util::cpuHasAvx2()
// first and finish the columns left over with the portable loops.

#include <cstdint>

namespace tracker {

#if defined(__x86_64__)

// Adds `delta` to counts[column0 ..] in whole blocks of 16 below column1;
// returns the first column not done.
int addToCountsAvx2(std::uint16_t *counts, int column0, int column1, int delta);

// row[c] = base[c] where counts[c] is 0, else 0, for c from 0 in whole
// blocks of 32 below width; returns the first column not done.
int maskedRowAvx2(const unsigned char *base, const std::uint16_t *counts, int width,
                  unsigned char *row);

#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_FEATURE_DETECTOR_MASK_AVX2_H_
