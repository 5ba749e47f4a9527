#include "util/thread_pool.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace util {

Future::State::~State() = default;

Future::Future(std::shared_ptr<State> state) : state(std::move(state)) {}

void Future::wait() const {
  if (state) state->wait();
}

Processor::~Processor() = default;

namespace {

class StateImpl : public Future::State {
 public:
  StateImpl() : future(promise.get_future()) {}

  void wait() final { future.wait(); }

  // Called once per job: by the worker after the job has run, or by the pool's
  // destructor for a job that never ran.
  void complete() { promise.set_value(1); }

 private:
  std::promise<int> promise;
  // std::future::wait is const, so concurrent waiters on one state are safe.
  std::future<int> future;
};

struct Task {
  std::shared_ptr<StateImpl> state;
  std::function<void()> job;
};

struct WorkerState {
  std::deque<Task> tasks;
  std::mutex mutex;
  std::condition_variable workAvailable;
  bool stopping = false;
};

void workerLoop(WorkerState &shared) {
  std::unique_lock<std::mutex> lock(shared.mutex);
  while (true) {
    shared.workAvailable.wait(lock, [&] { return shared.stopping || !shared.tasks.empty(); });
    // Stopping is tested before the queue: queued jobs are dropped, not run.
    if (shared.stopping) return;
    Task task = std::move(shared.tasks.front());
    shared.tasks.pop_front();
    lock.unlock();

    task.job();
    // Release the job's captures before waking the waiters, so that a waiter
    // sees every object the job held already released.
    task.job = nullptr;
    task.state->complete();
    task.state.reset();

    lock.lock();
  }
}

class ThreadPool : public Processor {
 public:
  explicit ThreadPool(int threadCount) : shared(std::make_unique<WorkerState>()) {
    try {
      for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back(workerLoop, std::ref(*shared));
      }
    } catch (...) {
      stopAndJoin();
      throw;
    }
  }

  ~ThreadPool() override {
    stopAndJoin();
    // The workers are gone; whatever is still queued was dropped. Release each
    // job's captures, then complete its state so that no waiter blocks forever.
    for (Task &task : shared->tasks) {
      task.job = nullptr;
      task.state->complete();
    }
  }

  Future enqueue(std::function<void()> job) override {
    auto state = std::make_shared<StateImpl>();
    Future handle(state);
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->tasks.push_back(Task{std::move(state), std::move(job)});
    }
    shared->workAvailable.notify_one();
    return handle;
  }

 private:
  void stopAndJoin() {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->stopping = true;
    }
    shared->workAvailable.notify_all();
    for (std::thread &thread : threads) thread.join();
    threads.clear();
  }

  std::vector<std::thread> threads;
  std::unique_ptr<WorkerState> shared;
};

}  // namespace

std::unique_ptr<Processor> createThreadPool(int threadCount) {
  return std::make_unique<ThreadPool>(threadCount);
}

}  // namespace util
