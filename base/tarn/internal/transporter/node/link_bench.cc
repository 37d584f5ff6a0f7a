// The link protocol's hot paths beside a raw loopback socket moving the same 64-byte frames with
// batched writev (the baseline, measured in the same run):
//   Codec            encode + split + decode of one 64-byte deliver
//   Ingest/N         64-byte delivers from a node client over N connections into a provider
//   RoundTrip/L      deliver with seq -> reply; L = 0 idle, 1 with a background stream at half
//                    of the ingest rate measured just before
// After the runs it prints the rates, the ratios to the baseline and the round-trip p50/p99.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "tarn/internal/transporter/internal/testing/tcp_pair.h"
#include "tarn/internal/transporter/node/node.h"
#include "tarn/task/task.h"
#include "testing/support/stats.h"

namespace {

namespace proto = tarn::transporter::protocol;
using namespace tarn::transporter;
using Clock = std::chrono::steady_clock;

constexpr size_t kFrame = 64;
constexpr size_t kBody = kFrame - proto::deliverReqBytes;

std::mutex ratesMu;
std::map<std::string, double> rates;  // frames per second of the last run of each benchmark
double p50us = 0, p99us = 0, p50usLoaded = 0, p99usLoaded = 0;

void Record(const std::string& name, double perSec) {
  std::lock_guard lock(ratesMu);
  rates[name] = perSec;
}

// Baseline: the writer gathers 256 ready 64-byte frames per writev, the reader takes as much as
// one read gives and walks the size fields.
void BM_RawBaseline(benchmark::State& state) {
  auto [w, r] = tarn::transporter::testing::TcpPair();
  std::vector<uint8_t> frame =
      proto::EncodeDeliverReqCopy(0, 1, 2, std::vector<uint8_t>(kBody, 7))->Bytes();
  std::atomic<int64_t> got{0};
  std::thread reader([&, r = r] {
    std::vector<uint8_t> buf(64 << 10);
    size_t have = 0;
    for (;;) {
      ssize_t n = ::read(r, buf.data() + have, buf.size() - have);
      if (n <= 0) return;
      have += static_cast<size_t>(n);
      size_t off = 0;
      int64_t frames = 0;
      while (have - off >= 4) {
        uint32_t size = (uint32_t{buf[off]} << 24) | (uint32_t{buf[off + 1]} << 16) |
                        (uint32_t{buf[off + 2]} << 8) | buf[off + 3];
        if (have - off < size + 4) break;
        off += size + 4;
        ++frames;
      }
      std::memmove(buf.data(), buf.data() + off, have - off);
      have -= off;
      got.fetch_add(frames, std::memory_order_release);
    }
  });
  constexpr int kBatch = 256;
  std::vector<iovec> iov(kBatch, iovec{frame.data(), frame.size()});
  int64_t sent = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    ssize_t left = static_cast<ssize_t>(kBatch * frame.size());
    int first = 0;
    std::vector<iovec> v = iov;
    while (left > 0) {
      ssize_t n = ::writev(w, v.data() + first, kBatch - first);
      if (n <= 0) break;
      left -= n;
      while (first < kBatch && n >= static_cast<ssize_t>(v[first].iov_len)) {
        n -= static_cast<ssize_t>(v[first].iov_len);
        ++first;
      }
      if (first < kBatch) {
        v[first].iov_base = static_cast<uint8_t*>(v[first].iov_base) + n;
        v[first].iov_len -= static_cast<size_t>(n);
      }
    }
    sent += kBatch;
  }
  while (got.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::shutdown(w, SHUT_RDWR);
  reader.join();
  ::close(w);
  ::close(r);
  state.SetItemsProcessed(sent);
  Record("raw", static_cast<double>(sent) / secs);
}
BENCHMARK(BM_RawBaseline)->UseRealTime()->MinTime(1.0);

void BM_Codec(benchmark::State& state) {
  std::vector<uint8_t> body(kBody, 7);
  proto::Splitter sp;
  int64_t n = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    proto::FramePtr f = proto::EncodeDeliverReqCopy(0, 1, 2, body);
    auto [h, err] = sp.Peek(f->Head());
    auto [req, derr] = proto::DecodeDeliverReq(f->Head().subspan(0, h.len));
    benchmark::DoNotOptimize(req.message.data());
    ++n;
  }
  Record("codec",
         static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count());
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_Codec);

class CountingProvider : public node::Provider {
 public:
  tarn::Error Deliver(std::stop_token, std::string_view, std::string_view, int64_t, int64_t,
                      tarn::buffer::ByteSpan message) override {
    bytes.fetch_add(message.size(), std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_release);
    return nullptr;
  }
  std::pair<tarn::cluster::State, tarn::Error> GetState() override {
    return {tarn::cluster::State::Work, nullptr};
  }
  tarn::Error SetState(tarn::cluster::State) override { return nullptr; }
  tarn::Error Trigger(std::stop_token, std::string_view, int64_t, int64_t,
                      tarn::cluster::Event) override {
    return nullptr;
  }
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> bytes{0};
};

