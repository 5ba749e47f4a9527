#include "tracker/image/fast_corners.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <opencv2/core/hal/intrin.hpp>

#include "tracker/image/fast_corners_avx2.h"
#include "tracker/image/fast_corners_avx512.h"
#include "util/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tracker {
namespace {

constexpr int kCircle = 16;
// Pixels closer than this to the image border are not tested: their circle
// would leave the image.
constexpr int kRadius = 3;

// The circle, clockwise from the top; entries 0, 4, 8 and 12 are the compass
// points.
constexpr int kCircleX[kCircle] = {0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1};
constexpr int kCircleY[kCircle] = {-3, -3, -2, -1, 0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3};

struct CircleOffsets {
  int offset[kCircle];
};

// Whether the 16 bits, read around the circle, hold 9 contiguous ones.
inline bool hasArc(std::uint32_t bits) {
  const std::uint32_t m = bits | (bits << 16);  // the circle twice, so that arcs may wrap
  std::uint32_t run = m & (m >> 1);             // bit i: bits i..i+1 set
  run &= run >> 2;                              // i..i+3
  run &= run >> 4;                              // i..i+7
  run &= m >> 8;                                // i..i+8
  return run != 0;
}

// The largest over the 16 arcs of 9 of the arc's smallest value; `d` holds
// the circle's 16 values followed by its first 8 again.
inline int bestArcMinimum(const int *d) {
  int two[23], four[21], eight[17];
  for (int k = 0; k < 23; ++k) two[k] = std::min(d[k], d[k + 1]);
  for (int k = 0; k < 21; ++k) four[k] = std::min(two[k], two[k + 2]);
  for (int k = 0; k < 17; ++k) eight[k] = std::min(four[k], four[k + 4]);
  int best = std::min(eight[0], d[8]);
  for (int k = 1; k < kCircle; ++k) best = std::max(best, std::min(eight[k], d[k + 8]));
  return best;
}

#if CV_SIMD128
// bestArcMinimum() for sixteen pixels at once, from their 16 circle values.
inline cv::v_uint8x16 bestArcMinimum(const cv::v_uint8x16 *d) {
  cv::v_uint8x16 two[kCircle], four[kCircle];
  for (int k = 0; k < kCircle; ++k) two[k] = cv::v_min(d[k], d[(k + 1) % kCircle]);
  for (int k = 0; k < kCircle; ++k) four[k] = cv::v_min(two[k], two[(k + 2) % kCircle]);
  cv::v_uint8x16 best = cv::v_setzero_u8();
  for (int k = 0; k < kCircle; ++k) {
    const cv::v_uint8x16 eight = cv::v_min(four[k], four[(k + 4) % kCircle]);
    best = cv::v_max(best, cv::v_min(eight, d[(k + 8) % kCircle]));
  }
  return best;
}
#endif

// The score of a corner: it stays one for every threshold below the
// smallest difference of its best arc, so its score is that difference less
// one, on whichever side (brighter or darker) gives the larger.
inline int score(const unsigned char *p, const CircleOffsets &circle) {
  const int centre = p[0];
  int above[kCircle + 8], below[kCircle + 8];
  for (int k = 0; k < kCircle; ++k) {
    const int v = p[circle.offset[k]];
    above[k] = v - centre;
    below[k] = centre - v;
  }
  for (int k = 0; k < 8; ++k) {
    above[kCircle + k] = above[k];
    below[kCircle + k] = below[k];
  }
  return std::max(bestArcMinimum(above), bestArcMinimum(below)) - 1;
}

// The pixel's score if it is a corner at `threshold`, else 0.
inline int cornerScore(const unsigned char *p, const CircleOffsets &circle, int threshold) {
  const int centre = p[0];
  const int high = centre + threshold, low = centre - threshold;
  std::uint32_t brighter = 0, darker = 0;
  for (int k = 0; k < kCircle; ++k) {
    const int v = p[circle.offset[k]];
    brighter |= static_cast<std::uint32_t>(v > high) << k;
    darker |= static_cast<std::uint32_t>(v < low) << k;
  }
  if (!hasArc(brighter) && !hasArc(darker)) return 0;
  return score(p, circle);
}

// Any arc of 9 holds two neighbouring compass points: unless both of some
// neighbouring pair are brighter, or both darker, the pixel is no corner.
inline bool passesCompass(const unsigned char *p, int step, int threshold) {
  const int centre = p[0];
  const int high = centre + threshold, low = centre - threshold;
  const int top = p[-kRadius * step], right = p[kRadius], bottom = p[kRadius * step],
            left = p[-kRadius];
  const bool bright = ((top > high) | (bottom > high)) & ((right > high) | (left > high));
  const bool dark = ((top < low) | (bottom < low)) & ((right < low) | (left < low));
  return bright | dark;
}

#if CV_SIMD128
// The scores of the sixteen pixels from `p` into out[0 .. 15], left as they
// are (zero) where none passes the compass test. Sixteen pixels at a time
// through the compass test; where any passes, all sixteen take the full test.
// The saturated bounds keep the comparisons exact: a pixel is never brighter
// than 255 or darker than 0.
inline void scoreSixteen(const unsigned char *p, int step, const CircleOffsets &circle,
                         const cv::v_uint8x16 &t, unsigned char *out) {
  const cv::v_uint8x16 centre = cv::v_load(p);
  const cv::v_uint8x16 high = centre + t, low = centre - t;  // saturating
  const cv::v_uint8x16 top = cv::v_load(p - kRadius * step);
  const cv::v_uint8x16 bottom = cv::v_load(p + kRadius * step);
  const cv::v_uint8x16 right = cv::v_load(p + kRadius);
  const cv::v_uint8x16 left = cv::v_load(p - kRadius);
  const cv::v_uint8x16 bright = ((top > high) | (bottom > high)) & ((right > high) | (left > high));
  const cv::v_uint8x16 dark = ((top < low) | (bottom < low)) & ((right < low) | (left < low));
  if (cv::v_signmask(bright | dark) == 0) return;
  // The full test and the score for all sixteen at once. With differences
  // saturated at 0 the best arc's smallest difference on each side is
  // unchanged where it is positive and 0 elsewhere; the pixel is a corner
  // where the larger of the two exceeds the threshold.
  cv::v_uint8x16 brighter[kCircle], darker[kCircle];
  for (int k = 0; k < kCircle; ++k) {
    const cv::v_uint8x16 v = cv::v_load(p + circle.offset[k]);
    brighter[k] = v - centre;  // saturating
    darker[k] = centre - v;
  }
  const cv::v_uint8x16 best = cv::v_max(bestArcMinimum(brighter), bestArcMinimum(darker));
  const cv::v_uint8x16 corner = best > t;
  cv::v_store(out, (best - cv::v_setall_u8(1)) & corner);
}
#endif

// The scores of row y in columns [x0, x1] into scores[0 ..], which are zero
// on entry. The columns lie 3 or more from the border. With a mask the
// 64- and 32-pixel blocks may leave at zero the pixels that are neither open nor
// next to an open pixel: no kept corner reads their scores.
void scoreRow(const cv::Mat &image, const cv::Mat *mask, int y, int x0, int x1, int threshold,
              const CircleOffsets &circle, bool avx2, bool avx512, unsigned char *scores) {
  const unsigned char *row = image.ptr<unsigned char>(y);
  const int step = static_cast<int>(image.step);
  int x = x0;
#if defined(__x86_64__)
  // Each width takes what the one before leaves: a region too narrow for a
  // block of 64 tested pixels goes on in blocks of 32, then of 16.
  const unsigned char *open = mask != nullptr ? mask->ptr<unsigned char>(y) : nullptr;
  const std::ptrdiff_t openStep = mask != nullptr ? static_cast<std::ptrdiff_t>(mask->step) : 0;
  if (avx512) {
    x = scoreBlocksAvx512(row, step, circle.offset, threshold, x, x0, x1,
                          image.cols - 1 - kRadius - 63, open, openStep, scores);
  }
  if (avx2) {
    x = scoreBlocksAvx2(row, step, circle.offset, threshold, x, x0, x1,
                        image.cols - 1 - kRadius - 31, open, openStep, scores);
  }
#else
  (void)mask;
  (void)avx2;
  (void)avx512;
#endif
#if CV_SIMD128
  const cv::v_uint8x16 t = cv::v_setall_u8(static_cast<unsigned char>(threshold));
  for (; x + 15 <= x1; x += 16) scoreSixteen(row + x, step, circle, t, scores + (x - x0));
  // The columns left over (or a narrow region) as one more block of sixteen
  // tested pixels that holds them, reaching back or past the region: a
  // pixel's score depends on the image only, so the copied part is the same.
  const int lastStart = image.cols - 1 - kRadius - 15;
  const int start = std::min(x, lastStart);
  if (x <= x1 && start >= kRadius) {
    alignas(16) unsigned char block[16] = {};
    scoreSixteen(row + start, step, circle, t, block);
    std::memcpy(scores + (x - x0), block + (x - start), static_cast<std::size_t>(x1 - x + 1));
    return;
  }
#endif
  for (; x <= x1; ++x) {
    const unsigned char *p = row + x;
    if (!passesCompass(p, step, threshold)) continue;
    scores[x - x0] = static_cast<unsigned char>(cornerScore(p, circle, threshold));
  }
}

// Appends the corner at column c of the middle score row if its score is
// above all 8 neighbours' (a zero score never is) and the mask is open there.
inline void keepIfMaximum(const unsigned char *above, const unsigned char *middle,
                          const unsigned char *below, int c, int x, int row,
                          const unsigned char *open, std::vector<cv::KeyPoint> &keyPoints) {
  const int s = middle[c];
  if (s == 0) return;
  if (s > above[c - 1] && s > above[c] && s > above[c + 1] && s > middle[c - 1] &&
      s > middle[c + 1] && s > below[c - 1] && s > below[c] && s > below[c + 1]) {
    if (open != nullptr && open[x] == 0) return;
    keyPoints.emplace_back(cv::Point2f(static_cast<float>(x), static_cast<float>(row)), 7.f, -1.f,
                           static_cast<float>(s));
  }
}

// The strict local maxima of the middle of three score rows of `width`
// columns, in columns 1 .. width - 2, left to right; column c is image
// column x0 - 1 + c.
void keepMaxima(const unsigned char *above, const unsigned char *middle, const unsigned char *below,
                int width, int x0, int row, const unsigned char *open, bool avx512,
                std::vector<cv::KeyPoint> &keyPoints) {
  int c = 1;
#if defined(__x86_64__)
  // Blocks of 64 columns while they fit; the rest goes on below.
  if (avx512) {
    for (; c + 64 <= width - 1; c += 64) {
      std::uint64_t maxima = strictMaximaAvx512(above, middle, below, c);
      while (maxima != 0) {
        const int k = __builtin_ctzll(maxima);
        maxima &= maxima - 1;
        keepIfMaximum(above, middle, below, c + k, x0 - 1 + c + k, row, open, keyPoints);
      }
    }
  }
#else
  (void)avx512;
#endif
#if defined(__SSE2__)
  // Sixteen columns at a time: a score is a maximum where it exceeds the
  // largest of its neighbours, i.e. where their saturated difference is not
  // zero; most blocks have none.
  const auto load = [](const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  };
  const __m128i zero = _mm_setzero_si128();
  // The block of columns start .. start + 15, of which the first `skip` are
  // done already.
  const auto block = [&](int start, int skip) {
    const __m128i centre = load(middle + start);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(centre, zero)) == 0xffff) return;
    __m128i neighbours = _mm_max_epu8(load(middle + start - 1), load(middle + start + 1));
    neighbours =
        _mm_max_epu8(neighbours, _mm_max_epu8(load(above + start - 1), load(above + start)));
    neighbours =
        _mm_max_epu8(neighbours, _mm_max_epu8(load(above + start + 1), load(below + start - 1)));
    neighbours =
        _mm_max_epu8(neighbours, _mm_max_epu8(load(below + start), load(below + start + 1)));
    const __m128i notAbove = _mm_cmpeq_epi8(_mm_subs_epu8(centre, neighbours), zero);
    unsigned maxima = static_cast<unsigned>(~_mm_movemask_epi8(notAbove)) & 0xffffu;
    maxima &= ~((1u << skip) - 1u);
    while (maxima != 0) {
      const int k = __builtin_ctz(maxima);
      maxima &= maxima - 1;
      keepIfMaximum(above, middle, below, start + k, x0 - 1 + start + k, row, open, keyPoints);
    }
  };
  for (; c + 16 <= width - 1; c += 16) block(c, 0);
  // The columns left over as the last sixteen, when there are as many.
  if (c <= width - 2 && width >= 18) {
    block(width - 17, c - (width - 17));
    return;
  }
