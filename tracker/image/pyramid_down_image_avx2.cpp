#include "tracker/image/pyramid_down_image_avx2.h"

#include <cstddef>
#include <cstdint>

#include "tracker/image/pyramid_down_image_walk.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)
#define ORVANDEL_AVX2 __attribute__((target("avx2")))
// With the write-intent prefetch, which claims a line for the stores to
// come. Its opcode is a prefetch hint on every x86-64 processor, also on
// those that do not report it: there it is taken as a plain prefetch or
// ignored, never a fault.
#define ORVANDEL_HALVE_AVX2 __attribute__((target("avx2,prfchw")))

namespace {

// The byte pairs' weights (1, 4) and (6, 4), and 6 in every 16-bit lane,
// the last hidden from the compiler, which would otherwise turn its
// multiplication into two shifts and an add.
struct HalveWeights {
  __m256i outerInner, centreInner, six;
};

ORVANDEL_AVX2 inline HalveWeights halveWeights() {
  HalveWeights weights{_mm256_set1_epi16(0x0401), _mm256_set1_epi16(0x0406), _mm256_set1_epi16(6)};
  __asm__("" : "+x"(weights.six));
  return weights;
}

// Rounds the 16 totals, (total + 128) >> 8, and stores them as bytes.
ORVANDEL_AVX2 inline void storeHalved(__m256i total, std::uint8_t *out) {
  const __m256i rounded = _mm256_srli_epi16(_mm256_add_epi16(total, _mm256_set1_epi16(128)), 8);
  // Bytes 0-7 in the first quarter, 8-15 in the third: moved together.
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(rounded, rounded), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(packed));
}

// H (see pyramid_down_image_avx2.h) of one source row at the 16 kept columns
// from `p`, its bytes p - 2 to p + 32 read. Each 32-byte load holds the
// columns of two taps as byte pairs: the pairs from p - 2 give
// r(c - 2) + 4 r(c - 1), those from p give 6 r(c) + 4 r(c + 1) (at most
// 10 x 255: no saturation), the upper bytes of those from p + 1 r(c + 2).
ORVANDEL_AVX2 inline __m256i halvedRowTerms(const std::uint8_t *p, const HalveWeights &w) {
  const __m256i outerPairs = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 2));
  const __m256i centrePairs = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i shiftedPairs = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
  return _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(outerPairs, w.outerInner),
                                           _mm256_maddubs_epi16(centrePairs, w.centreInner)),
                          _mm256_srli_epi16(shiftedPairs, 8));
}

// How far ahead of its stores an output row claims its cache lines. A
// level's buffer was last written frames ago and is out of the cache, and a
// store waits in order for its line: without the claim the stores' misses
// queue up one after the other. Past the row's end the claims fall on the
// next rows (or the border below the last).
constexpr std::size_t kHalveClaimAheadBytes = 1024;

ORVANDEL_HALVE_AVX2 inline void claimHalvedAhead(const std::uint8_t *out) {
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(out) + kHalveClaimAheadBytes;
  _mm_prefetch(reinterpret_cast<const char *>(address), _MM_HINT_ET0);
}

ORVANDEL_AVX2 inline __m256i loadHalveState(const std::uint16_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// The state before output row 0 (see walkHalveImage) from source rows -2,
// -1 and 0 (mirrored), at outputs 1 .. outputs - 2 in steps of 16 (the last
// overlapping the one before).
ORVANDEL_AVX2 void firstHalveState(const std::uint8_t *const rows[3], int width,
                                   std::uint16_t *partial, std::uint16_t *centre) {
  const HalveWeights w = halveWeights();
  const auto step = [&](int o) ORVANDEL_AVX2 {
    const int c = 2 * o;
    const __m256i middle = halvedRowTerms(rows[2] + c, w);
    const __m256i sum =
        _mm256_add_epi16(_mm256_add_epi16(halvedRowTerms(rows[0] + c, w),
                                          _mm256_slli_epi16(halvedRowTerms(rows[1] + c, w), 2)),
                         _mm256_mullo_epi16(middle, w.six));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(partial + o), sum);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(centre + o), middle);
  };
  const int lastStep = (width + 1) / 2 - 17;
  for (int o = 1; o < lastStep; o += 16) step(o);
  step(lastStep);
}

// Output row y from source rows 2y + 1 (`odd`) and 2y + 2 (`even`), taking
// the state further to row y + 1.
ORVANDEL_HALVE_AVX2 void halveOutputRow(const std::uint8_t *odd, const std::uint8_t *even,
                                        int width, std::uint16_t *partial, std::uint16_t *centre,
                                        std::uint8_t *out) {
  const HalveWeights w = halveWeights();
  struct Step {
    __m256i total, partial, centre;
  };
  // The source rows two output rows ahead, read while this one is made: the
  // level below is larger than the cache keeps between frames, and a row
  // pair spans pages the hardware prefetcher starts afresh on. (Near the
  // bottom the rows ahead may be mirrored elsewhere or lie in the border: a
  // prefetch never faults.)
  const std::ptrdiff_t ahead = 4 * (even - odd);
  const auto compute = [&](int o) ORVANDEL_HALVE_AVX2 {
    const int c = 2 * o;
    _mm_prefetch(reinterpret_cast<const char *>(odd + ahead + c), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(even + ahead + c), _MM_HINT_T0);
    const __m256i inner = _mm256_slli_epi16(halvedRowTerms(odd + c, w), 2);
    const __m256i outer = halvedRowTerms(even + c, w);
    return Step{_mm256_add_epi16(_mm256_add_epi16(loadHalveState(partial + o), inner), outer),
                _mm256_add_epi16(_mm256_add_epi16(loadHalveState(centre + o), inner),
                                 _mm256_mullo_epi16(outer, w.six)),
                outer};
  };
  const auto store = [&](int o, const Step &step) ORVANDEL_HALVE_AVX2 {
    claimHalvedAhead(out + o);
    storeHalved(step.total, out + o);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(partial + o), step.partial);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(centre + o), step.centre);
  };
  // The last step overlaps the one before, which updates the state in place:
  // it is computed first, from the state as the row before left it, and
  // stored last (the overlap gets the same values twice).
  const int lastStep = (width + 1) / 2 - 17;
  const Step last = compute(lastStep);
  for (int o = 1; o < lastStep; o += 16) store(o, compute(o));
  store(lastStep, last);
}

}  // namespace

void halveImageAvx2(const std::uint8_t *source, std::size_t sourceStep, int width, int height,
                    std::uint8_t *destination, std::size_t destinationStep, std::uint16_t *state) {
  walkHalveImage(source, sourceStep, width, height, destination, destinationStep, state,
                 firstHalveState, halveOutputRow);
}
#undef ORVANDEL_HALVE_AVX2
#endif

}  // namespace tracker
