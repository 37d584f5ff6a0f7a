// Pack and unpack of client frames beside a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>

#include "tarn/packet/packet.h"

namespace tarn::packet {
namespace {

void BM_PackUnpack(benchmark::State& state) {
  auto p = NewPacker({WithBufferBytes(8192)});  // room for the 5 KB body
  std::vector<uint8_t> body(static_cast<size_t>(state.range(0)), 'x');
  Message m;
  m.Route = 2;
  m.Seq = 7;
  m.Buffer = body;
  for (auto _ : state) {
    auto [frame, err] = p->PackMessage(m);
    auto [back, uerr] = p->UnpackMessage(frame);
    benchmark::DoNotOptimize(back.Buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_PackBufferUnpack(benchmark::State& state) {
  auto p = NewPacker({WithBufferBytes(8192)});  // room for the 5 KB body
  std::vector<uint8_t> body(static_cast<size_t>(state.range(0)), 'x');
  Message m;
  m.Route = 2;
  m.Seq = 7;
  m.Buffer = body;
  for (auto _ : state) {
    auto [chain, err] = p->PackBuffer(m);
    buffer::View frame = chain->Bytes();
    auto [back, uerr] = p->UnpackMessage(frame.span());
    benchmark::DoNotOptimize(back.Buffer.data());
    chain->Release();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The baseline: copying the same body into a fresh frame-sized array.
void BM_MemcpyBaseline(benchmark::State& state) {
  std::vector<uint8_t> body(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    std::vector<uint8_t> out(body.size() + 9);
    std::memcpy(out.data() + 9, body.data(), body.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_PackUnpack)->Arg(64)->Arg(1024)->Arg(5 * 1024);
BENCHMARK(BM_PackBufferUnpack)->Arg(64)->Arg(1024)->Arg(5 * 1024);
BENCHMARK(BM_MemcpyBaseline)->Arg(64)->Arg(1024)->Arg(5 * 1024);

// Keeps each run's time per iteration for the closing comparison.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> ns;
};

}  // namespace
}  // namespace tarn::packet

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarn::packet::Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::cout << "\ntime per frame relative to memcpy of the same body:\n";
  for (const char* size : {"64", "1024", "5120"}) {
    double base = reporter.ns["BM_MemcpyBaseline/" + std::string(size)];
    if (base <= 0) continue;
    for (const char* name : {"BM_PackUnpack/", "BM_PackBufferUnpack/"}) {
      double t = reporter.ns[name + std::string(size)];
      if (t > 0) std::cout << name << size << ": " << t / base << " x memcpy\n";
    }
  }
  return 0;
}
