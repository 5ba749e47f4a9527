#include "tracker/image/masked_fast.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tracker {
namespace {

// Above this share of the image the runs with their margins cost about as
// much as one pass over the whole image.
constexpr double kWholeImageShare = 0.5;

// Whether any of the n bytes is not zero, eight at a time.
bool anyNonZero(const unsigned char *bytes, int n) {
  std::uint64_t any = 0;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof(word));
    any |= word;
  }
  for (; i < n; ++i) any |= bytes[i];
  return any != 0;
}

// The first and last open byte of a tile's row segment [s0, s1) as offsets
// from s0; false if none is open.
bool openSpan(const unsigned char *segment, int n, int &first, int &last) {
#if defined(__SSE2__)
  static_assert(MaskedFast::kTileSize == 32, "a whole tile row is two vectors");
  if (n == 32) {
    // One bit per byte, set where the byte is open.
    const __m128i zero = _mm_setzero_si128();
    const auto closed = [&](int offset) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(segment + offset));
      return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    };
    const std::uint32_t open = ~(closed(0) | (closed(16) << 16));
    if (open == 0) return false;
    first = __builtin_ctz(open);
    last = 31 - __builtin_clz(open);
    return true;
  }
#endif
  if (!anyNonZero(segment, n)) return false;
  first = 0;
  while (segment[first] == 0) ++first;
  last = n - 1;
  while (segment[last] == 0) --last;
  return true;
}

}  // namespace

void MaskedFast::detect(const cv::Mat &image, const cv::Mat &mask,
                        std::vector<cv::KeyPoint> &keyPoints) {
  keyPoints.clear();
  if (image.empty()) return;
  if (mask.empty()) {
    fast_.detect(image, threshold_, keyPoints);
    return;
  }
  CV_Assert(mask.type() == CV_8UC1 && mask.size() == image.size());
  const int width = image.cols, height = image.rows;
  findOpenBoxes(mask);
  collectRuns();
  double area = 0.0;
  for (const Box &run : runs_) {
    const int w = std::min(run.x1 + 1 + kMargin, width) - std::max(run.x0 - kMargin, 0);
    const int h = std::min(run.y1 + 1 + kMargin, height) - std::max(run.y0 - kMargin, 0);
    area += static_cast<double>(w) * h;
  }
  if (area > kWholeImageShare * width * height) {
    detectWhole(image, mask, keyPoints);
    return;
  }
  for (const Box &run : runs_) {
    const cv::Rect box(run.x0, run.y0, run.x1 - run.x0 + 1, run.y1 - run.y0 + 1);
    fast_.detect(image, box, threshold_, &mask, keyPoints);
  }
  // Row order, as the whole-image pass emits them; positions are unique.
  std::sort(keyPoints.begin(), keyPoints.end(), [](const cv::KeyPoint &a, const cv::KeyPoint &b) {
    return a.pt.y < b.pt.y || (a.pt.y == b.pt.y && a.pt.x < b.pt.x);
  });
}

void MaskedFast::detectWhole(const cv::Mat &image, const cv::Mat &mask,
                             std::vector<cv::KeyPoint> &keyPoints) {
  fast_.detect(image, cv::Rect(0, 0, image.cols, image.rows), threshold_, &mask, keyPoints);
}

void MaskedFast::findOpenBoxes(const cv::Mat &mask) {
  tileColumns_ = (mask.cols + kTileSize - 1) / kTileSize;
  tileRows_ = (mask.rows + kTileSize - 1) / kTileSize;
  boxes_.assign(static_cast<std::size_t>(tileColumns_) * tileRows_, Box{0, 0, -1, -1});
  // One pass over the mask rows; each tile's row segment gives its first and
  // last open byte.
  for (int y = 0; y < mask.rows; ++y) {
    const unsigned char *row = mask.ptr<unsigned char>(y);
    Box *tileRow = &boxes_[static_cast<std::size_t>(y / kTileSize) * tileColumns_];
    for (int tx = 0; tx < tileColumns_; ++tx) {
      const int s0 = tx * kTileSize, s1 = std::min(s0 + kTileSize, mask.cols);
      int first = 0, last = 0;
      if (!openSpan(row + s0, s1 - s0, first, last)) continue;
      Box &box = tileRow[tx];
      if (box.x1 < box.x0) {
        box = {s1, y, s0 - 1, y};
      } else {
        box.y1 = y;
      }
      box.x0 = std::min(box.x0, s0 + first);
      box.x1 = std::max(box.x1, s0 + last);
    }
  }
}

void MaskedFast::collectRuns() {
  runs_.clear();
  for (int ty = 0; ty < tileRows_; ++ty) {
    bool open = false;
    Box run{0, 0, -1, -1};
    for (int tx = 0; tx < tileColumns_; ++tx) {
      const Box &box = boxes_[static_cast<std::size_t>(ty) * tileColumns_ + tx];
      if (box.x1 < box.x0) continue;
      // Boxes whose margins would overlap are joined: one search over
      // the union costs less than two over the shared margins.
      if (open && box.x0 - run.x1 <= 2 * kMargin + 1) {
        run.x1 = box.x1;
        run.y0 = std::min(run.y0, box.y0);
        run.y1 = std::max(run.y1, box.y1);
        continue;
      }
      if (open) runs_.push_back(run);
      run = box;
      open = true;
    }
    if (open) runs_.push_back(run);
  }
}

}  // namespace tracker
