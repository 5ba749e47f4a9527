#include "tracker/image/lucas_kanade.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

#include "tracker/image/lucas_kanade_window_avx2.h"

namespace tracker {
namespace {

// The level's matrices as the window loops read them, after checking that
// windows reaching `border` pixels past any edge stay inside their buffers.
// A level listed without gradients has none in the view.
LevelView levelView(const cv::Mat &image, const cv::Mat &gradients, int border) {
  for (const cv::Mat *m : {&image, &gradients}) {
    if (m->empty()) continue;
    cv::Size whole;
    cv::Point offset;
    m->locateROI(whole, offset);
    if (offset.x < border || offset.y < border || offset.x + m->cols + border > whole.width ||
        offset.y + m->rows + border > whole.height) {
      throw std::invalid_argument("optical flow: pyramid levels need a border of " +
                                  std::to_string(border) + " pixels");
    }
  }
  LevelView view;
  view.image = image.ptr<std::uint8_t>();
  view.imageStep = static_cast<std::ptrdiff_t>(image.step[0]);
  if (!gradients.empty()) {
    view.gradients = gradients.ptr<std::int16_t>();
    view.gradientStep = static_cast<std::ptrdiff_t>(gradients.step[0] / sizeof(std::int16_t));
  }
  view.cols = image.cols;
  view.rows = image.rows;
  return view;
}

// Levels in the list: pairs of an 8-bit image and its 16-bit two-channel
// gradients, or no gradients (computed per window), all pairs of halving
// sizes as the pyramid makes them.
int levelCount(const std::vector<cv::Mat> &levels) {
  if (levels.size() < 2 || levels.size() % 2 != 0) {
    throw std::invalid_argument("optical flow: a pyramid lists an image and its gradients a level");
  }
  for (std::size_t i = 0; i < levels.size(); i += 2) {
    const cv::Mat &image = levels[i], &gradients = levels[i + 1];
    const bool gradientsFit =
        gradients.empty() || (gradients.type() == CV_16SC2 && gradients.size() == image.size());
    if (image.type() != CV_8UC1 || image.empty() || !gradientsFit) {
      throw std::invalid_argument("optical flow: pyramid level " + std::to_string(i / 2) +
                                  " is not an 8-bit image with 16-bit gradients of its size or"
                                  " none");
    }
  }
  return static_cast<int>(levels.size() / 2);
}

// The top-left pixel of the window whose corner is at `corner`, or false when
// the window lies wholly beyond an edge (also for non-finite or huge
// coordinates, which compare as outside).
inline bool windowOrigin(const Feature::Point &corner, int window, int cols, int rows, int &x,
                         int &y) {
  const float low = static_cast<float>(-window);
  if (!(corner.x >= low && corner.x < static_cast<float>(cols) && corner.y >= low &&
        corner.y < static_cast<float>(rows))) {
    return false;
  }
  // The library's floor (truncation, less one below a negative fraction), not
  // a call of std::floor.
  x = cvFloor(corner.x);
  y = cvFloor(corner.y);
  return true;
}

// What the iterations of one track call share.
struct Iterations {
  int window = 0;
  int count = 0;
  double squaredEpsilon = 0;
  float minEigenvalue = 0;
  bool useInitialFlow = false;
};

// The window operations through the sampler, for whichever kernel it runs.
struct SamplerWindow {
  WindowSampler &sampler;
  void usePrevious(std::int16_t *window) { sampler.usePrevious(window); }
  GradientMatrix sample(const LevelView &level, int x, int y, const BilinearWeights &w) {
    return sampler.samplePrevious(level, x, y, w);
  }
  Mismatch mismatch(const LevelView &level, int x, int y, const BilinearWeights &w) {
    return sampler.mismatch(level, x, y, w);
  }
};

#if defined(__x86_64__)
// The AVX2 kernels called directly: the kernel is chosen once per track call
// rather than on every iteration.
struct Avx2Window {
  Avx2Window(const Avx2WindowBuffers &own, int window) : own(own), buffers(own), layout(window) {}
  Avx2WindowBuffers own;      // the sampler's own previous window
  Avx2WindowBuffers buffers;  // the previous window in use
  WindowLayout layout;
  void usePrevious(std::int16_t *window) {
    if (!window) {
      buffers = own;
      return;
    }
    buffers.values = window;
    buffers.blockGradients = window + layout.area;
    buffers.tailValues = window + layout.tailValues;
    buffers.tailGradients = window + layout.tailGradients;
  }
  GradientMatrix sample(const LevelView &level, int x, int y, const BilinearWeights &w) const {
    return sampleWindowAvx2(level, x, y, w, buffers);
  }
  Mismatch mismatch(const LevelView &level, int x, int y, const BilinearWeights &w) const {
    return mismatchWindowAvx2(level, x, y, w, buffers);
  }
};
#endif

// Samples the previous window at (x, y) with weights `w`; on a level without
// gradients, from those of the window's pixels computed into `computed`.
template <class Window>
GradientMatrix sampleLevel(Window &sampler, WindowGradients &computed, const LevelView &level,
                           int x, int y, const BilinearWeights &w, int window) {
  if (level.gradients) return sampler.sample(level, x, y, w);
  return sampler.sample(computed.around(level, x, y, window), 0, 0, w);
}

// The gradient matrix of the previous window at (x, y) with weights `w`,
// which the sampler's mismatch then compares with: the kept one when `kept`
// holds that window, else sampled (into `kept` when there is one). A call
// that reuses nothing passes null and samples as if there were no cache.
template <class Window>
GradientMatrix previousWindow(Window &sampler, WindowGradients &computed, const KeptWindow *kept,
                              const LevelView &level, int x, int y, const BilinearWeights &w,
                              int window) {
  if (!kept) return sampleLevel(sampler, computed, level, x, y, w, window);
  sampler.usePrevious(kept->window);
  if (!kept->window) return sampleLevel(sampler, computed, level, x, y, w, window);
  KeptWindowState &state = *kept->state;
  if (state.holds(x, y, w)) return state.matrix;
  state.matrix = sampleLevel(sampler, computed, level, x, y, w, window);
  state.x = x;
  state.y = y;
  state.weights = w;
  state.filled = true;
  return state.matrix;
}

// Tracks one point on one level from `from` (level 0 coordinates);
// `position` holds the result of the level above (or the initial guess) and
// gets this level's. Returns false when the point is lost here.
template <class Window>
bool trackOnLevel(Window &sampler, WindowGradients &computed, const KeptWindow *kept,
                  const Iterations &settings, const LevelView &previous, const LevelView &next,
                  const Feature::Point &from, Feature::Point &position, int level, int maxLevel) {
  const int window = settings.window;
  const float scale = static_cast<float>(1.0 / (1 << level));
  Feature::Point corner{from.x * scale, from.y * scale};
  if (level < maxLevel) {
    position = {position.x * 2.f, position.y * 2.f};
  } else if (settings.useInitialFlow) {
    position = {position.x * scale, position.y * scale};
  } else {
    position = corner;
  }
  const float half = static_cast<float>(window - 1) * 0.5f;
  corner.x -= half;
  corner.y -= half;
  int x, y;
  if (!windowOrigin(corner, window, previous.cols, previous.rows, x, y)) return false;
  const GradientMatrix g = previousWindow(
      sampler, computed, kept, previous, x, y,
      bilinearWeights(corner.x - static_cast<float>(x), corner.y - static_cast<float>(y)), window);

  const float determinant = g.xx * g.yy - g.xy * g.xy;
  const float spread = (g.xx - g.yy) * (g.xx - g.yy) + 4.f * g.xy * g.xy;
  const float minEigenvalue =
      (g.yy + g.xx - std::sqrt(spread)) / static_cast<float>(2 * window * window);
  if (minEigenvalue < settings.minEigenvalue || determinant < FLT_EPSILON) return false;
  const float inverse = 1.f / determinant;

  // Iterates on the window's top-left corner; `position` is its centre.
  Feature::Point moving{position.x - half, position.y - half};
  float lastX = 0, lastY = 0;
  for (int j = 0; j < settings.count; ++j) {
    if (!windowOrigin(moving, window, next.cols, next.rows, x, y)) return false;
    const Mismatch b = sampler.mismatch(
        next, x, y,
        bilinearWeights(moving.x - static_cast<float>(x), moving.y - static_cast<float>(y)));
    const float dx = (g.xy * b.y - g.yy * b.x) * inverse;
    const float dy = (g.xy * b.x - g.xx * b.y) * inverse;
    moving.x += dx;
    moving.y += dy;
    position = {moving.x + half, moving.y + half};
    const double squaredStep = static_cast<double>(dx) * static_cast<double>(dx) +
                               static_cast<double>(dy) * static_cast<double>(dy);
    if (squaredStep <= settings.squaredEpsilon) break;
    // Stepping back and forth over the minimum: settle half way.
    if (j > 0 && std::abs(dx + lastX) < 0.01 && std::abs(dy + lastY) < 0.01) {
      position.x -= dx * 0.5f;
      position.y -= dy * 0.5f;
      break;
    }
    lastX = dx;
    lastY = dy;
  }
  return true;
}

// Every point on every level, coarsest first.
template <class Window>
void trackLevels(Window &sampler, WindowGradients &computed, SampledWindowCache &cache,
                 const int *slots, const Iterations &settings,
                 const std::vector<cv::Mat> &previousLevels, const std::vector<cv::Mat> &nextLevels,
                 int maxLevel, const Feature::Point *previous, Feature::Point *next,
                 unsigned char *found, std::size_t count) {
  for (int level = maxLevel; level >= 0; --level) {
    const std::size_t at = 2 * static_cast<std::size_t>(level);
    const LevelView from = levelView(previousLevels[at], previousLevels[at + 1], settings.window);
    const LevelView to = levelView(nextLevels[at], nextLevels[at + 1], settings.window);
    for (std::size_t i = 0; i < count; ++i) {
      KeptWindow slot;
      if (slots) slot = cache.slot(slots[i], level);
      const bool tracked = trackOnLevel(sampler, computed, slots ? &slot : nullptr, settings, from,
                                        to, previous[i], next[i], level, maxLevel);
      // A point lost on a coarser level is tried again on the finer ones.
      if (!tracked && level == 0) found[i] = 0;
    }
  }
}
}  // namespace

void LucasKanadeTracker::track(const std::vector<cv::Mat> &previousLevels,
                               const std::vector<cv::Mat> &nextLevels,
                               const LucasKanadeSettings &settings, const Feature::Point *previous,
                               Feature::Point *next, unsigned char *found, std::size_t count,
                               WindowReuse reuse) {
  if (settings.window <= 2 || settings.maxLevel < 0) {
    throw std::invalid_argument("optical flow: window " + std::to_string(settings.window) +
                                " must exceed 2 and the maximum level " +
                                std::to_string(settings.maxLevel) + " must not be negative");
  }
  const int maxLevel =
      std::min({settings.maxLevel, levelCount(previousLevels) - 1, levelCount(nextLevels) - 1});
  for (int level = 0; level <= maxLevel; ++level) {
    const std::size_t at = 2 * static_cast<std::size_t>(level);
    if (previousLevels[at].size() != nextLevels[at].size()) {
      throw std::invalid_argument("optical flow: the two pyramids differ in size on level " +
                                  std::to_string(level));
    }
  }
  Iterations iterations;
  iterations.window = settings.window;
  iterations.count = std::clamp(settings.iterations, 0, 100);
  const double epsilon = std::clamp(settings.epsilon, 0.0, 10.0);
  iterations.squaredEpsilon = epsilon * epsilon;
  iterations.minEigenvalue = settings.minEigenvalue;
  iterations.useInitialFlow = settings.useInitialFlow;

  std::fill(found, found + count, static_cast<unsigned char>(1));
  WindowSampler sampler(kernel_, settings.window, buffers_);
  // Each point's place among the kept windows, found once for all levels.
  const int *slots = nullptr;
  if (cache_.begin(reuse.pyramid, sampler.kernel(), settings.window, maxLevel, count, reuse.keep)) {
    slots_.resize(count);
    for (std::size_t i = 0; i < count; ++i) slots_[i] = cache_.find(previous[i]);
    slots = slots_.data();
  }
#if defined(__x86_64__)
  if (sampler.kernel() == WindowKernel::kAvx2) {
    Avx2Window avx2(sampler.avx2Buffers(), settings.window);
    trackLevels(avx2, computed_, cache_, slots, iterations, previousLevels, nextLevels, maxLevel,
                previous, next, found, count);
    return;
  }
#endif
  SamplerWindow any{sampler};
  trackLevels(any, computed_, cache_, slots, iterations, previousLevels, nextLevels, maxLevel,
              previous, next, found, count);
}

}  // namespace tracker
