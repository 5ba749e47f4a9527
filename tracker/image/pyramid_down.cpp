#include "tracker/image/pyramid_down.h"

#include "util/logging.h"

namespace tracker {
namespace {

// The index `p` of a row or column outside [0, length) mirrored back inside
// without repeating the edge (…, 2, 1 | 0, 1, 2, …); a length of 1 maps
// everything to 0.
int mirrorIndex(int p, int length) {
  if (length == 1) return 0;
  while (p < 0 || p >= length) p = p < 0 ? -p : 2 * (length - 1) - p;
  return p;
}

// Vertical 1-4-6-4-1 sums of five source rows, at most 16 x 255: they fit
// 16 bits. A plain loop the compiler vectorises.
void blurColumns(const std::uint8_t *r0, const std::uint8_t *r1, const std::uint8_t *r2,
                 const std::uint8_t *r3, const std::uint8_t *r4, int width, std::uint16_t *out) {
  for (int x = 0; x < width; ++x) {
    out[x] = static_cast<std::uint16_t>(r0[x] + r4[x] + 4 * (r1[x] + r3[x]) + 6 * r2[x]);
  }
}

}  // namespace

cv::Size halvedSize(cv::Size size) { return {(size.width + 1) / 2, (size.height + 1) / 2}; }

void halveImage(const cv::Mat &source, cv::Mat &destination, std::vector<std::uint16_t> &scratch) {
  ORVANDEL_CHECK(source.type() == CV_8UC1 && source.cols >= 1 && source.rows >= 1);
  const cv::Size size = halvedSize(source.size());
  if (destination.size() != size || destination.type() != CV_8UC1) {
    destination.create(size, CV_8UC1);
  }
  ORVANDEL_CHECK(destination.data != source.data);
  const int width = source.cols, height = source.rows;
  // The blurred row with two mirrored entries on either side.
  constexpr int kPad = 2;
  scratch.resize(static_cast<std::size_t>(width + 2 * kPad));
  std::uint16_t *padded = scratch.data();
  std::uint16_t *row = padded + kPad;
  for (int y = 0; y < size.height; ++y) {
    const auto sourceRow = [&](int offset) {
      return source.ptr<std::uint8_t>(mirrorIndex(2 * y + offset, height));
    };
    blurColumns(sourceRow(-2), sourceRow(-1), sourceRow(0), sourceRow(1), sourceRow(2), width, row);
    for (int p = 1; p <= kPad; ++p) {
      row[-p] = row[mirrorIndex(-p, width)];
      row[width - 1 + p] = row[mirrorIndex(width - 1 + p, width)];
    }
    std::uint8_t *out = destination.ptr<std::uint8_t>(y);
    // Output x is centred on row[2x], i.e. padded[2x + 2]; the total is at
    // most 256 x 255, so the rounded shift never exceeds 255.
    for (int x = 0; x < size.width; ++x) {
      const std::uint16_t *p = padded + 2 * x;
      const std::uint32_t sum =
          static_cast<std::uint32_t>(p[0]) + p[4] + 4u * (p[1] + p[3]) + 6u * p[2];
      out[x] = static_cast<std::uint8_t>((sum + 128u) >> 8);
    }
  }
}

}  // namespace tracker
