#include "tracker/image/feature_detector_mask.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tracker/image/feature_detector_mask_avx2.h"
#include "util/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tracker {
namespace {

// Adds `delta` to counts[c .. column1 - 1].
inline void addToCounts(std::uint16_t *counts, int c, int column1, int delta) {
#if defined(__SSE2__)
  const __m128i step = _mm_set1_epi16(static_cast<short>(delta));
  for (; c + 8 <= column1; c += 8) {
    __m128i *p = reinterpret_cast<__m128i *>(counts + c);
    _mm_storeu_si128(p, _mm_add_epi16(_mm_loadu_si128(p), step));
  }
#endif
  for (; c < column1; ++c) counts[c] = static_cast<std::uint16_t>(counts[c] + delta);
}

// row[c] = base[c] where counts[c] is 0, else 0, for c in [c, width).
inline void maskedRow(const unsigned char *base, const std::uint16_t *counts, int c, int width,
                      unsigned char *row) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; c + 16 <= width; c += 16) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(counts + c));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(counts + c + 8));
    // All ones where the count is 0; the packing keeps 0 and -1 as they are.
    const __m128i open = _mm_packs_epi16(_mm_cmpeq_epi16(low, zero), _mm_cmpeq_epi16(high, zero));
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + c));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(row + c), _mm_and_si128(pixels, open));
  }
#endif
  for (; c < width; ++c) row[c] = counts[c] == 0 ? base[c] : 0;
}

}  // namespace

DetectionMask::DetectionMask(Kernel kernel)
    : avx2_(kernel == Kernel::kFastest && util::cpuHasAvx2()) {}

void DetectionMask::addToCounts(int column0, int column1, int delta) {
  int c = column0;
#if defined(__x86_64__)
  if (avx2_) c = addToCountsAvx2(counts_.data(), column0, column1, delta);
#endif
  tracker::addToCounts(counts_.data(), c, column1, delta);
}

void DetectionMask::maskedRow(const unsigned char *base, int width, unsigned char *row) const {
  int c = 0;
#if defined(__x86_64__)
  if (avx2_) c = maskedRowAvx2(base, counts_.data(), width, row);
#endif
  tracker::maskedRow(base, counts_.data(), c, width, row);
}

void DetectionMask::build(const cv::Mat &base, const std::vector<Feature::Point> &points,
                          int radius, cv::Mat &mask) {
  CV_Assert(base.type() == CV_8UC1);
  mask.create(base.size(), base.type());
  const int width = base.cols, height = base.rows;
  // A radius of the image's larger side already reaches every edge from any
  // point inside, and a negative one closes nothing, as 0 does: bounded so,
  // the blocks stay the same and y + radius cannot overflow.
  radius = std::clamp(radius, 0, std::max(width, height));
  // Per row the blocks that start there and those that end before it.
  starting_.assign(static_cast<std::size_t>(height) + 1, -1);
  ending_.assign(static_cast<std::size_t>(height) + 1, -1);
  blocks_.clear();
  for (const Feature::Point &point : points) {
    // Points on or beyond the border (and non-finite ones) close nothing.
    if (!(point.x > 0 && point.x < width && point.y > 0 && point.y < height)) continue;
    const int x = static_cast<int>(point.x), y = static_cast<int>(point.y);
    const int row0 = std::max(y - radius, 0), row1 = std::min(y + radius, height - 1);
    const int column0 = std::max(x - radius, 0), column1 = std::min(x + radius, width - 1);
    if (row1 <= row0 || column1 <= column0) continue;
    const int k = static_cast<int>(blocks_.size());
    blocks_.push_back({row0, row1, column0, column1, starting_[static_cast<std::size_t>(row0)],
                       ending_[static_cast<std::size_t>(row1)]});
    starting_[static_cast<std::size_t>(row0)] = k;
    ending_[static_cast<std::size_t>(row1)] = k;
  }
  // The counts have 16 bits: with 65536 blocks or more one could wrap to 0
  // and open a closed pixel, so so many blocks are closed one by one instead.
  if (blocks_.size() > 65535) {
    base.copyTo(mask);
    for (const Block &block : blocks_) {
      for (int y = block.row0; y < block.row1; ++y) {
        std::memset(mask.ptr<unsigned char>(y) + block.column0, 0,
                    static_cast<std::size_t>(block.column1 - block.column0));
      }
    }
    return;
  }
  counts_.assign(static_cast<std::size_t>(width), 0);
  for (int y = 0; y < height; ++y) {
    for (int k = ending_[static_cast<std::size_t>(y)]; k >= 0; k = blocks_[k].nextEnding) {
      addToCounts(blocks_[k].column0, blocks_[k].column1, -1);
    }
    for (int k = starting_[static_cast<std::size_t>(y)]; k >= 0; k = blocks_[k].nextStarting) {
      addToCounts(blocks_[k].column0, blocks_[k].column1, 1);
    }
    maskedRow(base.ptr<unsigned char>(y), width, mask.ptr<unsigned char>(y));
  }
}

}  // namespace tracker
