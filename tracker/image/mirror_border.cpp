/*
 * Checks the region's type, the border and the room around it, hands borders as wide as the region
 * or wider to the library, and otherwise works in two passes. Each row's ends are filled by a
 * portable or AVX2 kernel picked at run time. Whole rows, ends included, are then copied above and
 * below. The row pass must run first, or the corners would copy stale bytes.
 */
#include "tracker/image/mirror_border.h"

#include <cstring>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>

#include "util/cpu_features.h"

namespace tracker {

// Since border < cols, every byte read lies inside the row. For example, with cols 4 and border 2,
// row[-2] = row[2] and last[2] = row[1].
void mirrorRowEnds(std::uint8_t *first, std::size_t step, int rows, int cols, int border) {
  for (int y = 0; y < rows; ++y) {
    std::uint8_t *row = first + static_cast<std::size_t>(y) * step;
    std::uint8_t *last = row + cols - 1;
    for (int j = 1; j <= border; ++j) {
      row[-j] = row[j];
      last[j] = last[-j];
    }
  }
}

void mirrorBorder(const cv::Mat &region, int border) {
  if (region.type() != CV_8UC1) {
    throw std::invalid_argument("mirrorBorder: needs an 8-bit grey image");
  }
  if (border < 0) {
    throw std::invalid_argument("mirrorBorder: negative border " + std::to_string(border));
  }
  if (border == 0 || region.empty()) return;
  cv::Size whole;
  cv::Point offset;
  // Gives the parent's size and the region's offset in it, from which the room on each side
  // follows.
  region.locateROI(whole, offset);
  if (offset.x < border || offset.y < border || whole.width - offset.x - region.cols < border ||
      whole.height - offset.y - region.rows < border) {
    throw std::invalid_argument("mirrorBorder: no room for a border of " + std::to_string(border) +
                                " pixels around the image");
  }
  // Mirrored more than once: the library's index arithmetic, unchanged.
  if (border >= region.cols || border >= region.rows) {
    // A header over the same bytes, grown by the border, so the library writes in place; the
    // isolated flag keeps it reading only the region.
    cv::Mat padded = region;
    padded.adjustROI(border, border, border, border);
    cv::copyMakeBorder(region, padded, border, border, border, border,
                       cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
    return;
  }
  const std::size_t step = region.step[0];
  std::uint8_t *first = region.data;
#if defined(__x86_64__)
  const auto rowEnds = util::cpuHasAvx2() ? &mirrorRowEndsAvx2 : &mirrorRowEnds;
#else
  const auto rowEnds = &mirrorRowEnds;
#endif
  // The row ends span cols + 2 * border bytes per row, which the row copies below take in whole.
  rowEnds(first, step, region.rows, region.cols, border);
  // Row -i is row i and row rows - 1 + i is row rows - 1 - i, border
  // included, so the corners are mirrored both ways.
  const std::size_t length = static_cast<std::size_t>(region.cols) + 2 * border;
  std::uint8_t *top = first - border;
  std::uint8_t *bottom = top + static_cast<std::size_t>(region.rows - 1) * step;
  for (int i = 1; i <= border; ++i) {
    const std::size_t shift = static_cast<std::size_t>(i) * step;
    std::memcpy(top - shift, top + shift, length);
    std::memcpy(bottom + shift, bottom - shift, length);
  }
}

}  // namespace tracker
