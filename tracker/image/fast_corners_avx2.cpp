#include "tracker/image/fast_corners_avx2.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)
#define ORVANDEL_AVX2 __attribute__((target("avx2")))

namespace {

constexpr int kAvx2Circle = 16;
constexpr int kAvx2Radius = 3;

// a > b for unsigned bytes: with the sign bits flipped the signed
// comparison orders them as unsigned.
ORVANDEL_AVX2 inline __m256i greaterAvx2(__m256i a, __m256i b) {
  const __m256i sign = _mm256_set1_epi8(static_cast<char>(0x80));
  return _mm256_cmpgt_epi8(_mm256_xor_si256(a, sign), _mm256_xor_si256(b, sign));
}

ORVANDEL_AVX2 inline __m256i loadAvx2(const unsigned char *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Over the 16 arcs of 9 the largest of the arc's smallest value, per byte:
// minima of 2, 4 and 8 neighbours around the circle, then the ninth.
ORVANDEL_AVX2 inline __m256i bestArcMinimumAvx2(const __m256i *d) {
  __m256i two[kAvx2Circle], four[kAvx2Circle];
  for (int k = 0; k < kAvx2Circle; ++k) two[k] = _mm256_min_epu8(d[k], d[(k + 1) % kAvx2Circle]);
  for (int k = 0; k < kAvx2Circle; ++k)
    four[k] = _mm256_min_epu8(two[k], two[(k + 2) % kAvx2Circle]);
  __m256i best = _mm256_setzero_si256();
  for (int k = 0; k < kAvx2Circle; ++k) {
    const __m256i eight = _mm256_min_epu8(four[k], four[(k + 4) % kAvx2Circle]);
    best = _mm256_max_epu8(best, _mm256_min_epu8(eight, d[(k + 8) % kAvx2Circle]));
  }
  return best;
}

// Whether any of the 32 pixels from column x of the mask row `open` or a
// neighbour of one (rows above and below, one column either side) is open.
ORVANDEL_AVX2 inline bool anyNeededAvx2(const unsigned char *open, std::ptrdiff_t openStep, int x) {
  __m256i any = _mm256_setzero_si256();
  for (const std::ptrdiff_t row : {-openStep, std::ptrdiff_t{0}, openStep}) {
    const unsigned char *p = open + row + x;
    any = _mm256_or_si256(
        any, _mm256_or_si256(_mm256_or_si256(loadAvx2(p - 1), loadAvx2(p)), loadAvx2(p + 1)));
  }
  return _mm256_testz_si256(any, any) == 0;
}

// The 32 pixels from p into out[0 .. 31], untouched where none passes the
// compass test (any arc of 9 holds two neighbouring compass points). The
// bounds saturate, which keeps the comparisons exact: no pixel is brighter
// than 255 or darker than 0. With differences saturated at 0, the best
// arc's smallest difference on a side is exact where positive, and the pixel
// is a corner where the larger side's exceeds the threshold. With a mask
// (`open`, see scoreBlocksAvx2) a block that passes is scored only if one
// of its pixels is needed.
ORVANDEL_AVX2 inline void scoreThirtyTwo(const unsigned char *p, int step, const int *circle,
                                         __m256i t, const unsigned char *open,
                                         std::ptrdiff_t openStep, int x, unsigned char *out) {
  const __m256i centre = loadAvx2(p);
  const __m256i high = _mm256_adds_epu8(centre, t), low = _mm256_subs_epu8(centre, t);
  const __m256i top = loadAvx2(p - kAvx2Radius * step), bottom = loadAvx2(p + kAvx2Radius * step);
  const __m256i right = loadAvx2(p + kAvx2Radius), left = loadAvx2(p - kAvx2Radius);
  const __m256i bright =
      _mm256_and_si256(_mm256_or_si256(greaterAvx2(top, high), greaterAvx2(bottom, high)),
                       _mm256_or_si256(greaterAvx2(right, high), greaterAvx2(left, high)));
  const __m256i dark =
      _mm256_and_si256(_mm256_or_si256(greaterAvx2(low, top), greaterAvx2(low, bottom)),
                       _mm256_or_si256(greaterAvx2(low, right), greaterAvx2(low, left)));
  if (_mm256_movemask_epi8(_mm256_or_si256(bright, dark)) == 0) return;
  if (open != nullptr && !anyNeededAvx2(open, openStep, x)) return;
  __m256i brighter[kAvx2Circle], darker[kAvx2Circle];
  for (int k = 0; k < kAvx2Circle; ++k) {
    const __m256i v = loadAvx2(p + circle[k]);
    brighter[k] = _mm256_subs_epu8(v, centre);
    darker[k] = _mm256_subs_epu8(centre, v);
  }
  const __m256i best = _mm256_max_epu8(bestArcMinimumAvx2(brighter), bestArcMinimumAvx2(darker));
  const __m256i corner = greaterAvx2(best, t);
  const __m256i score = _mm256_and_si256(_mm256_subs_epu8(best, _mm256_set1_epi8(1)), corner);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), score);
}

}  // namespace

ORVANDEL_AVX2 int scoreBlocksAvx2(const unsigned char *row, int step, const int *circle,
                                  int threshold, int x, int x0, int x1, int lastStart,
                                  const unsigned char *open, std::ptrdiff_t openStep,
                                  unsigned char *scores) {
  const __m256i t = _mm256_set1_epi8(static_cast<char>(threshold));
  for (; x + 31 <= x1; x += 32) {
    scoreThirtyTwo(row + x, step, circle, t, open, openStep, x, scores + (x - x0));
  }
  // A pixel's score depends on the image only, so the block's part outside
  // [x, x1] is scored and dropped.
  const int start = x < lastStart ? x : lastStart;
  if (x > x1 || start < kAvx2Radius) return x;
  alignas(32) unsigned char block[32] = {};
  scoreThirtyTwo(row + start, step, circle, t, open, openStep, start, block);
  std::memcpy(scores + (x - x0), block + (x - start), static_cast<std::size_t>(x1 - x + 1));
  return x1 + 1;
}

#endif

}  // namespace tracker
