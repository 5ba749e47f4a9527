/*
 * Exercises the delivery processor built by createOutputProcessor through its public interface:
 * capacity checks, dropping when no callback is set, the discard and waiting policies on a full
 * queue, flush, destruction with queued items, delivery order on one thread, callback replacement
 * and host exceptions. Receiver records each delivered tag together with the name of the thread
 * that delivered it, and Blocker holds a delivery thread inside a callback until the test releases
 * it. Most tests follow one order: set callbacks, add an item whose call blocks, wait until it has
 * entered, add more while delivery is stalled, then release and wait for the results.
 */
#include "api/output/output_processor_impl.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/output/output_test_helpers.h"

namespace api {
namespace {

using Outputs = std::vector<int>;

// Collects the tags of delivered outputs and lets a test wait for a count.
struct Receiver {
  // Guards tags and threadNames, which the delivery thread appends to while the test thread waits
  // on them.
  std::mutex mutex;
  std::condition_variable changed;
  Outputs tags;
  std::vector<std::string> threadNames;

  // Each call appends the tag and the thread name under one lock, so entry k of both lists belongs
  // to the same call; the notify wakes waitFor.
  OutputProcessor::VioCallback callback() {
    return [this](std::shared_ptr<const orvandel::VioOutput> output) {
      // pthread_getname_np needs room for 16 bytes on Linux, where thread names hold at most 15
      // characters and a terminator.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      std::lock_guard<std::mutex> lock(mutex);
      tags.push_back(output->tag);
      threadNames.push_back(name);
      changed.notify_all();
    };
  }

  // True once at least count outputs have arrived, false after ten seconds without them, so
  // stalled delivery fails the test instead of hanging it.
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return tags.size() >= count; });
  }
};

// A mapper task whose callback blocks the delivery thread until released.
struct Blocker {
  // Set when the blocking call starts, so the test knows the delivery thread is inside it; a
  // promise may be set only once, so each Blocker serves a single blocking call.
  std::promise<void> entered;
  std::promise<void> release;
  // Shared so the release can be awaited from inside the callback while the test keeps the promise
  // and releases with set_value.
  std::shared_future<void> released = release.get_future().share();

  OutputProcessor::MapperCallback callback() {
    return [this](std::shared_ptr<const orvandel::mapping::MapperOutput>) {
      entered.set_value();
      released.wait();
    };
  }
};

// Capacities 0 and -1 are refused with a message naming the parameter; the second call shows the
// mapper capacity is checked even when the odometry capacity (30) is valid.
TEST(OutputProcessorTest, CapacityBelowOneIsRefused) {
  try {
    createOutputProcessor(0, 4, true, false);
    FAIL();
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "vioOutputQueueSize must be at least 1");
  }
  try {
    createOutputProcessor(30, -1, true, true);
    FAIL();
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "mapperOutputQueueSize must be at least 1");
  }
}

