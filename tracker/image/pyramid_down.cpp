#include "tracker/image/pyramid_down.h"

#include "tracker/image/pyramid_down_rows.h"
#include "util/cpu_features.h"
#include "util/logging.h"

namespace tracker {

void halveRow(const std::uint8_t *const rows[5], int width, std::uint16_t *padded, int outputs,
              std::uint8_t *out) {
  blurColumns(rows, width, padded);
  halveColumns(padded, 0, outputs, out);
}

cv::Size halvedSize(cv::Size size) { return {(size.width + 1) / 2, (size.height + 1) / 2}; }

void halveImage(const cv::Mat &source, cv::Mat &destination, std::vector<std::uint16_t> &scratch) {
  ORVANDEL_CHECK(source.type() == CV_8UC1 && source.cols >= 1 && source.rows >= 1);
  const cv::Size size = halvedSize(source.size());
  if (destination.size() != size || destination.type() != CV_8UC1) {
    destination.create(size, CV_8UC1);
  }
  ORVANDEL_CHECK(destination.data != source.data);
  const int width = source.cols, height = source.rows;
  // One row's vertical sums, width + 4 entries: in column order with two
  // mirrored entries on either side (halveRow), or split into the even and
  // odd columns with their mirrored ends (halveRowAvx2).
  scratch.resize(static_cast<std::size_t>(width + 4));
#if defined(__x86_64__)
  const auto row = util::cpuHasAvx2() ? &halveRowAvx2 : &halveRow;
#else
  const auto row = &halveRow;
#endif
  for (int y = 0; y < size.height; ++y) {
    const std::uint8_t *rows[5];
    for (int k = 0; k < 5; ++k) {
      rows[k] = source.ptr<std::uint8_t>(mirrorIndex(2 * y + k - 2, height));
    }
    row(rows, width, scratch.data(), size.width, destination.ptr<std::uint8_t>(y));
  }
}

}  // namespace tracker
