/*
 * Halves an 8-bit grey image by the 5-tap Gaussian pyramid step. On x86-64 it chooses at run time
 * a whole-image AVX-512BW or AVX2 kernel when the processor has it and the row is wide enough.
 * Otherwise it makes each output row from five mirrored source rows through a scratch row. The
 * caller owns the scratch vector and reuses it across calls.
 */
#include "tracker/image/pyramid_down.h"

#include "tracker/image/pyramid_down_image_avx2.h"
#include "tracker/image/pyramid_down_image_avx512.h"
#include "tracker/image/pyramid_down_rows.h"
#include "util/cpu_features.h"
#include "util/logging.h"

namespace tracker {

void halveRow(const std::uint8_t *const rows[5], int width, std::uint16_t *padded, int outputs,
              std::uint8_t *out) {
  blurColumns(rows, width, padded);
  halveColumns(padded, 0, outputs, out);
}

// Rounds up, so width 5 gives 3 and width 1 gives 1.
cv::Size halvedSize(cv::Size size) { return {(size.width + 1) / 2, (size.height + 1) / 2}; }

void halveImage(const cv::Mat &source, cv::Mat &destination, std::vector<std::uint16_t> &scratch) {
  ORVANDEL_CHECK(source.type() == CV_8UC1 && source.cols >= 1 && source.rows >= 1);
  const cv::Size size = halvedSize(source.size());
  if (destination.size() != size || destination.type() != CV_8UC1) {
    destination.create(size, CV_8UC1);
  }
  // Only the start pointers are compared: destination rows are written while source rows are still
  // being read.
  ORVANDEL_CHECK(destination.data != source.data);
  const int width = source.cols, height = source.rows;
#if defined(__x86_64__)
  // AVX-512 wins when both apply. A width of 50 takes AVX2 (at least 35 but below 67), and a width
  // of 20 takes the row path.
  const bool avx512 = util::cpuHasAvx512Bw() && width >= kHalveImageAvx512MinWidth;
  if (avx512 || (util::cpuHasAvx2() && width >= kHalveImageAvx2MinWidth)) {
    // Grown only: the levels of a pyramid come in shrinking widths.
    if (scratch.size() < static_cast<std::size_t>(width + 1)) {
      scratch.resize(static_cast<std::size_t>(width + 1));
    }
    const auto kernel = avx512 ? &halveImageAvx512 : &halveImageAvx2;
    kernel(source.ptr<std::uint8_t>(0), source.step[0], width, height,
           destination.ptr<std::uint8_t>(0), destination.step[0], scratch.data());
    return;
  }
#endif
  // One row's vertical sums, width + 4 entries: in column order with two
  // mirrored entries on either side.
  scratch.resize(static_cast<std::size_t>(width + 4));
  for (int y = 0; y < size.height; ++y) {
    const std::uint8_t *rows[5];
    for (int k = 0; k < 5; ++k) {
      // Output row y is centred on source row 2y. For y = 0 the taps -2 to 2 mirror to rows 2, 1,
      // 0, 1, 2.
      rows[k] = source.ptr<std::uint8_t>(mirrorIndex(2 * y + k - 2, height));
    }
    halveRow(rows, width, scratch.data(), size.width, destination.ptr<std::uint8_t>(y));
  }
}

}  // namespace tracker
