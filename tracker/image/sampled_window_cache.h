#ifndef ORVANDEL_TRACKER_IMAGE_SAMPLED_WINDOW_CACHE_H_
#define ORVANDEL_TRACKER_IMAGE_SAMPLED_WINDOW_CACHE_H_

// Previous windows that Lucas-Kanade tracking sampled from one pyramid, kept
// for a later track call from the same pyramid around the same points. With
// two cameras, the tracks are followed from the left image into the right
// one and, a frame later, from the same left image into the next: both calls
// sample the very same windows (same pixels, same point, so the same origin
// and weights). The second can take them from here instead, with the same
// bits.
//
// Kept windows belong to one pyramid's contents, named by a number that no
// other contents share (pyramids are pooled and rebuilt in place, so their
// address names nothing), and to the kernel and window size that filled them
// (the layout of a window depends on both). A call for other contents,
// kernel or size finds nothing; one that keeps replaces what was kept.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tracker/camera/track.h"
#include "tracker/image/lucas_kanade_window.h"

namespace tracker {

// What is known of one kept window: where it was sampled and its gradient
// matrix, once filled.
struct KeptWindowState {
  bool filled = false;
  int x = 0, y = 0;
  BilinearWeights weights;
  GradientMatrix matrix;

  bool holds(int atX, int atY, const BilinearWeights &w) const {
    return filled && x == atX && y == atY && weights.topLeft == w.topLeft &&
           weights.topRight == w.topRight && weights.bottomLeft == w.bottomLeft &&
           weights.bottomRight == w.bottomRight;
  }
};

// The storage of one point's window on one level, or none (null window).
struct KeptWindow {
  std::int16_t *window = nullptr;  // WindowLayout(window size).size entries
  KeptWindowState *state = nullptr;
};

class SampledWindowCache {
 public:
  // At most this many points are kept per pyramid; beyond, windows are
  // sampled as without the cache.
  static constexpr std::size_t kMaxPoints = 1024;

  SampledWindowCache();

  // Prepares for a track call of `count` points from the pyramid contents
  // `pyramid` (0: unnamed, the cache is not used) with windows of `window`
  // pixels sampled by `kernel` (the one that runs) on levels 0 to
  // `maxLevel`. With `keep`, the windows of points not yet kept are kept
  // too, replacing those of other contents, kernel or size. Returns whether
  // slot() may give windows in this call. Slots stay valid until the next
  // begin().
  bool begin(std::uint64_t pyramid, WindowKernel kernel, int window, int maxLevel,
             std::size_t count, bool keep);

  // The index of the point with exactly these coordinates (bits), added
  // when the call keeps and there is room; -1 when there is none.
  int find(const Feature::Point &point);

  // Level `level`'s window of point `index` (from find), or none.
  KeptWindow slot(int index, int level) {
    if (index < 0 || level >= levels_) return {};
    const std::size_t at = static_cast<std::size_t>(index) * static_cast<std::size_t>(levels_) +
                           static_cast<std::size_t>(level);
    return {windows_.data() + at * stride_, &states_[at]};
  }

 private:
  void reset(std::uint64_t pyramid, WindowKernel kernel, int window, int levels);

  std::uint64_t pyramid_ = 0;  // contents kept; 0 none
  WindowKernel kernel_ = WindowKernel::kPortable;
  int window_ = 0;
  int levels_ = 0;
  std::size_t stride_ = 0;  // entries a window takes
  bool active_ = false, keep_ = false;
  std::size_t count_ = 0;                // points kept
  std::vector<std::uint64_t> keys_;      // per point: its coordinates' bits
  std::vector<std::int32_t> table_;      // open addressing: point index + 1, 0 empty
  std::vector<std::int16_t> windows_;    // per point and level
  std::vector<KeptWindowState> states_;  // per point and level
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_SAMPLED_WINDOW_CACHE_H_
