#include "api/output/output_processor_impl.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/output/output_queue.h"
#include "util/error_text.h"
#include "util/logging.h"
#include "util/process_utils.h"

namespace api {
namespace {

using orvandel::VioOutput;

void complete(const std::shared_ptr<MapperOutputTask> &task) {
  if (task && task->completion) task->completion();
}

class OutputProcessorImpl : public OutputDelivery {
 public:
  OutputProcessorImpl(int vioCapacity, int mapperCapacity, bool discardOldest, bool separate)
      : vioQueue(checkedCapacity(vioCapacity, "vioOutputQueueSize"), discardOldest),
        mapperQueue(checkedCapacity(mapperCapacity, "mapperOutputQueueSize"), discardOldest),
        separate(separate) {
    threads.reserve(2);
    if (separate) {
      threads.emplace_back([this] { deliverVioOutputs(); });
      threads.emplace_back([this] { deliverMapperOutputs(); });
    } else {
      threads.emplace_back([this] { deliverAll(); });
    }
  }

  ~OutputProcessorImpl() override {
    {
      std::lock_guard<std::mutex> lock(progressMutex);
      closing = true;
    }
    progress.notify_all();
    std::vector<std::shared_ptr<MapperOutputTask>> left;
    {
      std::lock_guard<std::mutex> lock(wakeMutex);
      vioQueue.close();
      left = mapperQueue.close();
    }
    wake.notify_all();
    for (std::thread &thread : threads) thread.join();
    for (const auto &task : left) complete(task);
    std::lock_guard<std::mutex> lock(failureMutex);
    if (callbackError) {
      util::warn("The host's %s callback threw (%s); nothing was delivered after it.\n",
                 failedCallback, util::exceptionText(callbackError).c_str());
    }
  }

  void addVioOutput(std::shared_ptr<const VioOutput> output) override {
    {
      std::lock_guard<std::mutex> lock(callbacksMutex);
      if (!vioCallback) return;
    }
    if (deliveryStopped.load()) return;
    const VioOutput *given = output.get();
    const std::shared_ptr<const VioOutput> dropped = vioQueue.push(std::move(output));
    // A closed queue hands the output itself back: dropped without a warning.
    if (dropped && dropped.get() == given) return;
    {
      std::lock_guard<std::mutex> lock(progressMutex);
      ++queued;
    }
    if (dropped) {
      util::warn("Discarding output! You are not reading outputs fast enough.\n");
      handled(1);
    }
    signal();
  }

  void flush() override {
    if (onDeliveryThread()) return;
    std::unique_lock<std::mutex> lock(progressMutex);
    const std::uint64_t target = queued;
    progress.wait(lock, [&] { return done >= target || closing; });
  }

  void addMapperOutput(std::shared_ptr<MapperOutputTask> task) override {
    if (!hasMapperCallback() || deliveryStopped.load()) {
      complete(task);
      return;
    }
    std::shared_ptr<MapperOutputTask> dropped = mapperQueue.push(task);
    if (dropped) {
      if (dropped != task) {
        util::warn("Discarding mapper output! You are not reading outputs fast enough.\n");
      }
      complete(dropped);
    }
    signal();
  }

  void setVioCallback(const VioCallback &callback) override {
    replaceCallback(vioCallback, callback, vioDeliveryMutex);
  }

  void setMapperOutputCallback(const MapperCallback &callback) override {
    replaceCallback(mapperCallback, callback, mapperDeliveryMutex);
  }

  bool hasMapperCallback() const override {
    std::lock_guard<std::mutex> lock(callbacksMutex);
    return static_cast<bool>(mapperCallback);
  }

  void addShutdownFailure(const std::string &text) override {
    std::lock_guard<std::mutex> lock(failureMutex);
    if (!failures.empty()) failures += "\n";
    failures += text;
  }

  std::string takeShutdownFailures() override {
    std::lock_guard<std::mutex> lock(failureMutex);
    std::string taken;
    taken.swap(failures);
    return taken;
  }

  std::exception_ptr takeCallbackError() override {
    if (!deliveryStopped.load()) return nullptr;
    std::lock_guard<std::mutex> lock(failureMutex);
    std::exception_ptr taken;
    taken.swap(callbackError);
    return taken;
  }

 private:
  static std::size_t checkedCapacity(int capacity, const char *key) {
    if (capacity < 1) throw std::invalid_argument(std::string(key) + " must be at least 1");
    return static_cast<std::size_t>(capacity);
  }

  // The single delivery thread checks the queues under the wake-up mutex
  // before it sleeps, so a signal given under that mutex is never lost.
  void signal() {
    if (separate) return;
    { std::lock_guard<std::mutex> lock(wakeMutex); }
    wake.notify_one();
  }

  // The old callback is released only after a running call of it has ended
  // (a delivery releases its reference before its delivery mutex), so from
  // any thread but a delivery thread it is destroyed here, on the caller's
  // thread, as a plain replacement would.
  template <class Callback>
  void replaceCallback(std::shared_ptr<const Callback> &held, const Callback &callback,
                       std::mutex &deliveryMutex) {
    std::shared_ptr<const Callback> replaced;
    {
      std::lock_guard<std::mutex> lock(callbacksMutex);
      replaced = std::move(held);
      if (callback) held = std::make_shared<const Callback>(callback);
    }
    waitForRunningCall(deliveryMutex);
  }

