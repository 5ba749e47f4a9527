#ifndef ORVANDEL_API_OUTPUT_OUTPUT_QUEUE_H_
#define ORVANDEL_API_OUTPUT_OUTPUT_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace api {

// A bounded ring of shared items between producers and one consumer. Slots
// are allocated once; pushing and taking only move pointers. Closed once, at
// the owner's destruction: from then on nothing is accepted or handed out.
template <class T>
class OutputQueue {
 public:
  // `capacity` is at least 1 (the owner checks).
  OutputQueue(std::size_t capacity, bool discardOldest)
      : slots(capacity), discardOldest(discardOldest) {}

  // Stores the item. With the discard policy a full queue drops its oldest
  // item, which is returned; otherwise the producer waits for room. Returns
  // the item itself when the queue is closed (it was not stored).
  std::shared_ptr<T> push(std::shared_ptr<T> item) {
    std::shared_ptr<T> dropped;
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (!discardOldest) changed.wait(lock, [&] { return closed || count < slots.size(); });
      if (closed) return item;
      if (count == slots.size()) {
        // Only under the discard policy: the oldest item makes room.
        dropped = std::move(slots[read]);
        read = (read + 1) % slots.size();
      } else {
        ++count;
      }
      slots[write] = std::move(item);
      write = (write + 1) % slots.size();
    }
    changed.notify_all();
    return dropped;
  }

  // Waits for an item; empty once the queue is closed.
  std::shared_ptr<T> take() {
    std::shared_ptr<T> item;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return closed || count > 0; });
      if (closed) return nullptr;
      item = std::move(slots[read]);
      read = (read + 1) % slots.size();
      --count;
    }
    changed.notify_all();
    return item;
  }

  bool hasItemOrClosed() const {
    std::lock_guard<std::mutex> lock(mutex);
    return closed || count > 0;
  }

  // Wakes every waiter. Returns the items still held, which are not delivered.
  std::vector<std::shared_ptr<T>> close() {
    std::vector<std::shared_ptr<T>> left;
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
      for (; count > 0; --count) {
        left.push_back(std::move(slots[read]));
        read = (read + 1) % slots.size();
      }
    }
    changed.notify_all();
    return left;
  }

 private:
  std::vector<std::shared_ptr<T>> slots;
  std::size_t write = 0;
  std::size_t read = 0;
  std::size_t count = 0;
  bool closed = false;
  const bool discardOldest;
  mutable std::mutex mutex;
  std::condition_variable changed;  // producers waiting for room, consumers for items
};

}  // namespace api

#endif  // ORVANDEL_API_OUTPUT_OUTPUT_QUEUE_H_
