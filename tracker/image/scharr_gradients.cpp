/*
 * Computes the Scharr x and y gradients of an 8-bit grey image into a two-channel 16-bit matrix.
 * On x86-64 it hands the whole image to the AVX-512 kernel if the processor has AVX-512BW and the
 * image is at least 34 columns wide, else to the AVX2 kernel if AVX2 is present and the width is
 * at least 18. Otherwise it filters row by row through scharrRow, using mirrored neighbour rows.
 * The caller's scratch vector holds the work rows. zeroBorder clears a frame around a region of a
 * larger matrix.
 */
#include "tracker/image/scharr_gradients.h"

#include <cstring>

#include "tracker/image/scharr_image_avx2.h"
#include "tracker/image/scharr_image_avx512.h"
#include "tracker/image/scharr_rows.h"
#include "util/cpu_features.h"
#include "util/logging.h"

namespace tracker {

void scharrRow(const std::uint8_t *above, const std::uint8_t *centre, const std::uint8_t *below,
               int width, std::int16_t *smooth, std::int16_t *difference, std::int16_t *out) {
  // The column pass fills smooth and difference for columns 0 to width - 1, and scharrRest reads
  // them, so this order is required.
  scharrColumnsFrom(above, centre, below, 0, width, smooth, difference);
  scharrRest(smooth, difference, 0, width, out);
}

void scharrGradients(const cv::Mat &image, cv::Mat &gradients, std::vector<std::int16_t> &scratch) {
  ORVANDEL_CHECK(image.type() == CV_8UC1 && image.cols >= 1 && image.rows >= 1);
  if (gradients.size() != image.size() || gradients.type() != CV_16SC2) {
    gradients.create(image.size(), CV_16SC2);
  }
  const int width = image.cols, height = image.rows;
#if defined(__x86_64__)
  const bool avx512 = util::cpuHasAvx512Bw() && width >= kScharrImageAvx512MinWidth;
  if (avx512 || (util::cpuHasAvx2() && width >= kScharrImageAvx2MinWidth)) {
    // Grown only: the levels of a pyramid come in shrinking widths.
    if (scratch.size() < 6 * static_cast<std::size_t>(width)) {
      // 6 x width is the work area both kernels require.
      scratch.resize(6 * static_cast<std::size_t>(width));
    }
    const auto kernel = avx512 ? &scharrImageAvx512 : &scharrImageAvx2;
    kernel(image.ptr<std::uint8_t>(0), image.step[0], width, height, gradients.ptr<std::int16_t>(0),
           gradients.step[0], scratch.data());
    return;
  }
#endif
  // Two rows, each with one mirrored entry on either side.
  const int stride = width + 2;
  scratch.resize(2 * static_cast<std::size_t>(stride));
  // The offset of 1 leaves a slot for the mirrored entry before column 0. For width 4, stride is
  // 6, smooth starts at index 1 and difference at index 7.
  std::int16_t *smooth = scratch.data() + 1;
  std::int16_t *difference = smooth + stride;
  for (int y = 0; y < height; ++y) {
    scharrRow(image.ptr<std::uint8_t>(mirroredBefore(y, height)), image.ptr<std::uint8_t>(y),
              image.ptr<std::uint8_t>(mirroredAfter(y, height)), width, smooth, difference,
              gradients.ptr<std::int16_t>(y));
  }
}

void zeroBorder(const cv::Mat &region, int border) {
  if (border <= 0) return;
  cv::Mat whole = region;
  // adjustROI stops at the parent's edges, so the check fails when the parent lacks `border`
  // pixels on any side.
  whole.adjustROI(border, border, border, border);
  ORVANDEL_CHECK(whole.rows == region.rows + 2 * border && whole.cols == region.cols + 2 * border);
  const std::size_t pixel = whole.elemSize();
  const std::size_t side = pixel * static_cast<std::size_t>(border);
  const std::size_t full = pixel * static_cast<std::size_t>(whole.cols);
  for (int y = 0; y < whole.rows; ++y) {
    std::uint8_t *row = whole.ptr<std::uint8_t>(y);
    // Full rows above and below the region are cleared. Rows beside it are cleared only on their
    // sides; for CV_16SC2 with border 2, each side is 8 bytes.
    if (y < border || y >= border + region.rows) {
      std::memset(row, 0, full);
    } else {
      std::memset(row, 0, side);
      std::memset(row + full - side, 0, side);
    }
  }
}

}  // namespace tracker