// Five outputs through a queue of capacity 1 with no callback set must leave stderr empty.
TEST(OutputProcessorTest, WithoutCallbackOutputsAreDroppedSilently) {
  testing::internal::CaptureStderr();
  {
    auto processor = createOutputProcessor(1, 1, true, false);
    for (int i = 0; i < 5; ++i) processor->addVioOutput(outputWithTag(i));
    bool completed = false;
    // The completion must run before addMapperOutput returns, since completed is read right after
    // it without waiting.
    processor->addMapperOutput(
        std::make_shared<MapperOutputTask>(MapperOutputTask{nullptr, [&] { completed = true; }}));
    EXPECT_TRUE(completed);
    EXPECT_FALSE(processor->hasMapperCallback());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The blocked mapper callback holds the single thread, so outputs 1, 2, 3 meet a queue of 2:
// output 1 is dropped to make room for 3, giving one warning and later delivery of 2 and 3.
TEST(OutputProcessorTest, FullQueueDiscardsTheOldestWithOneWarning) {
  Receiver receiver;
  Blocker blocker;
  auto processor = createOutputProcessor(2, 4, true, false);
  processor->setVioCallback(receiver.callback());
  processor->setMapperOutputCallback(blocker.callback());
  bool completed = false;
  processor->addMapperOutput(
      std::make_shared<MapperOutputTask>(MapperOutputTask{nullptr, [&] { completed = true; }}));
  blocker.entered.get_future().wait();
  // Capture starts only after the thread is stuck, so the captured text holds just the discard
  // warning.
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 3; ++i) processor->addVioOutput(outputWithTag(i));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: Discarding output! You are not reading outputs fast enough.\n");
  blocker.release.set_value();
  ASSERT_TRUE(receiver.waitFor(2));
  EXPECT_EQ(receiver.tags, (Outputs{2, 3}));
  EXPECT_EQ(receiver.threadNames[0], "allOutput");
  // The completion flag is checked only after destruction, which the test relies on to have
  // finished handling the mapper task.
  processor.reset();
  EXPECT_TRUE(completed);
}

// Capacity 1, waiting policy, separate threads: while output 1 is held in the callback, output 2
// fills the queue, and the producer of output 3 must wait until 2 is taken.
TEST(OutputProcessorTest, WaitingPolicyHoldsTheProducerUntilThereIsRoom) {
  Receiver receiver;
  Blocker blocker;
  auto processor = createOutputProcessor(1, 1, false, true);
  // Only the first call blocks; later calls go straight to the receiver.
  std::atomic<bool> firstCall{true};
  processor->setVioCallback([&](std::shared_ptr<const orvandel::VioOutput> output) {
    if (firstCall.exchange(false)) {
      blocker.entered.set_value();
      blocker.released.wait();
    }
    receiver.callback()(output);
  });
  processor->addVioOutput(outputWithTag(1));
  blocker.entered.get_future().wait();        // 1 is being delivered, the queue is empty
  processor->addVioOutput(outputWithTag(2));  // fills the queue
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    processor->addVioOutput(outputWithTag(3));
    pushed = true;
  });
  // 100 ms without the push returning is taken as the sign that the producer waits; a discarding
  // queue would have returned at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pushed);
  blocker.release.set_value();
  producer.join();
  EXPECT_TRUE(pushed);
  ASSERT_TRUE(receiver.waitFor(3));
  EXPECT_EQ(receiver.tags, (Outputs{1, 2, 3}));
  // With separate threads, outputs are delivered by the thread named vioOutput.
  EXPECT_EQ(receiver.threadNames[0], "vioOutput");
}

// Flush returns once every output added before it has reached the host (or
// was dropped), so that shutting down loses none; inside a callback it
// returns at once.
TEST(OutputProcessorTest, FlushDeliversEveryQueuedOutput) {
  // Both thread layouts are run.
  for (bool separate : {false, true}) {
    Receiver receiver;
    auto processor = createOutputProcessor(30, 4, true, separate);
    std::atomic<bool> flushedInside{false};
    processor->setVioCallback([&](std::shared_ptr<const orvandel::VioOutput> output) {
      // The 5 ms per call keeps most outputs queued when the test thread calls flush, so that
      // flush really has to wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (output->tag == 0) {
        // Called on the delivery thread, flush must return at once, since this thread is the one
        // that would have to deliver what it waits for.
        processor->flush();
        flushedInside = true;
      }
      receiver.callback()(output);
    });
    for (int tag = 0; tag < 10; ++tag) processor->addVioOutput(outputWithTag(tag));
    processor->flush();
    // Checked right after flush without waiting, so flush must not return before the last call has
    // recorded its tag.
    EXPECT_EQ(receiver.tags, (Outputs{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(flushedInside);
    // Outputs dropped by a full queue count as handled.
    processor = createOutputProcessor(1, 1, true, separate);
    processor->setVioCallback([](std::shared_ptr<const orvandel::VioOutput>) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    for (int tag = 0; tag < 20; ++tag) processor->addVioOutput(outputWithTag(tag));
    processor->flush();
  }
}

// While the mapper callback blocks, a second task and (with one thread) five outputs queue;
// destruction starts before the release and must neither deliver those outputs nor leave the
// second task without its completion.
TEST(OutputProcessorTest, DestructionWithQueuedOutputsDoesNotDeliverThemNorHang) {
  for (bool separate : {false, true}) {
    Receiver receiver;
    Blocker blocker;
    int completions = 0;
    {
      auto processor = createOutputProcessor(30, 4, true, separate);
      processor->setMapperOutputCallback(blocker.callback());
      processor->addMapperOutput(
          std::make_shared<MapperOutputTask>(MapperOutputTask{nullptr, [&] { ++completions; }}));
      blocker.entered.get_future().wait();
      // Set only after the single thread is already blocked, so none of the queued outputs can
      // reach the receiver before destruction begins.
      processor->setVioCallback(receiver.callback());
      processor->addMapperOutput(
          std::make_shared<MapperOutputTask>(MapperOutputTask{nullptr, [&] { ++completions; }}));
      if (!separate) {
        for (int i = 0; i < 5; ++i) processor->addVioOutput(outputWithTag(i));
      }
      // The release comes 50 ms later from another thread, so reset starts while the callback is
      // still blocked and has to wait for it.
      std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        blocker.release.set_value();
      });
      processor.reset();
      releaser.join();
    }
    // The single thread is stuck in the mapper callback while the outputs
    // queue; they are released undelivered. Both mapper tasks completed.
    if (!separate) {
      EXPECT_TRUE(receiver.tags.empty());
    }
    // One completion after the first task's callback returns, one for the undelivered second task;
    // the flag is streamed into the failure message to show the layout.
    EXPECT_EQ(completions, 2) << separate;
  }
}

// With the single thread stuck in the first mapper call, a second mapper task and then output 1
// queue; after release, the output goes first although it was added later.
TEST(OutputProcessorTest, SingleThreadDeliversOdometryBeforeMapperOutputs) {
  std::mutex mutex;
  std::vector<std::string> order;
  Blocker blocker;
  auto processor = createOutputProcessor(30, 4, true, false);
  processor->setVioCallback([&](std::shared_ptr<const orvandel::VioOutput>) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("vio");
  });
  std::atomic<int> mapperCalls{0};
  processor->setMapperOutputCallback([&](std::shared_ptr<const orvandel::mapping::MapperOutput>) {
    if (mapperCalls++ == 0) {
      blocker.entered.set_value();
      blocker.released.wait();
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("mapper");
  });
  // Set by the second task's completion; the test relies on that following its mapper call, so
  // order is complete when the wait ends.
  std::promise<void> done;
  // Its callback blocks and returns early, so this task adds nothing to order.
  processor->addMapperOutput(std::make_shared<MapperOutputTask>(MapperOutputTask{nullptr, [] {}}));
  blocker.entered.get_future().wait();
  processor->addMapperOutput(
      std::make_shared<MapperOutputTask>(MapperOutputTask{nullptr, [&] { done.set_value(); }}));
  processor->addVioOutput(outputWithTag(1));
  blocker.release.set_value();
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"vio", "mapper"}));
}

