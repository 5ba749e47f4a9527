#ifndef ORVANDEL_SLAM_FEATURES_DESCRIPTOR_BLOCKS_H_
#define ORVANDEL_SLAM_FEATURES_DESCRIPTOR_BLOCKS_H_

// Binary descriptors kept for nearest-neighbour scans: eight to a block, word
// by word (word w of the block's eight descriptors side by side), so that a
// vector unit XORs and counts the bits of eight candidates in one pass. The
// search answers exactly what a scan in insertion order answers: the first
// descriptor of the smallest Hamming distance, when that is below the bound.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace slam {

class DescriptorBlocks {
 public:
  // Empties the store for descriptors of `words` 64-bit words (0 to 8; with
  // none, every distance is 0). Throws std::invalid_argument for more.
  void reset(int words);
  // Appends a descriptor of `words` * 8 bytes (any alignment).
  void append(const std::uint8_t *descriptor);
  std::size_t size() const { return count_; }

  // The index of the first descriptor nearer to `query` (`words` words) than
  // `best`, which it lowers to that distance; size() when none is nearer.
  std::size_t nearest(const std::uint64_t *query, int &best) const;

 private:
  std::vector<std::uint64_t> blocks_;
  std::size_t count_ = 0;
  int words_ = 0;
};

// The scans behind DescriptorBlocks::nearest, on the block layout above:
// `count` descriptors of `words` words, every block padded to eight. All give
// the same answer; the vector ones run only where the processor has them.
namespace descriptor_scan {

constexpr int kLanes = 8;

using Scan = std::size_t (*)(const std::uint64_t *blocks, std::size_t count, int words,
                             const std::uint64_t *query, int &best);

std::size_t scanPortable(const std::uint64_t *blocks, std::size_t count, int words,
                         const std::uint64_t *query, int &best);
#if defined(__x86_64__)
std::size_t scanPopcnt(const std::uint64_t *blocks, std::size_t count, int words,
                       const std::uint64_t *query, int &best);
std::size_t scanAvx2(const std::uint64_t *blocks, std::size_t count, int words,
                     const std::uint64_t *query, int &best);
std::size_t scanAvx512(const std::uint64_t *blocks, std::size_t count, int words,
                       const std::uint64_t *query, int &best);
#endif

// Every scan this processor runs, the portable one first.
std::vector<Scan> availableScans();
// The fastest of them.
Scan fastestScan();

}  // namespace descriptor_scan

}  // namespace slam

#endif  // ORVANDEL_SLAM_FEATURES_DESCRIPTOR_BLOCKS_H_
