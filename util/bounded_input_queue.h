#ifndef ORVANDEL_UTIL_BOUNDED_INPUT_QUEUE_H_
#define ORVANDEL_UTIL_BOUNDED_INPUT_QUEUE_H_

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/allocator.h"
#include "util/bounded_processing_queue.h"

namespace util {

// Keeps up to `slotCount` items being produced ahead of one consumer, on a
// worker thread of its own. `next` hands out the items in production order,
// each one complete: either filled by `produce`, or passed through `onFailure`
// when `produce` returned false. The queue has no end-of-input state; the
// consumer tells the end from the items.
//
// With 0 slots everything runs on the consumer's thread, one item ahead.
// `produce` and `onFailure` run on the worker and must not touch the queue.
template <class T>
class BoundedInputQueue {
 public:
  using Produce = std::function<bool(T &)>;
  using OnFailure = std::function<void(T &)>;
  using Factory = typename Allocator<T>::Factory;

  BoundedInputQueue(std::size_t slotCount, const std::string &name, Produce produce,
                    OnFailure onFailure, Factory factory)
      : produce(std::move(produce)),
        onFailure(std::move(onFailure)),
        pool(std::move(factory), name, std::max<std::size_t>(slotCount, 1)),
        ringSize(std::max<std::size_t>(slotCount, 1)),
        queue(slotCount, name) {}

  BoundedInputQueue(const BoundedInputQueue &) = delete;
  BoundedInputQueue &operator=(const BoundedInputQueue &) = delete;

  // Only one consumer thread calls this.
  std::shared_ptr<T> next() {
    if (ring.empty()) {
      for (std::size_t i = 0; i < ringSize; ++i) {
        ring.push_back(pool.acquire());
        startJob(ring.back());
      }
    }
    std::shared_ptr<T> result = ring[index];
    ring[index] = pool.acquire();
    // The production job k goes to queue slot (k + 1) mod N, after the naming
    // job in slot 0. The replacement started here reuses the slot of the job
    // that filled `result`, so submitting it waits until that job has finished.
    // This is why the ring size must equal the slot count.
    startJob(ring[index]);
    index = (index + 1) % ringSize;
    return result;
  }

 private:
  void startJob(std::shared_ptr<T> item) {
    queue.enqueue([this, item = std::move(item)] {
      if (!produce(*item)) onFailure(*item);
    });
  }

  Produce produce;
  OnFailure onFailure;
  Allocator<T> pool;
  std::vector<std::shared_ptr<T>> ring;
  const std::size_t ringSize;
  std::size_t index = 0;
  // Declared last so it is destroyed first: its worker stops (the running job
  // finishes, queued ones are dropped) before the functions, the pool and the
  // items that the jobs use go away.
  BoundedProcessingQueue queue;
};

}  // namespace util

#endif  // ORVANDEL_UTIL_BOUNDED_INPUT_QUEUE_H_
