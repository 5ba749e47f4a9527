#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "util/allocator.h"

namespace {

struct Frame {
  std::vector<float> data = std::vector<float>(640 * 480);
};

// Acquire and release at once: the scan finds the next element free.
void BM_AcquireRelease(benchmark::State &state) {
  util::Allocator<Frame> pool("bench");
  for (auto _ : state) {
    auto element = pool.acquire();
    benchmark::DoNotOptimize(element.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcquireRelease);

// Most elements held by consumers: the scan has to pass over them.
void BM_AcquireWithHeldElements(benchmark::State &state) {
  util::Allocator<Frame> pool("bench");
  std::vector<std::shared_ptr<Frame>> held;
  for (int i = 0; i < state.range(0); ++i) held.push_back(pool.acquire());
  for (auto _ : state) {
    auto element = pool.acquire();
    benchmark::DoNotOptimize(element.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcquireWithHeldElements)->Arg(20)->Arg(90);

// For comparison: a fresh heap object each time.
void BM_MakeShared(benchmark::State &state) {
  for (auto _ : state) {
    auto element = std::make_shared<Frame>();
    benchmark::DoNotOptimize(element.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakeShared);

}  // namespace
