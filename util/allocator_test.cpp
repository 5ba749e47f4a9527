/*
 * Tests that pin down how util::Allocator hands out pooled elements, using a factory that numbers
 * each element in creation order so that its value is its position in the pool. Together they fix
 * the rules: the pool grows five elements at a time, and each scan starts after the position last
 * handed out and skips held elements. A reused element keeps its old data, and elements outlive
 * the pool. Growth past 100 elements is fatal for acquire, while tryAcquire returns null instead.
 */
#include "util/allocator.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace util {
namespace {

struct Block {
  int value = 0;
};

// Position of an element in the pool, read from the value the factory gave it.
Allocator<Block> numberedPool(std::size_t initialCount) {
  // Shared so that every copy of the factory lambda increments one count, making each value equal
  // to its creation order.
  auto counter = std::make_shared<int>(0);
  return Allocator<Block>(
      [counter] {
        auto item = std::make_unique<Block>();
        item->value = (*counter)++;
        return item;
      },
      "numbered", initialCount);
}

// Growing from zero creates positions 0 to 4, yet the first element handed out is position 1,
// because the scan begins after position 0.
TEST(AllocatorTest, FirstAcquireGrowsToFiveAndReturnsPositionOne) {
  auto pool = numberedPool(0);
  EXPECT_EQ(pool.size(), 0u);
  auto item = pool.acquire();
  EXPECT_EQ(pool.size(), 5u);
  EXPECT_EQ(item->value, 1);
}

TEST(AllocatorTest, AcquireAndReleaseRotatesThroughTheElements) {
  auto pool = numberedPool(0);
  std::vector<int> order;
  // Each returned pointer is a temporary released at the end of the statement, so the pool never
  // grows past five and the order wraps from 4 back to 0.
  for (int i = 0; i < 7; ++i) order.push_back(pool.acquire()->value);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 0, 1, 2}));
  EXPECT_EQ(pool.size(), 5u);
}

TEST(AllocatorTest, SkipsHeldElements) {
  auto pool = numberedPool(5);
  auto one = pool.acquire();
  auto two = pool.acquire();
  auto three = pool.acquire();
  three.reset();
  // Position 3 is free again, 1 and 2 are held: the scan goes 4, 0, 1, 2, 3.
  EXPECT_EQ(pool.acquire()->value, 4);
  // After 4 and 0 are released again, the scan goes on from position 1 and passes the held 1 and
  // 2.
  EXPECT_EQ(pool.acquire()->value, 0);
  EXPECT_EQ(pool.acquire()->value, 3);
}

TEST(AllocatorTest, GrowsByFiveWhenEveryElementIsHeld) {
  auto pool = numberedPool(5);
  std::vector<std::shared_ptr<Block>> held;
  for (int i = 0; i < 5; ++i) held.push_back(pool.acquire());
  // With all five held the pool grows to ten, and the new elements carry factory numbers 5 to 9.
  auto extra = pool.acquire();
  EXPECT_EQ(pool.size(), 10u);
  EXPECT_GE(extra->value, 5);
}

TEST(AllocatorTest, ReusedElementKeepsItsPreviousData) {
  Allocator<Block> pool("plain");
  Block *first = nullptr;
  {
    auto item = pool.acquire();
    item->value = 42;
    first = item.get();
  }
  // Four more rotations through the five elements bring the scan back to the first one.
  for (int i = 0; i < 4; ++i) pool.acquire();
  auto again = pool.acquire();
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(again->value, 42);
}

TEST(AllocatorTest, ElementsOutliveTheirPool) {
  std::shared_ptr<Block> kept;
  {
    Allocator<Block> pool("short-lived");
    kept = pool.acquire();
    kept->value = 3;
  }
  // A use count of 1 shows that the destroyed pool kept no reference to the element.
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_EQ(kept->value, 3);
}

TEST(AllocatorTest, ElementsReleasedOnOtherThreadsReturn) {
  Allocator<Block> pool("threads");
  for (int round = 0; round < 50; ++round) {
    auto item = pool.acquire();
    std::thread([held = std::move(item)]() mutable { held.reset(); }).join();
  }
  // A size still at 5 after 50 rounds shows that elements released on another thread became free
  // again.
  EXPECT_EQ(pool.size(), 5u);
}

TEST(AllocatorTest, TryAcquireAtCapacityIsNullUntilAnElementIsReleased) {
  Allocator<Block> pool("FrameSet");
  std::vector<std::shared_ptr<Block>> held;
  for (int i = 0; i < 100; ++i) held.push_back(pool.tryAcquire());
  EXPECT_EQ(pool.size(), 100u);
  EXPECT_EQ(pool.tryAcquire(), nullptr);
  Block *released = held[42].get();
  held[42].reset();
  // The slot freed at index 42 is the only free element, so it is the one returned.
  EXPECT_EQ(pool.tryAcquire().get(), released);
}

TEST(AllocatorDeathTest, GrowingPastOneHundredIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Allocator<Block> pool("FrameSet");
  std::vector<std::shared_ptr<Block>> held;
  for (int i = 0; i < 100; ++i) held.push_back(pool.acquire());
  EXPECT_EQ(pool.size(), 100u);
  EXPECT_DEATH(pool.acquire(),
               "Orvandel ERROR: Allocator `FrameSet` reached max capacity: 100\\.\n");
}

TEST(AllocatorDeathTest, InitialCountFourIsFatalAfterNinetyNine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Steps of five from 4 reach 99 after 19 growths; the next growth would reach 104, past the
  // limit of 100.
  Allocator<Block> pool([] { return std::make_unique<Block>(); }, "four", 4);
  std::vector<std::shared_ptr<Block>> held;
  for (int i = 0; i < 99; ++i) held.push_back(pool.acquire());
  EXPECT_EQ(pool.size(), 99u);
  EXPECT_DEATH(pool.acquire(), "Allocator `four` reached max capacity: 100\\.");
}

TEST(AllocatorDeathTest, EmptyFactoryIsAConsistencyFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Allocator<Block>(nullptr, "empty", 0), "Orvandel ERROR: x:[0-9]+\n");
}

}  // namespace
}  // namespace util