// Outputs added after setVioCallback returns go only to the new callback; waiting for output 1
// before replacing keeps it from racing the replacement.
TEST(OutputProcessorTest, ReplacedCallbackServesLaterOutputs) {
  Receiver first, second;
  auto processor = createOutputProcessor(30, 4, true, false);
  processor->setVioCallback(first.callback());
  processor->addVioOutput(outputWithTag(1));
  ASSERT_TRUE(first.waitFor(1));
  processor->setVioCallback(second.callback());
  processor->addVioOutput(outputWithTag(2));
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_EQ(first.tags, Outputs{1});
  EXPECT_EQ(second.tags, Outputs{2});
}

// setVioCallback(nullptr) from the test thread must wait for the running call, which ends only
// when the releaser fires 50 ms later; callEnded being true right after shows the wait.
TEST(OutputProcessorTest, ReplacingACallbackWaitsForItsRunningCall) {
  Blocker blocker;
  std::atomic<bool> callEnded{false};
  auto processor = createOutputProcessor(30, 4, true, false);
  processor->setVioCallback([&](std::shared_ptr<const orvandel::VioOutput>) {
    blocker.entered.set_value();
    blocker.released.wait();
    callEnded = true;
  });
  processor->addVioOutput(outputWithTag(1));
  blocker.entered.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    blocker.release.set_value();
  });
  processor->setVioCallback(nullptr);
  EXPECT_TRUE(callEnded);
  releaser.join();
}

// What a replaced callback captured is released by the time the replacing
// call returns (the host may rely on it), but not while the callback runs,
// even when it replaces itself.
TEST(OutputProcessorTest, ReplacedCallbackIsReleasedOnlyAfterItsRunningCall) {
  Blocker blocker;
  auto processor = createOutputProcessor(30, 4, true, false);
  // The callback captures its own copy of token; once the test drops its pointer, that copy is the
  // only owner, so watched shows when the callback object is destroyed.
  auto token = std::make_shared<int>(7);
  const std::weak_ptr<int> watched = token;
  std::atomic<int> seenAfterSelfReplace{0};
  processor->setVioCallback([&, token](std::shared_ptr<const orvandel::VioOutput> output) {
    if (output->tag == 1) {
      // The callback replaces itself; its object must stay alive until it returns, otherwise
      // reading *token on the next line would read freed memory.
      processor->setVioCallback([](std::shared_ptr<const orvandel::VioOutput>) {});
      seenAfterSelfReplace = *token;
    }
  });
  token.reset();
  processor->addVioOutput(outputWithTag(1));
  // After flush the self-replaced callback has returned and been released, so watched has expired.
  processor->flush();
  EXPECT_EQ(seenAfterSelfReplace, 7);
  EXPECT_TRUE(watched.expired());

  auto second = std::make_shared<int>(8);
  const std::weak_ptr<int> secondWatched = second;
  std::atomic<bool> callEnded{false};
  processor->setVioCallback([&, second](std::shared_ptr<const orvandel::VioOutput>) {
    blocker.entered.set_value();
    blocker.released.wait();
    callEnded = *second == 8;
  });
  second.reset();
  processor->addVioOutput(outputWithTag(2));
  blocker.entered.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Checked while the callback is still blocked: the replacement waiting on the test thread must
    // not yet have released the callback's copy.
    EXPECT_FALSE(secondWatched.expired());
    blocker.release.set_value();
  });
  // Returns only after the running call ends, and by then the captured copy is gone.
  processor->setVioCallback(nullptr);
  EXPECT_TRUE(callEnded);
  EXPECT_TRUE(secondWatched.expired());
  releaser.join();
}

