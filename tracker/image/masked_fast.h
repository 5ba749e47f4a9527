#ifndef ORVANDEL_TRACKER_IMAGE_MASKED_FAST_H_
#define ORVANDEL_TRACKER_IMAGE_MASKED_FAST_H_

// FAST corners (9 of 16, non-maximum suppression) of an 8-bit image under a
// mask, computed only where the mask is open.
//
// Once tracking has settled only a few per cent of the mask are open. Here
// the mask is cut into square tiles; within each tile the open pixels have a
// bounding box, and neighbouring boxes of a tile row are joined into runs.
// Corners are sought only in each run's box (FastCorners reads the circle and
// the neighbours' scores from the image around it, so every corner there is
// decided as in a whole-image pass). The corners are then put back into row
// order (top to bottom, left to right), the order in which the whole-image
// pass emits them, so that a later stable sort by score treats equal scores
// alike. The result equals the whole-image detection followed by the mask,
// key point for key point: positions, scores, every other field and order.
// Nothing is allocated once the buffers have grown to their need.

#include <opencv2/core.hpp>
#include <opencv2/core/types.hpp>
#include <vector>

#include "tracker/image/fast_corners.h"
#include "tracker/image/masked_fast_avx2.h"

namespace tracker {

class MaskedFast {
 public:
  // Both kernels find the same boxes and corners; kFastest scans the mask
  // and tests the pixels 32 at a time where the processor has AVX2.
  explicit MaskedFast(int threshold, FastCorners::Kernel kernel = FastCorners::Kernel::kFastest);

  // `mask`: 8-bit, the image's size, open where not zero; empty for none.
  // `keyPoints` is replaced.
  void detect(const cv::Mat &image, const cv::Mat &mask, std::vector<cv::KeyPoint> &keyPoints);

  static constexpr int kTileSize = 32;
  // Pixels around a box whose scores the suppression inside it compares.
  static constexpr int kMargin = 1;

  // Bounding box of the open pixels of one tile, bounds included; empty while
  // x1 < x0.
  struct Box {
    int x0, y0, x1, y1;
  };

  // The boxes of the tiles (tile rows top to bottom, each left to right) that
  // the last detection under a mask found.
  const std::vector<Box> &tileBoxes() const { return boxes_; }

 private:
  // The open boxes of the tiles, then the runs of one tile row.
  void findOpenBoxes(const cv::Mat &mask);
  void collectRuns();
  // The whole image, then the mask.
  void detectWhole(const cv::Mat &image, const cv::Mat &mask, std::vector<cv::KeyPoint> &keyPoints);

  int threshold_;
  bool avx2_;
  int tileColumns_ = 0, tileRows_ = 0;
  std::vector<Box> boxes_;
  std::vector<Box> runs_;
  std::vector<TileScan> scans_;
  FastCorners fast_;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_MASKED_FAST_H_
