#include "tracker/image/scharr_image_avx2.h"

#include "tracker/image/scharr_rows.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)
#define ORVANDEL_AVX2 __attribute__((target("avx2")))

namespace {

// h and q (see scharr_image_avx2.h) of the 16 columns of one row from `p`.
struct ScharrRowTerms {
  __m256i h, q;
};

// The filter weights 3 and 10 in every lane, hidden from the compiler: it
// would otherwise turn each multiplication into two or three shifts and
// adds, more instructions for the same lanes.
struct ScharrWeights {
  __m256i three, ten;
};

ORVANDEL_AVX2 inline ScharrWeights scharrWeights() {
  ScharrWeights weights{_mm256_set1_epi16(3), _mm256_set1_epi16(10)};
  __asm__("" : "+x"(weights.three), "+x"(weights.ten));
  return weights;
}

// The 16 bytes from p, widened to 16 bits.
ORVANDEL_AVX2 inline __m256i widenScharrRow(const std::uint8_t *p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Reads the columns from p - 1 to p + 16. Every term is at most 16 x 255 in
// size: it fits 16 bits.
ORVANDEL_AVX2 inline ScharrRowTerms scharrRowTerms(const std::uint8_t *p, const ScharrWeights &w) {
  const __m256i left = widenScharrRow(p - 1), centre = widenScharrRow(p),
                right = widenScharrRow(p + 1);
  return {_mm256_sub_epi16(right, left),
          _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(left, right), w.three),
                           _mm256_mullo_epi16(centre, w.ten))};
}

// The gradients of 16 pixels from the terms of the rows above, at and below
// them, stored interleaved x, y.
ORVANDEL_AVX2 inline void storeScharrGradients(const ScharrRowTerms &above,
                                               const ScharrRowTerms &centre,
                                               const ScharrRowTerms &below, const ScharrWeights &w,
                                               std::int16_t *out) {
  const __m256i gx =
      _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(above.h, below.h), w.three),
                       _mm256_mullo_epi16(centre.h, w.ten));
  const __m256i gy = _mm256_sub_epi16(below.q, above.q);
  // Pixels 0-3 and 8-11 interleaved in `low`, 4-7 and 12-15 in `high`; the
  // lane swaps put them in order.
  const __m256i low = _mm256_unpacklo_epi16(gx, gy), high = _mm256_unpackhi_epi16(gx, gy);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permute2x128_si256(low, high, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 16),
                      _mm256_permute2x128_si256(low, high, 0x31));
}

struct ScharrPlane {
  const std::uint8_t *pixels;
  std::size_t step;
  int width, height;
  std::int16_t *gradients;
  std::size_t gradientStep;

  // Row y of the image, y from -1 to height, the two outside mirrored.
  const std::uint8_t *row(int y) const {
    const int inside =
        y < 0 ? mirroredBefore(0, height) : (y >= height ? mirroredAfter(height - 1, height) : y);
    return pixels + step * static_cast<std::size_t>(inside);
  }
  std::int16_t *gradientRow(int y) const {
    return reinterpret_cast<std::int16_t *>(reinterpret_cast<std::uint8_t *>(gradients) +
                                            gradientStep * static_cast<std::size_t>(y));
  }
};

// The 16 columns from x, walking down the rows with the terms of three rows
// in registers.
ORVANDEL_AVX2 void scharrStrip(const ScharrPlane &image, int x) {
  const ScharrWeights w = scharrWeights();
  ScharrRowTerms t0 = scharrRowTerms(image.row(-1) + x, w),
                 t1 = scharrRowTerms(image.row(0) + x, w), t2;
  const std::size_t step = image.step, outStep = image.gradientStep / sizeof(std::int16_t);
  const std::uint8_t *below = image.row(1) + x;
  std::int16_t *out = image.gradientRow(0) + 2 * x;
  // Three rows a step, the register roles rotating with them, while the row
  // below is inside the image; then the rest one by one.
  int y = 0;
  for (; y + 3 <= image.height - 1; y += 3) {
    t2 = scharrRowTerms(below, w);
    storeScharrGradients(t0, t1, t2, w, out);
    t0 = scharrRowTerms(below + step, w);
    storeScharrGradients(t1, t2, t0, w, out + outStep);
    t1 = scharrRowTerms(below + 2 * step, w);
    storeScharrGradients(t2, t0, t1, w, out + 2 * outStep);
    below += 3 * step;
    out += 3 * outStep;
  }
  for (; y < image.height; ++y) {
    t2 = scharrRowTerms(image.row(y + 1) + x, w);
    storeScharrGradients(t0, t1, t2, w, out);
    t0 = t1;
    t1 = t2;
    out += outStep;
  }
}

// The first and last columns. Their mirrored neighbours are equal, so the x
// gradient is 0 and the y gradient takes the neighbour's difference twice:
// 6 d(1) + 10 d(0) with d = below - above.
void scharrEdges(const ScharrPlane &image) {
  const int last = image.width - 1;
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t *above = image.row(y - 1), *below = image.row(y + 1);
    const auto difference = [&](int x) { return below[x] - above[x]; };
    std::int16_t *out = image.gradientRow(y);
    out[0] = 0;
    out[1] = static_cast<std::int16_t>(6 * difference(1) + 10 * difference(0));
    out[2 * last] = 0;
    out[2 * last + 1] = static_cast<std::int16_t>(6 * difference(last - 1) + 10 * difference(last));
  }
}

}  // namespace

void scharrImageAvx2(const std::uint8_t *pixels, std::size_t step, int width, int height,
                     std::int16_t *gradients, std::size_t gradientStep) {
  const ScharrPlane image{pixels, step, width, height, gradients, gradientStep};
  // Strips of columns 1-16, 17-32, ..., the last one ending at column
  // width - 2 and overlapping the one before (its columns get the same
  // values again). Each strip walks down the whole image: shorter walks
  // (bands of rows that stay in the first-level cache) measured no faster,
  // and each walk's start costs about a row's work.
  const int lastStrip = width - 17;
  for (int x = 1; x < lastStrip; x += 16) scharrStrip(image, x);
  scharrStrip(image, lastStrip);
  scharrEdges(image);
}
#endif

}  // namespace tracker
