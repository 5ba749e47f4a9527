#include "tracker/image/sampled_window_cache.h"

#include <algorithm>
#include <cstring>

namespace tracker {
namespace {

// Twice the points at most kept, so that probes stay short.
constexpr std::size_t kTableSize = 2 * SampledWindowCache::kMaxPoints;
static_assert((kTableSize & (kTableSize - 1)) == 0, "the table size masks the hash");

std::uint64_t keyOf(const Feature::Point &point) {
  static_assert(sizeof(point.x) == 4, "points have float coordinates");
  std::uint32_t x, y;
  std::memcpy(&x, &point.x, sizeof x);
  std::memcpy(&y, &point.y, sizeof y);
  return static_cast<std::uint64_t>(x) << 32 | y;
}

// Multiplicative hashing: the top bits of the product mix every key bit.
std::size_t hashOf(std::uint64_t key) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & (kTableSize - 1);
}

}  // namespace

SampledWindowCache::SampledWindowCache() : table_(kTableSize, 0) {}

void SampledWindowCache::reset(std::uint64_t pyramid, WindowKernel kernel, int window, int levels) {
  pyramid_ = pyramid;
  kernel_ = kernel;
  window_ = window;
  levels_ = levels;
  // Rounded up to whole 32-byte lines, so that no window shares a line with
  // the next.
  stride_ = (WindowLayout(window).size + 15) / 16 * 16;
  count_ = 0;
  std::fill(table_.begin(), table_.end(), 0);
}

bool SampledWindowCache::begin(std::uint64_t pyramid, WindowKernel kernel, int window, int maxLevel,
                               std::size_t count, bool keep) {
  active_ = false;
  keep_ = keep;
  if (pyramid == 0) return false;
  const bool same = pyramid == pyramid_ && kernel == kernel_ && window == window_;
  if (!same) {
    if (!keep) return false;
    reset(pyramid, kernel, window, maxLevel + 1);
  }
  if (keep) {
    // Room for every point the call may add, made now: the slots handed out
    // must not move while the call uses them.
    const std::size_t points = std::min(kMaxPoints, count_ + count);
    const std::size_t perPoint = static_cast<std::size_t>(levels_);
    if (states_.size() < points * perPoint) states_.resize(points * perPoint);
    if (windows_.size() < points * perPoint * stride_) windows_.resize(points * perPoint * stride_);
    if (keys_.size() < points) keys_.resize(points);
  }
  active_ = true;
  return true;
}

int SampledWindowCache::find(const Feature::Point &point) {
  if (!active_) return -1;
  const std::uint64_t key = keyOf(point);
  for (std::size_t at = hashOf(key);; at = (at + 1) & (kTableSize - 1)) {
    const std::int32_t entry = table_[at];
    if (entry == 0) {
      if (!keep_ || count_ >= kMaxPoints || count_ >= keys_.size()) return -1;
      const std::size_t index = count_++;
      keys_[index] = key;
      table_[at] = static_cast<std::int32_t>(index + 1);
      const std::size_t first = index * static_cast<std::size_t>(levels_);
      std::fill(states_.begin() + static_cast<std::ptrdiff_t>(first),
                states_.begin() + static_cast<std::ptrdiff_t>(first + levels_), KeptWindowState{});
      return static_cast<int>(index);
    }
    if (keys_[static_cast<std::size_t>(entry - 1)] == key) return entry - 1;
  }
}

}  // namespace tracker
