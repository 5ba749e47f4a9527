// The vector scans of DescriptorBlocks. Each is one function compiled for
// its instruction set by a function attribute (never by a file-wide flag,
// which would let inline code shared with other files come out with those
// instructions); DescriptorBlocks runs one only after asking the processor.

#include "slam/features/descriptor_blocks.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace slam {
namespace descriptor_scan {

#if defined(__x86_64__)

// The portable scan with the processor's population-count instruction (the
// baseline instruction set has none: the builtin is then a bit-twiddling
// routine).
__attribute__((target("popcnt"))) std::size_t scanPopcnt(const std::uint64_t *blocks,
                                                         std::size_t count, int words,
                                                         const std::uint64_t *query, int &best) {
  std::size_t nearest = count;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t *lane = blocks + i / kLanes * kLanes * words + i % kLanes;
    int d = 0;
    for (int w = 0; w < words; ++w) d += __builtin_popcountll(query[w] ^ lane[w * kLanes]);
    if (d < best) {
      best = d;
      nearest = i;
    }
  }
  return nearest;
}

// The two vector scans count the eight distances of a block, then go through the lanes
// in order only when one of them beats the best so far: the answer is that
// of the one-by-one scan, the first of the smallest distances.

__attribute__((target("avx2"))) std::size_t scanAvx2(const std::uint64_t *blocks, std::size_t count,
                                                     int words, const std::uint64_t *query,
                                                     int &best) {
  // Bits per byte from a table of the sixteen nibbles.
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                         0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i zero = _mm256_setzero_si256();
  std::size_t nearest = count;
  for (std::size_t start = 0; start < count; start += kLanes) {
    const std::uint64_t *block = blocks + start * static_cast<std::size_t>(words);
    // Per-byte bit counts of lanes 0-3 and 4-7, at most 8 per word and 64 in
    // all: no byte overflows.
    __m256i low = zero, high = zero;
    for (int w = 0; w < words; ++w) {
      const __m256i q = _mm256_set1_epi64x(static_cast<long long>(query[w]));
      const __m256i *at = reinterpret_cast<const __m256i *>(block + w * kLanes);
      const __m256i a = _mm256_xor_si256(_mm256_loadu_si256(at), q);
      const __m256i b = _mm256_xor_si256(_mm256_loadu_si256(at + 1), q);
      low = _mm256_add_epi8(
          low, _mm256_add_epi8(
                   _mm256_shuffle_epi8(table, _mm256_and_si256(a, nibble)),
                   _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(a, 4), nibble))));
      high = _mm256_add_epi8(
          high, _mm256_add_epi8(
                    _mm256_shuffle_epi8(table, _mm256_and_si256(b, nibble)),
                    _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(b, 4), nibble))));
    }
    // The eight bytes of each 64-bit lane summed: its distance.
    low = _mm256_sad_epu8(low, zero);
    high = _mm256_sad_epu8(high, zero);
    const __m256i bound = _mm256_set1_epi64x(best);
    const int below =
        _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(bound, low))) |
        (_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(bound, high))) << 4);
    const std::size_t lanes = count - start < kLanes ? count - start : kLanes;
    if ((below & ((1 << lanes) - 1)) == 0) continue;
    alignas(32) long long distances[kLanes];
    _mm256_store_si256(reinterpret_cast<__m256i *>(distances), low);
    _mm256_store_si256(reinterpret_cast<__m256i *>(distances + 4), high);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      if (distances[lane] < best) {
        best = static_cast<int>(distances[lane]);
        nearest = start + lane;
      }
    }
  }
  return nearest;
}

__attribute__((target("avx512f,avx512vpopcntdq"))) std::size_t scanAvx512(
    const std::uint64_t *blocks, std::size_t count, int words, const std::uint64_t *query,
    int &best) {
  std::size_t nearest = count;
  for (std::size_t start = 0; start < count; start += kLanes) {
    const std::uint64_t *block = blocks + start * static_cast<std::size_t>(words);
    __m512i distance = _mm512_setzero_si512();
    for (int w = 0; w < words; ++w) {
      const __m512i q = _mm512_set1_epi64(static_cast<long long>(query[w]));
      const __m512i x = _mm512_xor_si512(_mm512_loadu_si512(block + w * kLanes), q);
      distance = _mm512_add_epi64(distance, _mm512_popcnt_epi64(x));
    }
    const std::size_t lanes = count - start < kLanes ? count - start : kLanes;
    const __mmask8 valid = static_cast<__mmask8>((1u << lanes) - 1);
    if (_mm512_mask_cmplt_epi64_mask(valid, distance, _mm512_set1_epi64(best)) == 0) continue;
    alignas(64) long long distances[kLanes];
    _mm512_store_si512(distances, distance);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      if (distances[lane] < best) {
        best = static_cast<int>(distances[lane]);
        nearest = start + lane;
      }
    }
  }
  return nearest;
}

#endif

}  // namespace descriptor_scan
}  // namespace slam
