// The link protocol's hot paths beside a raw loopback baseline of the same shape, in rounds that
// run the sides in turn so that a machine busy with other work slows them alike:
//   Codec            encode + split + decode of one 64-byte deliver (once)
//   RawBaseline/N    the baseline: 64-byte frames over N raw loopback connections, one writer
//                    thread per connection copying each frame into its write block and writing
//                    blocks of 256 frames, one reader thread per connection walking the size
//                    fields: the same connections and writer threads as Ingest/N, none pinned
//                    (nor are the link's threads)
//   Ingest/N         64-byte delivers from a node client over N connections into a provider,
//                    with the system calls the process made per frame meanwhile
//   RoundTrip/L      deliver with seq -> reply; L = 0 idle, 1 beside a stream at a fixed offered
//                    rate, the same in every round (LINK_BENCH_LOAD_RATE frames/s, default
//                    500000)
// After the runs it prints the medians of the rounds beside the goals, with the load average and
// the lowest and highest round: one loopback run can differ from the next by 2x on a shared or
// virtual machine, so LINK_BENCH_ROUNDS (default 5) sets how many rounds the medians take.
// System calls are counted through the kernel's raw_syscalls tracepoint (perf_event_open) where
// that is allowed; elsewhere the bench counts its own calls that move bytes or wait for sockets
// (read, write, send, receive and epoll_wait in any form, wrapped at link time), which leaves out
// the few other calls a frame can cost. /proc/self/io does not serve: it leaves out sendmsg and
// recvmsg, which carry the link's sockets.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "tarn/errors/teardown.h"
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

tarn::testenv::Figures figures;

// System calls made by this process: the thread that opened the counter and every thread made
// after it (the counter is opened in main, before any rig starts its threads).
class SyscallCounter {
 public:
  SyscallCounter() {
    uint64_t id = 0;
    for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream f(std::string(dir) + "/events/raw_syscalls/sys_enter/id");
      if (f >> id) break;
    }
    if (id == 0) return;
    perf_event_attr a{};
    a.type = PERF_TYPE_TRACEPOINT;
    a.size = sizeof(a);
    a.config = id;
    a.inherit = 1;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
  }
  ~SyscallCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The count so far: every system call with the tracepoint, else the bench's own count.
  int64_t Read() const;
  // What Read counts, for the printout.
  const char* What() const {
    return fd_ >= 0 ? "system calls" : "read, write, send, receive and epoll_wait calls";
  }

 private:
  int fd_ = -1;
};
SyscallCounter* syscalls = nullptr;

}  // namespace

// The bench's own count of the calls that move bytes or wait for sockets: the executable links
// with --wrap for each (CMakeLists.txt), so every such call of the process's code, the link's
// included, passes here first.
static std::atomic<int64_t> ioCalls{0};

extern "C" {
#define TARN_BENCH_COUNTED(ret, name, params, args)  \
  ret __real_##name params;                          \
  ret __wrap_##name params;                          \
  ret __wrap_##name params {                         \
    ioCalls.fetch_add(1, std::memory_order_relaxed); \
    return __real_##name args;                       \
  }
TARN_BENCH_COUNTED(ssize_t, read, (int fd, void* b, size_t n), (fd, b, n))
TARN_BENCH_COUNTED(ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
TARN_BENCH_COUNTED(ssize_t, readv, (int fd, const struct iovec* v, int n), (fd, v, n))
TARN_BENCH_COUNTED(ssize_t, writev, (int fd, const struct iovec* v, int n), (fd, v, n))
TARN_BENCH_COUNTED(ssize_t, recv, (int fd, void* b, size_t n, int f), (fd, b, n, f))
TARN_BENCH_COUNTED(ssize_t, send, (int fd, const void* b, size_t n, int f), (fd, b, n, f))
TARN_BENCH_COUNTED(ssize_t, recvmsg, (int fd, struct msghdr* m, int f), (fd, m, f))
TARN_BENCH_COUNTED(ssize_t, sendmsg, (int fd, const struct msghdr* m, int f), (fd, m, f))
TARN_BENCH_COUNTED(int, epoll_wait, (int fd, struct epoll_event* e, int n, int t), (fd, e, n, t))
#undef TARN_BENCH_COUNTED
}

