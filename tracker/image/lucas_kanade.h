#ifndef ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_H_
#define ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_H_

// Sparse pyramidal Lucas-Kanade tracking of single points over bordered
// image pyramids with gradients, precomputed per level or computed per
// window. It reproduces the image library's tracker exactly (positions bit
// for bit, the same lost points), so that replacing it changes no result,
// and keeps its buffers from call to call so that tracking allocates nothing
// in steady state.

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "tracker/camera/track.h"
#include "tracker/image/lucas_kanade_window.h"
#include "tracker/image/sampled_window_cache.h"
#include "tracker/image/window_gradients.h"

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

// Windows a track call may take from earlier calls of the same tracker
// instead of sampling them (the results are the same bits).
struct WindowReuse {
  // Names the previous pyramid's contents: a number no other contents share
  // (ImagePyramid::generation). 0: nothing is reused or kept.
  std::uint64_t pyramid = 0;
  // Keep the windows this call samples, for a later call from the same
  // contents around the same points.
  bool keep = false;
};

class LucasKanadeTracker {
 public:
  explicit LucasKanadeTracker(WindowKernel kernel = WindowKernel::kFastest)
      : kernel_(kernel),
        computed_(kernel == WindowKernel::kPortable ? WindowGradients::Kernel::kPortable
                                                    : WindowGradients::Kernel::kFastest) {}

  // `previousLevels` and `nextLevels` list for each level the 8-bit image and
  // then its 16-bit two-channel gradient image (x, y), each a region with at
  // least `window` pixels of border all around; only the gradients of the
  // previous pyramid are read. An empty gradient entry lets the call compute
  // the gradients of that level's windows from its image instead, the same
  // values (see WindowGradients): less work where few windows are read. For each of the `count`
  // points, `next` gets the tracked position and `found` 1, or 0 when the point was lost (its
  // window left the image or was too flat). Throws std::invalid_argument on settings or pyramids it
  // cannot use. `reuse` lets the call take windows from, or keep them for, other calls from the
  // same previous pyramid.
  void track(const std::vector<cv::Mat> &previousLevels, const std::vector<cv::Mat> &nextLevels,
             const LucasKanadeSettings &settings, const Feature::Point *previous,
             Feature::Point *next, unsigned char *found, std::size_t count, WindowReuse reuse = {});

 private:
  WindowKernel kernel_;
  WindowBuffers buffers_;
  WindowBuffers secondBuffers_;  // the previous window of a group's second point
  WindowGradients computed_;     // windows' gradients on levels listed without them
  SampledWindowCache cache_;
  std::vector<int> slots_;  // per point of a call: its index in cache_, or -1
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_LUCAS_KANADE_H_