// The callback replaces both callbacks from inside itself without deadlock, then blocks; under the
// discard policy the producer is not held back, and 2 to 5 through a queue of 2 leave 4 and 5 for
// the receiver that replaced it.
TEST(OutputProcessorTest, CallbackMayReplaceCallbacksAndSlowHostDoesNotBlockTheProducer) {
  Receiver receiver;
  Blocker blocker;
  auto processor = createOutputProcessor(2, 4, true, false);
  processor->setVioCallback([&](std::shared_ptr<const orvandel::VioOutput>) {
    // From inside a callback: no self-deadlock.
    processor->setVioCallback(receiver.callback());
    processor->setMapperOutputCallback(nullptr);
    blocker.entered.set_value();
    blocker.released.wait();
  });
  processor->addVioOutput(outputWithTag(1));
  blocker.entered.get_future().wait();
  // The host is still in its callback; the producer is not held back.
  testing::internal::CaptureStderr();
  for (int i = 2; i <= 5; ++i) processor->addVioOutput(outputWithTag(i));
  const std::string warnings = testing::internal::GetCapturedStderr();
  // Only that some discard warning appeared is checked, not how many.
  EXPECT_NE(warnings.find("Discarding output!"), std::string::npos);
  blocker.release.set_value();
  ASSERT_TRUE(receiver.waitFor(2));
  EXPECT_EQ(receiver.tags, (Outputs{4, 5}));
}

