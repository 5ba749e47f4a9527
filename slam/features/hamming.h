#ifndef ORVANDEL_SLAM_FEATURES_HAMMING_H_
#define ORVANDEL_SLAM_FEATURES_HAMMING_H_

// Hamming distance of binary descriptors, 64 bits at a time.

#include <cstdint>
#include <cstring>

namespace slam {

// Number of set bits of a 64-bit word (parallel bit count).
inline int popCount64(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

// Bits in which the two descriptors of `words` 64-bit words differ. The
// descriptors need no alignment.
inline int hammingDistance(const std::uint8_t *a, const std::uint8_t *b, int words) {
  int distance = 0;
  for (int i = 0; i < words; ++i) {
    std::uint64_t wordA, wordB;
    std::memcpy(&wordA, a + 8 * i, 8);
    std::memcpy(&wordB, b + 8 * i, 8);
    distance += popCount64(wordA ^ wordB);
  }
  return distance;
}

}  // namespace slam

#endif  // ORVANDEL_SLAM_FEATURES_HAMMING_H_
