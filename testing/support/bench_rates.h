// Benchmarks that print their rates beside a baseline measured in the same run: each benchmark
// sets an "ops/s" counter (SetRate), and the reporter keeps them for the closing comparison.
#pragma once

#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarn::testenv {

// The benchmark's iterations per second, as its "ops/s" counter.
inline void SetRate(benchmark::State& state) {
  state.counters["ops/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Prints as the console does and keeps each benchmark's "ops/s".
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("ops/s");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

// Runs the benchmarks the command line selects, then prints each pair found in the run as
// "name: rate ops/s, ratio x baseline (rate ops/s)".
inline int RunWithRatios(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& r = reporter.rates;
  std::cout << "\n";
  for (const auto& [name, base] : pairs) {
    if (r.count(name) && r.count(base) && r[base] > 0) {
      std::cout << name << ": " << r[name] << " ops/s, " << r[name] / r[base] << " x " << base
                << " (" << r[base] << " ops/s)\n";
    }
  }
  return 0;
}

}  // namespace tarn::testenv
