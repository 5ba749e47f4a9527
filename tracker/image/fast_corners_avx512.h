#ifndef ORVANDEL_TRACKER_IMAGE_FAST_CORNERS_AVX512_H_
#define ORVANDEL_TRACKER_IMAGE_FAST_CORNERS_AVX512_H_

// The FAST segment test and score (see fast_corners.h) for 64 pixels of a
// row at once, for processors with AVX-512BW: the 32-pixel pass
// (fast_corners_avx2.h) on vectors twice as wide, all of it exact integer
// byte operations, so the scores are the same. Callers check
// util::cpuHasAvx512Bw() first.

#include <cstdint>

namespace tracker {

#if defined(__x86_64__)
// As scoreBlocksAvx2 with blocks of 64: scores whole blocks of 64 from
// column x while they end at or before x1, then the columns left over as
// one more block that holds them, when it can start at or before
// `lastStart` (the last column a block of 64 tested pixels may start at)
// and at or after column 3. Returns the first column not scored.
int scoreBlocksAvx512(const unsigned char *row, int step, const int *circle, int threshold, int x,
                      int x0, int x1, int lastStart, unsigned char *scores);

// Of the middle of three score rows, the columns start .. start + 63 whose
// score is above all 8 neighbours' (a zero score never is), as bit
// c - start. Reads columns start - 1 .. start + 64 of each row.
std::uint64_t strictMaximaAvx512(const unsigned char *above, const unsigned char *middle,
                                 const unsigned char *below, int start);
#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_FAST_CORNERS_AVX512_H_
