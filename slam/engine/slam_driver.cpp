#include "slam/engine/slam_driver.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "parameters/parameters.h"
#include "util/process_utils.h"
#include "util/sample_consensus/random.h"

namespace slam {
namespace {

class AsyncSlam final : public Slam {
 public:
  AsyncSlam(const odometry::Parameters &parameters, SyncSlamFactory factory)
      : parameters_(parameters),
        factory_(std::move(factory)),
        asyncResults_(makeAsyncResultStore()),
        results_(makeResultStore()) {
    if (parameters.slam.slamThread) worker_ = std::thread([this] { run(); });
  }

  ~AsyncSlam() override {
    if (worker_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
      }
      wake_.notify_all();
      worker_.join();
    }
    // Queued inputs were never run. Their handles may be held elsewhere (and
    // go back to the pool), so their futures are completed here: a waiter
    // gets a broken promise instead of waiting forever.
    for (Pending &pending : queue_) {
      pending.second->promise.set_exception(
          std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
    }
    queue_.clear();
    // The step's shutdown (final optimisation, map save, final output).
    step_.reset();
  }

  std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) override {
    if (worker_.joinable()) {
      std::shared_ptr<AsyncResult> handle;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        handle = acquireAsyncResult(*asyncResults_);
        queue_.emplace_back(std::move(input), handle);
      }
      wake_.notify_one();
      return handle;
    }
    std::shared_ptr<AsyncResult> handle = acquireAsyncResult(*asyncResults_);
    // The step samples from its own engine, as it would on its own thread,
    // and leaves the caller's sequence as it was.
    theia::swapThreadEngine(stepEngine_);
    runStep(*input, *handle);
    theia::swapThreadEngine(stepEngine_);
    return handle;
  }

  void setDebugPublisher(DebugPublisher *publisher) override {
    std::lock_guard<std::mutex> lock(mutex_);
    publisher_ = publisher;
  }

 private:
  using Pending = std::pair<std::shared_ptr<Input>, std::shared_ptr<AsyncResult>>;

  void run() {
    util::setCpuAffinity(parameters_.odometry.cpuAffinity);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (queue_.empty()) {
        // Idle: a submission wakes the worker; it checks again after 10 ms
        // in any case.
        wake_.wait_for(lock, std::chrono::milliseconds(10));
        continue;
      }
      Pending next = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      runStep(*next.first, *next.second);
      next = Pending();
      lock.lock();
    }
  }

  // Runs the step on one input and completes its handle.
  void runStep(const Input &input, AsyncResult &handle) {
    try {
      std::shared_ptr<Result> result = results_->acquire();
      if (!step_) step_ = factory_(input, currentPublisher());
      step_->process(input, *result);
      handle.promise.set_value(std::move(result));
    } catch (...) {
      handle.promise.set_exception(std::current_exception());
    }
  }

  DebugPublisher *currentPublisher() {
    std::lock_guard<std::mutex> lock(mutex_);
    return publisher_;
  }

  const odometry::Parameters &parameters_;
  SyncSlamFactory factory_;
  std::unique_ptr<SyncSlam> step_;
  std::unique_ptr<util::Allocator<AsyncResult>> asyncResults_;
  std::unique_ptr<util::Allocator<Result>> results_;
  // The step's random engine while it runs on the caller's thread (that of
  // a fresh thread at first).
  std::mt19937 stepEngine_;
  DebugPublisher *publisher_ = nullptr;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<Slam> createSlam(const odometry::Parameters &parameters, SyncSlamFactory factory) {
  return std::make_unique<AsyncSlam>(parameters, std::move(factory));
}

}  // namespace slam
