#include "tracker/image/masked_fast_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)

// Per row one load: the row is open where its bytes are not all zero (one
// test, kept as bit y - y0 of a word), and the bytes are OR-ed into a running
// union whose non-zero bytes are the open columns. Both are read out once per
// tile, the first and last open rows as the word's lowest and highest bit, so
// no row waits on the one before but through an OR.
__attribute__((target("avx2"))) void scanTilesAvx2(const unsigned char *segment, std::size_t step,
                                                   int y0, int y1, int tiles, TileScan *out) {
  const __m256i zero = _mm256_setzero_si256();
  const int rows = y1 - y0;  // at most 32
  for (int t = 0; t < tiles; ++t) {
    const unsigned char *row = segment + 32 * t;
    __m256i any = zero;
    std::uint32_t openRows = 0;
    for (int r = 0; r < rows; ++r, row += step) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row));
      openRows |= static_cast<std::uint32_t>(_mm256_testz_si256(v, v) == 0) << r;
      any = _mm256_or_si256(any, v);
    }
    const auto closed =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(any, zero)));
    if (openRows == 0) {
      out[t] = {~closed, 0, 0};
    } else {
      out[t] = {~closed, y0 + __builtin_ctz(openRows), y0 + 31 - __builtin_clz(openRows)};
    }
  }
}

#endif

}  // namespace tracker
