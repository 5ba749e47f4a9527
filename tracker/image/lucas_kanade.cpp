#include "tracker/image/lucas_kanade.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

#include "tracker/image/lucas_kanade_window_avx2.h"
#include "tracker/image/lucas_kanade_window_avx512.h"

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
  float half = 0;  // from a window's corner to its centre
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
// Points the AVX2 path tracks at a time.
constexpr int kAvx2Group = 2;

// The AVX2 kernels called directly: the kernel is chosen once per track call
// rather than on every iteration.
struct Avx2Window {
  Avx2Window(const Avx2WindowBuffers &own, int window, bool pairs)
      : own(own), buffers(own), layout(window), pairs(pairs) {}
  Avx2WindowBuffers own;      // the sampler's own previous window
  Avx2WindowBuffers buffers;  // the previous window in use
  WindowLayout layout;
  bool pairs;  // two of the group's windows may be sampled or compared in one walk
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

// Points the sampler at the previous window that `kept` holds, if any: true
// with its matrix when that window is the one at (x, y) with weights `w`,
// else false with the kept state to fill once sampled (or null).
template <class Window>
bool keptMatrix(Window &sampler, const KeptWindow *kept, int x, int y, const BilinearWeights &w,
                GradientMatrix &matrix, KeptWindowState *&fill) {
  fill = nullptr;
  if (!kept) return false;
  sampler.usePrevious(kept->window);
  if (!kept->window) return false;
  KeptWindowState &state = *kept->state;
  if (state.holds(x, y, w)) {
    matrix = state.matrix;
    return true;
  }
  fill = &state;
  return false;
}

// Records that the kept window `fill` (if any) now holds the one at (x, y)
// with weights `w`, of gradient matrix `matrix`.
inline void keepMatrix(KeptWindowState *fill, int x, int y, const BilinearWeights &w,
                       const GradientMatrix &matrix) {
  if (!fill) return;
  fill->matrix = matrix;
  fill->x = x;
  fill->y = y;
  fill->weights = w;
  fill->filled = true;
}

// The gradient matrix of the previous window at (x, y) with weights `w`,
// which the sampler's mismatch then compares with: the kept one when `kept`
// holds that window, else sampled (into `kept` when there is one). A call
// that reuses nothing passes null and samples as if there were no cache.
template <class Window>
GradientMatrix previousWindow(Window &sampler, WindowGradients &computed, const KeptWindow *kept,
                              const LevelView &level, int x, int y, const BilinearWeights &w,
                              int window) {
  GradientMatrix matrix;
  KeptWindowState *fill;
  if (keptMatrix(sampler, kept, x, y, w, matrix, fill)) return matrix;
  matrix = sampleLevel(sampler, computed, level, x, y, w, window);
  keepMatrix(fill, x, y, w, matrix);
  return matrix;
}

// One point's iterations on one level, taken a step at a time so that
// those of a few points can run interleaved: each iteration waits for the
// mismatch of the one before, a chain of dependent steps that leaves the
// processor idle unless another point's chain fills the gaps.
struct LevelTrack {
  GradientMatrix g;
  float inverse = 0;
  Feature::Point moving;  // the window's top-left corner
  float lastX = 0, lastY = 0;
  int j = 0;  // iterations done
};

// A window's top-left pixel on a level and its weights.
struct NextWindow {
  int x = 0, y = 0;
  BilinearWeights weights;
};

// Where tracking a point on a level starts from `from` (level 0
// coordinates): `position` holds the result of the level above (or the
// initial guess) and gets this level's start, `at` the previous window.
// False when the point is lost here.
inline bool startWindow(const Iterations &settings, const LevelView &previous,
                        const Feature::Point &from, Feature::Point &position, int level,
                        int maxLevel, NextWindow &at) {
  const float scale = static_cast<float>(1.0 / (1 << level));
  Feature::Point corner{from.x * scale, from.y * scale};
  if (level < maxLevel) {
    position = {position.x * 2.f, position.y * 2.f};
  } else if (settings.useInitialFlow) {
    position = {position.x * scale, position.y * scale};
  } else {
    position = corner;
  }
  corner.x -= settings.half;
  corner.y -= settings.half;
  if (!windowOrigin(corner, settings.window, previous.cols, previous.rows, at.x, at.y)) {
    return false;
  }
  at.weights =
      bilinearWeights(corner.x - static_cast<float>(at.x), corner.y - static_cast<float>(at.y));
  return true;
}

// Starts the track from `position` with the previous window's gradient
// matrix `g`; false when the window is too flat.
inline bool startWith(const Iterations &settings, const GradientMatrix &g,
                      const Feature::Point &position, LevelTrack &track) {
  const int window = settings.window;
  const float half = settings.half;
  const float determinant = g.xx * g.yy - g.xy * g.xy;
  const float spread = (g.xx - g.yy) * (g.xx - g.yy) + 4.f * g.xy * g.xy;
  const float minEigenvalue =
      (g.yy + g.xx - std::sqrt(spread)) / static_cast<float>(2 * window * window);
  if (minEigenvalue < settings.minEigenvalue || determinant < FLT_EPSILON) return false;
  track.g = g;
  track.inverse = 1.f / determinant;
  track.moving = {position.x - half, position.y - half};
  track.lastX = track.lastY = 0;
  track.j = 0;
  return true;
}

// Starts tracking one point on one level (see startWindow). Returns false
// when the point is lost here.
template <class Window>
bool startLevel(Window &sampler, WindowGradients &computed, const KeptWindow *kept,
                const Iterations &settings, const LevelView &previous, const Feature::Point &from,
                Feature::Point &position, int level, int maxLevel, LevelTrack &track) {
  NextWindow at;
  if (!startWindow(settings, previous, from, position, level, maxLevel, at)) return false;
  const GradientMatrix g =
      previousWindow(sampler, computed, kept, previous, at.x, at.y, at.weights, settings.window);
  return startWith(settings, g, position, track);
}

// What an iteration left of a point's track on a level.
enum class Step { kGoesOn, kDone, kLost };

// Starts each of a group's points on a level (`kept` null, or the kept
// window of each).
template <class Window>
void startGroup(Window *samplers, WindowGradients &computed, const KeptWindow *kept,
                const Iterations &settings, const LevelView &previous, const Feature::Point *from,
                Feature::Point *positions, int level, int maxLevel, LevelTrack *tracks, Step *steps,
                int members) {
  for (int k = 0; k < members; ++k) {
    const bool started = startLevel(samplers[k], computed, kept ? &kept[k] : nullptr, settings,
                                    previous, from[k], positions[k], level, maxLevel, tracks[k]);
    steps[k] = started ? Step::kGoesOn : Step::kLost;
  }
}

#if defined(__x86_64__)
// The same for a group of AVX2 windows: when both of two points sample
// their previous windows from a level with gradients, the pair kernel
// samples both in one walk, the same bits.
void startGroup(Avx2Window *samplers, WindowGradients &computed, const KeptWindow *kept,
                const Iterations &settings, const LevelView &previous, const Feature::Point *from,
                Feature::Point *positions, int level, int maxLevel, LevelTrack *tracks, Step *steps,
                int members) {
  if (members != 2 || !samplers[0].pairs || !previous.gradients) {
    startGroup<Avx2Window>(samplers, computed, kept, settings, previous, from, positions, level,
                           maxLevel, tracks, steps, members);
    return;
  }
  NextWindow at[2];
  GradientMatrix g[2];
  KeptWindowState *fill[2];
  bool inside[2], sample[2];
  for (int k = 0; k < 2; ++k) {
    inside[k] = startWindow(settings, previous, from[k], positions[k], level, maxLevel, at[k]);
    sample[k] = inside[k] && !keptMatrix(samplers[k], kept ? &kept[k] : nullptr, at[k].x, at[k].y,
                                         at[k].weights, g[k], fill[k]);
  }
  if (sample[0] && sample[1]) {
    samplePairAvx512(previous, {at[0].x, at[0].y, at[0].weights, &samplers[0].buffers},
                     {at[1].x, at[1].y, at[1].weights, &samplers[1].buffers}, g[0], g[1]);
  } else {
    for (int k = 0; k < 2; ++k) {
      if (sample[k]) g[k] = samplers[k].sample(previous, at[k].x, at[k].y, at[k].weights);
    }
  }
  for (int k = 0; k < 2; ++k) {
    if (sample[k]) keepMatrix(fill[k], at[k].x, at[k].y, at[k].weights, g[k]);
    const bool started = inside[k] && startWith(settings, g[k], positions[k], tracks[k]);
    steps[k] = started ? Step::kGoesOn : Step::kLost;
  }
}
#endif

// The window of a started track's next iteration, or false with how the
// track ended in `ended`.
inline bool nextWindow(const Iterations &settings, const LevelView &next, const LevelTrack &track,
                       NextWindow &at, Step &ended) {
  if (track.j >= settings.count) {
    ended = Step::kDone;
    return false;
  }
  const Feature::Point &moving = track.moving;
  if (!windowOrigin(moving, settings.window, next.cols, next.rows, at.x, at.y)) {
    ended = Step::kLost;
    return false;
  }
  at.weights =
      bilinearWeights(moving.x - static_cast<float>(at.x), moving.y - static_cast<float>(at.y));
  return true;
}

// The rest of an iteration once its window's mismatch `b` is known;
// `position` gets the window's centre.
inline Step moveBy(const Iterations &settings, const Mismatch &b, LevelTrack &track,
                   Feature::Point &position) {
  const float half = settings.half;
  Feature::Point &moving = track.moving;
  const GradientMatrix &g = track.g;
  const float dx = (g.xy * b.y - g.yy * b.x) * track.inverse;
  const float dy = (g.xy * b.x - g.xx * b.y) * track.inverse;
  moving.x += dx;
  moving.y += dy;
  position = {moving.x + half, moving.y + half};
  const double squaredStep = static_cast<double>(dx) * static_cast<double>(dx) +
                             static_cast<double>(dy) * static_cast<double>(dy);
  if (squaredStep <= settings.squaredEpsilon) return Step::kDone;
  // Stepping back and forth over the minimum: settle half way.
  if (track.j > 0 && std::abs(dx + track.lastX) < 0.01 && std::abs(dy + track.lastY) < 0.01) {
    position.x -= dx * 0.5f;
    position.y -= dy * 0.5f;
    return Step::kDone;
  }
  track.lastX = dx;
  track.lastY = dy;
  ++track.j;
  return Step::kGoesOn;
}

// One iteration of a started track; `position` gets the window's centre.
template <class Window>
Step stepLevel(Window &sampler, const Iterations &settings, const LevelView &next,
               LevelTrack &track, Feature::Point &position) {
  NextWindow at;
  Step ended;
  if (!nextWindow(settings, next, track, at, ended)) return ended;
  return moveBy(settings, sampler.mismatch(next, at.x, at.y, at.weights), track, position);
}

// One iteration of each of a group's tracks that goes on.
template <class Window>
void stepGroup(Window *samplers, const Iterations &settings, const LevelView &next,
               LevelTrack *tracks, Step *steps, Feature::Point *positions, int members) {
  for (int k = 0; k < members; ++k) {
    if (steps[k] == Step::kGoesOn) {
      steps[k] = stepLevel(samplers[k], settings, next, tracks[k], positions[k]);
    }
  }
}

#if defined(__x86_64__)
// The same for a group of AVX2 windows: while both of two tracks go on, the
// pair kernel takes both mismatches in one walk, the same bits.
void stepGroup(Avx2Window *samplers, const Iterations &settings, const LevelView &next,
               LevelTrack *tracks, Step *steps, Feature::Point *positions, int members) {
  if (members != 2 || !samplers[0].pairs || steps[0] != Step::kGoesOn ||
      steps[1] != Step::kGoesOn) {
    stepGroup<Avx2Window>(samplers, settings, next, tracks, steps, positions, members);
    return;
  }
  NextWindow at[2];
  const bool ready[2] = {nextWindow(settings, next, tracks[0], at[0], steps[0]),
                         nextWindow(settings, next, tracks[1], at[1], steps[1])};
  Mismatch b[2];
  if (ready[0] && ready[1]) {
    mismatchPairAvx512(next, {at[0].x, at[0].y, at[0].weights, &samplers[0].buffers},
                       {at[1].x, at[1].y, at[1].weights, &samplers[1].buffers}, b[0], b[1]);
  } else {
    for (int k = 0; k < 2; ++k) {
      if (ready[k]) b[k] = samplers[k].mismatch(next, at[k].x, at[k].y, at[k].weights);
    }
  }
  for (int k = 0; k < 2; ++k) {
    if (ready[k]) steps[k] = moveBy(settings, b[k], tracks[k], positions[k]);
  }
}
#endif

// Asks for the rows of `level` that the window at `corner` (its top-left
// corner in level pixels) reads, ahead of their use.
inline void prefetchWindow(const LevelView &level, const Feature::Point &corner, int window) {
  int x, y;
  if (!windowOrigin(corner, window, level.cols, level.rows, x, y)) return;
  const std::uint8_t *image = level.image + y * level.imageStep + x;
  for (int row = 0; row <= window; ++row, image += level.imageStep) {
    __builtin_prefetch(image);
    __builtin_prefetch(image + window);
  }
  if (!level.gradients) return;
  const std::int16_t *gradients = level.gradients + y * level.gradientStep + 2 * x;
  for (int row = 0; row <= window; ++row, gradients += level.gradientStep) {
    __builtin_prefetch(gradients);
    __builtin_prefetch(gradients + 2 * window);
  }
}

// Every point on every level, coarsest first, `Group` consecutive points at
// a time with their iterations interleaved, each with its own window
// (`samplers[k]` for the group's k-th point). Each point's arithmetic is
// that of tracking it alone.
template <int Group, class Window>
void trackLevels(Window *samplers, WindowGradients &computed, SampledWindowCache &cache,
                 const int *slots, const Iterations &settings,
                 const std::vector<cv::Mat> &previousLevels, const std::vector<cv::Mat> &nextLevels,
                 int maxLevel, const Feature::Point *previous, Feature::Point *next,
                 unsigned char *found, std::size_t count) {
  for (int level = maxLevel; level >= 0; --level) {
    const std::size_t at = 2 * static_cast<std::size_t>(level);
    const LevelView from = levelView(previousLevels[at], previousLevels[at + 1], settings.window);
    const LevelView to = levelView(nextLevels[at], nextLevels[at + 1], settings.window);
    const float scale = static_cast<float>(1.0 / (1 << level));
    for (std::size_t first = 0; first < count; first += Group) {
      const int members = static_cast<int>(std::min<std::size_t>(Group, count - first));
      // The next group's windows, read while this group iterates.
      for (std::size_t i = first + Group; i < std::min(count, first + 2 * Group); ++i) {
        prefetchWindow(
            from, {previous[i].x * scale - settings.half, previous[i].y * scale - settings.half},
            settings.window);
        if (level < maxLevel) {
          prefetchWindow(to, {next[i].x * 2.f - settings.half, next[i].y * 2.f - settings.half},
                         settings.window);
        }
      }
      LevelTrack tracks[Group];
      Step steps[Group];
      KeptWindow kept[Group];
      for (int k = 0; slots && k < members; ++k) kept[k] = cache.slot(slots[first + k], level);
      startGroup(samplers, computed, slots ? kept : nullptr, settings, from, previous + first,
                 next + first, level, maxLevel, tracks, steps, members);
      for (bool any = true; any;) {
        stepGroup(samplers, settings, to, tracks, steps, next + first, members);
        any = std::any_of(steps, steps + members, [](Step s) { return s == Step::kGoesOn; });
      }
      // A point lost on a coarser level is tried again on the finer ones.
      if (level == 0) {
        for (int k = 0; k < members; ++k) {
          if (steps[k] == Step::kLost) found[first + k] = 0;
        }
      }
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
  iterations.half = static_cast<float>(settings.window - 1) * 0.5f;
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
    // The group's other points sample into windows of their own.
    WindowSampler second(kernel_, settings.window, secondBuffers_);
    // The fastest kernel takes two windows at once where it can.
    const bool pairs = kernel_ == WindowKernel::kFastest && pairAvx512Fits(settings.window);
    Avx2Window avx2[kAvx2Group] = {{sampler.avx2Buffers(), settings.window, pairs},
                                   {second.avx2Buffers(), settings.window, pairs}};
    trackLevels<kAvx2Group>(avx2, computed_, cache_, slots, iterations, previousLevels, nextLevels,
                            maxLevel, previous, next, found, count);
    return;
  }
#endif
  SamplerWindow any{sampler};
  trackLevels<1>(&any, computed_, cache_, slots, iterations, previousLevels, nextLevels, maxLevel,
                 previous, next, found, count);
}

}  // namespace tracker
