#ifndef ORVANDEL_TRACKER_IMAGE_FAST_CORNERS_H_
#define ORVANDEL_TRACKER_IMAGE_FAST_CORNERS_H_

// FAST corners, 9 of 16, with 3x3 non-maximum suppression, on a region of an
// 8-bit image.
//
// A pixel of intensity c is a corner at threshold t when, on the Bresenham
// circle of radius 3 around it (16 pixels), 9 contiguous pixels are all
// brighter than c + t or all darker than c - t. Its score is the largest t at
// which it is still a corner: over the 16 arcs of 9, the largest of the arcs'
// smallest differences |p - c| (taken on the side the arc lies on), less one.
// A corner is kept when its score is strictly greater than that of each of
// its 8 neighbours, non-corners scoring 0. Only pixels 3 or more from the
// image border are tested.
//
// A region's corners are those that the whole image yields inside it,
// whatever the region: the circle and the neighbours' scores are read from
// the image around the region. They come in row order (top to bottom, left to
// right) with the library's key point fields (size 7, angle -1, response =
// score, octave 0, class -1), so that this equals the image library's FAST
// (TYPE_9_16, non-maximum suppression) key point for key point.
//
// The buffers keep their capacity: in steady state a detection allocates
// nothing once the caller's output has grown to its need.

#include <opencv2/core.hpp>
#include <opencv2/core/types.hpp>
#include <vector>

namespace tracker {

class FastCorners {
 public:
  enum class Kernel {
    kVector16,  // sixteen pixels at a time where the build has 128-bit vectors
    kAvx2,      // 32 at a time where the processor has AVX2, else kVector16
    kFastest,   // 64 at a time where the processor has AVX-512BW, else kAvx2
  };

  // All kernels give the same corners.
  explicit FastCorners(Kernel kernel = Kernel::kFastest);

  // Appends the corners of `image` (8-bit, one channel) whose positions lie
  // in `region` and, if `mask` is not null, where the mask (8-bit, image
  // size) is not zero. `threshold` is clamped to [0, 255].
  void detect(const cv::Mat &image, const cv::Rect &region, int threshold, const cv::Mat *mask,
              std::vector<cv::KeyPoint> &keyPoints);

  // The whole image, `keyPoints` replaced.
  void detect(const cv::Mat &image, int threshold, std::vector<cv::KeyPoint> &keyPoints) {
    keyPoints.clear();
    detect(image, cv::Rect(0, 0, image.cols, image.rows), threshold, nullptr, keyPoints);
  }

 private:
  bool avx2_, avx512_;
  // Three rows of scores, one pixel wider than the region on each side.
  std::vector<unsigned char> scores_;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_FAST_CORNERS_H_