  // Each delivery takes a reference to the callback under the lock rather
  // than a copy: copying a function whose captures are large allocates.
  template <class Callback>
  std::shared_ptr<const Callback> callbackOf(const std::shared_ptr<const Callback> &held) const {
    std::lock_guard<std::mutex> lock(callbacksMutex);
    return held;
  }

  // The delivery threads hold a delivery mutex while a host callback runs;
  // taking it once shows that the call of a replaced callback has ended. A
  // delivery thread itself does not wait (its callback may be the caller).
  void waitForRunningCall(std::mutex &deliveryMutex) {
    if (onDeliveryThread()) return;
    std::lock_guard<std::mutex> lock(deliveryMutex);
  }

  bool onDeliveryThread() const {
    const std::thread::id self = std::this_thread::get_id();
    for (const std::thread &thread : threads) {
      if (thread.get_id() == self) return true;
    }
    return false;
  }

  // Counts odometry outputs that left the queue (delivered or discarded).
  void handled(std::uint64_t count) {
    {
      std::lock_guard<std::mutex> lock(progressMutex);
      done += count;
    }
    progress.notify_all();
  }

  // Once a host callback has thrown, items still taken from the queues are
  // only counted (outputs) or completed (mapper tasks).
  bool vioStep() {
    const std::shared_ptr<const VioOutput> output = vioQueue.take();
    if (!output) return false;
    if (!deliveryStopped.load()) {
      std::lock_guard<std::mutex> delivering(vioDeliveryMutex);
      const std::shared_ptr<const VioCallback> callback = callbackOf(vioCallback);
      try {
        if (callback) (*callback)(output);
      } catch (...) {
        stopDelivery(std::current_exception(), "output");
      }
    }
    handled(1);
    return true;
  }

  bool mapperStep() {
    const std::shared_ptr<MapperOutputTask> task = mapperQueue.take();
    if (!task) return false;
    if (!deliveryStopped.load()) {
      std::lock_guard<std::mutex> delivering(mapperDeliveryMutex);
      const std::shared_ptr<const MapperCallback> callback = callbackOf(mapperCallback);
      try {
        if (callback) (*callback)(task->output);
      } catch (...) {
        stopDelivery(std::current_exception(), "mapper");
      }
    }
    complete(task);
    return true;
  }

  // Keeps the first exception for the host. After it no callback starts; one
  // of the other kind already running on the other thread may still throw,
  // and that one is only printed.
  void stopDelivery(std::exception_ptr error, const char *callback) {
    std::lock_guard<std::mutex> lock(failureMutex);
    if (deliveryStopped.load()) {
      util::warn("The host's %s callback threw too (%s).\n", callback,
                 util::exceptionText(error).c_str());
      return;
    }
    callbackError = std::move(error);
    failedCallback = callback;
    deliveryStopped.store(true);
  }

  void deliverVioOutputs() {
    util::setThreadName("vioOutput");
    while (vioStep()) {
    }
  }

  void deliverMapperOutputs() {
    util::setThreadName("mapperOutput");
    while (mapperStep()) {
    }
  }

  // One thread for both kinds: at most one item of each per round, odometry
  // outputs first.
  void deliverAll() {
    util::setThreadName("allOutput");
    bool vioOpen = true;
    bool mapperOpen = true;
    while (vioOpen || mapperOpen) {
      {
        std::unique_lock<std::mutex> lock(wakeMutex);
        wake.wait(lock, [&] {
          return (vioOpen && vioQueue.hasItemOrClosed()) ||
                 (mapperOpen && mapperQueue.hasItemOrClosed());
        });
      }
      if (vioOpen && vioQueue.hasItemOrClosed()) vioOpen = vioStep();
      if (mapperOpen && mapperQueue.hasItemOrClosed()) mapperOpen = mapperStep();
    }
  }

  OutputQueue<const VioOutput> vioQueue;
  OutputQueue<MapperOutputTask> mapperQueue;
  const bool separate;
  std::shared_ptr<const VioCallback> vioCallback;  // empty: none set
  std::shared_ptr<const MapperCallback> mapperCallback;
  mutable std::mutex callbacksMutex;
  std::mutex vioDeliveryMutex;
  std::mutex mapperDeliveryMutex;
  std::mutex wakeMutex;
  std::condition_variable wake;
  // Odometry outputs queued and handled so far, for flush.
  std::mutex progressMutex;
  std::condition_variable progress;
  std::uint64_t queued = 0;
  std::uint64_t done = 0;
  bool closing = false;
  std::mutex failureMutex;
  std::string failures;
  // Set once, by the first host callback that throws; the exception stays
  // until the host takes it.
  std::atomic<bool> deliveryStopped{false};
  std::exception_ptr callbackError;
  const char *failedCallback = "";
  std::vector<std::thread> threads;  // last: started once everything else exists
};

}  // namespace

std::unique_ptr<OutputDelivery> createOutputProcessor(int vioCapacity, int mapperCapacity,
                                                      bool discardOldest, bool separateThreads) {
  return std::make_unique<OutputProcessorImpl>(vioCapacity, mapperCapacity, discardOldest,
                                               separateThreads);
}

}  // namespace api
