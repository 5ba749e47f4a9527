#ifndef ORVANDEL_TRACKER_IMAGE_MIRROR_BORDER_H_
#define ORVANDEL_TRACKER_IMAGE_MIRROR_BORDER_H_

// Fills the border around an 8-bit grey region in place with the region's
// own pixels mirrored without repeating the edge (…, 2, 1 | 0, 1, 2, …),
// the corners mirrored in both directions: the bytes the image library's
// border maker writes for an isolated region with its reflect-101 mode. That
// maker picks each border byte through an index table; here the two ends of
// a row are whole reversed vectors and the rows above and below are copies of
// whole mirrored rows.

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>

namespace tracker {

// Mirrors `region`'s edge pixels into the `border` pixels all around it.
// `region` is 8-bit with one channel, inside a larger matrix with at least
// `border` pixels of room on every side (else std::invalid_argument). A
// border as wide as the region or wider reflects more than once; those
// shapes are left to the library. Up to 16 pixels at each end of a row may
// be rewritten with their own values, so no other thread may read the region
// meanwhile.
void mirrorBorder(const cv::Mat &region, int border);

// The row step of mirrorBorder: for each of `rows` rows, `step` bytes apart,
// starting at `first`, writes the `border` bytes left of the row's `cols`
// pixels and the `border` bytes right of them. Needs 0 < border < cols.
void mirrorRowEnds(std::uint8_t *first, std::size_t step, int rows, int cols, int border);

#if defined(__x86_64__)
// The same for processors with AVX2 (see util::cpuHasAvx2()): byte shuffles
// of 16-pixel loads, same bytes.
void mirrorRowEndsAvx2(std::uint8_t *first, std::size_t step, int rows, int cols, int border);
#endif

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_MIRROR_BORDER_H_
