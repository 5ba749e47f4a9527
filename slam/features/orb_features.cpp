#include "slam/features/orb_features.h"

#include <cmath>
#include <cstdlib>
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
  // 64 bits: many levels of a large image add up beyond 2^31 pixels.
  std::int64_t area = 0;
  for (const cv::Size &size : levelSizes) area += std::int64_t(size.width) * size.height;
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
  // First moments of the disc: m10 sums u * I, m01 sums v * I. Each row
  // pair v, -v is read as the 32 columns u = -16 .. 15 (the corner is at
  // least 19 pixels from the border), the columns outside the row's
  // half-width masked off, eight 16-bit columns at a time. Integer sums: any
  // order gives the same moments.
  struct Columns {
    alignas(16) std::int16_t u[32];
    alignas(16) std::int16_t distance[32];
    Columns() {
      for (int i = 0; i < 32; ++i) {
        u[i] = static_cast<std::int16_t>(i - 16);
        distance[i] = static_cast<std::int16_t>(std::abs(i - 16));
      }
    }
  };
  static const Columns columns;
  cv::v_int16x8 u[4], distance[4];
  for (int k = 0; k < 4; ++k) {
    u[k] = cv::v_load_aligned(columns.u + 8 * k);
    distance[k] = cv::v_load_aligned(columns.distance + 8 * k);
  }
  // The 32 pixels of a row from u = -16, as four vectors of eight.
  auto widen = [](const std::uint8_t *row, cv::v_int16x8 pixels[4]) {
    cv::v_uint16x8 a, b, c, d;
    cv::v_expand(cv::v_load(row - 16), a, b);
    cv::v_expand(cv::v_load(row), c, d);
    pixels[0] = cv::v_reinterpret_as_s16(a);
    pixels[1] = cv::v_reinterpret_as_s16(b);
    pixels[2] = cv::v_reinterpret_as_s16(c);
    pixels[3] = cv::v_reinterpret_as_s16(d);
  };

  cv::v_int32x4 m10 = cv::v_setzero_s32(), m01 = cv::v_setzero_s32();
  cv::v_int16x8 below[4], above[4];
  widen(centre, below);
  const cv::v_int16x8 halfPatch = cv::v_setall_s16(kHalfPatch);
  for (int k = 0; k < 4; ++k) m10 += cv::v_dotprod(below[k] & (distance[k] <= halfPatch), u[k]);
  for (int v = 1; v <= kHalfPatch; ++v) {
    widen(centre + v * step, below);
    widen(centre - v * step, above);
    const cv::v_int16x8 halfWidth = cv::v_setall_s16(static_cast<std::int16_t>(circle[v]));
    const cv::v_int16x8 weight = cv::v_setall_s16(static_cast<std::int16_t>(v));
    for (int k = 0; k < 4; ++k) {
      const cv::v_int16x8 inside = distance[k] <= halfWidth;
      // At most 2 * 255 and 255 in magnitude: no 16-bit overflow.
      m10 += cv::v_dotprod((below[k] + above[k]) & inside, u[k]);
      m01 += cv::v_dotprod((below[k] - above[k]) & inside, weight);
    }
  }
  return cv::fastAtan2(static_cast<float>(cv::v_reduce_sum(m01)),
                       static_cast<float>(cv::v_reduce_sum(m10)));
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
