#ifndef ORVANDEL_TRACKER_IMAGE_FAST_CORNERS_AVX512_H_
#define ORVANDEL_TRACKER_IMAGE_FAST_CORNERS_AVX512_H_

// The FAST segment test and score (see fast_corners.h) for 64 pixels of a
// row at once, for processors with AVX-512BW: the 32-pixel pass
// (fast_corners_avx2.h) on vectors twice as wide, all of it exact integer
// byte operations, so the scores are the same. Callers check
// util::cpuHasAvx512Bw() first.

#include <cstddef>
#include <cstdint>

namespace tracker {

#if defined(__x86_64__)
// As scoreBlocksAvx2 with blocks of 64: scores whole blocks of 64 from
// column x while they end at or before x1, then the columns left over as
// one more block that holds them, when it can start at or before
// `lastStart` (the last column a block of 64 tested pixels may start at)
// and at or after column 3. Returns the first column not scored.
//
// With `open` (the mask at the row's column 0, `openStep` its row step) a
// block is scored only if one of its pixels is open or next to an open
// pixel (rows y - 1 .. y + 1, one column either side); the others are left
// as they are. Under the mask only those pixels' scores are ever read: a
// closed pixel is no corner, and its score counts only in the suppression
// of its neighbours.
int scoreBlocksAvx512(const unsigned char *row, int step, const int *circle, int threshold, int x,
                      int x0, int x1, int lastStart, const unsigned char *open,
                      std::ptrdiff_t openStep, unsigned char *scores);

// Of the middle of three score rows, the columns start .. start + 63 whose
// score is above all 8 neighbours' (a zero score never is), as bit
// c - start. Reads columns start - 1 .. start + 64 of each row.
std::uint64_t strictMaximaAvx512(const unsigned char *above, const unsigned char *middle,
                                 const unsigned char *below, int start);
#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_FAST_CORNERS_AVX512_H_
