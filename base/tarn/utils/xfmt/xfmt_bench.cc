// Sprintf against snprintf and {fmt} on a typical log message; the baselines run in the same
// program so the ratio is read straight off the output.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "tarn/utils/xfmt/xfmt.h"

namespace {

const std::string kName = "battle_node";

void BM_Sprintf(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = tarn::Sprintf("user %d joined room %s on %v after %.2f s", 123456, kName,
                                  int64_t(42), 1.25);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Sprintf);

void BM_Snprintf(benchmark::State& state) {
  for (auto _ : state) {
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, "user %d joined room %s on %lld after %.2f s", 123456,
                          kName.c_str(), 42LL, 1.25);
    std::string s(buf, n);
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
