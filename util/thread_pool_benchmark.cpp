#include <benchmark/benchmark.h>

#include "util/bounded_processing_queue.h"
#include "util/thread_pool.h"

namespace {

// One job handed to a one-thread pool and waited for: the cost of a hand-over
// to a worker and back.
void BM_EnqueueAndWait(benchmark::State &state) {
  auto pool = util::createThreadPool(1);
  int counter = 0;
  for (auto _ : state) {
    pool->enqueue([&counter] { ++counter; }).wait();
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueAndWait)->UseRealTime();

// Many jobs in flight, one wait at the end of each batch.
void BM_EnqueueBatchThenWait(benchmark::State &state) {
  auto pool = util::createThreadPool(1);
  const int batch = static_cast<int>(state.range(0));
  int counter = 0;
  for (auto _ : state) {
    util::Future last;
    for (int i = 0; i < batch; ++i) last = pool->enqueue([&counter] { ++counter; });
    last.wait();
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_EnqueueBatchThenWait)->Arg(100)->UseRealTime();

// The bounded queue with 4 slots, as the replay uses it.
void BM_BoundedQueueEnqueue(benchmark::State &state) {
  util::BoundedProcessingQueue queue(4, "benchQueue");
  int counter = 0;
  for (auto _ : state) queue.enqueue([&counter] { ++counter; });
  queue.enqueue([] {}, true);
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoundedQueueEnqueue)->UseRealTime();

}  // namespace
