// Handing short tasks to the pool and seeing them run, beside the baseline the pool replaces: a
// thread started per task (what AddTask falls back to when the pool refuses). The baseline runs
// in the same program, so the speed-up is read straight off the output.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tarn/task/task.h"

namespace {

struct Counter {
  std::atomic<int64_t> done{0};
  void Add() { done.fetch_add(1, std::memory_order_acq_rel); }
  void WaitFor(int64_t want) const {
    while (done.load(std::memory_order_acquire) < want) std::this_thread::yield();
  }
};

// Submits n tasks to the pool, retrying while every worker is busy, and waits for all.
void ThroughPool(tarn::task::DefaultPool& pool, int64_t n) {
  Counter c;
  for (int64_t i = 0; i < n; ++i) {
    while (pool.AddTask([&c] { c.Add(); })) std::this_thread::yield();
  }
  c.WaitFor(n);
}

// Starts n threads, one per task, and waits for all.
void ThreadPerTask(int64_t n) {
  Counter c;
  for (int64_t i = 0; i < n; ++i) std::thread([&c] { c.Add(); }).detach();
  c.WaitFor(n);
}

template <class F>
double NsPer(F f, int64_t n) {
  auto start = std::chrono::steady_clock::now();
  f(n);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         static_cast<double>(n);
}

void BM_PoolAddTask(benchmark::State& state) {
  auto pool = tarn::task::NewPool({tarn::task::WithSize(state.range(0))});
  const int64_t batch = 1000;
  for (auto _ : state) ThroughPool(*pool, batch);
  state.SetItemsProcessed(state.iterations() * batch);
  const int64_t n = 20000;
  state.counters["speedup_vs_thread_per_task"] =
      NsPer(ThreadPerTask, n) / NsPer([&](int64_t k) { ThroughPool(*pool, k); }, n);
  pool->Release();
}
BENCHMARK(BM_PoolAddTask)->Arg(4)->Arg(64)->UseRealTime();

// The package-level AddTask: the same pool behind the process-wide slot.
void BM_PackageAddTask(benchmark::State& state) {
  tarn::task::SetPool(tarn::task::NewPool({tarn::task::WithSize(64)}));
  const int64_t batch = 1000;
  for (auto _ : state) {
    Counter c;
    for (int64_t i = 0; i < batch; ++i) tarn::task::AddTask([&c] { c.Add(); });
    c.WaitFor(batch);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  tarn::task::SetPool(nullptr);
}
BENCHMARK(BM_PackageAddTask)->UseRealTime();

void BM_ThreadPerTask(benchmark::State& state) {
  const int64_t batch = 1000;
  for (auto _ : state) ThreadPerTask(batch);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ThreadPerTask)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
