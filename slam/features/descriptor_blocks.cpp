/*
 * Keeps descriptors in the eight-lane block layout and answers nearest-neighbour queries by
 * handing that layout to one scan picked per process. reset fixes the word count that sizes every
 * block, append fills the last block lane by lane, and the scan lowers the caller's bound each
 * time it meets a strictly nearer descriptor.
 */
#include "slam/features/descriptor_blocks.h"

#include <cstring>
#include <stdexcept>

#include "util/cpu_features.h"

namespace slam {

using descriptor_scan::kLanes;

void DescriptorBlocks::reset(int words) {
  // The check comes before any member changes, so a refused reset leaves the store as it was.
  if (words < 0 || words > 8) {
    throw std::invalid_argument("descriptor blocks: a descriptor has at most 8 64-bit words");
  }
  words_ = words;
  count_ = 0;
  blocks_.clear();
}

void DescriptorBlocks::append(const std::uint8_t *descriptor) {
  const std::size_t lane = count_ % kLanes;
  const std::size_t blockSize = static_cast<std::size_t>(words_) * kLanes;
  // A new block starts zeroed: its unused lanes are never reported.
  if (lane == 0) blocks_.resize(blocks_.size() + blockSize, 0);
  // Word w of descriptor i lands at w * 8 + i % 8 within block i / 8: with 4 words, descriptor 9
  // puts its word 2 at 32 + 2 * 8 + 1 = 49 from the start.
  std::uint64_t *block = blocks_.data() + blocks_.size() - blockSize;
  for (int w = 0; w < words_; ++w) {
    std::memcpy(block + static_cast<std::size_t>(w) * kLanes + lane, descriptor + 8 * w, 8);
  }
  ++count_;
}

std::size_t DescriptorBlocks::nearest(const std::uint64_t *query, int &best) const {
  // Picked on the first call and kept; the initialization of a function-local static runs once
  // even when first calls overlap.
  static const descriptor_scan::Scan scan = descriptor_scan::fastestScan();
  return scan(blocks_.data(), count_, words_, query, best);
}

namespace descriptor_scan {

std::size_t scanPortable(const std::uint64_t *blocks, std::size_t count, int words,
                         const std::uint64_t *query, int &best) {
  std::size_t nearest = count;
  const std::size_t blockSize = static_cast<std::size_t>(words) * kLanes;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t *lane = blocks + i / kLanes * blockSize + i % kLanes;
    int d = 0;
    for (int w = 0; w < words; ++w) {
      d += __builtin_popcountll(query[w] ^ lane[static_cast<std::size_t>(w) * kLanes]);
    }
    // Only a strictly smaller distance wins, so ties keep the earliest index, and a bound of 0
    // leaves the result at count.
    if (d < best) {
      best = d;
      nearest = i;
    }
  }
  return nearest;
}

std::vector<Scan> availableScans() {
  std::vector<Scan> scans{scanPortable};
#if defined(__x86_64__)
  if (util::cpuHasPopcnt()) scans.push_back(scanPopcnt);
  if (util::cpuHasAvx2()) scans.push_back(scanAvx2);
  if (util::cpuHasAvx512Popcount()) scans.push_back(scanAvx512);
#endif
  return scans;
}

// The last one pushed, so the order in availableScans decides which scan runs.
Scan fastestScan() { return availableScans().back(); }

}  // namespace descriptor_scan
}  // namespace slam
