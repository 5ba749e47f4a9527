#include "tracker/image/fast_corners_avx512.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)
#define ORVANDEL_AVX512 __attribute__((target("avx512bw")))

// Named apart from the AVX2 kernel's helpers (the two files may be compiled
// as one).
namespace avx512 {
namespace {

constexpr int kCircle = 16;
constexpr int kRadius = 3;

ORVANDEL_AVX512 inline __m512i load(const unsigned char *p) { return _mm512_loadu_si512(p); }

// Over the 16 arcs of 9 the largest of the arc's smallest value, per byte:
// minima of 2, 4 and 8 neighbours around the circle, then the ninth.
ORVANDEL_AVX512 inline __m512i bestArcMinimum(const __m512i *d) {
  __m512i two[kCircle], four[kCircle];
  for (int k = 0; k < kCircle; ++k) two[k] = _mm512_min_epu8(d[k], d[(k + 1) % kCircle]);
  for (int k = 0; k < kCircle; ++k) four[k] = _mm512_min_epu8(two[k], two[(k + 2) % kCircle]);
  __m512i best = _mm512_setzero_si512();
  for (int k = 0; k < kCircle; ++k) {
    const __m512i eight = _mm512_min_epu8(four[k], four[(k + 4) % kCircle]);
    best = _mm512_max_epu8(best, _mm512_min_epu8(eight, d[(k + 8) % kCircle]));
  }
  return best;
}

// Whether any of the 64 pixels from column x of the mask row `open` or a
// neighbour of one (rows above and below, one column either side) is open.
ORVANDEL_AVX512 inline bool anyNeeded(const unsigned char *open, std::ptrdiff_t openStep, int x) {
  __m512i any = _mm512_setzero_si512();
  for (const std::ptrdiff_t row : {-openStep, std::ptrdiff_t{0}, openStep}) {
    const unsigned char *p = open + row + x;
    any = _mm512_or_si512(any, _mm512_or_si512(_mm512_or_si512(load(p - 1), load(p)), load(p + 1)));
  }
  return _mm512_test_epi8_mask(any, any) != 0;
}

// The 64 pixels from p into out[0 .. 63], untouched where none passes the
// compass test (any arc of 9 holds two neighbouring compass points). The
// bounds saturate, which keeps the comparisons exact: no pixel is brighter
// than 255 or darker than 0. With differences saturated at 0, the best
// arc's smallest difference on a side is exact where positive, and the pixel
// is a corner where the larger side's exceeds the threshold. With a mask
// (`open`) a block that passes is scored only if one of its pixels is needed.
ORVANDEL_AVX512 inline void scoreSixtyFour(const unsigned char *p, int step, const int *circle,
                                           __m512i t, const unsigned char *open,
                                           std::ptrdiff_t openStep, int x, unsigned char *out) {
  const __m512i centre = load(p);
  const __m512i high = _mm512_adds_epu8(centre, t), low = _mm512_subs_epu8(centre, t);
  const __m512i top = load(p - kRadius * step), bottom = load(p + kRadius * step);
  const __m512i right = load(p + kRadius), left = load(p - kRadius);
  const __mmask64 bright =
      (_mm512_cmpgt_epu8_mask(top, high) | _mm512_cmpgt_epu8_mask(bottom, high)) &
      (_mm512_cmpgt_epu8_mask(right, high) | _mm512_cmpgt_epu8_mask(left, high));
  const __mmask64 dark = (_mm512_cmplt_epu8_mask(top, low) | _mm512_cmplt_epu8_mask(bottom, low)) &
                         (_mm512_cmplt_epu8_mask(right, low) | _mm512_cmplt_epu8_mask(left, low));
  if ((bright | dark) == 0) return;
  if (open != nullptr && !anyNeeded(open, openStep, x)) return;
  __m512i brighter[kCircle], darker[kCircle];
  for (int k = 0; k < kCircle; ++k) {
    const __m512i v = load(p + circle[k]);
    brighter[k] = _mm512_subs_epu8(v, centre);
    darker[k] = _mm512_subs_epu8(centre, v);
  }
  const __m512i best = _mm512_max_epu8(bestArcMinimum(brighter), bestArcMinimum(darker));
  const __mmask64 corner = _mm512_cmpgt_epu8_mask(best, t);
  _mm512_storeu_si512(out, _mm512_maskz_subs_epu8(corner, best, _mm512_set1_epi8(1)));
}

}  // namespace
}  // namespace avx512

ORVANDEL_AVX512 int scoreBlocksAvx512(const unsigned char *row, int step, const int *circle,
                                      int threshold, int x, int x0, int x1, int lastStart,
                                      const unsigned char *open, std::ptrdiff_t openStep,
                                      unsigned char *scores) {
  const __m512i t = _mm512_set1_epi8(static_cast<char>(threshold));
  for (; x + 63 <= x1; x += 64) {
    avx512::scoreSixtyFour(row + x, step, circle, t, open, openStep, x, scores + (x - x0));
  }
  // A pixel's score depends on the image only, so the block's part outside
  // [x, x1] is scored and dropped.
  const int start = x < lastStart ? x : lastStart;
  if (x > x1 || start < avx512::kRadius) return x;
  alignas(64) unsigned char block[64] = {};
  avx512::scoreSixtyFour(row + start, step, circle, t, open, openStep, start, block);
  std::memcpy(scores + (x - x0), block + (x - start), static_cast<std::size_t>(x1 - x + 1));
  return x1 + 1;
}

ORVANDEL_AVX512 std::uint64_t strictMaximaAvx512(const unsigned char *above,
                                                 const unsigned char *middle,
                                                 const unsigned char *below, int start) {
  using avx512::load;
  const __m512i centre = load(middle + start);
  // Most blocks score nothing: one test for 64 columns.
  const __mmask64 scored = _mm512_test_epi8_mask(centre, centre);
  if (scored == 0) return 0;
  const __m512i sides = _mm512_max_epu8(load(middle + start - 1), load(middle + start + 1));
  const __m512i upper = _mm512_max_epu8(
      _mm512_max_epu8(load(above + start - 1), load(above + start)), load(above + start + 1));
  const __m512i lower = _mm512_max_epu8(
      _mm512_max_epu8(load(below + start - 1), load(below + start)), load(below + start + 1));
  const __m512i neighbours = _mm512_max_epu8(sides, _mm512_max_epu8(upper, lower));
  return _mm512_mask_cmpgt_epu8_mask(scored, centre, neighbours);
}

#endif

}  // namespace tracker