// A distinct exception type, so the rethrown error can be matched to what the host threw.
struct HostError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The host's callback throws while it holds the delivery thread, and a
// producer fills both queues meanwhile (under the waiting policy it then waits
// for room): the thread must go on taking what is queued without calling the
// host, and the exception must wait for the host.
TEST(OutputProcessorTest, AThrowingCallbackStopsAllDeliveryAndLeavesItsExceptionOnce) {
  // All eight combinations of which kind throws, thread layout and full-queue policy.
  for (const bool mapperThrows : {false, true}) {
    for (const bool separate : {false, true}) {
      for (const bool discardOldest : {false, true}) {
        SCOPED_TRACE(std::string(mapperThrows ? "mapper" : "output") +
                     (separate ? ", separate threads" : ", one thread") +
                     (discardOldest ? ", discarding" : ", waiting"));
        Blocker blocker;
        std::atomic<bool> thrown{false};
        std::atomic<int> callsAfterThrow{0};
        std::atomic<int> completions{0};
        // Blocks the first call of the chosen kind until the producer is running, then throws;
        // thrown is set first so that any call made afterwards is counted.
        const auto fail = [&] {
          blocker.entered.set_value();
          blocker.released.wait();
          thrown = true;
          throw HostError("refused");
        };
        const auto task = [&] {
          return std::make_shared<MapperOutputTask>(
              MapperOutputTask{nullptr, [&] { ++completions; }});
        };
        // Capacity 1 for both queues, so the producer fills them at once and, under the waiting
        // policy, can only finish if the delivery thread keeps taking items without calling the
        // host.
        auto processor = createOutputProcessor(1, 1, discardOldest, separate);
        std::atomic<int> vioCalls{0};
        std::atomic<int> mapperCalls{0};
        processor->setVioCallback([&](std::shared_ptr<const orvandel::VioOutput>) {
          if (thrown) ++callsAfterThrow;
          if (vioCalls++ == 0 && !mapperThrows) fail();
        });
        processor->setMapperOutputCallback(
            [&](std::shared_ptr<const orvandel::mapping::MapperOutput>) {
              if (thrown) ++callsAfterThrow;
              if (mapperCalls++ == 0 && mapperThrows) fail();
            });
        // The exception is kept before the item that threw is counted or
        // completed. flush() waits for that item only when it is an output;
        // a mapper task is awaited by its completion (with separate threads
        // its call may still be ending when flush returns).
        std::promise<void> thrownTaskCompleted;
        // The throwing task's completion also sets a promise, so the test can wait for it, since
        // flush does not wait for mapper tasks.
        const auto completeThrownTask = [&] {
          ++completions;
          thrownTaskCompleted.set_value();
        };
        if (mapperThrows) {
          processor->addMapperOutput(
              std::make_shared<MapperOutputTask>(MapperOutputTask{nullptr, completeThrownTask}));
        } else {
          processor->addVioOutput(outputWithTag(0));
        }
        blocker.entered.get_future().wait();
        testing::internal::CaptureStderr();  // warnings of discarded outputs
        // Five outputs and five tasks are pushed while the throwing call is still blocked.
        std::thread producer([&] {
          for (int i = 1; i <= 5; ++i) {
            processor->addVioOutput(outputWithTag(i));
            processor->addMapperOutput(task());
          }
        });
        blocker.release.set_value();
        // join returns only if delivery kept draining both queues after the throw; under the
        // waiting policy a stopped thread would leave the producer waiting.
        producer.join();
        processor->flush();
        if (mapperThrows) thrownTaskCompleted.get_future().wait();
        // The captured warnings are discarded; how many appear depends on timing.
        testing::internal::GetCapturedStderr();

        // The first take yields the host's HostError; the second take is null because the
        // exception is handed out once.
        const std::exception_ptr error = processor->takeCallbackError();
        ASSERT_TRUE(error);
        try {
          std::rethrow_exception(error);
        } catch (const HostError &e) {
          EXPECT_STREQ(e.what(), "refused");
        }
        EXPECT_FALSE(processor->takeCallbackError());
        // Nothing is delivered after the exception, not even to a callback
        // set afterwards; every mapper task is completed all the same.
        processor->setVioCallback(
            [&](std::shared_ptr<const orvandel::VioOutput>) { ++callsAfterThrow; });
        // After the error a freshly set callback is still not called, and the extra task is still
        // completed.
        processor->addVioOutput(outputWithTag(6));
        processor->addMapperOutput(task());
        processor->flush();
        testing::internal::CaptureStderr();
        // Nothing is printed on destruction because the exception was taken.
        processor.reset();
        // Taken: the processor has nothing to print as it goes.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Five producer tasks plus the one added after the error make 6; when the mapper threw,
        // its own task adds one more for 7.
        EXPECT_EQ(completions, mapperThrows ? 7 : 6);
        // With one thread nothing can start after the throw; with two, the
        // other kind's call may already be running.
        if (!separate) {
          EXPECT_EQ(callsAfterThrow, 0);
        }
      }
    }
  }
}

// An untaken exception is printed when the processor is destroyed, naming the kind of callback and
// giving what() for a std::exception or a fixed phrase for anything else, such as the int thrown
// here.
TEST(OutputProcessorTest, AnExceptionTheHostNeverTookIsPrintedAsTheProcessorGoes) {
  const struct {
    const char *name;
    bool mapper;
    std::function<void()> fail;
    std::string warning;
  } cases[] = {
      {"output", false, [] { throw HostError("output refused"); },
       "Orvandel WARN: The host's output callback threw (output refused); nothing was delivered "
       "after it.\n"},
      {"mapper", true, [] { throw 7; },
       "Orvandel WARN: The host's mapper callback threw (an exception that is not a "
       "std::exception); nothing was delivered after it.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto processor = createOutputProcessor(4, 4, true, false);
    std::promise<void> handled;
    processor->setVioCallback([&](std::shared_ptr<const orvandel::VioOutput>) { c.fail(); });
    processor->setMapperOutputCallback(
        [&](std::shared_ptr<const orvandel::mapping::MapperOutput>) { c.fail(); });
    if (c.mapper) {
      processor->addMapperOutput(std::make_shared<MapperOutputTask>(
          MapperOutputTask{nullptr, [&] { handled.set_value(); }}));
      // Waits on the task's completion, since flush does not wait for mapper tasks.
      handled.get_future().wait();
    } else {
      processor->addVioOutput(outputWithTag(1));
      processor->flush();
    }
    // Capture starts after the throw so that only the destructor's warning is compared.
    testing::internal::CaptureStderr();
    processor.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
  }
}

}  // namespace
}  // namespace api
