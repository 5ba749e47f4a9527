#ifndef ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_H_
#define ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_H_

// Sparse pyramidal Lucas-Kanade tracking of single points over bordered
// image pyramids with precomputed gradients. It reproduces the image
// library's tracker exactly (positions bit for bit, the same lost points), so
// that replacing it changes no result, and keeps its buffers from call to
// call so that tracking allocates nothing in steady state.

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "tracker/camera/track.h"
#include "tracker/image/lucas_kanade_window.h"

namespace tracker {

struct LucasKanadeSettings {
  int window = 11;      // side of the square window, more than 2
  int maxLevel = 3;     // highest level used, lowered to what both pyramids have
  int iterations = 20;  // per level, clamped to [0, 100]
  // A step no longer than this (clamped to [0, 10], in level pixels) ends a
  // level's iterations.
  double epsilon = 0.03;
  // A window is lost when the smaller eigenvalue of its gradient matrix, per
  // window pixel, is below this (gradients as the Scharr filter gives them,
  // divided by 1024).
  float minEigenvalue = 1e-3f;
  // `next` holds a first guess for each point instead of being set to it.
  bool useInitialFlow = false;
};

class LucasKanadeTracker {
 public:
  explicit LucasKanadeTracker(WindowKernel kernel = WindowKernel::kFastest) : kernel_(kernel) {}

  // `previousLevels` and `nextLevels` list for each level the 8-bit image and
  // then its 16-bit two-channel gradient image (x, y), each a region with at
  // least `window` pixels of border all around; only the gradients of the
  // previous pyramid are read. For each of the `count` points, `next` gets the
  // tracked position and `found` 1, or 0 when the point was lost (its window
  // left the image or was too flat). Throws std::invalid_argument on settings
  // or pyramids it cannot use.
  void track(const std::vector<cv::Mat> &previousLevels, const std::vector<cv::Mat> &nextLevels,
             const LucasKanadeSettings &settings, const Feature::Point *previous,
             Feature::Point *next, unsigned char *found, std::size_t count);

 private:
  WindowKernel kernel_;
  WindowBuffers buffers_;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_H_
