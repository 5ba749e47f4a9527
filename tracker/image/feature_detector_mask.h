#ifndef ORVANDEL_TRACKER_IMAGE_FEATURE_DETECTOR_MASK_H_
#define ORVANDEL_TRACKER_IMAGE_FEATURE_DETECTOR_MASK_H_

// The mask a detector searches with: the base mask with a block closed around
// each tracked point. For a point (x, y) inside the image (0 < x < width,
// 0 < y < height; others close nothing) and radius r, with xi, yi its
// coordinates truncated, the block is rows [max(yi - r, 0), min(yi + r,
// height - 1)) and columns [max(xi - r, 0), min(xi + r, width - 1)).
//
// Once tracking has settled some 200 blocks of 2r x 2r with r near 40 cover
// the image about four times over. Closing them one by one would write every
// pixel several times after copying the base mask whole. Instead the mask is
// written once, row by row: a count per column of the blocks crossing the
// current row is raised where a block starts and lowered where one ends, and
// the row is the base row where the count is 0 and 0 elsewhere.

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "tracker/camera/track.h"

namespace tracker {

class DetectionMask {
 public:
  enum class Kernel {
    kPortable,  // 8 or 16 columns per step where the build has SSE2
    kFastest,   // 16 or 32 where the processor has AVX2, else kPortable
  };

  // Both kernels give equal masks.
  explicit DetectionMask(Kernel kernel = Kernel::kFastest);

  // `base`: 8-bit, one channel. `mask` is made base's size and type.
  void build(const cv::Mat &base, const std::vector<Feature::Point> &points, int radius,
             cv::Mat &mask);

 private:
  // A block's rows and columns and, linking the lists of the rows where
  // blocks start and end, the next block that starts at its first row and
  // the next that ends where it ends.
  struct Block {
    int row0, row1, column0, column1, nextStarting, nextEnding;
  };
  std::vector<Block> blocks_;
  std::vector<int> starting_, ending_;
  // Per column the number of blocks crossing the current row.
  std::vector<std::uint16_t> counts_;
  bool avx2_;

  // Adds `delta` to counts_[column0 .. column1 - 1].
  void addToCounts(int column0, int column1, int delta);
  // row[c] = base[c] where counts_[c] is 0, else 0, for c in [0, width).
  void maskedRow(const unsigned char *base, int width, unsigned char *row) const;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_FEATURE_DETECTOR_MASK_H_