#endif
  for (; c <= width - 2; ++c) {
    keepIfMaximum(above, middle, below, c, x0 - 1 + c, row, open, keyPoints);
  }
}

}  // namespace

FastCorners::FastCorners(Kernel kernel)
    : avx2_(kernel != Kernel::kVector16 && util::cpuHasAvx2()),
      avx512_(kernel == Kernel::kFastest && util::cpuHasAvx512Bw()) {}

void FastCorners::detect(const cv::Mat &image, const cv::Rect &region, int threshold,
                         const cv::Mat *mask, std::vector<cv::KeyPoint> &keyPoints) {
  CV_Assert(image.type() == CV_8UC1);
  CV_Assert(mask == nullptr || (mask->type() == CV_8UC1 && mask->size() == image.size()));
  threshold = std::min(std::max(threshold, 0), 255);
  // The tested pixels, and of them those in the region.
  const int testX0 = kRadius, testX1 = image.cols - 1 - kRadius;
  const int testY0 = kRadius, testY1 = image.rows - 1 - kRadius;
  // The region's far edges in 64 bits: a region reaching past INT_MAX (or
  // with a negative size) must clamp, not wrap.
  const auto lastOf = [](int start, int size, int limit) {
    return static_cast<int>(std::min<std::int64_t>(std::int64_t{start} + size - 1, limit));
  };
  const int x0 = std::max(region.x, testX0), x1 = lastOf(region.x, region.width, testX1);
  const int y0 = std::max(region.y, testY0), y1 = lastOf(region.y, region.height, testY1);
  if (x0 > x1 || y0 > y1) return;

  CircleOffsets circle;
  const int step = static_cast<int>(image.step);
  for (int k = 0; k < kCircle; ++k) circle.offset[k] = kCircleY[k] * step + kCircleX[k];

  // Score rows span the region and one column on each side (column c of a
  // row is image column x0 - 1 + c); outside the tested pixels they stay 0,
  // as non-corners. Rows y - 1, y and y + 1 sit at y % 3.
  const int width = x1 - x0 + 3;
  scores_.resize(3 * static_cast<std::size_t>(width));
  const auto scoreRowAt = [&](int y) { return &scores_[static_cast<std::size_t>(y % 3) * width]; };
  const int scoreX0 = std::max(x0 - 1, testX0), scoreX1 = std::min(x1 + 1, testX1);

  for (int y = y0 - 1; y <= y1 + 1; ++y) {
    unsigned char *current = scoreRowAt(y);
    std::memset(current, 0, static_cast<std::size_t>(width));
    if (y >= testY0 && y <= testY1) {
      scoreRow(image, mask, y, scoreX0, scoreX1, threshold, circle, avx2_, avx512_,
               current + (scoreX0 - (x0 - 1)));
    }
    // Row y - 1 has both neighbours now: keep its strict local maxima.
    const int row = y - 1;
    if (row < y0) continue;
    const unsigned char *above = scoreRowAt(row - 1), *middle = scoreRowAt(row), *below = current;
    const unsigned char *open = mask != nullptr ? mask->ptr<unsigned char>(row) : nullptr;
    keepMaxima(above, middle, below, width, x0, row, open, avx512_, keyPoints);
  }
}

}  // namespace tracker
