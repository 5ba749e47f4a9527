#include "tracker/image/feature_detector_mask.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tracker {
namespace {

// Copies the n bytes from `source` to `target` (apart). Rows split into a
// few dozen spans of some tens of bytes each: a library call per span costs
// more than its stores. Overlapping stores cover the tail.
inline void copySpan(unsigned char *target, const unsigned char *source, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const auto load = [](const unsigned char *p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    };
    for (std::size_t i = 0; i + 16 < n; i += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(target + i), load(source + i));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(target + n - 16), load(source + n - 16));
    return;
  }
#endif
  if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, source, 8);
    std::memcpy(&tail, source + n - 8, 8);
    std::memcpy(target, &head, 8);
    std::memcpy(target + n - 8, &tail, 8);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) target[i] = source[i];
}

// Zeroes the n bytes from p, as copySpan() copies.
inline void zeroSpan(unsigned char *p, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t i = 0; i + 16 < n; i += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(p + i), zero);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + n - 16), zero);
    return;
  }
#endif
  if (n >= 8) {
    const std::uint64_t zero = 0;
    std::memcpy(p, &zero, 8);
    std::memcpy(p + n - 8, &zero, 8);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) p[i] = 0;
}

}  // namespace

void DetectionMask::build(const cv::Mat &base, const std::vector<Feature::Point> &points,
                          int radius, cv::Mat &mask) {
  CV_Assert(base.type() == CV_8UC1);
  mask.create(base.size(), base.type());
  const int width = base.cols, height = base.rows;
  blocks_.clear();
  for (const Feature::Point &point : points) {
    // Points on or beyond the border (and non-finite ones) close nothing.
    if (!(point.x > 0 && point.x < width && point.y > 0 && point.y < height)) continue;
    const int x = static_cast<int>(point.x), y = static_cast<int>(point.y);
    const int row0 = std::max(y - radius, 0), row1 = std::min(y + radius, height - 1);
    const int column0 = std::max(x - radius, 0), column1 = std::min(x + radius, width - 1);
    if (row1 <= row0 || column1 <= column0) continue;
    blocks_.push_back({row0, row1, column0, column1});
  }
  firstStarting_.assign(static_cast<std::size_t>(height), -1);
  nextStarting_.resize(blocks_.size());
  for (std::size_t k = 0; k < blocks_.size(); ++k) {
    int &first = firstStarting_[static_cast<std::size_t>(blocks_[k].row0)];
    nextStarting_[k] = first;
    first = static_cast<int>(k);
  }
  active_.clear();
  for (int y = 0; y < height; ++y) {
    // Blocks ending before this row leave; those starting here join in
    // column order.
    active_.erase(
        std::remove_if(active_.begin(), active_.end(), [&](int k) { return blocks_[k].row1 <= y; }),
        active_.end());
    for (int k = firstStarting_[static_cast<std::size_t>(y)]; k >= 0; k = nextStarting_[k]) {
      const int column0 = blocks_[k].column0;
      const auto at = std::upper_bound(active_.begin(), active_.end(), column0,
                                       [&](int c, int j) { return c < blocks_[j].column0; });
      active_.insert(at, k);
    }
    const unsigned char *baseRow = base.ptr<unsigned char>(y);
    unsigned char *row = mask.ptr<unsigned char>(y);
    // Columns [0, done) are written.
    int done = 0;
    for (std::size_t i = 0; i < active_.size();) {
      const int start = blocks_[active_[i]].column0;
      int end = blocks_[active_[i]].column1;
      // Blocks that overlap or touch the run extend it.
      for (++i; i < active_.size() && blocks_[active_[i]].column0 <= end; ++i) {
        end = std::max(end, blocks_[active_[i]].column1);
      }
      copySpan(row + done, baseRow + done, static_cast<std::size_t>(start - done));
      zeroSpan(row + start, static_cast<std::size_t>(end - start));
      done = end;
    }
    copySpan(row + done, baseRow + done, static_cast<std::size_t>(width - done));
  }
}

}  // namespace tracker
