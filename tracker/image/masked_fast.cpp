#include "tracker/image/masked_fast.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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
  // One pass over the mask rows. Within a row segment only the bytes that
  // could widen the tile's box are searched.
  for (int y = 0; y < mask.rows; ++y) {
    const unsigned char *row = mask.ptr<unsigned char>(y);
    Box *tileRow = &boxes_[static_cast<std::size_t>(y / kTileSize) * tileColumns_];
    for (int tx = 0; tx < tileColumns_; ++tx) {
      const int s0 = tx * kTileSize, s1 = std::min(s0 + kTileSize, mask.cols);
      if (!anyNonZero(row + s0, s1 - s0)) continue;
      Box &box = tileRow[tx];
      if (box.x1 < box.x0) {
        box = {s1, y, s0 - 1, y};
      } else {
        box.y1 = y;
      }
      int first = s0;
      while (first < box.x0 && row[first] == 0) ++first;
      box.x0 = std::min(box.x0, first);
      int last = s1 - 1;
      while (last > box.x1 && row[last] == 0) --last;
      box.x1 = std::max(box.x1, last);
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
