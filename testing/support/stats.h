// Figures of a benchmark's samples.
//
//   state.counters["p50_us"] = testenv::Median(lat);
//   state.counters["p99_us"] = testenv::Pct(lat, 99);
//
// Both sort a copy of the samples; no samples give 0. LoadAverage() is the machine's load (1, 5
// and 15 minutes) for printing beside the figures.
//
// A bench that runs its sides in alternating rounds keeps one figure per run in a Figures and
// prints medians over the rounds, each round's ratio to its baseline, and the lowest and highest
// round; Rounds("X_BENCH_ROUNDS", 5) is how many rounds it runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarn::testenv {

// The sample below which percent of the samples lie: the one at index size * percent / 100
// once sorted (the last for 100).
inline double Pct(std::vector<double> samples, int percent) {
  if (samples.empty()) return 0;
  size_t i = std::min(samples.size() - 1, samples.size() * static_cast<size_t>(percent) / 100);
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(i),
                   samples.end());
  return samples[i];
}

// The middle sample (the upper one of two).
inline double Median(std::vector<double> samples) { return Pct(std::move(samples), 50); }

// The smallest and the largest sample; no samples give {0, 0}.
inline std::pair<double, double> Range(const std::vector<double>& samples) {
  if (samples.empty()) return {0, 0};
  auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
  return {*lo, *hi};
}

// The environment variable's value when it is a number of at least 3, else fallback.
inline int Rounds(const char* env, int fallback) {
  const char* v = std::getenv(env);
  int n = v ? std::atoi(v) : 0;
  return n >= 3 ? n : fallback;
}

// One figure per run under each name, in run order; safe to use from several threads.
class Figures {
 public:
  void Record(const std::string& name, double v) {
    std::lock_guard lock(mu_);
    runs_[name].push_back(v);
  }
  std::vector<double> All(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = runs_.find(name);
    return it == runs_.end() ? std::vector<double>{} : it->second;
  }
  // The latest run's figure; 0 before any.
  double Last(const std::string& name) const {
    std::vector<double> v = All(name);
    return v.empty() ? 0 : v.back();
  }
  double Median(const std::string& name) const { return testenv::Median(All(name)); }
  // Each round's ratio of name to base, for the rounds that have both.
  std::vector<double> Ratios(const std::string& name, const std::string& base) const {
    std::vector<double> a = All(name), b = All(base), r;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      if (b[i] > 0) r.push_back(a[i] / b[i]);
    }
    return r;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<double>> runs_;
};

// "1.20 0.90 0.75": the load averages over 1, 5 and 15 minutes.
inline std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace tarn::testenv
