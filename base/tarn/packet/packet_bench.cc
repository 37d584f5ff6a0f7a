// Pack and unpack of client frames beside a plain memcpy of the same bytes. Rounds run the sides
// in turn, so a machine busy with other work slows them alike; each figure is the median of its
// rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "tarn/packet/packet.h"
#include "testing/support/stats.h"

namespace tarn::packet {
namespace {

constexpr int kRounds = 7;

// Seconds per call of f, over enough calls to take about 20 ms.
double TimePerCall(const std::function<void()>& f) {
  using Clock = std::chrono::steady_clock;
  for (size_t n = 1;; n *= 2) {
    auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) f();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (secs > 0.02) return secs / static_cast<double>(n);
  }
}

// The median time per call of each side over rounds that run the sides in turn.
std::vector<double> AlternatingMedians(const std::vector<std::function<void()>>& sides) {
  std::vector<std::vector<double>> times(sides.size());
  for (int r = 0; r < kRounds; ++r) {
    for (size_t s = 0; s < sides.size(); ++s) times[s].push_back(TimePerCall(sides[s]));
  }
  std::vector<double> medians;
  for (auto& t : times) medians.push_back(testenv::Median(std::move(t)));
  return medians;
}

struct Row {
  int64_t size;
  double pack_unpack, pack_buffer_unpack, memcpy;
};
std::vector<Row>& Rows() {
  static std::vector<Row> rows;
  return rows;
}

void BM_Frames(benchmark::State& state) {
  const int64_t size = state.range(0);
  auto p = NewPacker({WithBufferBytes(8192)});  // room for the 5 KB body
  std::vector<uint8_t> body(static_cast<size_t>(size), 'x');
  Message m;
  m.Route = 2;
  m.Seq = 7;
  m.Buffer = body;

  auto pack_unpack = [&] {
    auto [frame, err] = p->PackMessage(m);
    auto [back, uerr] = p->UnpackMessage(frame);
    benchmark::DoNotOptimize(back.Buffer.data());
  };
  auto pack_buffer_unpack = [&] {
    auto [chain, err] = p->PackBuffer(m);
    buffer::View frame = chain->Bytes();
    auto [back, uerr] = p->UnpackMessage(frame.span());
    benchmark::DoNotOptimize(back.Buffer.data());
    chain->Release();
  };
  // The baseline: copying the same body into a fresh frame-sized array.
  auto copy = [&] {
    std::vector<uint8_t> out(body.size() + 9);
    std::memcpy(out.data() + 9, body.data(), body.size());
    benchmark::DoNotOptimize(out.data());
  };

  std::vector<double> t;
  for (auto _ : state) t = AlternatingMedians({pack_unpack, pack_buffer_unpack, copy});
  Rows().push_back(Row{size, t[0], t[1], t[2]});
  state.counters["pack_unpack_ns"] = t[0] * 1e9;
  state.counters["pack_buffer_unpack_ns"] = t[1] * 1e9;
  state.counters["memcpy_ns"] = t[2] * 1e9;
}
BENCHMARK(BM_Frames)->ArgName("body")->Arg(64)->Arg(1024)->Arg(5 * 1024)->Iterations(1)->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace tarn::packet

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nmedians of %d alternating rounds; time per frame and relative to memcpy\n",
              tarn::packet::kRounds);
  std::printf("%6s %12s %12s %12s %16s %22s\n", "body", "memcpy ns", "pack+unpack", "buffer+unpack",
              "pack+unpack/cpy", "buffer+unpack/cpy");
  for (const auto& r : tarn::packet::Rows()) {
    std::printf("%6lld %12.1f %12.1f %12.1f %16.2f %22.2f\n", static_cast<long long>(r.size),
                r.memcpy * 1e9, r.pack_unpack * 1e9, r.pack_buffer_unpack * 1e9,
                r.pack_unpack / r.memcpy, r.pack_buffer_unpack / r.memcpy);
  }
  return 0;
}
