// The node's costs beside baselines measured in the same run:
//   IdleActors          memory per spawned idle actor (goal: under 4 KB)
//   ActorInvoke         Invoke round trips through an actor, beside a bare task-pool hop
//   LoopInvoke          Invoke round trips through the dispatch loop
// and, end to end (needs TARN_TEST_ETCD_ADDR and TARN_TEST_REDIS_ADDR; skipped without them), in
// rounds that run the sides in turn so that a machine busy with other work slows them alike:
//   RawEcho/N           the baseline: the same 64-byte frames over N raw loopback connections,
//                       echoed back whole by a thread per connection, in the same runs as
//                       Deliver/N: a thread per connection writes 8 blocks of 256 frames, and the
//                       run ends when all have come back (a throughput, not a ping-pong)
//   Deliver/N           64-byte requests from the test gate over N connections, through a route
//                       whose handler replies (a push back to the gate); also the CPU time of
//                       the whole process per request
//   RoundTrip/L         one request at a time until its push arrives; L = 0 idle, 1 beside a
//                       stream at a fixed offered rate, the same in every round
//                       (NODE_BENCH_LOAD_RATE requests/s, default 250000)
// After the runs it prints the medians of the rounds beside the goals, with the load average and
// the lowest and highest round's p99; NODE_BENCH_ROUNDS (default 5) sets how many rounds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "tarn/cluster/node/node.h"
#include "tarn/encoding/registry.h"
#include "tarn/internal/transporter/internal/protocol/protocol.h"
#include "tarn/internal/transporter/internal/testing/tcp_pair.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/log/log.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/task/task.h"
#include "testing/link_gate/link_gate.h"
#include "testing/support/stats.h"

