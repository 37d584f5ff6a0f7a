// The framework error against joining its parts by hand; the baseline runs in the same program
// so the ratio is read straight off the output.
#include <benchmark/benchmark.h>

#include <string>

#include "tarn/errors/errors.h"

namespace {

using tarn::errors::New;
using tarn::errors::NewError;

// Baseline: joining the same three parts by hand.
void BM_BaselineJoin(benchmark::State& state) {
  std::string code = "code error: code = 5 desc = not found", text = "user offline", cause = "EOF";
  for (auto _ : state) {
    std::string out = code;
    out += ": ";
    out += text;
    out += ": ";
    out += cause;
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BaselineJoin);

void BM_LongForm(benchmark::State& state) {
  tarn::Error err = NewError("user offline", tarn::codes::NotFound, New("EOF"));
  for (auto _ : state) benchmark::DoNotOptimize(err.Text());
}
BENCHMARK(BM_LongForm);

void BM_NewError(benchmark::State& state) {
  tarn::Error cause = New("EOF");
  for (auto _ : state) {
    benchmark::DoNotOptimize(NewError("user offline", tarn::codes::NotFound, cause));
  }
}
BENCHMARK(BM_NewError);

// Identity search through a chain of eight framework errors.
void BM_IsDeepChain(benchmark::State& state) {
  tarn::Error err = tarn::errors::ErrNotFoundSession;
  for (int i = 0; i < 8; ++i) err = NewError("ctx", err);
  for (auto _ : state)
    benchmark::DoNotOptimize(tarn::errors::Is(err, tarn::errors::ErrNotFoundSession));
}
BENCHMARK(BM_IsDeepChain);

}  // namespace

BENCHMARK_MAIN();
