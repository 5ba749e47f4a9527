#ifndef ORVANDEL_TRACKER_IMAGE_CORNER_REFINEMENT_AVX_H_
#define ORVANDEL_TRACKER_IMAGE_CORNER_REFINEMENT_AVX_H_

// The sums of one corner refinement step for four points at once, for
// processors with AVX. Each point's sums are running sums over the window row
// by row, a long chain of dependent double additions that keeps one point
// waiting on the adder's latency; four points side by side in the lanes of
// one vector run four such chains in the time of one. Every lane does exactly
// the operations of the one-point loop, in its order (no fused multiply-add),
// so that each point's sums are equal to the last bit. Only this function is
// compiled for AVX (a function attribute); callers check util::cpuHasAvx()
// first.

namespace tracker {

constexpr int kCornerLanes = 4;

// Sums of a window's gradient terms: the gradient matrix (xx, xy, yy) and the
// moments towards the corner (x, y).
struct CornerSums {
  double xx = 0, xy = 0, yy = 0, towardsX = 0, towardsY = 0;
};

#if defined(__x86_64__)

// `patches` holds the four points' windows plus one pixel around, interleaved:
// the value of point l at row r, column c (both 0 .. 2 half + 2) is at
// ((r * (2 half + 3) + c) * 4 + l). `weights` is the Gaussian window, row by
// row, its float values widened to double once (a broadcast load then takes
// each pixel's weight without a conversion). sums[l] gets point l's sums.
void cornerSumsAvx(const float *patches, const double *weights, int half,
                   CornerSums sums[kCornerLanes]);

#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_CORNER_REFINEMENT_AVX_H_
