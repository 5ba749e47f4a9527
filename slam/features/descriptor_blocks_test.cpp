/*
 * Checks every scan this processor offers, and DescriptorBlocks::nearest, against a plain
 * one-by-one Hamming scan on the same descriptors, for three word counts, counts on either side of
 * block edges and three starting bounds; a second test checks that reset refuses 9 and -1 words.
 */
#include "slam/features/descriptor_blocks.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace slam {
namespace {

// The one-by-one scan the block store must agree with.
std::size_t referenceNearest(const std::vector<std::uint64_t> &descriptors, int words,
                             const std::uint64_t *query, int &best) {
  // The guard keeps a zero word count from dividing by zero; with no words the reference sees no
  // descriptors.
  const std::size_t count = words == 0 ? 0 : descriptors.size() / static_cast<std::size_t>(words);
  std::size_t nearest = count;
  for (std::size_t i = 0; i < count; ++i) {
    int d = 0;
    for (int w = 0; w < words; ++w) {
      d += __builtin_popcountll(query[w] ^ descriptors[i * static_cast<std::size_t>(words) + w]);
    }
    if (d < best) {
      best = d;
      nearest = i;
    }
  }
  return nearest;
}

// Descriptors near the query (few bits flipped, so that many distances tie),
// some exact copies and some far away, for block tails of every length.
TEST(DescriptorBlocks, EveryScanMatchesTheOneByOneScan) {
  std::mt19937_64 random(7);
  const std::vector<descriptor_scan::Scan> scans = descriptor_scan::availableScans();
  for (int words : {4, 8, 1}) {
    for (std::size_t count : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 63u}) {
      std::vector<std::uint64_t> query(static_cast<std::size_t>(words));
      for (std::uint64_t &w : query) w = random();
      std::vector<std::uint64_t> descriptors;
      DescriptorBlocks blocks;
      blocks.reset(words);
      for (std::size_t i = 0; i < count; ++i) {
        // One flip count from 0 to 3 per descriptor, applied to each of its words; with 0 flips
        // and no complemented word the descriptor copies the query, at distance 0.
        const int flips = static_cast<int>(random() % 4);
        for (int w = 0; w < words; ++w) {
          // About one word in five is the query's complement, which puts that descriptor far away.
          std::uint64_t value = random() % 5 == 0 ? ~query[w] : query[w];
          for (int f = 0; f < flips; ++f) value ^= 1ull << (random() % 64);
          descriptors.push_back(value);
        }
        // 64 bytes hold the widest descriptor, 8 words.
        std::uint8_t bytes[64];
        std::memcpy(bytes, descriptors.data() + i * static_cast<std::size_t>(words), 8 * words);
        blocks.append(bytes);
      }
      ASSERT_EQ(blocks.size(), count);
      // INT_MAX lets any descriptor win, 3 only distances 0 to 2, and 0 none, so then the expected
      // index is count and the bound stays 0.
      for (int start : {INT_MAX, 3, 0}) {
        int expectedBest = start;
        const std::size_t expected =
            referenceNearest(descriptors, words, query.data(), expectedBest);
        int best = start;
        EXPECT_EQ(blocks.nearest(query.data(), best), expected);
        EXPECT_EQ(best, expectedBest);
        for (std::size_t s = 0; s < scans.size(); ++s) {
          SCOPED_TRACE(testing::Message() << "scan " << s << " words " << words << " count "
                                          << count << " start " << start);
          // The store's blocks, read through a copy of the public layout.
          int scanBest = start;
          // Built from the flat descriptors the way append builds its blocks, zero-padded to eight
          // lanes, so each scan is checked apart from the store's private vector.
          std::vector<std::uint64_t> layout;
          for (std::size_t i = 0; i < count; ++i) {
            if (i % descriptor_scan::kLanes == 0) {
              layout.resize(layout.size() + static_cast<std::size_t>(words) * 8, 0);
            }
            std::uint64_t *block = layout.data() + layout.size() - words * 8;
            for (int w = 0; w < words; ++w) {
              block[w * 8 + i % 8] = descriptors[i * static_cast<std::size_t>(words) + w];
            }
          }
          EXPECT_EQ(scans[s](layout.data(), count, words, query.data(), scanBest), expected);
          EXPECT_EQ(scanBest, expectedBest);
        }
      }
    }
  }
}

TEST(DescriptorBlocks, ResetRefusesMoreThanEightWords) {
  DescriptorBlocks blocks;
  EXPECT_THROW(blocks.reset(9), std::invalid_argument);
  EXPECT_THROW(blocks.reset(-1), std::invalid_argument);
}

}  // namespace
}  // namespace slam
