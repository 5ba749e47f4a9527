#ifndef ORVANDEL_TRACKER_IMAGE_PYRAMID_DOWN_ROWS_H_
#define ORVANDEL_TRACKER_IMAGE_PYRAMID_DOWN_ROWS_H_

// One output row of the pyramid step (see pyramid_down.h), the step
// halveImage repeats per row where the whole-image AVX2 kernel
// (pyramid_down_image_avx2.h) does not apply: processors without AVX2 and
// images narrower than its steps. The arithmetic is integer and the sums
// the same, so the two give equal results.

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tracker {

// The index `p` of a row or column outside [0, length) mirrored back inside
// without repeating the edge (…, 2, 1 | 0, 1, 2, …); a length of 1 maps
// everything to 0.
inline int mirrorIndex(int p, int length) {
  if (length == 1) return 0;
  while (p < 0 || p >= length) p = p < 0 ? -p : 2 * (length - 1) - p;
  return p;
}

// Writes the `outputs` = (width + 1) / 2 pixels of one output row from the
// five source rows `rows` (2y - 2 to 2y + 2, mirrored at the edges by the
// caller) of `width` pixels. `padded` is a work row of width + 4 entries.
void halveRow(const std::uint8_t *const rows[5], int width, std::uint16_t *padded, int outputs,
              std::uint8_t *out);

// Its parts, always inlined so that they keep the caller's instruction set.

// The vertical 1-4-6-4-1 sums of the five rows (at most 16 x 255: they fit 16
// bits) into padded[2, width + 2), then the two mirrored entries on either
// side. A plain loop the compiler vectorises.
[[gnu::always_inline]] inline void blurColumns(const std::uint8_t *const rows[5], int width,
                                               std::uint16_t *padded) {
  constexpr int kPad = 2;
  std::uint16_t *row = padded + kPad;
  const std::uint8_t *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3], *r4 = rows[4];
  for (int x = 0; x < width; ++x) {
    row[x] = static_cast<std::uint16_t>(r0[x] + r4[x] + 4 * (r1[x] + r3[x]) + 6 * r2[x]);
  }
  for (int p = 1; p <= kPad; ++p) {
    row[-p] = row[mirrorIndex(-p, width)];
    row[width - 1 + p] = row[mirrorIndex(width - 1 + p, width)];
  }
}

#if defined(__SSE2__)
// The rounded, shifted 1-4-6-4-1 sums of the 8 columns from p + 2 in 16 bits,
// the even ones (0, 2, 4, 6) kept in 32-bit lanes.
[[gnu::always_inline]] inline __m128i halvedSums(const std::uint16_t *p) {
  const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
  const __m128i p2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
  const __m128i p3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 3));
  const __m128i p4 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4));
  const __m128i outer = _mm_add_epi16(p0, p4);
  const __m128i inner = _mm_slli_epi16(_mm_add_epi16(p1, p3), 2);
  const __m128i centre = _mm_mullo_epi16(p2, _mm_set1_epi16(6));
  const __m128i total = _mm_add_epi16(_mm_add_epi16(outer, inner), centre);
  return _mm_and_si128(_mm_srli_epi16(_mm_add_epi16(total, _mm_set1_epi16(128)), 8),
                       _mm_set1_epi32(0xffff));
}
#endif

// The horizontal pass from output `x` on. Output x is centred on padded[2x +
// 2]; every column gets its 1-4-6-4-1 sum (at most 256 x 255, which with the
// rounding term still fits 16 unsigned bits) and the even ones are kept.
[[gnu::always_inline]] inline void halveColumns(const std::uint16_t *padded, int x, int outputs,
                                                std::uint8_t *out) {
#if defined(__SSE2__)
  // A step reads up to padded[2x + 19], inside the row's width + 4 entries
  // when 2x + 16 <= width: true while x + 8 < outputs, as 2 outputs <= width
  // + 1.
  for (; x + 8 < outputs; x += 8) {
    const std::uint16_t *p = padded + 2 * x;
    const __m128i kept = _mm_packs_epi32(halvedSums(p), halvedSums(p + 8));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(kept, kept));
  }
#endif
  // The total is at most 256 x 255, so the rounded shift never exceeds 255.
  for (; x < outputs; ++x) {
    const std::uint16_t *p = padded + 2 * x;
    const std::uint32_t sum =
        static_cast<std::uint32_t>(p[0]) + p[4] + 4u * (p[1] + p[3]) + 6u * p[2];
    out[x] = static_cast<std::uint8_t>((sum + 128u) >> 8);
  }
}

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_PYRAMID_DOWN_ROWS_H_