struct Rig {
  explicit Rig(int conns) {
    tarn::task::Options po;
    po.Size = 64;
    pool = std::make_shared<tarn::task::DefaultPool>(po);
    loop = std::make_shared<io::Loop>(std::min(4, conns + 1));
    auto p = pool;
    io::Executor exec = [p](std::function<void()> fn) {
      if (p->AddTask(fn)) fn();
    };
    server::Options so;
    so.Addr = "127.0.0.1:0";
    so.CheckPeers = false;
    so.Loop = loop;
    so.Executor = exec;
    provider = std::make_shared<CountingProvider>();
    srv = node::NewServer(provider, so).first;
    runner = std::thread([this] { srv->Start(); });
    client::Options co;
    co.Addr = srv->ListenAddr();
    co.InsID = "bench-node";
    co.InsKind = tarn::cluster::Kind::Node;
    co.ConnNum = conns;
    co.Loop = loop;
    co.Executor = exec;
    cli = std::make_unique<client::Client>(co);
    if (cli->Establish()) std::abort();
  }
  ~Rig() {
    cli.reset();
    srv->Stop();
    runner.join();
    while (pool->Running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pool->Release();
  }
  // One 64-byte deliver; the body is one pooled block shared by every frame (delay count high).
  tarn::Error Deliver(uint64_t seq, int64_t key, const proto::Message& body) {
    return cli->Send(std::stop_token(), proto::EncodeDeliverReq(seq, key, 0, body), key);
  }

  std::shared_ptr<tarn::task::DefaultPool> pool;
  std::shared_ptr<io::Loop> loop;
  std::shared_ptr<CountingProvider> provider;
  std::shared_ptr<node::Server> srv;
  std::thread runner;
  std::unique_ptr<client::Client> cli;
};

proto::Message SharedBody() {
  auto body = std::make_shared<tarn::buffer::NocopyBuffer>();
  static std::vector<uint8_t> bytes(kBody, 7);
  body->Mount(tarn::buffer::ByteSpan(bytes));
  body->Delay(INT32_MAX);  // shared by every frame of the run, never freed by them
  return body;
}

void BM_Ingest(benchmark::State& state) {
  int conns = static_cast<int>(state.range(0));
  Rig rig(conns);
  auto body = SharedBody();
  int64_t sent = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    if (rig.Deliver(0, sent, body)) state.SkipWithError("send failed");
    ++sent;
  }
  while (rig.provider->count.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(sent);
  Record("ingest/" + std::to_string(conns), static_cast<double>(sent) / secs);
}
BENCHMARK(BM_Ingest)->Arg(1)->Arg(4)->UseRealTime()->MinTime(1.0);

void BM_RoundTrip(benchmark::State& state) {
  bool loaded = state.range(0) != 0;
  Rig rig(4);
  auto body = SharedBody();
  std::atomic<bool> stop{false};
  std::thread background;
  if (loaded) {
    double half;
    {
      std::lock_guard lock(ratesMu);
      half = rates.count("ingest/4") ? rates["ingest/4"] / 2 : 100000;
    }
    background = std::thread([&] {
      // Paced in 1 ms slices at half the saturated ingest rate.
      int64_t perSlice = std::max<int64_t>(1, static_cast<int64_t>(half / 1000));
      int64_t key = 1 << 20;
      auto next = Clock::now();
      while (!stop.load()) {
        for (int64_t i = 0; i < perSlice; ++i) rig.Deliver(0, key++, body);
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::vector<double> lat;
  uint64_t seq = 1;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto [reply, err] =
        rig.cli->Call(std::stop_token(), seq, proto::EncodeDeliverReq(seq, 1, 0, body));
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (err) state.SkipWithError("call failed");
    ++seq;
  }
  stop = true;
  if (background.joinable()) background.join();
  double p50 = tarn::testenv::Median(lat);
  double p99 = tarn::testenv::Pct(lat, 99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.SetItemsProcessed(static_cast<int64_t>(lat.size()));
  if (loaded) {
    p50usLoaded = p50;
    p99usLoaded = p99;
  } else {
    p50us = p50;
    p99us = p99;
  }
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

}  // namespace

// LINK_BENCH_FRAMES=N: only push N delivers over LINK_BENCH_CONNS connections (default 1) and
// exit, for counting system calls per frame from outside (strace -c -f).
int Fixed(int64_t n) {
  const char* c = std::getenv("LINK_BENCH_CONNS");
  Rig rig(c ? std::atoi(c) : 1);
  auto body = SharedBody();
  auto start = Clock::now();
  for (int64_t i = 0; i < n; ++i) rig.Deliver(0, i, body);
  while (rig.provider->count.load() < n) std::this_thread::yield();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%lld frames in %.3f s: %.0f frames/s\n", static_cast<long long>(n), secs,
              static_cast<double>(n) / secs);
  return 0;
}

int main(int argc, char** argv) {
  if (const char* n = std::getenv("LINK_BENCH_FRAMES")) return Fixed(std::atoll(n));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::lock_guard lock(ratesMu);
  double raw = rates.count("raw") ? rates["raw"] : 0;
  std::printf("\nbaseline raw loopback writev, 64-byte frames: %.0f frames/s\n", raw);
  for (const auto& [name, r] : rates) {
    if (name == "raw") continue;
    std::printf("%-10s %12.0f frames/s  ratio to baseline %.3f\n", name.c_str(), r,
                raw > 0 ? r / raw : 0);
  }
  std::printf("round trip idle: p50 %.1f us, p99 %.1f us; at half load: p50 %.1f us, p99 %.1f us\n",
              p50us, p99us, p50usLoaded, p99usLoaded);
  return 0;
}
