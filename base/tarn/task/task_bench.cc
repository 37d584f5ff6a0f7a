// Cost of handing a short task to the pool and seeing it run, beside the baseline it replaces:
// a thread started per task (what AddTask falls back to when the pool refuses).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "tarn/task/task.h"

namespace {

void WaitFor(std::atomic<int64_t>& done, int64_t want) {
  while (done.load(std::memory_order_acquire) < want) std::this_thread::yield();
}

void BM_PoolAddTask(benchmark::State& state) {
  auto pool = tarn::task::NewPool({tarn::task::WithSize(state.range(0))});
  std::atomic<int64_t> done{0};
  int64_t sent = 0;
  for (auto _ : state) {
    while (pool->AddTask([&] { done.fetch_add(1, std::memory_order_acq_rel); })) {
      std::this_thread::yield();  // every worker busy: try again
    }
    ++sent;
  }
  WaitFor(done, sent);
  state.SetItemsProcessed(sent);
  pool->Release();
}
BENCHMARK(BM_PoolAddTask)->Arg(4)->Arg(64)->UseRealTime();

void BM_ThreadPerTask(benchmark::State& state) {
  std::atomic<int64_t> done{0};
  int64_t sent = 0;
  for (auto _ : state) {
    std::thread([&] { done.fetch_add(1, std::memory_order_acq_rel); }).detach();
    ++sent;
  }
  WaitFor(done, sent);
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_ThreadPerTask)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
