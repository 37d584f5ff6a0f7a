// Our client against hiredis's own blocking client on the same server: one GET per round trip,
// and 100 GETs in one pipeline; and a command's wire form, ours against hiredis's formatter. The
// baselines run in the same program, in rounds that alternate with ours; the medians and their
// ratio are read straight off the output. Needs TARN_TEST_REDIS_ADDR (scripts/bench starts a
// server).
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarn/core/redis/conn.h"
#include "tarn/core/redis/redis.h"
#include "testing/support/stats.h"

namespace {

using tarn::testenv::Median;

std::string Addr() {
  const char* v = std::getenv("TARN_TEST_REDIS_ADDR");
  return v ? v : "";
}

const std::string kKey = "tarn:redis_bench:key";

std::shared_ptr<tarn::redis::Client> Ours() {
  tarn::redis::Options opts;
  opts.Addrs = {Addr()};
  auto c = tarn::redis::Client::New(opts).first;
  if (c->Do(std::stop_token(), {"SET", kKey, std::string(64, 'v')}).second) std::abort();
  return c;
}

// A connected hiredis context, or null when the server can't be reached.
redisContext* Hiredis() {
  std::string a = Addr();
  size_t colon = a.rfind(':');
  redisContext* h = redisConnect(a.substr(0, colon).c_str(), std::stoi(a.substr(colon + 1)));
  if (h != nullptr && h->err != 0) {
    redisFree(h);
    return nullptr;
  }
  return h;
}

constexpr int kRounds = 7;

// Nanoseconds per call of f over n calls.
template <class F>
double NsPerCall(F f, int n) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         n;
}

// Median nanoseconds per call of ours and of hiredis, over rounds that run the two in turn, so
// that a machine busy with other work slows both alike.
template <class Ours, class Theirs>
void SetMedians(benchmark::State& state, Ours ours, Theirs theirs, int calls, int items) {
  std::vector<double> o, t;
  for (int r = 0; r < kRounds; ++r) {
    o.push_back(NsPerCall(ours, calls));
    t.push_back(NsPerCall(theirs, calls));
  }
  state.counters["ours_ns"] = Median(o) / items;
  state.counters["hiredis_ns"] = Median(t) / items;
  state.counters["ratio_to_hiredis"] = Median(o) / Median(t);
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

// One GET per round trip.
void BM_Get(benchmark::State& state) {
  if (Addr().empty()) return state.SkipWithError("TARN_TEST_REDIS_ADDR not set");
  auto c = Ours();
  redisContext* h = Hiredis();
  if (h == nullptr) return state.SkipWithError("redis server not reachable");
  std::stop_token ctx;
  auto get = [&] { benchmark::DoNotOptimize(c->String(ctx, {"GET", kKey})); };
  for (auto _ : state)
    SetMedians(
        state, get, [&] { HiredisGet(h); }, 2000, 1);
  redisFree(h);
}
BENCHMARK(BM_Get)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100 GETs in one pipeline.
void BM_Pipeline100(benchmark::State& state) {
  if (Addr().empty()) return state.SkipWithError("TARN_TEST_REDIS_ADDR not set");
  auto c = Ours();
  redisContext* h = Hiredis();
  if (h == nullptr) return state.SkipWithError("redis server not reachable");
  std::stop_token ctx;
  std::vector<tarn::redis::Argv> cmds(100, tarn::redis::Argv{"GET", kKey});
  auto run = [&] { benchmark::DoNotOptimize(c->Pipeline(ctx, cmds)); };
  for (auto _ : state)
    SetMedians(
        state, run, [&] { HiredisPipeline(h, 100); }, 200, 100);
  redisFree(h);
}
BENCHMARK(BM_Pipeline100)->Iterations(1)->Unit(benchmark::kMillisecond);

// The wire form of a pipeline of two commands as a login writes them (a session hash of six
// fields, a hash read), into one buffer; hiredis's formatter makes each and it is appended. No
// server needed.
void BM_FormatPipeline(benchmark::State& state) {
  const std::vector<tarn::redis::Argv> cmds = {
      {"HMSET", "uid_1234567", "token", std::string(32, 't'), "aes_key", std::string(24, 'k'),
       "account", "bench-account-17", "login_ts", "1765800000", "uid", "1234567"},
      {"HGET", "gate_proxy", "1"}};
  auto ours = [&] {
    std::string out;
    for (const auto& argv : cmds) {
      if (tarn::redis::AppendCommand(&out, argv)) std::abort();
    }
    benchmark::DoNotOptimize(out);
  };
  auto theirs = [&] {
    std::string out;
    for (const auto& argv : cmds) {
      std::vector<const char*> ptrs;
      std::vector<size_t> lens;
      for (const auto& a : argv) {
        ptrs.push_back(a.data());
        lens.push_back(a.size());
      }
      char* cmd = nullptr;
      int n = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), ptrs.data(), lens.data());
      out.append(cmd, static_cast<size_t>(n));
      redisFreeCommand(cmd);
    }
    benchmark::DoNotOptimize(out);
  };
  for (auto _ : state) SetMedians(state, ours, theirs, 20000, 1);
}
BENCHMARK(BM_FormatPipeline)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
