#ifndef ORVANDEL_UTIL_THREAD_POOL_H_
#define ORVANDEL_UTIL_THREAD_POOL_H_

#include <functional>
#include <memory>

namespace util {

// Completion handle of one job. Copies share the job's state, so any number of
// holders may wait on the same job.
class Future {
 public:
  class State {
   public:
    virtual ~State();
    virtual void wait() = 0;
  };

  Future() = default;
  explicit Future(std::shared_ptr<State> state);

  // Blocks until the job has run (or was dropped because its pool was
  // destroyed); returns at once when that has already happened.
  void wait() const;

 private:
  std::shared_ptr<State> state;
};

// Executor of jobs on background threads.
class Processor {
 public:
  virtual ~Processor();
  // Queues the job and returns its completion handle. Never waits for work to
  // finish. Jobs must not throw: nothing catches an exception on a worker.
  virtual Future enqueue(std::function<void()> job) = 0;
};

// A FIFO pool of `threadCount` workers (none for 0 or less). With one worker
// jobs run one at a time in enqueue order, all on the same thread. Destroying
// the pool lets the jobs in hand finish, drops the jobs still queued (their
// captures are released) and completes their futures so no waiter hangs.
std::unique_ptr<Processor> createThreadPool(int threadCount);

}  // namespace util

#endif  // ORVANDEL_UTIL_THREAD_POOL_H_
