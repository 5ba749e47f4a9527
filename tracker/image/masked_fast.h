#ifndef ORVANDEL_TRACKER_IMAGE_MASKED_FAST_H_
#define ORVANDEL_TRACKER_IMAGE_MASKED_FAST_H_

// FAST corners (9 of 16, non-maximum suppression) of an 8-bit image under a
// mask, computed only where the mask is open.
//
// The image library's detector runs over the whole image and drops the
// corners on closed mask pixels afterwards, so a mask saves no work. Once
// tracking has settled only a few per cent of the mask are open. Here the
// mask is cut into square tiles; within each tile the open pixels have a
// bounding box, and neighbouring boxes of a tile row are joined into runs.
// FAST runs only on each run's box widened by a margin: a corner depends on
// the pixels within 3 of it (the Bresenham circle, which also gives its
// score), and non-maximum suppression compares its score with those of its 8
// neighbours, which depend on the pixels within 3 of them. With a margin of 4
// every corner at an open pixel of the box is decided on exactly the pixels
// the whole-image pass would use; at the image border the widened box is cut
// to the image, where the whole-image pass stops too. The corners are then
// put back into row order (top to bottom, left to right), the order in which
// the whole-image pass emits them, so that a later stable sort by score
// treats equal scores alike. The result equals the whole-image detection
// followed by the mask, key point for key point: positions, scores, every
// other field and order.

#include <opencv2/core.hpp>
#include <opencv2/core/types.hpp>
#include <vector>

namespace tracker {

class MaskedFast {
 public:
  explicit MaskedFast(int threshold) : threshold_(threshold) {}

  // `mask`: 8-bit, the image's size, open where not zero; empty for none.
  // `keyPoints` is replaced.
  void detect(const cv::Mat &image, const cv::Mat &mask, std::vector<cv::KeyPoint> &keyPoints);

  static constexpr int kTileSize = 32;
  // Pixels around a box that the detection inside it depends on.
  static constexpr int kMargin = 4;

 private:
  // Bounding box of the open pixels of one tile, bounds included; empty while
  // x1 < x0.
  struct Box {
    int x0, y0, x1, y1;
  };

  // The open boxes of the tiles, then the runs of one tile row.
  void findOpenBoxes(const cv::Mat &mask);
  void collectRuns();
  // The whole image, then the mask.
  void detectWhole(const cv::Mat &image, const cv::Mat &mask, std::vector<cv::KeyPoint> &keyPoints);

  int threshold_;
  int tileColumns_ = 0, tileRows_ = 0;
  std::vector<Box> boxes_;
  std::vector<Box> runs_;
  std::vector<cv::KeyPoint> runKeyPoints_;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_MASKED_FAST_H_
