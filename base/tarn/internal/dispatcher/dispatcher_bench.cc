// Selection on a route as a client makes it (find the route, pick an endpoint), at 1 and 8
// threads, beside the bare step it builds on: one shared atomic counter indexing a vector.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tarn/internal/dispatcher/dispatcher.h"

namespace tarn::dispatcher {
namespace {

// All n instances work on route 7 with weights 1 to n, so the weighted strategy has unequal
// weights to step through: 8 instances sum to 36.
registry::Instances Gates(int n) {
  registry::Instances list;
  for (int i = 0; i < n; ++i) {
    auto ins = std::make_shared<registry::ServiceInstance>();
    ins->ID = "node-" + std::to_string(i);
    ins->Alias = "battle";
    ins->State = "work";
    ins->Weight = i + 1;
    ins->Routes = {{.ID = 7}};
    ins->Endpoint = "drpc://127.0.0.1:" + std::to_string(9000 + i) + "?is_secure=false";
    list.push_back(ins);
  }
  return list;
}

// Benchmark threads may call this at the same time. The tables are filled before the lock is
// released, so no caller gets a dispatcher that lacks route 7.
Dispatcher& Shared(const std::string& strategy) {
  static std::map<std::string, Dispatcher*> all;
  static std::mutex mu;
  std::lock_guard l(mu);
  auto& d = all[strategy];
  if (!d) {
    d = new Dispatcher(strategy);  // lives for the whole run
    d->ReplaceServices(Gates(8));
  }
  return *d;
}

// Each iteration pays for the version check, the route lookup and the handle's reference count as
// well as for the strategy's pick.
void BM_Pick(benchmark::State& state, const std::string& strategy) {
  Dispatcher& d = Shared(strategy);
  for (auto _ : state) {
    auto [route, err] = d.FindRoute(7);
    auto [ep, serr] = route->FindEndpoint();
    benchmark::DoNotOptimize(ep);
  }
  // One item is one pick, which makes the items_per_second rate read by Collect a rate of picks.
  state.SetItemsProcessed(state.iterations());
}
// Real time makes the rate one of wall time, and puts the "/real_time" into the run name that main
// looks up.
BENCHMARK_CAPTURE(BM_Pick, rr, std::string("rr"))->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Pick, wrr, std::string("wrr"))->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Pick, random, std::string("random"))->Threads(1)->Threads(8)->UseRealTime();

// The pick alone, on a route already found.
void BM_PickHeld(benchmark::State& state, const std::string& strategy) {
  // Found once per thread, outside the timed loop; the threads still share the route's one
  // counter.
  auto [route, err] = Shared(strategy).FindRoute(7);
  for (auto _ : state) {
    auto [ep, serr] = route->FindEndpoint();
    benchmark::DoNotOptimize(ep);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_PickHeld, rr, std::string("rr"))->Threads(1)->Threads(8)->UseRealTime();

// Baseline: the round-robin step alone.
void BM_Baseline(benchmark::State& state) {
  // Static, so that all threads of a run contend for one counter, as they do on a shared route.
  static std::atomic<uint64_t> counter{0};
  static const std::vector<int> slots(8, 1);
  for (auto _ : state) {
    uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    benchmark::DoNotOptimize(slots[n % slots.size()]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline)->Threads(1)->Threads(8)->UseRealTime();

// Keeps each run's real time per iteration, to print the ratios at the end.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      // A name reported again replaces its earlier rate.
      if (it != r.counters.end()) rates[r.benchmark_name()] = {it->second.value, r.threads};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::pair<double, int>> rates;  // picks per second, threads
};

}  // namespace
}  // namespace tarn::dispatcher

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarn::dispatcher::Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  std::printf(
      "\nns per pick on each thread, beside the bare atomic round-robin step (same run):\n");
  for (const char* threads : {"threads:1", "threads:8"}) {
    auto base = rep.rates.find(std::string("BM_Baseline/real_time/") + threads);
    // A benchmark filter can leave the baseline out, and without it there is no ratio to print.
    if (base == rep.rates.end()) continue;
    // The rate adds up all threads, so threads divided by rate is the time one thread spends on a
    // pick: 8 threads at 4e8 picks per second give 1e9 * 8 / 4e8 = 20 ns.
    double baseNs = 1e9 * base->second.second / base->second.first;
    for (const char* s : {"BM_Pick/rr", "BM_Pick/wrr", "BM_Pick/random", "BM_PickHeld/rr"}) {
      auto it = rep.rates.find(std::string(s) + "/real_time/" + threads);
      if (it == rep.rates.end()) continue;
      double ns = 1e9 * it->second.second / it->second.first;
      std::printf("  %-15s %-9s %8.1f ns/pick  baseline %6.1f ns  ratio %6.1fx\n", s, threads, ns,
                  baseNs, ns / baseNs);
    }
  }
  return 0;
}
