#ifndef ORVANDEL_TRACKER_IMAGE_AVX2_SUPPORT_H_
#define ORVANDEL_TRACKER_IMAGE_AVX2_SUPPORT_H_

// Whether the image loops may take their AVX2 kernels. Those kernels are
// single functions compiled for AVX2 by a function attribute (never a whole
// file by a compiler flag, which would let inline code shared with other
// files come out with AVX2 instructions), chosen at run time by this test.

namespace tracker {

// True when this processor and its operating system run AVX2 code.
bool avx2Available();

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_AVX2_SUPPORT_H_
