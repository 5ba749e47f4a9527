#include "slam/features/orb_features.h"

#include <cmath>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "slam/features/orb_pattern.h"

namespace slam {
namespace {

constexpr int kHalfPatch = 15;
// The rotated pattern reaches about 18.4 pixels from the centre; one more for
// rounding.
constexpr int kBorder = 19;

// Pixel of a coordinate: the nearest integer, halves rounded up.
int roundedPixel(float value) { return static_cast<int>(std::floor(value + 0.5)); }

}  // namespace

OrbCircle orbCircleHalfWidths() {
  OrbCircle halfWidths{};
  // Rows 0 .. 11 from the circle itself ...
  const int lastDirectRow = 11;
  for (int v = 0; v <= lastDirectRow; ++v) {
    halfWidths[v] =
        static_cast<int>(std::lround(std::sqrt(double(kHalfPatch * kHalfPatch - v * v))));
  }
  // ... and rows 15 down to 11 mirrored from the columns, so that the disc is
  // the same after swapping rows and columns (its orientation has no bias).
  for (int v = kHalfPatch, c = 0; v >= lastDirectRow; --v) {
    while (halfWidths[c] == halfWidths[c + 1]) ++c;
    halfWidths[v] = c;
    ++c;
  }
  return halfWidths;
}

bool orbCornerInside(float x, float y, int width, int height) {
  const int column = roundedPixel(x), row = roundedPixel(y);
  return column >= kBorder && column <= width - kBorder - 1 && row >= kBorder &&
         row <= height - kBorder - 1;
}

std::vector<int> orbLevelBudgets(std::uint32_t total, const std::vector<cv::Size> &levelSizes) {
  std::vector<int> budgets(levelSizes.size(), 0);
  if (levelSizes.empty()) return budgets;
  std::int32_t area = 0;
  for (const cv::Size &size : levelSizes) area += size.width * size.height;
  if (area <= 0) {
    budgets[0] = static_cast<int>(total);
    return budgets;
  }
  const float perPixel = static_cast<float>(total) / static_cast<float>(area);
  std::int64_t assigned = 0;
  for (std::size_t level = levelSizes.size() - 1; level >= 1; --level) {
    const float share = static_cast<float>(levelSizes[level].width) * perPixel *
                        static_cast<float>(levelSizes[level].height);
    budgets[level] = static_cast<int>(share);
    assigned += budgets[level];
  }
  budgets[0] = static_cast<int>(static_cast<std::int64_t>(total) - assigned);
  return budgets;
}

float orbAngle(const cv::Mat &level, float x, float y, const OrbCircle &circle) {
  const int step = static_cast<int>(level.step1());
  const std::uint8_t *centre = level.ptr<std::uint8_t>(roundedPixel(y)) + roundedPixel(x);
  // First moments of the disc: m10 sums u * I, m01 sums v * I.
  int m10 = 0, m01 = 0;
  for (int u = -kHalfPatch; u <= kHalfPatch; ++u) m10 += u * centre[u];
  for (int v = 1; v <= kHalfPatch; ++v) {
    const int halfWidth = circle[v];
    int rowDifference = 0;
    for (int u = -halfWidth; u <= halfWidth; ++u) {
      const int below = centre[u + v * step], above = centre[u - v * step];
      rowDifference += below - above;
      m10 += u * (below + above);
    }
    m01 += v * rowDifference;
  }
  return cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10));
}

void orbDescriptor(const cv::Mat &blurred, float x, float y, float angle,
                   std::uint8_t descriptor[32]) {
  // The pattern's coordinates as floats, point by point (x of points 4k ..
  // 4k + 3, then their y), made once.
  struct Pattern {
    alignas(16) float xs[512];
    alignas(16) float ys[512];
    Pattern() {
      for (int pair = 0; pair < 256; ++pair) {
        for (int end = 0; end < 2; ++end) {
          xs[2 * pair + end] = kOrbBitPattern31[pair][2 * end];
          ys[2 * pair + end] = kOrbBitPattern31[pair][2 * end + 1];
        }
      }
    }
  };
  static const Pattern pattern;

  const int step = static_cast<int>(blurred.step1());
  const std::uint8_t *centre = blurred.ptr<std::uint8_t>(roundedPixel(y)) + roundedPixel(x);
  const float radians = angle * 0.017453292f;
  const float a = std::cos(radians), b = std::sin(radians);
  // Offsets of the 512 rotated pattern points: row round(px b + py a),
  // column round(px a - py b), each product and sum in single precision and
  // rounded to nearest (halves to even), four at a time.
  alignas(16) int offsets[512];
  const cv::v_float32x4 va = cv::v_setall_f32(a), vb = cv::v_setall_f32(b);
  const cv::v_int32x4 vstep = cv::v_setall_s32(step);
  for (int i = 0; i < 512; i += 4) {
    const cv::v_float32x4 px = cv::v_load_aligned(pattern.xs + i);
    const cv::v_float32x4 py = cv::v_load_aligned(pattern.ys + i);
    const cv::v_int32x4 column = cv::v_round(px * va - py * vb);
    const cv::v_int32x4 row = cv::v_round(px * vb + py * va);
    cv::v_store_aligned(offsets + i, row * vstep + column);
  }
  // Bit k of byte i: the first point of pair 8i + k is darker than the second.
  for (int i = 0; i < 32; ++i) {
    const int *pairOffsets = offsets + 16 * i;
    unsigned byte = 0;
    for (int k = 0; k < 8; ++k) {
      byte |= unsigned(centre[pairOffsets[2 * k]] < centre[pairOffsets[2 * k + 1]]) << k;
    }
    descriptor[i] = static_cast<std::uint8_t>(byte);
  }
}

cv::Mat orbBlur(const cv::Mat &level, cv::Mat &buffer) {
  // The kernel's radius; the blur of the region reads the border pixels
  // themselves, which reflect the level as the border mode would.
  constexpr int kPad = 3;
  cv::copyMakeBorder(level, buffer, kPad, kPad, kPad, kPad, cv::BORDER_REFLECT_101);
  cv::Mat region = buffer(cv::Rect(kPad, kPad, level.cols, level.rows));
  cv::GaussianBlur(region, region, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
  return region;
}

}  // namespace slam
