// Settings lookups by dotted key, beside nlohmann-json walking the same tree by JSON pointer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tarn/config/config.h"

namespace {

// Built on the first call and shared by every later one; initialization of a static local is
// thread-safe, so the threads of the four-thread run all read one store. It has no sources, so its
// tree holds only what is Set here.
std::shared_ptr<tarn::config::Configurator> Store() {
  static auto store = [] {
    auto s = tarn::config::NewConfigurator();
    for (int i = 0; i < 20; ++i) {
      // Set returns an error that tests true on failure; aborting keeps a benchmark from timing
      // lookups of a key that was never stored.
      if (s->Set("etc.section" + std::to_string(i) + ".key", tarn::Dyn(int64_t{i}))) std::abort();
    }
    if (s->Set("etc.log.level", tarn::Dyn::Text("warn"))) std::abort();
    if (s->Set("etc.cluster.node.addr", tarn::Dyn::Text(":3553"))) std::abort();
    return s;
  }();
  return store;
}

const nlohmann::json& Json() {
  static nlohmann::json j = [] {
    nlohmann::json r;
    for (int i = 0; i < 20; ++i) r["etc"]["section" + std::to_string(i)]["key"] = i;
    r["etc"]["log"]["level"] = "warn";
    r["etc"]["cluster"]["node"]["addr"] = ":3553";
    return r;
  }();
  return j;
}

void BM_StoreGet(benchmark::State& state) {
  auto store = Store();
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->Get("etc.cluster.node.addr").String());
  }
}
BENCHMARK(BM_StoreGet);
BENCHMARK(BM_StoreGet)->Threads(4);

void BM_NlohmannPointer(benchmark::State& state) {
  const auto& j = Json();
  for (auto _ : state) {
    // The key arrives as text, as it does for the store.
    std::string key = "/etc/cluster/node/addr";
    // Parsing the pointer is part of the timed work, as splitting the dotted key is for the store;
    // at() throws if a step is missing.
    benchmark::DoNotOptimize(j.at(nlohmann::json::json_pointer(key)).get<std::string>());
  }
}
BENCHMARK(BM_NlohmannPointer);

// Both lookups in the same run; ratio = store time / nlohmann time (below 1 is faster).
void BM_StoreVsNlohmann(benchmark::State& state) {
  auto store = Store();
  const auto& j = Json();
  // Two clock reads are spread over 1000 lookups, so their cost hardly shows in the time of one.
  constexpr int kBatch = 1000;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(store->Get("etc.cluster.node.addr").String());
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      std::string key = "/etc/cluster/node/addr";
      benchmark::DoNotOptimize(j.at(nlohmann::json::json_pointer(key)).get<std::string>());
    }
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double, std::nano>(t1 - t0).count();
    theirs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  // Lookups per side: 50 iterations make 50000, so 2500000 ns in total gives 50 ns each. The
  // benchmark's own time column covers both batches together; the counters separate them.
  double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["store_ns"] = ours / n;
  state.counters["nlohmann_ns"] = theirs / n;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_StoreVsNlohmann);

}  // namespace

BENCHMARK_MAIN();
