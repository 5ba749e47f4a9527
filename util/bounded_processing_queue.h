#ifndef ORVANDEL_UTIL_BOUNDED_PROCESSING_QUEUE_H_
#define ORVANDEL_UTIL_BOUNDED_PROCESSING_QUEUE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/thread_pool.h"

namespace util {

// Runs jobs on its own named worker thread in submission order, with at most
// `slotCount` jobs submitted and not yet finished: a producer that gets that
// far ahead blocks until the oldest job has finished. Nothing is dropped while
// the queue lives. With 0 slots there is no thread and `enqueue` is a plain
// call on the producer's thread.
class BoundedProcessingQueue {
 public:
  BoundedProcessingQueue(std::size_t slotCount, const std::string &name);
  ~BoundedProcessingQueue();
  BoundedProcessingQueue(const BoundedProcessingQueue &) = delete;
  BoundedProcessingQueue &operator=(const BoundedProcessingQueue &) = delete;

  // With `wait` the call returns only after the job, and so every job
  // submitted before it, has run. Destroying the queue drops jobs not yet
  // started; submit the last one with `wait` when every job must run.
  void enqueue(std::function<void()> job, bool wait = false);

 private:
  std::mutex mutex;
  // Per slot, the future of the last job submitted through it.
  std::vector<std::shared_ptr<Future>> slots;
  std::size_t nextSlot = 0;
  // Declared last so it is destroyed first: the worker stops before the slots
  // and the mutex go away.
  std::unique_ptr<Processor> processor;
};

}  // namespace util

#endif  // ORVANDEL_UTIL_BOUNDED_PROCESSING_QUEUE_H_
