// Stack capture against the bare backtrace() of the same depth; the baselines run in the same
// program so the ratio is read straight off the output.
#include <benchmark/benchmark.h>
#include <execinfo.h>

#include "tarn/core/stack/stack.h"

namespace {

using tarn::stack::Callers;
using tarn::stack::Depth;

// Baseline: the raw capture of the same depth (skip 1 walks five frames), without pooling or
// resolution.
void BM_RawBacktraceFirst(benchmark::State& state) {
  void* pcs[8];
  for (auto _ : state) benchmark::DoNotOptimize(backtrace(pcs, 5));
}
BENCHMARK(BM_RawBacktraceFirst);

// The logger's caller lookup: one frame, resolved from the cache.
void BM_CallersFirstFrames(benchmark::State& state) {
  Callers(1, Depth::First)->Frames();
  for (auto _ : state) {
    auto s = Callers(1, Depth::First);
    benchmark::DoNotOptimize(s->Frames());
  }
}
BENCHMARK(BM_CallersFirstFrames);

void BM_RawBacktraceFull(benchmark::State& state) {
  void* pcs[64];
  for (auto _ : state) benchmark::DoNotOptimize(backtrace(pcs, 64));
}
BENCHMARK(BM_RawBacktraceFull);

void BM_CallersFullString(benchmark::State& state) {
  Callers(0, Depth::Full)->String();  // first resolution of these addresses is not timed
  for (auto _ : state) {
    auto s = Callers(0, Depth::Full);
    benchmark::DoNotOptimize(s->String());
  }
}
BENCHMARK(BM_CallersFullString);

}  // namespace

BENCHMARK_MAIN();
