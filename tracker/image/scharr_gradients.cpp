#include "tracker/image/scharr_gradients.h"

#include <cstring>

#include "util/logging.h"

namespace tracker {
namespace {

// The neighbouring row or column of an edge, mirrored without repeating the
// edge; a single row or column is its own neighbour.
int mirroredBefore(int p, int length) { return p > 0 ? p - 1 : (length > 1 ? 1 : 0); }
int mirroredAfter(int p, int length) {
  return p < length - 1 ? p + 1 : (length > 1 ? length - 2 : 0);
}

// Vertical passes of three rows: `smooth` the 3-10-3 sums (at most 16 x 255)
// and `difference` the central differences. Plain loops the compiler
// vectorises.
void filterColumns(const std::uint8_t *above, const std::uint8_t *centre, const std::uint8_t *below,
                   int width, std::int16_t *smooth, std::int16_t *difference) {
  for (int x = 0; x < width; ++x) {
    smooth[x] = static_cast<std::int16_t>((above[x] + below[x]) * 3 + centre[x] * 10);
    difference[x] = static_cast<std::int16_t>(below[x] - above[x]);
  }
}

}  // namespace

void scharrGradients(const cv::Mat &image, cv::Mat &gradients, std::vector<std::int16_t> &scratch) {
  ORVANDEL_CHECK(image.type() == CV_8UC1 && image.cols >= 1 && image.rows >= 1);
  if (gradients.size() != image.size() || gradients.type() != CV_16SC2) {
    gradients.create(image.size(), CV_16SC2);
  }
  const int width = image.cols, height = image.rows;
  // Two rows, each with one mirrored entry on either side.
  const int stride = width + 2;
  scratch.resize(2 * static_cast<std::size_t>(stride));
  std::int16_t *smooth = scratch.data() + 1;
  std::int16_t *difference = smooth + stride;
  for (int y = 0; y < height; ++y) {
    filterColumns(image.ptr<std::uint8_t>(mirroredBefore(y, height)), image.ptr<std::uint8_t>(y),
                  image.ptr<std::uint8_t>(mirroredAfter(y, height)), width, smooth, difference);
    smooth[-1] = smooth[mirroredBefore(0, width)];
    smooth[width] = smooth[mirroredAfter(width - 1, width)];
    difference[-1] = difference[mirroredBefore(0, width)];
    difference[width] = difference[mirroredAfter(width - 1, width)];
    std::int16_t *out = gradients.ptr<std::int16_t>(y);
    for (int x = 0; x < width; ++x) {
      out[2 * x] = static_cast<std::int16_t>(smooth[x + 1] - smooth[x - 1]);
      out[2 * x + 1] = static_cast<std::int16_t>((difference[x + 1] + difference[x - 1]) * 3 +
                                                 difference[x] * 10);
    }
  }
}

void zeroBorder(const cv::Mat &region, int border) {
  if (border <= 0) return;
  cv::Mat whole = region;
  whole.adjustROI(border, border, border, border);
  ORVANDEL_CHECK(whole.rows == region.rows + 2 * border && whole.cols == region.cols + 2 * border);
  const std::size_t pixel = whole.elemSize();
  const std::size_t side = pixel * static_cast<std::size_t>(border);
  const std::size_t full = pixel * static_cast<std::size_t>(whole.cols);
  for (int y = 0; y < whole.rows; ++y) {
    std::uint8_t *row = whole.ptr<std::uint8_t>(y);
    if (y < border || y >= border + region.rows) {
      std::memset(row, 0, full);
    } else {
      std::memset(row, 0, side);
      std::memset(row + full - side, 0, side);
    }
  }
}

}  // namespace tracker
