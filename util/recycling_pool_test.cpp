#include "util/recycling_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace util {
namespace {

// An object that holds a payload (standing for pixels) and counts how many
// objects of its kind exist.
struct Holder {
  explicit Holder(std::atomic<int> &alive) : alive(alive) { ++alive; }
  ~Holder() { --alive; }
  std::atomic<int> &alive;
  std::shared_ptr<int> payload;
  int uses = 0;
};

class RecyclingPoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<RecyclingPool<Holder>> makePool() {
    return std::make_unique<RecyclingPool<Holder>>(
        [this] { return std::make_unique<Holder>(alive); },
        [this](Holder &holder) {
          holder.payload.reset();
          ++released;
        });
  }

  std::atomic<int> alive{0};
  std::atomic<int> released{0};
};

TEST_F(RecyclingPoolTest, ReleaseClearsAtOnceAndReuseHandsOutTheClearedObject) {
  auto pool = makePool();
  std::shared_ptr<Holder> held = pool->acquire();
  Holder *first = held.get();
  auto payload = std::make_shared<int>(7);
  std::weak_ptr<int> watched = payload;
  held->payload = std::move(payload);
  held->uses = 3;
  std::shared_ptr<Holder> second = held;
  held.reset();
  EXPECT_FALSE(watched.expired()) << "one holder is left";
  second.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(released, 1);
  EXPECT_EQ(pool->idleCount(), 1u);

  std::shared_ptr<Holder> again = pool->acquire();
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(again->payload, nullptr);
  EXPECT_EQ(again->uses, 3) << "what the hook leaves is the caller's to set up";
  EXPECT_EQ(pool->idleCount(), 0u);
  EXPECT_EQ(alive, 1);
}

TEST_F(RecyclingPoolTest, GrowsOnlyWhileEveryObjectIsHeld) {
  auto pool = makePool();
  std::vector<std::shared_ptr<Holder>> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool->acquire());
  EXPECT_EQ(alive, 3);
  held.clear();
  EXPECT_EQ(pool->idleCount(), 3u);
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 3; ++i) held.push_back(pool->acquire());
    held.clear();
  }
  EXPECT_EQ(alive, 3);
}

// Weak pointers keep a control block after its object went back; the block
// is recycled once they go too, and the pool hands out others meanwhile.
TEST_F(RecyclingPoolTest, WeakPointersOutlivingTheObjectAreSafe) {
  auto pool = makePool();
  std::shared_ptr<Holder> held = pool->acquire();
  std::weak_ptr<Holder> weak = held;
  held.reset();
  EXPECT_TRUE(weak.expired());
  std::shared_ptr<Holder> next = pool->acquire();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(weak.lock(), nullptr);
  weak.reset();
  next.reset();
  pool.reset();
  EXPECT_EQ(alive, 0);
}

// The pool goes first: its idle objects go with it, and the objects still
// held are cleared and deleted when let go, also with weak pointers left
// over and on another thread.
TEST_F(RecyclingPoolTest, ObjectsMayOutliveThePool) {
  auto pool = makePool();
  std::shared_ptr<Holder> idle = pool->acquire();
  std::shared_ptr<Holder> kept = pool->acquire();
  std::shared_ptr<Holder> elsewhere = pool->acquire();
  std::weak_ptr<Holder> weak = kept;
  auto payload = std::make_shared<int>(1);
  std::weak_ptr<int> watched = payload;
  kept->payload = std::move(payload);
  idle.reset();
  EXPECT_EQ(alive, 3);
  pool.reset();
  EXPECT_EQ(alive, 2) << "the idle object went with the pool";
  EXPECT_EQ(kept->payload.use_count(), 1);
  kept.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(alive, 1);
  EXPECT_TRUE(weak.expired());
  std::thread([&elsewhere] { elsewhere.reset(); }).join();
  EXPECT_EQ(alive, 0);
  weak.reset();
  EXPECT_EQ(released, 3);
}

// Several threads let go of objects while the owner's thread keeps taking
// new ones, as the tracker's images are released by the output, mapper and
// SLAM threads; run under a thread sanitizer this also checks the locking.
TEST_F(RecyclingPoolTest, ConcurrentReleaseFromSeveralThreads) {
  auto pool = makePool();
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::shared_ptr<Holder>> slots(kThreads);
  std::vector<std::atomic<bool>> full(kThreads);
  for (auto &flag : full) flag = false;
  std::atomic<bool> done{false};
  std::vector<std::thread> releasers;
  for (int t = 0; t < kThreads; ++t) {
    releasers.emplace_back([&, t] {
      while (!done || full[t]) {
        if (!full[t]) {
          std::this_thread::yield();
          continue;
        }
        std::shared_ptr<Holder> mine = std::move(slots[t]);
        full[t] = false;
        ASSERT_NE(mine->payload, nullptr);
        EXPECT_EQ(*mine->payload, mine->uses);
        mine.reset();
      }
    });
  }
  int handed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int t = round % kThreads;
    while (full[t]) std::this_thread::yield();
    std::shared_ptr<Holder> object = pool->acquire();
    EXPECT_EQ(object->payload, nullptr) << "a reused object was cleared first";
    object->uses = round;
    object->payload = std::make_shared<int>(round);
    slots[t] = std::move(object);
    full[t] = true;
    ++handed;
  }
  done = true;
  for (auto &thread : releasers) thread.join();
  EXPECT_EQ(released, handed);
  EXPECT_EQ(static_cast<int>(pool->idleCount()), alive.load());
  EXPECT_LE(alive, 2 * kThreads + 1);
  pool.reset();
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace util
