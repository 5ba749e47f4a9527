#ifndef ORVANDEL_TRACKER_IMAGE_SCHARR_ROWS_H_
#define ORVANDEL_TRACKER_IMAGE_SCHARR_ROWS_H_

// One row of the Scharr gradients (see scharr_gradients.h), the step
// scharrGradients repeats per row where the whole-image AVX2 kernel
// (scharr_image_avx2.h) does not apply: processors without AVX2 and images
// narrower than its steps. The arithmetic is integer and every sum fits 16
// bits, so any vector width gives the results of the scalar loops.

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tracker {

// The neighbouring row or column of an edge, mirrored without repeating the
// edge; a single row or column is its own neighbour.
inline int mirroredBefore(int p, int length) { return p > 0 ? p - 1 : (length > 1 ? 1 : 0); }
inline int mirroredAfter(int p, int length) {
  return p < length - 1 ? p + 1 : (length > 1 ? length - 2 : 0);
}

// Writes the gradients (x, y per pixel) of the `width` pixels of `centre`,
// whose neighbouring rows are `above` and `below`. `smooth` and `difference`
// are work rows with room for one entry before and one after `width`.
void scharrRow(const std::uint8_t *above, const std::uint8_t *centre, const std::uint8_t *below,
               int width, std::int16_t *smooth, std::int16_t *difference, std::int16_t *out);

// Its parts, always inlined so that they keep the caller's instruction set.

// Vertical passes from pixel x to the end of the row: the 3-10-3 sums (at
// most 16 x 255) and the central differences, then the mirrored entry on
// either side.
[[gnu::always_inline]] inline void scharrColumnsFrom(const std::uint8_t *above,
                                                     const std::uint8_t *centre,
                                                     const std::uint8_t *below, int x, int width,
                                                     std::int16_t *smooth,
                                                     std::int16_t *difference) {
#if defined(__SSE2__)
  // 16 pixels a step, widened to 16 bits in two halves. Written out: the
  // compiler's own loop reloads the rows after each store, as the work rows
  // might overlap them.
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= width; x += 16) {
    const auto load = [&](const std::uint8_t *p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + x));
    };
    const __m128i a = load(above), c = load(centre), b = load(below);
    for (int half = 0; half < 2; ++half) {
      const auto widen = [&](__m128i v) {
        return half == 0 ? _mm_unpacklo_epi8(v, zero) : _mm_unpackhi_epi8(v, zero);
      };
      const __m128i a16 = widen(a), c16 = widen(c), b16 = widen(b);
      const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(a16, b16), _mm_set1_epi16(3)),
                                        _mm_mullo_epi16(c16, _mm_set1_epi16(10)));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(smooth + x + 8 * half), sum);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(difference + x + 8 * half),
                       _mm_sub_epi16(b16, a16));
    }
  }
#endif
  for (; x < width; ++x) {
    smooth[x] = static_cast<std::int16_t>((above[x] + below[x]) * 3 + centre[x] * 10);
    difference[x] = static_cast<std::int16_t>(below[x] - above[x]);
  }
  smooth[-1] = smooth[mirroredBefore(0, width)];
  smooth[width] = smooth[mirroredAfter(width - 1, width)];
  difference[-1] = difference[mirroredBefore(0, width)];
  difference[width] = difference[mirroredAfter(width - 1, width)];
}

#if defined(__SSE2__)
// The horizontal passes for the 8 pixels from x: the central differences of
// the sums (x gradient) and the 3-10-3 sums of the differences (y gradient),
// interleaved x, y. Reads smooth and difference from x - 1 to x + 8.
[[gnu::always_inline]] inline void scharrPixels8(const std::int16_t *smooth,
                                                 const std::int16_t *difference, int x,
                                                 std::int16_t *out) {
  const auto load = [](const std::int16_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  };
  const __m128i gx = _mm_sub_epi16(load(smooth + x + 1), load(smooth + x - 1));
  const __m128i outer = _mm_add_epi16(load(difference + x - 1), load(difference + x + 1));
  const __m128i gy = _mm_add_epi16(_mm_mullo_epi16(outer, _mm_set1_epi16(3)),
                                   _mm_mullo_epi16(load(difference + x), _mm_set1_epi16(10)));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * x), _mm_unpacklo_epi16(gx, gy));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * x + 8), _mm_unpackhi_epi16(gx, gy));
}
#endif

// The horizontal passes from pixel x to the end of the row, 8 pixels at a
// time where the baseline has SSE2.
[[gnu::always_inline]] inline void scharrRest(const std::int16_t *smooth,
                                              const std::int16_t *difference, int x, int width,
                                              std::int16_t *out) {
#if defined(__SSE2__)
  // A step reads up to entry x + 8, at most the mirrored entry `width`.
  for (; x + 8 <= width; x += 8) scharrPixels8(smooth, difference, x, out);
#endif
  for (; x < width; ++x) {
    out[2 * x] = static_cast<std::int16_t>(smooth[x + 1] - smooth[x - 1]);
    out[2 * x + 1] =
        static_cast<std::int16_t>((difference[x + 1] + difference[x - 1]) * 3 + difference[x] * 10);
  }
}

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_SCHARR_ROWS_H_
