/*
 * Tests BoundedProcessingQueue. A producer blocks once every slot holds an unfinished job, and
 * unfinished jobs never outnumber the slots. A waiting enqueue returns only after all earlier jobs
 * have run, in order. Jobs run on a worker thread named after the queue, several producers can
 * share one queue, and zero slots run each job inline.
 */
#include "util/bounded_processing_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Elapsed milliseconds as a double, taken from the steady clock so that wall-clock changes do not
// distort it.
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(BoundedProcessingQueueTest, ProducerBlocksWhenSlotsAreFullAndNothingIsDropped) {
  std::atomic<int> finished{0};
  std::vector<double> returnTimes;
  std::vector<int> finishedAtReturn;
  {
    BoundedProcessingQueue queue(2, "boundedTest");
    // Let the naming job (slot 0) finish so that only our jobs count.
    queue.enqueue([] {}, true);
    const auto start = Clock::now();
    // Slot 0 holds the naming job and slot 1 the flush, so jobs 1 and 2 find finished slots and
    // return at once. Job 3 reuses slot 0 and must wait out job 1's 100 ms.
    for (int i = 0; i < 3; ++i) {
      queue.enqueue([&] {
        std::this_thread::sleep_for(100ms);
        ++finished;
      });
      returnTimes.push_back(millisecondsSince(start));
      finishedAtReturn.push_back(finished);
    }
    // Destruction drops jobs not yet started, so this waiting flush makes all three jobs run
    // first.
    queue.enqueue([] {}, true);
  }
  EXPECT_EQ(finished, 3);
  // The first two return at once, before any job has finished.
  EXPECT_EQ(finishedAtReturn[0], 0);
  EXPECT_EQ(finishedAtReturn[1], 0);
  // The third needs the first one's slot: it returns once that job is done.
  EXPECT_GE(finishedAtReturn[2], 1);
  // 95 leaves a 5 ms margin below the 100 ms sleep.
  EXPECT_GE(returnTimes[2], 95);
}

TEST(BoundedProcessingQueueTest, NeverMoreUnfinishedJobsThanSlots) {
  constexpr int kSlots = 3;
  BoundedProcessingQueue queue(kSlots, "boundedTest");
  std::atomic<int> submitted{0}, finished{0}, worstLead{0};
  for (int i = 0; i < 200; ++i) {
    queue.enqueue([&] {
      std::this_thread::sleep_for(100us);
      ++finished;
    });
    // Measured after each enqueue returns: submitted minus finished must never exceed the slot
    // count.
    const int lead = ++submitted - finished;
    if (lead > worstLead) worstLead = lead;
  }
  queue.enqueue([] {}, true);
  EXPECT_EQ(finished, 200);
  EXPECT_LE(worstLead, kSlots);
}

TEST(BoundedProcessingQueueTest, WaitReturnsAfterEveryEarlierJobInOrder) {
  BoundedProcessingQueue queue(4, "boundedTest");
  std::vector<int> order;
  std::mutex mutex;
  auto record = [&](int i) {
    return [&, i] {
      std::this_thread::sleep_for(10ms);
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
    };
  };
  // Each job sleeps 10 ms, so a wait that returned early would find order incomplete.
  for (int i = 0; i < 3; ++i) queue.enqueue(record(i));
  queue.enqueue(record(3), true);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(BoundedProcessingQueueTest, JobsRunOnAWorkerNamedAfterTheQueue) {
  BoundedProcessingQueue queue(1, "replayQueue");
  std::thread::id worker;
  // 16 bytes is the Linux limit for a thread name, terminator included; "replayQueue" fits.
  char name[16] = {};
  queue.enqueue(
      [&] {
        worker = std::this_thread::get_id();
        pthread_getname_np(pthread_self(), name, sizeof(name));
      },
      true);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(std::string(name), "replayQueue");
}

TEST(BoundedProcessingQueueTest, SeveralProducersShareTheSlots) {
  BoundedProcessingQueue queue(2, "boundedTest");
  std::atomic<int> finished{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      // 3 producers times 50 jobs give the 150 expected after the flush.
      for (int i = 0; i < 50; ++i) queue.enqueue([&] { ++finished; });
    });
  }
  for (auto &producer : producers) producer.join();
  queue.enqueue([] {}, true);
  EXPECT_EQ(finished, 150);
}

TEST(BoundedProcessingQueueTest, ZeroSlotsRunsInlineWhateverTheWaitFlag) {
  BoundedProcessingQueue queue(0, "inline");
  // For both flag values the job must have run on the calling thread before enqueue returns.
  for (bool wait : {false, true}) {
    std::thread::id runner;
    bool ran = false;
    queue.enqueue(
        [&] {
          runner = std::this_thread::get_id();
          ran = true;
        },
        wait);
    EXPECT_TRUE(ran);
    EXPECT_EQ(runner, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace util
