// Figures of a benchmark's samples.
//
//   state.counters["p50_us"] = testenv::Median(lat);
//   state.counters["p99_us"] = testenv::Pct(lat, 99);
//
// Both sort a copy of the samples; no samples give 0. LoadAverage() is the machine's load (1, 5
// and 15 minutes) for printing beside the figures.
#pragma once

#include <algorithm>
#include <cstddef>
#include <fstream>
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

// "1.20 0.90 0.75": the load averages over 1, 5 and 15 minutes.
inline std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace tarn::testenv
