#include "tracker/image/window_gradients.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "tracker/image/scharr_rows.h"
#include "tracker/image/window_gradients_avx2.h"
#include "util/cpu_features.h"

namespace tracker {

namespace {

inline int wholeSteps(int size) { return (size + kScharrSquareStep - 1) / kScharrSquareStep; }

// The place along an axis of `length` pixels whose pixel the rule reads at
// `p`: p itself inside, the mirrored neighbour just past either edge, and
// any pixel further out, where only gradients of pixels outside the level,
// which are zero, would read it.
inline int ruleSource(int p, int length) {
  if (p < 0) return p == -1 ? mirroredBefore(0, length) : 0;
  if (p >= length) return p == length ? mirroredAfter(length - 1, length) : length - 1;
  return p;
}

}  // namespace

WindowGradients::WindowGradients(Kernel kernel) : vector_(false) {
#if defined(__x86_64__)
  vector_ = kernel == Kernel::kFastest && util::cpuHasAvx2();
#else
  (void)kernel;
#endif
}

LevelView WindowGradients::around(const LevelView &level, int x, int y, int window) {
  // The pyramid refuses a border this wide (the padded level's size would
  // overflow an int); so does this, before the sizes below overflow.
  if (window < 3 || !level.image || level.cols < 1 || level.rows < 1 ||
      window > (std::numeric_limits<int>::max() - std::max(level.cols, level.rows)) / 2) {
    throw std::invalid_argument(
        "window gradients: window " + std::to_string(window) +
        " must exceed 2 and be small enough for a level border, on a level with an image");
  }
  if (x < -window || x >= level.cols || y < -window || y >= level.rows) {
    throw std::invalid_argument("window gradients: window at (" + std::to_string(x) + ", " +
                                std::to_string(y) + ") lies past the level's border");
  }
  // The window's pixels and the column and row after them, which the
  // bilinear samples of its last column and row take in.
  const int size = window + 1;
  const int steps = wholeSteps(size);
  const std::ptrdiff_t outStep = 2 * static_cast<std::ptrdiff_t>(kScharrSquareStep) * steps;
  const std::size_t entries = static_cast<std::size_t>(outStep) * static_cast<std::size_t>(size);
  if (square_.size() < entries) square_.resize(entries);
  LevelView view;
  view.image = level.image + static_cast<std::ptrdiff_t>(y) * level.imageStep + x;
  view.imageStep = level.imageStep;
  view.gradients = square_.data();
  view.gradientStep = outStep;
  view.cols = size;
  view.rows = size;
#if defined(__x86_64__)
  // Away from the edges no neighbour is mirrored; the vector steps read up
  // to the column after the last whole step, which must stay within the
  // border of `window` pixels the image has.
  const bool inside = x >= 1 && y >= 1 && x + size <= level.cols - 1 &&
                      y + size <= level.rows - 1 &&
                      x + kScharrSquareStep * steps <= level.cols - 1 + window;
  if (vector_ && inside) {
    scharrSquareAvx2(view.image, level.imageStep, size, square_.data(), outStep);
    return view;
  }
  if (vector_) {
    nearEdgesAvx2(level, x, y, size, outStep);
    return view;
  }
#endif
  scharrSquarePortable(level, x, y, size, square_.data(), outStep);
  return view;
}

#if defined(__x86_64__)
// Near the edges: the pixels the vector steps read, copied with each one
// past an edge replaced by the one the rule reads there, make the plain rule
// of the vector kernel the exact one for the level's pixels; the gradients of
// pixels outside the level are then set to zero.
void WindowGradients::nearEdgesAvx2(const LevelView &level, int x, int y, int size,
                                    std::ptrdiff_t outStep) {
  const int copyCols = kScharrSquareStep * wholeSteps(size) + 2, copyRows = size + 2;
  const std::size_t copySize =
      static_cast<std::size_t>(copyCols) * static_cast<std::size_t>(copyRows);
  if (copy_.size() < copySize) copy_.resize(copySize);
  if (sources_.size() < static_cast<std::size_t>(copyCols)) sources_.resize(copyCols);
  for (int i = 0; i < copyCols; ++i) sources_[i] = ruleSource(x - 1 + i, level.cols);
  for (int j = 0; j < copyRows; ++j) {
    const std::uint8_t *row =
        level.image +
        static_cast<std::ptrdiff_t>(ruleSource(y - 1 + j, level.rows)) * level.imageStep;
    std::uint8_t *to = copy_.data() + static_cast<std::size_t>(j) * copyCols;
    for (int i = 0; i < copyCols; ++i) to[i] = row[sources_[i]];
  }
  scharrSquareAvx2(copy_.data() + copyCols + 1, copyCols, size, square_.data(), outStep);
  for (int j = 0; j < size; ++j) {
    std::int16_t *row = square_.data() + static_cast<std::ptrdiff_t>(j) * outStep;
    const bool rowOutside = y + j < 0 || y + j >= level.rows;
    for (int i = 0; i < size; ++i) {
      if (rowOutside || x + i < 0 || x + i >= level.cols) row[2 * i] = row[2 * i + 1] = 0;
    }
  }
}
#endif

void scharrSquarePortable(const LevelView &level, int x0, int y0, int size, std::int16_t *out,
                          std::ptrdiff_t outStep) {
  const int cols = level.cols, rows = level.rows;
  const auto pixel = [&level](int x, int y) {
    return static_cast<int>(level.image[static_cast<std::ptrdiff_t>(y) * level.imageStep + x]);
  };
  for (int j = 0; j < size; ++j) {
    std::int16_t *row = out + static_cast<std::ptrdiff_t>(j) * outStep;
    const int y = y0 + j;
    for (int i = 0; i < size; ++i) {
      const int x = x0 + i;
      if (x < 0 || x >= cols || y < 0 || y >= rows) {
        row[2 * i] = row[2 * i + 1] = 0;
        continue;
      }
      const int left = mirroredBefore(x, cols), right = mirroredAfter(x, cols);
      const int above = mirroredBefore(y, rows), below = mirroredAfter(y, rows);
      const auto across = [&](int r) { return pixel(right, r) - pixel(left, r); };
      const auto along = [&](int c) { return pixel(c, below) - pixel(c, above); };
      row[2 * i] = static_cast<std::int16_t>(3 * (across(above) + across(below)) + 10 * across(y));
      row[2 * i + 1] = static_cast<std::int16_t>(3 * (along(left) + along(right)) + 10 * along(x));
    }
  }
}

}  // namespace tracker
