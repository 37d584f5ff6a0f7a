// A setting read at every use (a limit per request) through ReadInto, which keeps the value in
// force of each key it reads, beside the same read without that bookkeeping: the lookup and the
// exact reading alone. ratio = ReadInto's time / the bare read's (the bookkeeping's price).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "tarn/config/config.h"
#include "tarn/etc/read_into.h"

namespace {

struct PerUse {
  int64_t maxItemCount = 1000000;
};
TARN_RECORD(PerUse, TARN_FIELD(maxItemCount, R"(etc:"maxItemCount,positive")"))

tarn::config::Configurator& Store() {
  static auto store = [] {
    auto s = tarn::config::NewConfigurator();
    for (int i = 0; i < 20; ++i) {
      if (s->Set("etc.section" + std::to_string(i) + ".key", tarn::Dyn(int64_t{i}))) std::abort();
    }
    if (s->Set("etc.battle.maxItemCount", tarn::Dyn(int64_t{5000}))) std::abort();
    return s;
  }();
  return *store;
}

int64_t ReadInto() {
  PerUse p;
  tarn::etc::ReadInto(Store(), "etc.battle", &p);
  return p.maxItemCount;
}

// What ReadInto did for this key before it kept the value in force: the lookup and the reading.
int64_t Bare() {
  namespace d = tarn::etc::read_into_detail;
  PerUse p;
  std::optional<tarn::Dyn> found = Store().Lookup("etc.battle.maxItemCount");
  const d::FieldOptions fo = d::ParseOptions("positive");
  int64_t v = p.maxItemCount;
  if (found && !d::Read(*found, fo, &v) && d::Positive(v)) p.maxItemCount = v;
  return p.maxItemCount;
}

void BM_ReadIntoVsBare(benchmark::State& state) {
  constexpr int kBatch = 1000;
  double ours = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(ReadInto());
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(Bare());
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bare += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  // Each thread's figures, averaged over the threads (summed they would grow with their number).
  using benchmark::Counter;
  state.counters["readinto_ns"] = Counter(ours / n, Counter::kAvgThreads);
  state.counters["bare_ns"] = Counter(bare / n, Counter::kAvgThreads);
  state.counters["ratio"] = Counter(bare > 0 ? ours / bare : 0, Counter::kAvgThreads);
}
// One thread, and as many as a busy node's request handlers reading the same key at once.
BENCHMARK(BM_ReadIntoVsBare)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
