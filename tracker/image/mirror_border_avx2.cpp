#include "tracker/image/mirror_border.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)
#define ORVANDEL_AVX2 __attribute__((target("avx2")))

namespace {

ORVANDEL_AVX2 inline __m128i load(const std::uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

ORVANDEL_AVX2 inline void store(std::uint8_t *p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Both ends of a row for a border narrower than 16: one 16-byte store per end
// that covers the border and, past it, rewrites pixels of the row with
// themselves. Left: byte m of the store at row - border is pixel
// |m - border|. Right: the store ends at pixel cols - 1 + border, and its
// byte m comes from the 16 pixels that end at the row's last pixel: lane
// border + m inside the row, lane 30 - border - m mirrored past its end.
ORVANDEL_AVX2 void narrowEnds(std::uint8_t *first, std::size_t step, int rows, int cols,
                              int border) {
  alignas(16) std::uint8_t left[16], right[16];
  for (int m = 0; m < 16; ++m) {
    left[m] = static_cast<std::uint8_t>(m < border ? border - m : m - border);
    right[m] = static_cast<std::uint8_t>(m < 16 - border ? border + m : 30 - border - m);
  }
  const __m128i leftShuffle = _mm_load_si128(reinterpret_cast<const __m128i *>(left));
  const __m128i rightShuffle = _mm_load_si128(reinterpret_cast<const __m128i *>(right));
  for (int y = 0; y < rows; ++y) {
    std::uint8_t *row = first + static_cast<std::size_t>(y) * step;
    const __m128i head = load(row);
    const __m128i tail = load(row + cols - 16);
    store(row - border, _mm_shuffle_epi8(head, leftShuffle));
    store(row + cols + border - 16, _mm_shuffle_epi8(tail, rightShuffle));
  }
}

// A border of 16 or more: 16 border bytes at a time, each the reversed 16
// pixels they mirror; the last block overlaps the one before it when the
// border is not a multiple of 16.
ORVANDEL_AVX2 void wideEnds(std::uint8_t *first, std::size_t step, int rows, int cols, int border) {
  const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  for (int y = 0; y < rows; ++y) {
    std::uint8_t *row = first + static_cast<std::size_t>(y) * step;
    for (int k = 0;; k += 16) {
      if (k > border - 16) k = border - 16;
      // Pixels k + 1 .. k + 16 to border bytes -(k + 16) .. -(k + 1), and
      // pixels cols - 17 - k .. cols - 2 - k to cols + k .. cols + k + 15.
      store(row - k - 16, _mm_shuffle_epi8(load(row + k + 1), reverse));
      store(row + cols + k, _mm_shuffle_epi8(load(row + cols - 17 - k), reverse));
      if (k == border - 16) break;
    }
  }
}

}  // namespace

ORVANDEL_AVX2 void mirrorRowEndsAvx2(std::uint8_t *first, std::size_t step, int rows, int cols,
                                     int border) {
  if (border >= 16) {
    wideEnds(first, step, rows, cols, border);
  } else if (cols >= 16) {
    narrowEnds(first, step, rows, cols, border);
  } else {
    mirrorRowEnds(first, step, rows, cols, border);
  }
}

#endif

}  // namespace tracker
