#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace util {
namespace {

using namespace std::chrono_literals;

// A latch the test opens by hand, to hold a worker inside a job.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      isOpen = true;
    }
    changed.notify_all();
  }
  void waitOpen() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return isOpen; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool isOpen = false;
};

TEST(ThreadPoolTest, OneWorkerRunsJobsInEnqueueOrderOnOneThread) {
  auto pool = createThreadPool(1);
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  Future last;
  for (int i = 0; i < 1000; ++i) {
    // No lock: the single worker runs the jobs one after another, and waiting
    // on the last future orders every append before the reads below.
    last = pool->enqueue([&order, &threads, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  last.wait();
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
  for (const auto &id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(ThreadPoolTest, FutureIsReadyOnlyAfterTheJobReturned) {
  auto pool = createThreadPool(1);
  std::atomic<bool> finished{false};
  Future future = pool->enqueue([&] {
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  future.wait();
  EXPECT_TRUE(finished);
}

TEST(ThreadPoolTest, DestroyedRightAfterConstructionRunsNothing) {
  for (int threads : {1, 3}) {
    auto pool = createThreadPool(threads);
    pool.reset();
  }
}

TEST(ThreadPoolTest, DestructionLetsTheRunningJobFinishAndDropsQueuedOnes) {
  auto pool = createThreadPool(1);
  Gate started, release;
  std::atomic<bool> firstFinished{false};
  std::atomic<int> droppedCalls{0};
  Future first = pool->enqueue([&] {
    started.open();
    release.waitOpen();
    std::this_thread::sleep_for(20ms);
    firstFinished = true;
  });
  auto capture = std::make_shared<int>(7);
  std::weak_ptr<int> watch = capture;
  std::vector<Future> dropped;
  for (int i = 0; i < 3; ++i) {
    dropped.push_back(pool->enqueue([&droppedCalls, capture] { ++droppedCalls; }));
  }
  capture.reset();
  EXPECT_FALSE(watch.expired()) << "the queued jobs hold the capture";

  started.waitOpen();
  std::thread destroyer([&] { pool.reset(); });
  // Give the destructor time to stop the pool while the job is still held, so
  // that the worker sees the stop before it could pick up the next job. The
  // margin is generous because CI machines run many tests on few cores.
  std::this_thread::sleep_for(250ms);
  release.open();
  destroyer.join();

  EXPECT_TRUE(firstFinished);
  first.wait();
  EXPECT_EQ(droppedCalls, 0);
  EXPECT_TRUE(watch.expired()) << "dropped jobs release their captures with the pool";
  // The futures of dropped jobs are completed, so these return.
  for (const Future &future : dropped) future.wait();
}

TEST(ThreadPoolTest, ZeroThreadsAcceptsJobsAndNeverRunsThem) {
  std::atomic<int> calls{0};
  Future future;
  {
    auto pool = createThreadPool(0);
    future = pool->enqueue([&] { ++calls; });
    pool->enqueue([&] { ++calls; });
  }
  EXPECT_EQ(calls, 0);
  // Dropped with its pool: waiting must not block forever.
  future.wait();
}

TEST(ThreadPoolTest, CopiesOfOneFutureReleaseEveryWaiter) {
  auto pool = createThreadPool(1);
  Gate release;
  Future future = pool->enqueue([&] { release.waitOpen(); });
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([future, &released] {
      future.wait();
      ++released;
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(released, 0);
  release.open();
  for (auto &waiter : waiters) waiter.join();
  EXPECT_EQ(released, 2);
  future.wait();  // Again: returns at once.
}

TEST(ThreadPoolTest, SeveralWorkersRunEveryJob) {
  auto pool = createThreadPool(4);
  std::atomic<int> sum{0};
  std::vector<Future> futures;
  for (int i = 1; i <= 200; ++i) futures.push_back(pool->enqueue([&sum, i] { sum += i; }));
  for (const Future &future : futures) future.wait();
  EXPECT_EQ(sum, 200 * 201 / 2);
}

TEST(ThreadPoolTest, DefaultFutureWaitReturns) { Future().wait(); }

}  // namespace
}  // namespace util
