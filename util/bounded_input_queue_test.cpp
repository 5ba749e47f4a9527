/*
 * Tests BoundedInputQueue: items arrive complete and in production order, and the worker never
 * runs far ahead of the consumer. Failed items pass through onFailure in their turn, zero slots
 * run production inline one item ahead, and released items are reused from the pool.
 */
#include "util/bounded_input_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace util {
namespace {

using namespace std::chrono_literals;

// complete and failed let the consumer see whether production finished, and which of the two
// callbacks handled the item.
struct Item {
  int value = -1;
  bool complete = false;
  bool failed = false;
};

std::unique_ptr<Item> makeItem() { return std::make_unique<Item>(); }

TEST(BoundedInputQueueTest, HandsOutCompleteItemsInOrderWithBoundedLead) {
  constexpr int kSlots = 3;
  std::atomic<int> started{0};
  int counter = 0;  // Touched only by the single worker.
  std::atomic<int> handedOut{0};
  std::atomic<int> worstLead{0};
  BoundedInputQueue<Item> queue(
      kSlots, "inputTest",
      [&](Item &item) {
        // Items started minus items handed out: how far production runs ahead of the consumer.
        const int lead = ++started - handedOut;
        if (lead > worstLead) worstLead = lead;
        // Pooled items come back with their old flags, so the flag is reset before the slow part.
        item.complete = false;
        // Slow enough that an item handed out early would be caught unfinished.
        std::this_thread::sleep_for(2ms);
        item.value = counter++;
        item.complete = true;
        return true;
      },
      [](Item &) { FAIL() << "nothing fails"; }, makeItem);
  for (int expected = 0; expected < 30; ++expected) {
    auto item = queue.next();
    ASSERT_TRUE(item->complete);
    EXPECT_EQ(item->value, expected);
    ++handedOut;
  }
  // Besides the items handed out, at most one ring of items is being produced
  // (plus the one whose production the last hand-over started).
  EXPECT_LE(worstLead, kSlots + 1);
}

TEST(BoundedInputQueueTest, FailedItemsPassThroughOnFailureInTheirTurn) {
  int counter = 0;
  BoundedInputQueue<Item> queue(
      2, "inputTest",
      [&](Item &item) {
        item.value = counter++;
        // A reused item may still carry failed from an earlier round. Values 0 to 3 succeed; from
        // 4 on, produce fails and onFailure sets failed.
        item.failed = false;
        return item.value < 4;
      },
      [](Item &item) { item.failed = true; }, makeItem);
  for (int expected = 0; expected < 8; ++expected) {
    auto item = queue.next();
    EXPECT_EQ(item->value, expected);
    EXPECT_EQ(item->failed, expected >= 4) << expected;
  }
}

TEST(BoundedInputQueueTest, ZeroSlotsProducesOneAheadOnTheConsumerThread) {
  int produced = 0;
  std::vector<std::thread::id> threads;
  BoundedInputQueue<Item> queue(
      0, "inputTest",
      [&](Item &item) {
        threads.push_back(std::this_thread::get_id());
        item.value = produced++;
        return true;
      },
      [](Item &) {}, makeItem);
  // With 0 slots the ring holds one item. The first call produces that item inline and then
  // produces its replacement, so produced is 2 when value 0 comes back, and 3 after the second
  // call.
  auto first = queue.next();
  EXPECT_EQ(first->value, 0);
  EXPECT_EQ(produced, 2);
  auto second = queue.next();
  EXPECT_EQ(second->value, 1);
  EXPECT_EQ(produced, 3);
  for (const auto &id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(BoundedInputQueueTest, ItemsReturnToThePoolAndDestructionWaitsForTheRunningJob) {
  std::weak_ptr<Item> watch;
  {
    BoundedInputQueue<Item> queue(
        2, "inputTest",
        [](Item &item) {
          std::this_thread::sleep_for(1ms);
          ++item.value;
          return true;
        },
        [](Item &) {}, makeItem);
    std::vector<Item *> seen;
    for (int i = 0; i < 50; ++i) seen.push_back(queue.next().get());
    // Released items are reused: far fewer distinct objects than hand-overs.
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    // Two slots keep only a few items in flight, so 50 hand-overs touch at most 10 distinct
    // objects.
    EXPECT_LE(seen.size(), 10u);
    watch = queue.next();
  }
  // Only a weak pointer to the last item is kept, so it must have expired once the queue and its
  // pool are gone.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace util
