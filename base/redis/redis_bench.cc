// The game's Redis facade beside hiredis's own blocking client, in the same run: GET, SET and
// HSET with 1 and 16 callers, against the single server and the three-master cluster. Each
// hiredis caller has its own connection straight to the node that holds its key (no routing
// cost at all); the facade's callers share one handle. Rounds of the two alternate and the
// medians of the requests per second are compared. Needs TARN_TEST_REDIS_ADDR and
// TARN_TEST_REDIS_CLUSTER_ADDRS (scripts/bench starts both).
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "redis/redis.h"
#include "tarn/errors/teardown.h"
#include "testing/support/stats.h"

namespace {

using tarn::testenv::Median;

std::vector<std::string> Addrs(const char* env) {
  const char* v = std::getenv(env);
  std::vector<std::string> out;
  std::stringstream in(v ? v : "");
  for (std::string a; std::getline(in, a, ',');) {
    if (!a.empty()) out.push_back(a);
  }
  return out;
}

enum class Op { Get, Set, Hset };

std::vector<std::string> ArgvOf(Op op, const std::string& key) {
  switch (op) {
    case Op::Get:
      return {"GET", key};
    case Op::Set:
      return {"SET", key, std::string(64, 'v')};
    case Op::Hset:
      return {"HSET", key + ":h", "field", std::string(64, 'v')};
  }
  return {};
}

// A hiredis connection to the node that holds key (one MOVED followed on a cluster).
redisContext* Connect(const std::string& addr, const std::string& key) {
  size_t colon = addr.rfind(':');
  redisContext* h = redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
  auto* r = static_cast<redisReply*>(redisCommand(h, "GET %s", key.c_str()));
  std::string moved = r && r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len) : "";
  freeReplyObject(r);
  if (moved.rfind("MOVED ", 0) == 0) {
    redisFree(h);
    return Connect(moved.substr(moved.rfind(' ') + 1), key);
  }
  return h;
}

void HiredisCall(redisContext* h, const std::vector<std::string>& argv) {
  std::vector<const char*> p;
  std::vector<size_t> l;
  for (const auto& a : argv) {
    p.push_back(a.data());
    l.push_back(a.size());
  }
  auto* r =
      static_cast<redisReply*>(redisCommandArgv(h, static_cast<int>(p.size()), p.data(), l.data()));
  benchmark::DoNotOptimize(r);
  freeReplyObject(r);
}

// Requests per second of `callers` threads, each running `per` calls of call(i).
template <class F>
double Throughput(int callers, int per, F call) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < callers; ++i) {
    ts.emplace_back([&, i] {
      for (int n = 0; n < per; ++n) call(i);
    });
  }
  for (auto& t : ts) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return callers * per / s;
}

void Run(benchmark::State& state, const char* env, Op op) {
  auto addrs = Addrs(env);
  if (addrs.empty()) return state.SkipWithError("service addresses not set");
  int callers = static_cast<int>(state.range(0));
  redis::Config cfg;
  cfg.Addrs = addrs;
  cfg.HealthCheckInterval = redis::Duration::zero();
  cfg.MinIdleConns = callers;
  auto [h, err] = redis::NewInstance(cfg);
  if (err) return state.SkipWithError(err.Text().c_str());
  redis::Client client(h, std::stop_token());

  std::vector<std::string> keys;
  std::vector<redisContext*> direct;
  for (int i = 0; i < callers; ++i) {
    keys.push_back("game_redis_bench:" + std::to_string(i));
    if (client.Set(keys.back(), std::string(64, 'v'))) std::abort();
    direct.push_back(Connect(addrs[0], keys.back()));
  }
  auto ours = [&](int i) {
    const std::string& k = keys[static_cast<size_t>(i)];
    switch (op) {
      case Op::Get:
        benchmark::DoNotOptimize(client.Get(k));
        break;
      case Op::Set:
        benchmark::DoNotOptimize(client.Set(k, std::string_view(std::string(64, 'v'))));
        break;
      case Op::Hset:
        benchmark::DoNotOptimize(client.HSet(k + ":h", "field", std::string(64, 'v')));
        break;
    }
  };
  auto theirs = [&](int i) {
    HiredisCall(direct[static_cast<size_t>(i)], ArgvOf(op, keys[static_cast<size_t>(i)]));
  };
  int per = callers == 1 ? 4000 : 1000;
  std::vector<double> o, t;
  for (auto _ : state) {
    for (int r = 0; r < 5; ++r) {
      o.push_back(Throughput(callers, per, ours));
      t.push_back(Throughput(callers, per, theirs));
    }
  }
  state.counters["facade_rps"] = Median(o);
  state.counters["hiredis_rps"] = Median(t);
  state.counters["ratio"] = Median(o) / Median(t);
  for (auto* d : direct) redisFree(d);
  for (const auto& k : keys) {
    tarn::IgnoreOnTeardown(client.Delete(k));
    tarn::IgnoreOnTeardown(client.Delete(k + ":h"));
  }
}

void BM_SingleGet(benchmark::State& s) { Run(s, "TARN_TEST_REDIS_ADDR", Op::Get); }
void BM_SingleSet(benchmark::State& s) { Run(s, "TARN_TEST_REDIS_ADDR", Op::Set); }
void BM_SingleHset(benchmark::State& s) { Run(s, "TARN_TEST_REDIS_ADDR", Op::Hset); }
void BM_ClusterGet(benchmark::State& s) { Run(s, "TARN_TEST_REDIS_CLUSTER_ADDRS", Op::Get); }
void BM_ClusterSet(benchmark::State& s) { Run(s, "TARN_TEST_REDIS_CLUSTER_ADDRS", Op::Set); }
void BM_ClusterHset(benchmark::State& s) { Run(s, "TARN_TEST_REDIS_CLUSTER_ADDRS", Op::Hset); }

#define CALLERS ->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_SingleGet) CALLERS;
BENCHMARK(BM_SingleSet) CALLERS;
BENCHMARK(BM_SingleHset) CALLERS;
BENCHMARK(BM_ClusterGet) CALLERS;
BENCHMARK(BM_ClusterSet) CALLERS;
BENCHMARK(BM_ClusterHset) CALLERS;

}  // namespace
BENCHMARK_MAIN();
