#include "tracker/image/masked_fast.h"

#include <algorithm>
#include <cstdint>

#include "util/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tracker {
namespace {

// Above this share of the image the runs with their margins cost about as
// much as one pass over the whole image.
constexpr double kWholeImageShare = 0.5;

// One bit per byte of the n (at most 32) bytes from `segment`, set where the
// byte is open.
[[gnu::always_inline]] inline std::uint32_t openBits(const unsigned char *segment, int n) {
#if defined(__SSE2__)
  static_assert(MaskedFast::kTileSize == 32, "a whole tile row is two vectors");
  if (n == 32) {
    const __m128i zero = _mm_setzero_si128();
    const auto closed = [&](int offset) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(segment + offset));
      return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    };
    return ~(closed(0) | (closed(16) << 16));
  }
#endif
  std::uint32_t bits = 0;
  int i = 0;
#if defined(__SSE2__)
  // A last tile of 16 columns or more (a width of 752 leaves 16): its first
  // 16 bytes as one vector.
  if (n >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(segment));
    bits = ~static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) &
           0xffffu;
    i = 16;
  }
#endif
  for (; i < n; ++i) bits |= static_cast<std::uint32_t>(segment[i] != 0) << i;
  return bits;
}

}  // namespace

MaskedFast::MaskedFast(int threshold, FastCorners::Kernel kernel)
    : threshold_(threshold),
      avx2_(kernel != FastCorners::Kernel::kVector16 && util::cpuHasAvx2()),
      fast_(kernel) {}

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
  scans_.resize(static_cast<std::size_t>(tileColumns_));
  const std::size_t step = mask.step;
  // Tile by tile, its rows in turn (a strip of 32 rows stays in the cache):
  // the union of the rows' open bits gives the box's columns (lowest and
  // highest bit), the first and last row with any bit its rows. The state
  // stays in registers and the rows update it without branches.
  for (int ty = 0; ty < tileRows_; ++ty) {
    const int y0 = ty * kTileSize, y1 = std::min(y0 + kTileSize, mask.rows);
    const unsigned char *strip = mask.ptr<unsigned char>(y0);
    int tx = 0;
#if defined(__x86_64__)
    if (avx2_) {
      tx = mask.cols / kTileSize;
      scanTilesAvx2(strip, step, y0, y1, tx, scans_.data());
    }
#endif
    for (; tx < tileColumns_; ++tx) {
      const int s0 = tx * kTileSize, n = std::min(kTileSize, mask.cols - s0);
      const unsigned char *segment = strip + s0;
      TileScan scan{0, 0, 0};
      // The test for a whole tile row is taken out of the row loop.
      const auto scanRows = [&](auto bitsOf) {
        for (int y = y0; y < y1; ++y, segment += step) {
          const std::uint32_t bits = bitsOf(segment);
          scan.first = scan.open == 0 && bits != 0 ? y : scan.first;
          scan.last = bits != 0 ? y : scan.last;
          scan.open |= bits;
        }
      };
      if (n == kTileSize) {
        scanRows([](const unsigned char *p) { return openBits(p, kTileSize); });
      } else {
        scanRows([n](const unsigned char *p) { return openBits(p, n); });
      }
      scans_[static_cast<std::size_t>(tx)] = scan;
    }
    Box *tileRow = &boxes_[static_cast<std::size_t>(ty) * tileColumns_];
    for (tx = 0; tx < tileColumns_; ++tx) {
      const TileScan &scan = scans_[static_cast<std::size_t>(tx)];
      if (scan.open == 0) continue;
      const int s0 = tx * kTileSize;
      tileRow[tx] = {s0 + __builtin_ctz(scan.open), scan.first, s0 + 31 - __builtin_clz(scan.open),
                     scan.last};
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
