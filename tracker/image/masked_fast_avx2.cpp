#include "tracker/image/masked_fast_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tracker {

#if defined(__x86_64__)

// Per row one load: the row is open where its bytes are not all zero (one
// test), and the bytes are OR-ed into a running union whose non-zero bytes
// are the open columns, read out once per tile.
__attribute__((target("avx2"))) void scanTilesAvx2(const unsigned char *segment, std::size_t step,
                                                   int y0, int y1, int tiles, TileScan *out) {
  const __m256i zero = _mm256_setzero_si256();
  for (int t = 0; t < tiles; ++t) {
    const unsigned char *row = segment + 32 * t;
    __m256i any = zero;
    int first = 0, last = 0;
    bool seen = false;
    for (int y = y0; y < y1; ++y, row += step) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row));
      const bool open = _mm256_testz_si256(v, v) == 0;
      any = _mm256_or_si256(any, v);
      first = !seen && open ? y : first;
      last = open ? y : last;
      seen = seen || open;
    }
    const auto closed =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(any, zero)));
    out[t] = {~closed, first, last};
  }
}

#endif

}  // namespace tracker
