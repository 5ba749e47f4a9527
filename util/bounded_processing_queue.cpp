#include "util/bounded_processing_queue.h"

#include <utility>

#include "util/process_utils.h"

namespace util {

BoundedProcessingQueue::BoundedProcessingQueue(std::size_t slotCount, const std::string &name)
    : slots(slotCount) {
  if (slotCount == 0) return;
  processor = createThreadPool(1);
  // The naming job takes slot 0; caller jobs start at slot 1 (modulo the
  // count). The input queue's hand-over relies on this numbering.
  enqueue([name] { setThreadName(name); });
}

BoundedProcessingQueue::~BoundedProcessingQueue() = default;

void BoundedProcessingQueue::enqueue(std::function<void()> job, bool wait) {
  if (!processor) {
    job();
    return;
  }
  std::unique_lock<std::mutex> lock(mutex);
  std::shared_ptr<Future> &slot = slots[nextSlot];
  if (slot) {
    // The job that last used this slot must finish before the slot is reused;
    // this is what bounds the number of unfinished jobs. The mutex stays held,
    // so other producers queue up behind this one.
    slot->wait();
    *slot = processor->enqueue(std::move(job));
  } else {
    slot = std::make_shared<Future>(processor->enqueue(std::move(job)));
  }
  nextSlot = (nextSlot + 1) % slots.size();
  if (wait) {
    const Future submitted = *slot;
    lock.unlock();
    submitted.wait();
  }
}

}  // namespace util