namespace {

using namespace tarn;
using namespace tarn::cluster::node;
namespace linkgate = tarn::testing::linkgate;
namespace proto = tarn::transporter::protocol;
using namespace std::chrono_literals;

testenv::Figures figures;

// CPU time of the whole process (every thread: node, test gate, bench) in microseconds. Beside
// the throughput it shows the cost per request, which a machine busy with other work moves less.
double ProcessCpuUs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

void Setup() {
  static bool once = [] {
    log::SetLogger(log::NewLogger({log::WithLevel("error"), log::WithTerminals({"console"})}));
    encoding::Init();
    task::SetPool(task::NewPool());
    return true;
  }();
  (void)once;
}

std::shared_ptr<Node> LocalNode() {
  Setup();
  Options o;
  o.id = "bench";
  o.codec = encoding::Invoke("json");
  auto n = Node::Make(o, nullptr);
  n->StartLoopForTest();
  return n;
}

void BM_IdleActors(benchmark::State& state) {
  auto n = LocalNode();
  constexpr int kActors = 10000;
  double perActor = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kActors; ++i) {
      n->GetProxy().Spawn(
          [](Actor&, const std::vector<std::any>&) { return std::make_shared<BaseProcessor>(); },
          {WithActorKind("idle"), WithActorID(std::to_string(i))});
    }
    size_t after = mallinfo2().uordblks;
    perActor = static_cast<double>(after - before) / kActors;
    state.PauseTiming();
    for (int i = 0; i < kActors; ++i) n->GetProxy().Kill("idle", std::to_string(i));
    state.ResumeTiming();
  }
  state.counters["bytes_per_actor"] = perActor;
  figures.Record("bytes_per_actor", perActor);
}
BENCHMARK(BM_IdleActors)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PoolHop(benchmark::State& state) {
  Setup();
  std::binary_semaphore done{0};  // one completion at a time
  for (auto _ : state) {
    task::AddTask([&] { done.release(); });
    done.acquire();
  }
  state.SetItemsProcessed(state.iterations());
  figures.Record("pool_hop", static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PoolHop)->UseRealTime();

void BM_ActorInvoke(benchmark::State& state) {
  auto n = LocalNode();
  auto [a, err] = n->GetProxy().Spawn(
      [](Actor&, const std::vector<std::any>&) { return std::make_shared<BaseProcessor>(); },
      {WithActorKind("k"), WithActorID("1")});
  std::binary_semaphore done{0};  // one completion at a time
  for (auto _ : state) {
    a->Invoke([&] { done.release(); });
    done.acquire();
  }
  state.SetItemsProcessed(state.iterations());
  n->GetProxy().Kill("k", "1");
}
BENCHMARK(BM_ActorInvoke)->UseRealTime();

void BM_LoopInvoke(benchmark::State& state) {
  auto n = LocalNode();
  std::binary_semaphore done{0};  // one completion at a time
  for (auto _ : state) {
    n->GetProxy().Invoke([&] { done.release(); });
    done.acquire();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopInvoke)->UseRealTime();

// --- end to end ---

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One deliver frame of 64 bytes (frame head, client packet head, body).
std::vector<uint8_t> DeliverFrame() {
  std::vector<uint8_t> packet = linkgate::ClientPacket(2, 7, {});
  size_t body = 64 - proto::deliverReqBytes - packet.size();
  packet = linkgate::ClientPacket(2, 7, std::vector<uint8_t>(body, 'x'));
  return proto::EncodeDeliverReqCopy(0, 11, 0, packet)->Bytes();
}

// Baseline: over N raw loopback connections, per run a thread per connection writes 8 blocks of
// 256 frames, as each gate connection of Deliver/N does, while a thread per connection echoes what
// it reads and another reads the echoes; the run ends once every frame came back.
void BM_RawEcho(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  constexpr int kBatch = 256, kBlocks = 8;
  std::vector<uint8_t> frame = DeliverFrame();
  std::vector<uint8_t> batch;
  for (int i = 0; i < kBatch; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < conns; ++i) pairs.push_back(tarn::transporter::testing::TcpPair());
  std::vector<std::thread> echoes, readers;
  std::atomic<int64_t> back{0};
  for (auto [c, s] : pairs) {
    echoes.emplace_back([s = s] {
      std::vector<uint8_t> buf(64 << 10);
      for (;;) {
        ssize_t n = ::read(s, buf.data(), buf.size());
        if (n <= 0) return;
        ssize_t off = 0;
        while (off < n) {
          ssize_t w = ::write(s, buf.data() + off, static_cast<size_t>(n - off));
          if (w <= 0) return;
          off += w;
        }
      }
    });
    readers.emplace_back([&, c = c, size = frame.size()] {
      std::vector<uint8_t> in(64 << 10);
      size_t bytes = 0;
      for (;;) {
        ssize_t n = ::read(c, in.data(), in.size());
        if (n <= 0) return;
        bytes += static_cast<size_t>(n);
        back.fetch_add(static_cast<int64_t>(bytes / size), std::memory_order_release);
        bytes %= size;
      }
    });
  }
  int64_t frames = 0;
  auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (auto [c, s] : pairs) {
      ts.emplace_back([&, c = c] {
        for (int k = 0; k < kBlocks; ++k) {
          if (::write(c, batch.data(), batch.size()) != static_cast<ssize_t>(batch.size())) return;
        }
      });
    }
    for (auto& t : ts) t.join();
    frames += static_cast<int64_t>(conns) * kBlocks * kBatch;
    while (back.load(std::memory_order_acquire) < frames) std::this_thread::yield();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  for (auto [c, s] : pairs) ::shutdown(c, SHUT_RDWR);
  for (auto& t : echoes) t.join();
  for (auto& t : readers) t.join();
  for (auto [c, s] : pairs) {
    ::close(c);
    ::close(s);
  }
  state.SetItemsProcessed(frames);
  figures.Record("raw_echo_" + std::to_string(conns), static_cast<double>(frames) / secs);
}

// The offered rate of the loaded round trips, the same in every round: a round slower than the
// others then meets the same traffic, not a lighter one.
double LoadRate() {
  const char* r = std::getenv("NODE_BENCH_LOAD_RATE");
  double v = r ? std::atof(r) : 0;
  return v > 0 ? v : 250000;
}

struct E2E {
  std::shared_ptr<registry::Registry> reg;
  std::shared_ptr<locate::Locator> loc;
  linkgate::Gate gate;
  linkgate::Gate probeGate;  // replies to the latency probes land here, apart from the stream
  std::shared_ptr<Node> node;
  std::string link;
};

E2E* StartE2E() {
  static E2E* e = []() -> E2E* {
    if (Env("TARN_TEST_ETCD_ADDR").empty() || Env("TARN_TEST_REDIS_ADDR").empty()) return nullptr;
    Setup();
    auto* e = new E2E;  // kept for the process
    std::string ns = "node-bench-" + std::to_string(::getpid());
    e->reg = registry::etcd::NewRegistry({registry::etcd::WithAddrs({Env("TARN_TEST_ETCD_ADDR")}),
                                          registry::etcd::WithNamespace(ns)});
    e->loc = locate::redis::NewLocator(
        {locate::redis::WithAddrs({Env("TARN_TEST_REDIS_ADDR")}), locate::redis::WithPrefix(ns)});
    if (e->gate.Start() || e->gate.Register(*e->reg, "gate-1")) return nullptr;
    if (e->probeGate.Start() || e->probeGate.Register(*e->reg, "gate-2")) return nullptr;
    Options o;
    o.id = "bench-node";
    o.addr = "127.0.0.1:0";
    o.codec = encoding::Invoke("json");
    o.registry = e->reg;
    o.locator = e->loc;
    e->node = Node::Make(o, nullptr);
    // A lost reply stalls the run.
    e->node->GetProxy().AddRouteHandler(2, [](Context& ctx) { (void)ctx.Response(Dyn()); });
    e->node->Start();
    auto [list, err] = e->reg->Services({}, "node");
    for (const auto& ins : list) {
      if (ins->ID == "bench-node") {
        e->link = ins->Endpoint.substr(7);
        e->link = e->link.substr(0, e->link.find('?'));
      }
    }
    // Warm the gate client up: one push.
    auto [d, derr] = linkgate::Dialer::Dial(e->link);
    if (derr || d->Handshake(cluster::Kind::Gate, "gate-1").second) return nullptr;
    (void)d->Deliver(0, 11, 0, linkgate::ClientPacket(2, 7, {}));  // the wait below sees it
    e->gate.WaitFor(8, 1, 10s);
    return e;
  }();
  return e;
}

void BM_Deliver(benchmark::State& state) {
  E2E* e = StartE2E();
  if (!e) {
    state.SkipWithError("needs TARN_TEST_ETCD_ADDR and TARN_TEST_REDIS_ADDR");
    return;
  }
  const int conns = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<linkgate::Dialer>> ds;
  for (int i = 0; i < conns; ++i) {
    auto [d, err] = linkgate::Dialer::Dial(e->link);
    if (err || d->Handshake(cluster::Kind::Gate, "gate-1").second) {
      state.SkipWithError("dial failed");
      return;
    }
    ds.push_back(std::move(d));
  }
  std::vector<uint8_t> frame = DeliverFrame();
  std::vector<uint8_t> batch;
  constexpr int kBatch = 256;
  for (int i = 0; i < kBatch; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
  int64_t sent = 0;
  auto began = std::chrono::steady_clock::now();
  double cpu0 = ProcessCpuUs();
  for (auto _ : state) {
    e->gate.Clear();
    size_t base = 0;
    std::vector<std::thread> ts;
    for (auto& d : ds) {
      ts.emplace_back([&, dd = d.get()] {
        for (int k = 0; k < 8; ++k) (void)dd->SendRaw(batch);  // the count shows a closed link
      });
    }
    for (auto& t : ts) t.join();
    size_t want = base + static_cast<size_t>(conns) * 8 * kBatch;
    e->gate.WaitFor(8, want, 60s);
    sent += static_cast<int64_t>(want);
  }
  state.SetItemsProcessed(sent);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  double cpuUs = (ProcessCpuUs() - cpu0) / static_cast<double>(std::max<int64_t>(sent, 1));
  state.counters["cpu_us_per_req"] = cpuUs;
  figures.Record("deliver_" + std::to_string(conns), static_cast<double>(sent) / secs);
  figures.Record("cpu_" + std::to_string(conns), cpuUs);
}

// One deliver at a time from gate-2 until its push arrives; load 1 adds a background stream from
// gate-1 at the fixed offered rate.
void BM_RoundTrip(benchmark::State& state) {
  E2E* e = StartE2E();
  if (!e) {
    state.SkipWithError("needs TARN_TEST_ETCD_ADDR and TARN_TEST_REDIS_ADDR");
    return;
  }
  auto [probe, err] = linkgate::Dialer::Dial(e->link);
  if (err || probe->Handshake(cluster::Kind::Gate, "gate-2").second) {
    state.SkipWithError("dial failed");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread background;
  if (state.range(0) == 1) {
    double rate = LoadRate();
    background = std::thread([&, rate] {
      auto [d, derr] = linkgate::Dialer::Dial(e->link);
      if (derr || d->Handshake(cluster::Kind::Gate, "gate-1").second) return;
      std::vector<uint8_t> frame = DeliverFrame();
      std::vector<uint8_t> batch;
      for (int i = 0; i < 64; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
      auto period = std::chrono::duration<double>(64.0 / std::max(rate, 1.0));
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        (void)d->SendRaw(batch);  // load only: the probe measures
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        std::this_thread::sleep_until(next);
        if (e->gate.Count(8) > 2000000) e->gate.Clear();
      }
    });
    std::this_thread::sleep_for(200ms);
  }
  std::vector<uint8_t> packet = linkgate::ClientPacket(2, 9, {});
  std::vector<double> us;
  e->probeGate.Clear();
  size_t n = 0, seen = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (probe->Deliver(0, 12, 0, packet)) {
      state.SkipWithError("probe deliver failed");
      break;
    }
    ++n;
    // The poll reads a counter; only what was recorded since the last look is copied, and the
    // push is timed by when the gate took it off the wire.
    while (e->probeGate.Count(8) < n) std::this_thread::yield();
    auto fresh = e->probeGate.Since(seen);
    seen += fresh.size();
    auto at = std::chrono::steady_clock::now();
    for (const auto& f : fresh) {
      if (f.route == 8) at = f.at;
    }
    us.push_back(std::chrono::duration<double, std::micro>(at - t0).count());
  }
  stop = true;
  if (background.joinable()) background.join();
  if (!us.empty()) {
    double p50 = testenv::Median(us), p99 = testenv::Pct(us, 99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    std::string load = state.range(0) == 1 ? "half" : "idle";
    figures.Record("p50_" + load, p50);
    figures.Record("p99_" + load, p99);
  }
}

double Med(const std::string& name) { return figures.Median(name); }
const char* Met(bool ok) { return ok ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  std::string loadBefore = testenv::LoadAverage();
  benchmark::Initialize(&argc, argv);
  // Fixed iteration counts: each benchmark runs once per round, so each round gives one figure.
  int rounds = testenv::Rounds("NODE_BENCH_ROUNDS", 5);
  for (int r = 1; r <= rounds; ++r) {
    std::string round = "/round:" + std::to_string(r);
    for (int conns : {1, 4}) {
      benchmark::RegisterBenchmark(("RawEcho" + round).c_str(), BM_RawEcho)
          ->ArgName("conns")
          ->Arg(conns)
          ->UseRealTime()
          ->Iterations(conns == 1 ? 200 : 80)  // as Deliver/N
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Deliver" + round).c_str(), BM_Deliver)
          ->ArgName("conns")
          ->Arg(conns)
          ->UseRealTime()
          ->Iterations(conns == 1 ? 200 : 80)  // 2048 requests per connection each
          ->Unit(benchmark::kMillisecond);
    }
    for (int load : {0, 1}) {
      benchmark::RegisterBenchmark(("RoundTrip" + round).c_str(), BM_RoundTrip)
          ->ArgName("load")
          ->Arg(load)
          ->UseRealTime()
          ->Iterations(3000);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nload average before: %s, after: %s\n", loadBefore.c_str(),
              testenv::LoadAverage().c_str());
  if (Med("raw_echo_1") > 0 && Med("deliver_1") > 0) {
    std::printf("medians of %d alternating rounds, 64-byte requests (lowest to highest round)\n",
                rounds);
    for (int conns : {1, 4}) {
      std::string n = std::to_string(conns), raw = "raw_echo_" + n, del = "deliver_" + n;
      std::vector<double> ratios = figures.Ratios(del, raw);
      auto [lo, hi] = testenv::Range(ratios);
      std::printf("  baseline raw loopback echo, %d conn%s  %10.0f frames/s\n", conns,
                  conns == 1 ? " " : "s", Med(raw));
      std::printf(
          "  gate -> node -> push, %d conn%s       %10.0f requests/s  ratio %.3f (%.3f to %.3f)",
          conns, conns == 1 ? " " : "s", Med(del), testenv::Median(ratios), lo, hi);
      if (conns == 4) std::printf("  goal >= 1000000/s: %s", Met(Med(del) >= 1e6));
      std::printf("\n");
    }
    std::printf("  process CPU per request            %.2f us (1 conn), %.2f us (4 conns)\n",
                Med("cpu_1"), Med("cpu_4"));
    std::printf("  loaded round trips beside a stream offered at %.0f requests/s\n", LoadRate());
    for (const char* load : {"idle", "half"}) {
      std::string name = std::string("p99_") + load;
      double p99 = Med(name);
      auto [lo, hi] = testenv::Range(figures.All(name));
      std::printf(
          "  round trip %-4s p50 %7.1f us, p99 %7.1f us (%.0f to %.0f)  goal p99 < 1000 us: %s\n",
          load, Med(std::string("p50_") + load), p99, lo, hi, Met(p99 > 0 && p99 < 1000));
    }
  }
  if (Med("bytes_per_actor") > 0) {
    std::printf("idle actor: %.0f bytes (goal 4096, ratio %.2f)\n", Med("bytes_per_actor"),
                Med("bytes_per_actor") / 4096.0);
  }
  return 0;
}
