#ifndef ORVANDEL_TRACKER_IMAGE_FAST_CORNERS_AVX2_H_
#define ORVANDEL_TRACKER_IMAGE_FAST_CORNERS_AVX2_H_

// The FAST segment test and score (see fast_corners.h) for 32 pixels of a
// row at once, for processors with AVX2: the 16-pixel pass's byte
// operations on vectors twice as wide, all of them exact integer ones, so
// the scores are the same. Only this function is compiled for AVX2 (a
// function attribute); callers check util::cpuHasAvx2() first.

#include <cstddef>

namespace tracker {

#if defined(__x86_64__)

// Scores pixels x .. x + 32 k - 1 of `row` (columns of an image with `step`
// bytes per row, all 3 or more from the border) for as many whole blocks of
// 32 as fit before column x1 + 1: pixel c's score goes to scores[c - x0],
// left as it is (zero) where the pixel is no corner at `threshold` (0 ..
// 255). `circle` holds the 16 circle pixels' offsets from the centre.
// The columns left over, fewer than 32, are scored too, as one more block
// of 32 that holds them and reaches back (or past x1), when such a block
// can start at or before `lastStart`, the last column a block of 32 tested
// pixels may start at, and at or after column 3. Returns the first column
// not scored.
//
// With `open` (the mask at the row's column 0, `openStep` its row step) a
// block is scored only if one of its pixels is open or next to an open
// pixel (rows y - 1 .. y + 1, one column either side); the others are left
// as they are. Under the mask only those pixels' scores are ever read: a
// closed pixel is no corner, and its score counts only in the suppression
// of its neighbours.
int scoreBlocksAvx2(const unsigned char *row, int step, const int *circle, int threshold, int x,
                    int x0, int x1, int lastStart, const unsigned char *open,
                    std::ptrdiff_t openStep, unsigned char *scores);

#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_FAST_CORNERS_AVX2_H_
