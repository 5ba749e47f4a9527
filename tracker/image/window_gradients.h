#ifndef ORVANDEL_TRACKER_IMAGE_WINDOW_GRADIENTS_H_
#define ORVANDEL_TRACKER_IMAGE_WINDOW_GRADIENTS_H_

// The Scharr gradients of one flow window computed from its level's image,
// for a level whose gradient image is never made: the flow reads a few
// hundred windows of a full-resolution level, far fewer pixels than the
// level has, and a gradient image written one frame before it is read has
// usually left the cache by then. The gradients are exactly those the
// level's gradient image would hold (see scharr_gradients.h): zero outside
// the level, the edge pixels' neighbours mirrored inside it (never taken
// from the pixels around a level that shows a region of a larger image).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tracker/image/lucas_kanade_window.h"

namespace tracker {

class WindowGradients {
 public:
  enum class Kernel {
    kPortable,  // plain C++, any architecture
    kFastest,   // AVX2 inside the level where the processor has it
  };
  explicit WindowGradients(Kernel kernel = Kernel::kFastest);

  // The view of `level` that the window loops read for the `window`-sided
  // window whose top-left pixel is (x, y): pixel (0, 0) is that pixel, the
  // image is the level's and the gradients, of the window's pixels and the
  // row and column after them (all a bilinear sample touches), are computed
  // into this object, valid until its next call; cols and rows are those of
  // the gradients kept. `level.image` must have a border of `window` pixels
  // (its gradients are not read) and the window must reach no further past
  // the level's edges than the flow lets it: x and y in [-window, cols) and
  // [-window, rows). Throws std::invalid_argument for a window of less than
  // 3 pixels or a level without an image.
  LevelView around(const LevelView &level, int x, int y, int window);

 private:
  void nearEdgesAvx2(const LevelView &level, int x, int y, int size, std::ptrdiff_t outStep);

  bool vector_;
  std::vector<std::int16_t> square_;
  std::vector<std::uint8_t> copy_;  // near the edges: the pixels the rule reads
  std::vector<int> sources_;        // near the edges: the column each copied one is from
};

// The gradients of the `size` x `size` pixels from (x, y) of `level`, from
// its image by the exact rule, into rows of `outStep` 16-bit entries (x, y
// per pixel). Any place, inside the level or not.
void scharrSquarePortable(const LevelView &level, int x, int y, int size, std::int16_t *out,
                          std::ptrdiff_t outStep);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_WINDOW_GRADIENTS_H_
