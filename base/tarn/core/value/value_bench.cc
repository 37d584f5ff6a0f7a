// Scan of a settings-like value into records: written as JSON and read back. The baseline is the
// read alone (json::Unmarshal of the same text), so "ratio" is the price of the round trip.
#include <benchmark/benchmark.h>

#include <chrono>

#include "tarn/core/value/value.h"

namespace tarn::value {
namespace {

struct Peer {
  std::string Name;
  int32_t Port = 0;
  std::vector<std::string> Tags;
};
TARN_RECORD(Peer, TARN_FIELD(Name, R"(json:"name")"), TARN_FIELD(Port, R"(json:"port")"),
            TARN_FIELD(Tags, R"(json:"tags")"))

Dyn Peers(int n) {
  DynList list;
  for (int i = 0; i < n; ++i) {
    DynMap m;
    m.Append(Dyn("name"), Dyn("peer-" + std::to_string(i)));
    m.Append(Dyn("port"), Dyn(7000.0 + i));
    m.Append(Dyn("tags"), Dyn::List({Dyn("a"), Dyn("b")}));
    list.push_back(Dyn::Map(std::move(m)));
  }
  return Dyn::List(std::move(list));
}

template <class F>
double NsPerOp(F&& f) {
  constexpr int kRounds = 2000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) f();
  std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / kRounds;
}

void BM_ScanListOfMaps(benchmark::State& state) {
  const Value v(Peers(static_cast<int>(state.range(0))));
  const std::string text = json::Marshal(v.value()).first;
  auto ours = [&] {
    std::vector<Peer> out;
    benchmark::DoNotOptimize(v.Scan(&out));
  };
  auto base = [&] {
    std::vector<Peer> out;
    benchmark::DoNotOptimize(json::Unmarshal(text, &out));
  };
  for (auto _ : state) ours();
  const double base_ns = NsPerOp(base);
  state.counters["baseline_ns"] = base_ns;
  state.counters["ratio"] = NsPerOp(ours) / base_ns;
}
BENCHMARK(BM_ScanListOfMaps)->Arg(1)->Arg(32);

void BM_GetterOnText(benchmark::State& state) {
  const Value v = NewValue("8080");
  for (auto _ : state) benchmark::DoNotOptimize(v.Int());
}
BENCHMARK(BM_GetterOnText);

}  // namespace
}  // namespace tarn::value

BENCHMARK_MAIN();