namespace {

int64_t SyscallCounter::Read() const {
  if (fd_ < 0) return ioCalls.load(std::memory_order_relaxed);
  uint64_t v = 0;
  if (::read(fd_, &v, sizeof(v)) != static_cast<ssize_t>(sizeof(v))) return -1;
  return static_cast<int64_t>(v);
}

// Baseline over N connections: per connection one writer thread that copies 256 frames into its
// block and writes the block (the link client's writer copies small frames into its write's
// block too), and one reader thread that takes as much as one read gives and walks the size
// fields. The writers run until the benchmark's frames are all written.
void BM_RawBaseline(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  std::vector<uint8_t> frame =
      proto::EncodeDeliverReqCopy(0, 1, 2, std::vector<uint8_t>(kBody, 7))->Bytes();
  constexpr int kBatch = 256;
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < conns; ++i) pairs.push_back(tarn::transporter::testing::TcpPair());
  std::atomic<int64_t> got{0};
  std::vector<std::thread> readers;
  for (auto [w, r] : pairs) {
    readers.emplace_back([&, r = r] {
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
  }
  // The benchmark's iterations are batches; they are shared out among the writers.
  std::atomic<int64_t> batches{0};
  std::atomic<bool> go{false};
  int64_t total = state.max_iterations;
  std::vector<std::thread> writers;
  for (auto [w, r] : pairs) {
    writers.emplace_back([&, w = w] {
      std::vector<uint8_t> block(kBatch * frame.size());
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (batches.fetch_add(1, std::memory_order_relaxed) < total) {
        for (int i = 0; i < kBatch; ++i) {
          std::memcpy(block.data() + i * frame.size(), frame.data(), frame.size());
        }
        size_t off = 0;
        while (off < block.size()) {
          ssize_t n = ::write(w, block.data() + off, block.size() - off);
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      }
    });
  }
  // The whole run is timed within the first iteration, so that the timer sees the work.
  int64_t sent = total * kBatch;
  double secs = 0;
  for (auto _ : state) {
    if (go.load(std::memory_order_relaxed)) continue;
    auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : writers) t.join();
    while (got.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    secs = std::chrono::duration<double>(Clock::now() - start).count();
  }
  for (auto [w, r] : pairs) ::shutdown(w, SHUT_RDWR);
  for (auto& t : readers) t.join();
  for (auto [w, r] : pairs) {
    ::close(w);
    ::close(r);
  }
  state.SetItemsProcessed(sent);
  figures.Record("raw/" + std::to_string(conns), static_cast<double>(sent) / secs);
}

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
  figures.Record("codec", static_cast<double>(n) /
                              std::chrono::duration<double>(Clock::now() - start).count());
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
  [[nodiscard]] std::pair<tarn::cluster::State, tarn::Error> GetState() override {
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
    runner = std::thread([this] {
      if (srv->Start()) std::abort();
    });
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
    IgnoreOnTeardown(srv->Stop());
    runner.join();
    while (pool->Running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pool->Release();
  }
  // One 64-byte deliver whose body is copied into the frame, as a push is: each frame holds
  // bytes of its own, like a deliver whose message its caller made for it. (One body block
  // shared by every frame would make the sender and every writer count on the same two
  // counters for each frame, a contention no caller has.)
  tarn::Error Deliver(uint64_t seq, int64_t key) {
    return cli->Send(std::stop_token(), DeliverFrame(seq, key), key);
  }
  static proto::FramePtr DeliverFrame(uint64_t seq, int64_t key) {
    static const std::vector<uint8_t> body(kBody, 7);
    return proto::EncodeDeliverReqCopy(seq, key, 0, body);
  }

  std::shared_ptr<tarn::task::DefaultPool> pool;
  std::shared_ptr<io::Loop> loop;
  std::shared_ptr<CountingProvider> provider;
  std::shared_ptr<node::Server> srv;
  std::thread runner;
  std::unique_ptr<client::Client> cli;
};

// Waits until the provider has taken n frames; it sleeps between looks, so the wait adds a few
// system calls in all rather than one per turn.
void Drain(const Rig& rig, int64_t n) {
  while (rig.provider->count.load(std::memory_order_acquire) < n) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void BM_Ingest(benchmark::State& state) {
  int conns = static_cast<int>(state.range(0));
  Rig rig(conns);
  int64_t sent = 0;
  int64_t calls0 = syscalls ? syscalls->Read() : -1;
  auto start = Clock::now();
  for (auto _ : state) {
    if (rig.Deliver(0, sent)) state.SkipWithError("send failed");
    ++sent;
  }
  Drain(rig, sent);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  int64_t calls1 = syscalls ? syscalls->Read() : -1;
  state.SetItemsProcessed(sent);
  std::string n = std::to_string(conns);
  figures.Record("ingest/" + n, static_cast<double>(sent) / secs);
  if (calls0 >= 0 && calls1 >= calls0 && sent > 0) {
    double per = static_cast<double>(calls1 - calls0) / static_cast<double>(sent);
    state.counters["syscalls_per_frame"] = per;
    figures.Record("syscalls/" + n, per);
  }
}

// The offered rate of the loaded round trips, the same in every round: a round slower than the
// others then meets the same traffic, not a lighter one.
double LoadRate() {
  const char* r = std::getenv("LINK_BENCH_LOAD_RATE");
  double v = r ? std::atof(r) : 0;
  return v > 0 ? v : 500000;
}

void BM_RoundTrip(benchmark::State& state) {
  bool loaded = state.range(0) != 0;
  Rig rig(4);
  std::atomic<bool> stop{false};
  std::thread background;
  if (loaded) {
    double half = LoadRate();
    background = std::thread([&] {
      // Paced in 1 ms slices at the fixed offered rate.
      int64_t perSlice = std::max<int64_t>(1, static_cast<int64_t>(half / 1000));
      int64_t key = 1 << 20;
      auto next = Clock::now();
      while (!stop.load()) {
        for (int64_t i = 0; i < perSlice; ++i) (void)rig.Deliver(0, key++);
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::vector<double> lat;
  uint64_t seq = 1;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto [reply, err] = rig.cli->Call(std::stop_token(), seq, Rig::DeliverFrame(seq, 1));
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
  std::string load = loaded ? "half" : "idle";
  figures.Record("p50_" + load, p50);
  figures.Record("p99_" + load, p99);
}

const char* Met(bool ok) { return ok ? "met" : "NOT met"; }

}  // namespace

// LINK_BENCH_FRAMES=N: only push N delivers over LINK_BENCH_CONNS connections (default 1) and
// exit, for counting system calls per frame from outside (strace -c -f).
int Fixed(int64_t n) {
  const char* c = std::getenv("LINK_BENCH_CONNS");
  Rig rig(c ? std::atoi(c) : 1);
  auto start = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    if (rig.Deliver(0, i)) std::abort();  // the wait below would never end
  }
  Drain(rig, n);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%lld frames in %.3f s: %.0f frames/s\n", static_cast<long long>(n), secs,
              static_cast<double>(n) / secs);
  return 0;
}

int main(int argc, char** argv) {
  if (const char* n = std::getenv("LINK_BENCH_FRAMES")) return Fixed(std::atoll(n));
  std::string loadBefore = tarn::testenv::LoadAverage();
  SyscallCounter counter;  // before any thread of a rig
  syscalls = &counter;
  benchmark::Initialize(&argc, argv);
  // Fixed iteration counts: each benchmark runs once per round, so each round gives one figure.
  int rounds = tarn::testenv::Rounds("LINK_BENCH_ROUNDS", 5);
  for (int r = 1; r <= rounds; ++r) {
    std::string round = "/round:" + std::to_string(r);
    for (int conns : {1, 4}) {
      benchmark::RegisterBenchmark(("RawBaseline" + round).c_str(), BM_RawBaseline)
          ->ArgName("conns")
          ->Arg(conns)
          ->UseRealTime()
          ->Iterations(12000);  // batches of 256
      benchmark::RegisterBenchmark(("Ingest" + round).c_str(), BM_Ingest)
          ->ArgName("conns")
          ->Arg(conns)
          ->UseRealTime()
          ->Iterations(3000000);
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
              tarn::testenv::LoadAverage().c_str());
  std::printf("medians of %d alternating rounds, 64-byte frames (lowest to highest round)\n",
              rounds);
  for (const char* n : {"1", "4"}) {
    std::string in = std::string("ingest/") + n, sc = std::string("syscalls/") + n,
                raw = std::string("raw/") + n;
    auto [rawLo, rawHi] = tarn::testenv::Range(figures.All(raw));
    std::printf(
        "  baseline raw loopback, %s conn%s, %s writer thread%s  %10.0f frames/s  (%.0f to %.0f)\n",
        n, n[0] == '1' ? " " : "s", n, n[0] == '1' ? " " : "s", figures.Median(raw), rawLo, rawHi);
    std::vector<double> ratios = figures.Ratios(in, raw);
    double ratio = tarn::testenv::Median(ratios);
    auto [lo, hi] = tarn::testenv::Range(ratios);
    std::printf(
        "  ingest over %s conn%s                         %10.0f frames/s  ratio %.3f (%.3f to "
        "%.3f)  goal >= 0.40: %s\n",
        n, n[0] == '1' ? " " : "s", figures.Median(in), ratio, lo, hi, Met(ratio >= 0.40));
    if (!figures.All(sc).empty()) {
      std::printf("    %s per frame at saturation %.4f  goal < 0.1: %s\n", counter.What(),
                  figures.Median(sc), Met(figures.Median(sc) < 0.1));
    } else {
      std::printf("    system calls per frame at saturation n/a (no counter here)\n");
    }
  }
  std::printf("  loaded round trips beside a stream offered at %.0f frames/s\n", LoadRate());
  for (const char* load : {"idle", "half"}) {
    std::string name = std::string("p99_") + load;
    double p99 = figures.Median(name);
    auto [lo, hi] = tarn::testenv::Range(figures.All(name));
    std::printf(
        "  round trip %-4s p50 %7.1f us, p99 %7.1f us (%.0f to %.0f)  goal p99 < 1000 us: %s\n",
        load, figures.Median(std::string("p50_") + load), p99, lo, hi, Met(p99 > 0 && p99 < 1000));
  }
  return 0;
}
