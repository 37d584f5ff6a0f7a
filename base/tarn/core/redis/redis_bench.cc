// Our client against hiredis's own blocking client on the same server: one GET per round trip,
// and 100 GETs in one pipeline. The baselines run in the same program, so the ratio is read
// straight off the output. Needs TARN_TEST_REDIS_ADDR (scripts/bench starts a server).
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarn/core/redis/redis.h"

namespace {

std::string Addr() {
  const char* v = std::getenv("TARN_TEST_REDIS_ADDR");
  return v ? v : "";
}

const std::string kKey = "tarn:redis_bench:key";

std::shared_ptr<tarn::redis::Client> Ours() {
  tarn::redis::Options opts;
  opts.Addrs = {Addr()};
  auto c = tarn::redis::Client::New(opts).first;
  c->Do(std::stop_token(), {"SET", kKey, std::string(64, 'v')});
  return c;
}

redisContext* Hiredis() {
  std::string a = Addr();
  size_t colon = a.rfind(':');
  return redisConnect(a.substr(0, colon).c_str(), std::stoi(a.substr(colon + 1)));
}

// Nanoseconds per call of f over n calls.
template <class F>
double NsPerCall(F f, int n) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         n;
}

void HiredisGet(redisContext* h) {
  const char* argv[] = {"GET", kKey.c_str()};
  size_t lens[] = {3, kKey.size()};
  auto* r = static_cast<redisReply*>(redisCommandArgv(h, 2, argv, lens));
  benchmark::DoNotOptimize(r);
  freeReplyObject(r);
}

void HiredisPipeline(redisContext* h, int n) {
  const char* argv[] = {"GET", kKey.c_str()};
  size_t lens[] = {3, kKey.size()};
  for (int i = 0; i < n; ++i) redisAppendCommandArgv(h, 2, argv, lens);
  for (int i = 0; i < n; ++i) {
    void* r = nullptr;
    redisGetReply(h, &r);
    freeReplyObject(r);
  }
}

void BM_ClientGet(benchmark::State& state) {
  if (Addr().empty()) return state.SkipWithError("TARN_TEST_REDIS_ADDR not set");
  auto c = Ours();
  std::stop_token ctx;
  auto get = [&] { benchmark::DoNotOptimize(c->String(ctx, {"GET", kKey})); };
  for (auto _ : state) get();
  redisContext* h = Hiredis();
  state.counters["ratio_to_hiredis"] =
      NsPerCall(get, 2000) / NsPerCall([&] { HiredisGet(h); }, 2000);
  redisFree(h);
}
BENCHMARK(BM_ClientGet);

void BM_HiredisGet(benchmark::State& state) {
  if (Addr().empty()) return state.SkipWithError("TARN_TEST_REDIS_ADDR not set");
  Ours();
  redisContext* h = Hiredis();
  for (auto _ : state) HiredisGet(h);
  redisFree(h);
}
BENCHMARK(BM_HiredisGet);

void BM_ClientPipeline100(benchmark::State& state) {
  if (Addr().empty()) return state.SkipWithError("TARN_TEST_REDIS_ADDR not set");
  auto c = Ours();
  std::stop_token ctx;
  std::vector<tarn::redis::Argv> cmds(100, tarn::redis::Argv{"GET", kKey});
  auto run = [&] { benchmark::DoNotOptimize(c->Pipeline(ctx, cmds)); };
  for (auto _ : state) run();
  redisContext* h = Hiredis();
  state.counters["ratio_to_hiredis"] =
      NsPerCall(run, 200) / NsPerCall([&] { HiredisPipeline(h, 100); }, 200);
  redisFree(h);
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ClientPipeline100);

void BM_HiredisPipeline100(benchmark::State& state) {
  if (Addr().empty()) return state.SkipWithError("TARN_TEST_REDIS_ADDR not set");
  Ours();
  redisContext* h = Hiredis();
  for (auto _ : state) HiredisPipeline(h, 100);
  redisFree(h);
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_HiredisPipeline100);

}  // namespace

BENCHMARK_MAIN();
