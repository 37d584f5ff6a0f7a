// Sprintf against snprintf and {fmt} on a typical log message; the baselines run in the same
// program so the ratio is read straight off the output.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tarn/utils/xfmt/xfmt.h"

namespace {

const std::string kName = "battle_node";

std::string Snprintf() {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "user %d joined room %s on %lld after %.2f s", 123456,
                        kName.c_str(), 42LL, 1.25);
  return std::string(buf, n);
}

// Nanoseconds per call of f over n calls.
template <class F>
double NsPerCall(F f, int64_t n) {
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; ++i) benchmark::DoNotOptimize(f());
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         static_cast<double>(n);
}

void BM_Sprintf(benchmark::State& state) {
  auto sprintf = [] {
    return tarn::Sprintf("user %d joined room %s on %v after %.2f s", 123456, kName, int64_t(42),
                         1.25);
  };
  for (auto _ : state) {
    std::string s = sprintf();
    benchmark::DoNotOptimize(s);
  }
  // The ratio to snprintf, measured side by side in this run.
  const int64_t n = 200000;
  state.counters["ratio_to_snprintf"] = NsPerCall(sprintf, n) / NsPerCall(Snprintf, n);
}
BENCHMARK(BM_Sprintf);

void BM_Snprintf(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = Snprintf();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Snprintf);

void BM_FmtFormat(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = fmt::format("user {} joined room {} on {} after {:.2f} s", 123456, kName,
                                int64_t(42), 1.25);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FmtFormat);

struct Person {
  std::string Name;
  int32_t Age = 0;
};
TARN_RECORD(Person, TARN_FIELD(Name), TARN_FIELD(Age))

void BM_SprintfRecord(benchmark::State& state) {
  Person p{"Ann", 30};
  for (auto _ : state) {
    std::string s = tarn::Sprintf("%+v", p);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfRecord);

}  // namespace

BENCHMARK_MAIN();
