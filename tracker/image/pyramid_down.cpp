#include "tracker/image/pyramid_down.h"

#include "util/logging.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The horizontal pass for the leading outputs that fill whole vectors of
// eight; returns the outputs done. `padded` is the blurred row with its two
// mirrored entries in front. Every column gets its 1-4-6-4-1 sum (at most
// 256 x 255, which with the rounding term still fits 16 unsigned bits) and
// the even ones are kept.
int halveRow(const std::uint16_t *padded, int outputs, std::uint8_t *out) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i half = _mm_set1_epi16(128), even = _mm_set1_epi32(0xffff);
  const auto load = [](const std::uint16_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  };
  // Eight columns' rounded sums from `p`, the entry two before the first.
  const auto sums = [&](const std::uint16_t *p) {
    const __m128i outer = _mm_add_epi16(load(p), load(p + 4));
    const __m128i inner = _mm_slli_epi16(_mm_add_epi16(load(p + 1), load(p + 3)), 2);
    const __m128i centre = _mm_mullo_epi16(load(p + 2), _mm_set1_epi16(6));
    const __m128i total = _mm_add_epi16(_mm_add_epi16(outer, inner), centre);
    return _mm_and_si128(_mm_srli_epi16(_mm_add_epi16(total, half), 8), even);
  };
  // A step reads up to padded[2x + 19], inside the row's width + 4 entries
  // when 2x + 16 <= width: true while x + 8 < outputs, as 2 outputs <= width + 1.
  for (; x + 8 < outputs; x += 8) {
    const std::uint16_t *p = padded + 2 * x;
    const __m128i kept = _mm_packs_epi32(sums(p), sums(p + 8));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(kept, kept));
  }
#else
  (void)padded, (void)outputs, (void)out;
#endif
  return x;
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
    for (int x = halveRow(padded, size.width, out); x < size.width; ++x) {
      const std::uint16_t *p = padded + 2 * x;
      const std::uint32_t sum =
          static_cast<std::uint32_t>(p[0]) + p[4] + 4u * (p[1] + p[3]) + 6u * p[2];
      out[x] = static_cast<std::uint8_t>((sum + 128u) >> 8);
    }
  }
}

}  // namespace tracker
