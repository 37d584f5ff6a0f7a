// Converter costs beside the standard library doing the bare parse or format of the same input.
// Each benchmark reports "baseline_ns" (the library call alone) and "ratio" (ours / baseline),
// both timed in the same run.
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>

#include "tarn/utils/xconv/xconv.h"

namespace tarn::xconv {
namespace {

// Mean wall time of one call over a fixed number of rounds. The cost of the loop itself is
// included, equally for both sides of a comparison.
template <class F>
double NsPerOp(F&& f) {
  constexpr int kRounds = 200000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) f();
  std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / kRounds;
}

// The state loop yields the benchmark's own timing. Both callables are then timed again by
// NsPerOp, outside that loop, so the ratio compares two figures measured the same way. A ratio of
// 2 means the converter takes twice as long as the baseline.
template <class Ours, class Base>
void Compare(benchmark::State& state, Ours ours, Base base) {
  for (auto _ : state) ours();
  const double base_ns = NsPerOp(base);
  const double ours_ns = NsPerOp(ours);
  state.counters["baseline_ns"] = base_ns;
  state.counters["ratio"] = ours_ns / base_ns;
}

void BM_Int64Text(benchmark::State& state) {
  const Dyn v("-1234567890");
  const std::string& s = v.AsString();
  // DoNotOptimize, used on both sides, keeps the compiler from dropping work whose result nobody
  // reads.
  Compare(
      state, [&] { benchmark::DoNotOptimize(Int64(v)); },
      [&] {
        int64_t out = 0;
        std::from_chars(s.data(), s.data() + s.size(), out);
        benchmark::DoNotOptimize(out);
      });
}
BENCHMARK(BM_Int64Text);

void BM_Uint64HexText(benchmark::State& state) {
  const Dyn v("0x7fff_ffff");
  // from_chars takes neither a "0x" prefix nor underscores, so the baseline reads the same number
  // as bare digits.
  const std::string plain = "7fffffff";
  Compare(
      state, [&] { benchmark::DoNotOptimize(Uint64(v)); },
      [&] {
        uint64_t out = 0;
        std::from_chars(plain.data(), plain.data() + plain.size(), out, 16);
        benchmark::DoNotOptimize(out);
      });
}
BENCHMARK(BM_Uint64HexText);

void BM_Float64Text(benchmark::State& state) {
  const Dyn v("-12345.678e-3");
  const std::string& s = v.AsString();
  Compare(
      state, [&] { benchmark::DoNotOptimize(Float64(v)); },
      [&] { benchmark::DoNotOptimize(std::strtod(s.c_str(), nullptr)); });
}
BENCHMARK(BM_Float64Text);

void BM_Int64Exact(benchmark::State& state) {
  const Dyn v(int32_t{42});
  // The baseline only reads the stored integer, so the ratio shows what the converter adds around
  // that access.
  Compare(
      state, [&] { benchmark::DoNotOptimize(Int64(v)); },
      [&] { benchmark::DoNotOptimize(v.AsInt()); });
}
BENCHMARK(BM_Int64Exact);

void BM_StringOfFloat(benchmark::State& state) {
  const Dyn v(3.14159265358979);
  Compare(
      state, [&] { benchmark::DoNotOptimize(String(v)); },
      [&] {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v.AsFloat());
        // The baseline builds a std::string as well, so that both sides pay for creating the
        // result.
        benchmark::DoNotOptimize(std::string(buf, r.ptr));
      });
}
BENCHMARK(BM_StringOfFloat);

void BM_StringOfInt(benchmark::State& state) {
  const Dyn v(int64_t{-9876543210});
  Compare(
      state, [&] { benchmark::DoNotOptimize(String(v)); },
      [&] { benchmark::DoNotOptimize(std::to_string(v.AsInt())); });
}
BENCHMARK(BM_StringOfInt);

void BM_DurationText(benchmark::State& state) {
  const Dyn plain("1h30m15.5s");
  const Dyn days("1.5d");
  // One round converts both texts, so the reported time is for the pair, and the baseline likewise
  // makes two calls.
  Compare(
      state,
      [&] {
        benchmark::DoNotOptimize(Duration(plain));
        benchmark::DoNotOptimize(Duration(days));
      },
      [&] {
        // Two bare number parses of similar length.
        const std::string& s = plain.AsString();
        benchmark::DoNotOptimize(std::strtod(s.c_str(), nullptr));
        benchmark::DoNotOptimize(std::strtod("1.5", nullptr));
      });
}
BENCHMARK(BM_DurationText);

void BM_SizeText(benchmark::State& state) {
  const Dyn v("500M");
  // The baseline parses the number alone, so the ratio includes the cost of handling the unit.
  Compare(
      state, [&] { benchmark::DoNotOptimize(B(v)); },
      [&] { benchmark::DoNotOptimize(std::strtod("500", nullptr)); });
}
BENCHMARK(BM_SizeText);

void BM_IntsOfTexts(benchmark::State& state) {
  std::vector<std::string> texts;
  // Texts of one to six digits, from "0" to "783981".
  for (int i = 0; i < 100; ++i) texts.push_back(std::to_string(i * 7919));
  const Dyn v(texts);
  Compare(
      state, [&] { benchmark::DoNotOptimize(Ints(v)); },
      [&] {
        std::vector<int64_t> out;
        // Reserving up front leaves the baseline with a single allocation for its list.
        out.reserve(texts.size());
        for (const auto& s : texts) {
          int64_t n = 0;
          std::from_chars(s.data(), s.data() + s.size(), n);
          out.push_back(n);
        }
        benchmark::DoNotOptimize(out);
      });
}
BENCHMARK(BM_IntsOfTexts);

}  // namespace
}  // namespace tarn::xconv

BENCHMARK_MAIN();
