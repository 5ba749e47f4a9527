#include "tracker/image/mirror_border.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>

#include "util/cpu_features.h"

namespace tracker {
namespace {

// A buffer of noise with a `cols` x `rows` region at (left, top): stale bytes
// in the border to be overwritten, and bytes past the border (when the room
// exceeds it) that must stay as they are.
struct Bordered {
  cv::Mat whole;
  cv::Mat region;
};

Bordered noiseBuffer(int cols, int rows, int left, int top, int right, int bottom, int seed) {
  Bordered b;
  b.whole.create(rows + top + bottom, cols + left + right, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(b.whole, cv::RNG::UNIFORM, 0, 256);
  b.region = b.whole(cv::Rect(left, top, cols, rows));
  return b;
}

// What the image library writes for the region's border (the call the
// pyramid made before).
void libraryBorder(const cv::Mat &region, int border) {
  cv::Mat padded = region;
  padded.adjustROI(border, border, border, border);
  cv::copyMakeBorder(region, padded, border, border, border, border,
                     cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
}

bool sameBytes(const cv::Mat &a, const cv::Mat &b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
  }
  return true;
}

// Every size from 1x1 to 40x40 and the camera size, every border from 1 to
// 31, with exactly the border's room and with more room on uneven sides:
// the same bytes as the library everywhere in the buffer.
TEST(MirrorBorder, SameBytesAsTheLibrary) {
  int seed = 0;
  auto check = [&seed](int cols, int rows, int border) {
    for (int extra = 0; extra < 2; ++extra) {
      const int left = border + 3 * extra, top = border + extra;
      const int right = border + 5 * extra, bottom = border + 2 * extra;
      ++seed;
      Bordered ours = noiseBuffer(cols, rows, left, top, right, bottom, seed);
      Bordered library = noiseBuffer(cols, rows, left, top, right, bottom, seed);
      mirrorBorder(ours.region, border);
      libraryBorder(library.region, border);
      ASSERT_TRUE(sameBytes(ours.whole, library.whole))
          << cols << "x" << rows << " border " << border << " extra room " << extra;
    }
  };
  for (int border = 1; border <= 31; ++border) {
    for (int rows = 1; rows <= 40; ++rows) {
      for (int cols = 1; cols <= 40; ++cols) check(cols, rows, border);
    }
    check(752, 480, border);
  }
}

// The row kernels on their own, portable and AVX2, against the library for
// the shapes mirrorBorder gives them (border narrower than the row), wide
// and narrow rows, borders on either side of 16.
TEST(MirrorBorder, RowKernelsAgree) {
  using Kernel = void (*)(std::uint8_t *, std::size_t, int, int, int);
  std::vector<std::pair<Kernel, std::string>> kernels = {{&mirrorRowEnds, "portable"}};
#if defined(__x86_64__)
  if (util::cpuHasAvx2()) kernels.push_back({&mirrorRowEndsAvx2, "avx2"});
#endif
  for (const auto &[kernel, name] : kernels) {
    for (int border = 1; border <= 40; ++border) {
      for (int cols = border + 1; cols <= border + 40; ++cols) {
        const int rows = 3;
        Bordered ours = noiseBuffer(cols, rows, border, 0, border, 0, cols * 64 + border);
        Bordered library = noiseBuffer(cols, rows, border, 0, border, 0, cols * 64 + border);
        kernel(ours.region.data, ours.region.step[0], rows, cols, border);
        cv::Mat whole = library.whole;
        for (int y = 0; y < rows; ++y) {
          cv::Mat row = library.region.row(y);
          cv::Mat padded = whole.row(y);
          cv::copyMakeBorder(row, padded, 0, 0, border, border,
                             cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
        }
        ASSERT_TRUE(sameBytes(ours.whole, library.whole))
            << name << " " << cols << " columns, border " << border;
      }
    }
  }
}

// The mirror written out for a small image: the edge pixel is not repeated,
// and the corners take the pixel mirrored across both edges.
TEST(MirrorBorder, MirrorsWithoutRepeatingTheEdge) {
  Bordered b = noiseBuffer(4, 3, 2, 2, 2, 2, 1);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x)
      b.region.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(10 * y + x);
  }
  mirrorBorder(b.region, 2);
  const std::uint8_t expected[7][8] = {
      {22, 21, 20, 21, 22, 23, 22, 21}, {12, 11, 10, 11, 12, 13, 12, 11},
      {2, 1, 0, 1, 2, 3, 2, 1},         {12, 11, 10, 11, 12, 13, 12, 11},
      {22, 21, 20, 21, 22, 23, 22, 21}, {12, 11, 10, 11, 12, 13, 12, 11},
      {2, 1, 0, 1, 2, 3, 2, 1}};
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 8; ++x) {
      EXPECT_EQ(b.whole.at<std::uint8_t>(y, x), expected[y][x]) << "row " << y << " column " << x;
    }
  }
}

TEST(MirrorBorder, RefusesMissingRoomAndOtherTypes) {
  Bordered b = noiseBuffer(20, 20, 3, 3, 3, 2, 2);
  EXPECT_THROW(mirrorBorder(b.region, 3), std::invalid_argument);  // 2 rows below
  EXPECT_NO_THROW(mirrorBorder(b.region, 2));
  cv::Mat packed(20, 20, CV_8UC1, cv::Scalar(0));
  EXPECT_THROW(mirrorBorder(packed, 1), std::invalid_argument);
  cv::Mat wide(30, 30, CV_16SC1, cv::Scalar(0));
  EXPECT_THROW(mirrorBorder(wide(cv::Rect(5, 5, 20, 20)), 2), std::invalid_argument);
  EXPECT_THROW(mirrorBorder(b.region, -1), std::invalid_argument);
}

}  // namespace
}  // namespace tracker
