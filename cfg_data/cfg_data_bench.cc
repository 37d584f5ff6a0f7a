// Lookups while the table reloads in a loop, and the decode rate of a table file beside
// nlohmann-json parsing the same bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "cfg_data/cfg_data.h"
#include "tarn/encoding/json/json.h"

namespace cfg_data {

// The top-level object of an items file, declared here so that decoding can be timed by itself,
// without the indexing and swap that BM_LoadTable adds.
struct ItemsFile {
  std::vector<ItemCfg> SzItems;
};
TARN_RECORD(ItemsFile, TARN_FIELD(SzItems, R"(json:"m_szItems")"))

namespace {

// Keys run from 100000 to 109999; the lookup keys and the decoded size check both rest on this
// count.
constexpr int kRows = 10000;

std::string g_path;
std::string g_content;
std::atomic<bool> g_stop{false};
std::atomic<int64_t> g_reloads{0};

// Row 7, for example, gets key 100007, m_nQa 2, m_nType 7 and abilities [7,49,-7].
std::string MakeItems() {
  std::ostringstream out;
  out << "{\"m_szItems\":[";
  for (int i = 0; i < kRows; ++i) {
    if (i) out << ",\n";
    out << "{\"m_nItemID\":" << 100000 + i << ",\"m_nQa\":" << i % 5 << ",\"m_nType\":" << i % 9
        << ",\"m_nTypeC\":" << i % 3 << ",\"m_nAutoUse\":0,\"m_szAbility\":[" << i << ","
        << i * 7 % 1000 << "," << -i << "],\"m_nUseDel\":1,\"m_nHasRedHint\":" << i % 2 << "}";
  }
  out << "]}";
  return out.str();
}

// Counts finished calls, not successful loads, since the loader returns nothing.
void Reloader() {
  while (!g_stop.load(std::memory_order_relaxed)) {
    LoadItemrCfg(g_path);
    g_reloads.fetch_add(1, std::memory_order_relaxed);
  }
}

// Global because the benchmark body runs once per thread: thread 0 starts it and the same thread
// joins it.
std::thread g_reloader;

void BM_LookupWhileReloading(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_stop = false;
    g_reloader = std::thread(Reloader);
  }
  // A different start per thread, so threads walk different keys. Thread 0 starts at 0, and its
  // first step gives 1013904223, hence key 104223.
  uint32_t x = static_cast<uint32_t>(state.thread_index()) * 2654435761u;
  int64_t hits = 0;
  // The counter runs on across benchmark runs, so only the difference belongs to this one.
  int64_t reloadsBefore = g_reloads.load();
  for (auto _ : state) {
    x = x * 1664525u + 1013904223u;
    RowRef<ItemCfg> row = GetItemCfg(100000 + static_cast<int32_t>(x % kRows));
    hits += row != nullptr;
    benchmark::DoNotOptimize(row);
  }
  // Joining is required before the next run assigns g_reloader again: assigning over a joinable
  // thread terminates the process.
  if (state.thread_index() == 0) {
    g_stop = true;
    g_reloader.join();
  }
  // The drawn keys are all in the file, so even a lookup that meets a swap must hit.
  if (hits != state.iterations()) state.SkipWithError("a lookup missed");
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["reloads"] = benchmark::Counter(
        static_cast<double>(g_reloads.load() - reloadsBefore), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_LookupWhileReloading)->Threads(1)->Threads(8)->UseRealTime();

// The loader's decoder into rows.
void BM_DecodeTable(benchmark::State& state) {
  for (auto _ : state) {
    // Fresh in each iteration, so allocating and freeing the rows is part of the measured time.
    ItemsFile file;
    tarn::Error err = tarn::json::Unmarshal(g_content, &file);
    if (err || file.SzItems.size() != kRows) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_content.size()));
}
BENCHMARK(BM_DecodeTable);

// Baseline: nlohmann-json parsing the same bytes into its own tree.
void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(g_content);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_content.size()));
}
BENCHMARK(BM_NlohmannParse);

// The whole load: read, decode, index, swap.
void BM_LoadTable(benchmark::State& state) {
  for (auto _ : state) LoadItemrCfg(g_path);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_content.size()));
}
BENCHMARK(BM_LoadTable);

}  // namespace
}  // namespace cfg_data

int main(int argc, char** argv) {
  using namespace cfg_data;
  char tmpl[] = "/tmp/cfgbench.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return 1;
  close(fd);
  g_path = tmpl;
  g_content = MakeItems();
  // The temporary stream closes at the end of this statement, so the load below reads the complete
  // file. That load must come before the benchmarks, or early lookups would miss.
  std::ofstream(g_path, std::ios::binary) << g_content;
  LoadItemrCfg(g_path);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(g_path.c_str());
  return 0;
}
