#include "util/sample_consensus/random.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace theia {
namespace {

std::vector<std::uint32_t> next(RandomNumberGenerator &generator, int count) {
  std::vector<std::uint32_t> values;
  for (int i = 0; i < count; ++i) values.push_back(generator.next());
  return values;
}

std::vector<std::uint32_t> reference(unsigned seed, int skip, int count) {
  std::mt19937 engine(seed);
  engine.discard(static_cast<unsigned long long>(skip));
  std::vector<std::uint32_t> values;
  for (int i = 0; i < count; ++i) values.push_back(static_cast<std::uint32_t>(engine()));
  return values;
}

TEST(RandomNumberGenerator, FreshThreadStartsAtTheDefaultSeed) {
  // The generator object carries no state: made (and seeded) here, it draws
  // from the engine of whichever thread uses it.
  RandomNumberGenerator generator(123u);
  std::vector<std::uint32_t> first;
  std::thread([&] { first = next(generator, 3); }).join();
  EXPECT_EQ(first, reference(5489u, 0, 3));
}

TEST(RandomNumberGenerator, SeedRepeatsOnTheSameThreadAndIntegerDrawsFollowTheRule) {
  RandomNumberGenerator generator(2024u);
  const std::vector<std::uint32_t> a = next(generator, 5);
  RandomNumberGenerator again(2024u);
  EXPECT_EQ(next(again, 5), a);
  EXPECT_EQ(a, reference(2024u, 0, 5));

  // randInt(lower, upper) = lower + output mod (upper - lower + 1).
  RandomNumberGenerator ints(9u);
  std::mt19937 engine(9u);
  const int bounds[][2] = {{0, 9}, {-5, 5}, {3, 3}, {-2147483647 - 1, 2147483647}};
  for (const auto &bound : bounds) {
    const std::uint32_t raw = static_cast<std::uint32_t>(engine());
    const std::uint32_t span =
        static_cast<std::uint32_t>(bound[1]) - static_cast<std::uint32_t>(bound[0]) + 1u;
    const int expected =
        static_cast<int>(static_cast<std::uint32_t>(bound[0]) + (span == 0 ? raw : raw % span));
    EXPECT_EQ(ints.randInt(bound[0], bound[1]), expected);
  }
  for (int i = 0; i < 1000; ++i) {
    const double value = ints.randDouble(-1.0, 1.0);
    ASSERT_GE(value, -1.0);
    ASSERT_LT(value, 1.0);
  }
}

TEST(RandomNumberGenerator, ThreadsDoNotDisturbEachOther) {
  // Thread A seeds and draws, waits while thread B reseeds and draws a lot,
  // then draws again: A's sequence continues as if B never ran.
  std::mutex mutex;
  std::condition_variable changed;
  int stage = 0;
  std::vector<std::uint32_t> seenByA, seenByB, sevenOnB;
  std::thread a([&] {
    RandomNumberGenerator generator(7u);
    seenByA = next(generator, 3);
    std::unique_lock<std::mutex> lock(mutex);
    stage = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return stage == 2; });
    const std::vector<std::uint32_t> more = next(generator, 3);
    seenByA.insert(seenByA.end(), more.begin(), more.end());
  });
  std::thread b([&] {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return stage == 1; });
    }
    RandomNumberGenerator generator(7u);  // same seed, own sequence
    sevenOnB = next(generator, 6);
    next(generator, 1000);
    RandomNumberGenerator other(99u);
    seenByB = next(other, 2);
    std::lock_guard<std::mutex> lock(mutex);
    stage = 2;
    changed.notify_all();
  });
  a.join();
  b.join();
  EXPECT_EQ(seenByA, reference(7u, 0, 6));
  EXPECT_EQ(seenByB, reference(99u, 0, 2));
  EXPECT_EQ(sevenOnB, seenByA);  // the same seed draws the same sequence on both threads
}

TEST(RandomNumberGenerator, SwappedInEngineKeepsBothSequences) {
  // A component borrowing this thread draws from its own engine; the
  // thread's sequence goes on after it as if it had never run.
  RandomNumberGenerator generator(11u);
  std::vector<std::uint32_t> thread = next(generator, 2);
  std::mt19937 own;  // a fresh thread's state
  swapThreadEngine(own);
  const std::vector<std::uint32_t> borrowed = next(generator, 3);
  swapThreadEngine(own);
  const std::vector<std::uint32_t> more = next(generator, 2);
  thread.insert(thread.end(), more.begin(), more.end());
  EXPECT_EQ(thread, reference(11u, 0, 4));
  EXPECT_EQ(borrowed, reference(5489u, 0, 3));
  // The component's engine kept its place too.
  swapThreadEngine(own);
  EXPECT_EQ(next(generator, 1), reference(5489u, 3, 1));
  swapThreadEngine(own);
}

TEST(RandomNumberGenerator, WithoutSeedEachGeneratorRestartsFromTheClock) {
  RandomNumberGenerator first;
  const std::vector<std::uint32_t> a = next(first, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RandomNumberGenerator second;
  EXPECT_NE(next(second, 4), a);
}

}  // namespace
}  // namespace theia
