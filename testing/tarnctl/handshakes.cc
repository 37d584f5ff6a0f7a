#include "testing/tarnctl/handshakes.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "tarn/utils/xfmt/xfmt.h"
#include "testing/link_gate/link_gate.h"
#include "testing/tarnctl/battle.h"
#include "testing/tarnctl/flood.h"
#include "testing/tarnctl/soak.h"

namespace tarnctl {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace linkgate = tarn::testing::linkgate;

volatile std::sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What the flood saw, over its whole length.
struct HandshakeCounts {
  std::atomic<int64_t> sent{0};        // handshakes sent whole
  std::atomic<int64_t> refused{0};     // connections the node closed after one
  std::atomic<int64_t> answered{0};    // connections the node answered (it took an unknown gate)
  std::atomic<int64_t> failed{0};      // connects that failed, or closed before the handshake went
  std::atomic<int64_t> held{0};        // connections the node took that are held open now
  std::atomic<int64_t> connecting{0};  // connects not yet done now
  std::atomic<int64_t> slowConnects{0};  // connects that took a second or more (a SYN resent)
};

// Every address's connections on one epoll loop: each sends one handshake of a gate nobody
// registered, and the address dials again as soon as the node has closed it (or at once, with
// hangUp).
class HandshakeFlooder {
 public:
  // gateId: the id every handshake names; empty: one nobody registered, new for each.
  HandshakeFlooder(const HandshakeFloodOptions& o, Target to, std::string gateId,
                   HandshakeCounts& c)
      : o_(o), to_(to), gateId_(std::move(gateId)), c_(c) {}

  void Run(Clock::time_point end) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(static_cast<size_t>(o_.hosts * o_.perHost));
    std::vector<epoll_event> events(1024);
    size_t next = 0;  // where the search for a slot to dial goes on
    while (Clock::now() < end && !interrupted) {
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 1);
      for (int k = 0; k < n; ++k) {
        const epoll_event& e = events[static_cast<size_t>(k)];
        Ready(e.data.u64, e.events);
      }
      // A few dials a turn, so that each connection's handshake goes out as it connects: a burst
      // of thousands of dials first would leave the node closing them (as the oldest waiting
      // for their handshake) before we sent one.
      const auto now = Clock::now();
      for (size_t seen = 0, opened = 0; seen < conns_.size() && opened < kDialsPerTurn; ++seen) {
        Conn& c = conns_[next];
        if (c.fd < 0 && now >= c.retryAt) {
          Open(next);
          ++opened;
        }
        next = (next + 1) % conns_.size();
      }
    }
    for (auto& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    c_.connecting = 0;
    c_.held = 0;
    ::close(ep_);
  }

 private:
  struct Conn {
    int fd = -1;
    bool sent = false;
    bool held = false;
    Clock::time_point retryAt{};
    Clock::time_point dialed{};
  };

  std::string From(size_t i) const {
    return "127.0.0." + std::to_string(2 + static_cast<int>(i) / o_.perHost);
  }

  void Open(size_t i) {
    Conn& c = conns_[i];
    c = Conn{};
    c.fd = Dial(to_, From(i), false);
    if (c.fd < 0) {
      ++c_.failed;
      c.retryAt = Clock::now() + 10ms;
      return;
    }
    c.dialed = Clock::now();
    ++c_.connecting;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
  }

  // Closes the connection; the slot dials again at once.
  void Again(size_t i) {
    Conn& c = conns_[i];
    if (!c.sent) --c_.connecting;
    if (c.held) --c_.held;
    ::close(c.fd);
    c.fd = -1;
    c.retryAt = Clock::now();
  }

  void Ready(uint64_t i, uint32_t events) {
    Conn& c = conns_[i];
    if (c.fd < 0) return;
    if (!c.sent) {
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP))) {
        ++c_.failed;
        return Again(i);
      }
      if (Clock::now() - c.dialed >= 1s) ++c_.slowConnects;
      const linkgate::Bytes frame = linkgate::HandshakeFrame(
          tarn::cluster::Kind::Gate,
          gateId_.empty() ? tarn::Sprintf("nobody-%d-%d", i, serial_++) : gateId_);
      if (::send(c.fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
          static_cast<ssize_t>(frame.size())) {
        ++c_.failed;
        return Again(i);
      }
      ++c_.sent;
      --c_.connecting;
      c.sent = true;
      if (o_.hangUp) return Again(i);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
      return;
    }
    char buf[256];
    const ssize_t r = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (r > 0) {
      if (c.held) return;  // heartbeats of a connection held open
      ++c_.answered;
      if (!gateId_.empty()) {
        // Taken as the registered gate: held open (it sends nothing more), until the node cuts it.
        c.held = true;
        ++c_.held;
        return;
      }
    } else if (!c.held) {
      ++c_.refused;
    }
    Again(i);
  }

  static constexpr size_t kDialsPerTurn = 128;

  const HandshakeFloodOptions& o_;
  Target to_;
  const std::string gateId_;
  HandshakeCounts& c_;
  int ep_ = -1;
  int64_t serial_ = 0;
  std::vector<Conn> conns_;
};

// Makes etcd slow (stopped a part of every period) and then paused, from the flood's start to
// its end; continued whatever happens.
class EtcdStopper {
 public:
  EtcdStopper(const HandshakeFloodOptions& o, int pid) : o_(o), pid_(pid) {}
  ~EtcdStopper() { Finish(); }

  void Start(Clock::time_point start, Clock::time_point end) {
    if (pid_ <= 0) return;
    thread_ = std::thread([this, start, end] { Loop(start, end); });
  }
  void Finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  // What etcd is doing now: "up", "slow" or "paused".
  const char* State() const { return state_.load(); }

 private:
  void Loop(Clock::time_point start, Clock::time_point end) {
    const auto pauseFrom = start + o_.pauseAt;
    const auto pauseTo = pauseFrom + o_.pauseFor;
    while (!done_ && !interrupted) {
      const auto now = Clock::now();
      if (now >= end) break;
      if (o_.pauseFor.count() > 0 && now >= pauseFrom && now < pauseTo) {
        state_ = "paused";
        ::kill(pid_, SIGSTOP);
        std::this_thread::sleep_until(std::min(pauseTo, now + 50ms));
        continue;
      }
      if (o_.slowStop.count() <= 0) {
        state_ = "up";
        ::kill(pid_, SIGCONT);
        std::this_thread::sleep_for(50ms);
        continue;
      }
      state_ = "slow";
      ::kill(pid_, SIGSTOP);
      std::this_thread::sleep_for(o_.slowStop);
      ::kill(pid_, SIGCONT);
      std::this_thread::sleep_for(std::max(o_.slowEvery - o_.slowStop, 1ms));
    }
    ::kill(pid_, SIGCONT);
    state_ = "up";
  }

  const HandshakeFloodOptions& o_;
  const int pid_;
  std::atomic<bool> done_{false};
  std::atomic<const char*> state_{"up"};
  std::thread thread_;
};

// One registered gate's handshake on a new connection: its time to the answer, or why not.
struct GateProbe {
  double ms = 0;
  std::string failure;  // empty: accepted within the bound
};

GateProbe ProbeGate(const std::string& addr, const std::string& gateId,
                    std::chrono::milliseconds bound) {
  GateProbe p;
  const auto start = Clock::now();
  auto [d, err] = linkgate::Dialer::Dial(addr, "127.0.0.1");
  if (!err) {
    auto [code, herr] = d->Handshake(tarn::cluster::Kind::Gate, gateId, 5s);
    if (herr) {
      p.failure = "handshake: " + herr.Text();
    } else if (code != 0) {
      p.failure = tarn::Sprintf("handshake answered code %d", code);
    }
  } else {
    p.failure = err.Text();
  }
  p.ms = Ms(Clock::now() - start);
  if (p.failure.empty() && p.ms > static_cast<double>(bound.count())) {
    p.failure = tarn::Sprintf("late: %.0f ms", p.ms);
  }
  return p;
}

// SYNs the kernel dropped because a listen queue was full, since boot: every listener of the
// network namespace, the node's among them. -1 when unreadable.
int64_t ListenOverflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") return std::atoll(value.c_str());
    }
  }
  return -1;
}

int ReadPidFile(const std::string& path) {
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  return pid;
}

}  // namespace

int FloodHandshakes(const RunDir& run, const HandshakeFloodOptions& o,
                    const std::function<void(const std::string&)>& out) {
  TestGate gate;
  if (tarn::Error err = gate.Start(run)) {
    out("flood: the registered gate: " + err.Text());
    return 1;
  }
  if (tarn::Error err = gate.WaitReady(10s)) {
    out("flood: " + err.Text());
    return 1;
  }
  const auto nodes = gate.Nodes();
  auto node = o.node.empty() ? nodes.begin() : nodes.find(o.node);
  if (node == nodes.end()) {
    out("flood: no battle node " + o.node + " in etcd");
    return 1;
  }
  const std::string addr = node->second;
  const Target to = Resolve(addr);
  if (!to.ok) {
    out("flood: the node's link address " + addr + " is not an IPv4 address and port");
    return 1;
  }
  int pid = o.pid;
  if (pid == 0) {
    // scripts/run names node 100+N battle_node_N.
    const std::string name =
        tarn::Sprintf("PID_battle_node_%d", std::atoi(node->first.c_str()) - 100);
    if (auto it = run.all.find(name); it != run.all.end()) pid = std::atoi(it->second.c_str());
  }
  if (!ReadUsage(pid).alive) {
    out(tarn::Sprintf("flood: the node's process (%d) is not there: give --pid", pid));
    return 1;
  }
  const int etcdPid = o.etcdPid != 0 ? o.etcdPid : ReadPidFile(run.dir + "/services/etcd.pid");
  if (o.etcdPid == 0 && etcdPid <= 0) {
    out("flood: no etcd process in " + run.dir + "/services/etcd.pid: give --etcd-pid (-1: none)");
    return 1;
  }
  // Each connection is a descriptor of ours; a flood that cannot open them is no flood.
  const auto want = static_cast<rlim_t>(o.hosts) * static_cast<rlim_t>(o.perHost) + 256;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < want) {
    out(
        tarn::Sprintf("flood: %d connections need %d descriptors, and this process may open %d: "
                      "give fewer --hosts or --per-host, or raise ulimit -n",
                      o.hosts * o.perHost, want, lim.rlim_cur));
    return 1;
  }
  const GateProbe first = ProbeGate(addr, gate.id(), 5s);
  if (!first.failure.empty()) {
    out("flood: the registered gate " + gate.id() + " before the flood: " + first.failure);
    return 1;
  }

  const Usage before = ReadUsage(pid);
  const int64_t overflowsBefore = ListenOverflows();
  out(tarn::Sprintf(
      "flood: handshakes of %s to node %s at %s from %d addresses x %d for %ds%s; "
      "etcd (%d) stopped %d of every %d ms, paused %ds from %ds; gate %s every %d ms; node (%d) "
      "threads %d, descriptors %d, rss %d MiB before",
      o.registered ? "the registered gate " + gate.id() + " (held open when taken)"
                   : std::string("unknown gates"),
      node->first, addr, o.hosts, o.perHost, o.duration.count(), o.hangUp ? " (hang up)" : "",
      etcdPid, o.slowStop.count(), o.slowEvery.count(), o.pauseFor.count(), o.pauseAt.count(),
      gate.id(), o.probeEvery.count(), pid, before.threads, before.fds, before.rssKiB / 1024));

  interrupted = 0;
  auto oldInt = std::signal(SIGINT, OnInterrupt);
  auto oldTerm = std::signal(SIGTERM, OnInterrupt);
  HandshakeCounts counts;
  const auto start = Clock::now();
  const auto end = start + o.duration;
  const auto last = end + o.after;
  EtcdStopper etcd(o, etcdPid);
  etcd.Start(start, end);
  HandshakeFlooder flooder(o, to, o.registered ? gate.id() : "", counts);
  std::thread flood([&] { flooder.Run(end); });

  std::mutex mu;
  std::vector<double> latencies, floodLatencies;
  std::vector<std::string> failures;
  std::thread probes([&] {
    for (auto next = start + o.probeEvery; next < last && !interrupted; next += o.probeEvery) {
      std::this_thread::sleep_until(next);
      const auto at = Clock::now();
      GateProbe p = ProbeGate(addr, gate.id(), o.probeBound);
      std::lock_guard lock(mu);
      latencies.push_back(p.ms);
      if (at < end) floodLatencies.push_back(p.ms);
      if (!p.failure.empty()) {
        failures.push_back(tarn::Sprintf("at %.1fs: %s", Ms(at - start) / 1000, p.failure));
      }
      if (Clock::now() > next) next = Clock::now();  // a slow one is not made up for in a burst
    }
  });

  int64_t peakThreads = before.threads, peakRss = before.rssKiB, peakFds = before.fds;
  int64_t lastSent = 0, connectingSum = 0, floodSeconds = 0;
  double backAfter = -1;  // seconds after the flood when the threads were back
  Usage now = before;
  for (auto next = start + 1s; next <= last && !interrupted; next += 1s) {
    std::this_thread::sleep_until(next);
    now = ReadUsage(pid);
    if (!now.alive) {
      out("flood: the node went down");
      break;
    }
    peakThreads = std::max(peakThreads, now.threads);
    peakRss = std::max(peakRss, now.rssKiB);
    peakFds = std::max(peakFds, now.fds);
    if (next <= end) {
      connectingSum += counts.connecting.load();
      ++floodSeconds;
    }
    const bool back = now.threads <= before.threads + o.threadSlack;
    if (next > end && !back) backAfter = -1;
    if (next > end && back && backAfter < 0) backAfter = Ms(next - end) / 1000;
    const int64_t sent = counts.sent.load();
    std::lock_guard lock(mu);
    out(tarn::Sprintf(
        "%3ds  %s  etcd %-6s  sent %d (%d/s)  refused %d  answered %d  held %d  failed %d  "
        "connecting %d  listen drops %d  threads %d  fds %d  rss %d MiB  gate %d (failed %d, "
        "slowest %.0f ms)",
        std::chrono::duration_cast<std::chrono::seconds>(next - start).count(),
        next <= end ? "flood" : "after", etcd.State(), sent, sent - lastSent, counts.refused.load(),
        counts.answered.load(), counts.held.load(), counts.failed.load(), counts.connecting.load(),
        ListenOverflows() - overflowsBefore, now.threads, now.fds, now.rssKiB / 1024,
        latencies.size(), failures.size(),
        latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end())));
    lastSent = sent;
  }
  flood.join();
  probes.join();
  etcd.Finish();
  std::signal(SIGINT, oldInt);
  std::signal(SIGTERM, oldTerm);
  gate.Stop();

  const bool threadsBack = now.alive && now.threads <= before.threads + o.threadSlack;
  out(tarn::Sprintf(
      "flood: %d handshakes sent in %ds (%d refused, %d answered, %d failed, %d connects took a "
      "second or more; %d SYNs dropped at full listen queues); gate handshakes %d, failed %d; "
      "during the flood p50 %.1f ms, max %.1f ms; all p50 %.1f ms, p99 %.1f ms, max %.1f ms",
      counts.sent.load(), o.duration.count(), counts.refused.load(), counts.answered.load(),
      counts.failed.load(), counts.slowConnects.load(), ListenOverflows() - overflowsBefore,
      latencies.size(), failures.size(), Quantile(floodLatencies, 0.5),
      Quantile(floodLatencies, 1.0), Quantile(latencies, 0.5), Quantile(latencies, 0.99),
      Quantile(latencies, 1.0)));
  out(tarn::Sprintf(
      "flood: node threads %d before, peak %d, %d at the end (%s); descriptors %d before, peak "
      "%d, %d at the end; rss %d MiB before, peak %d MiB, %d MiB at the end",
      before.threads, peakThreads, now.threads,
      threadsBack ? tarn::Sprintf("back %.0fs after the flood", backAfter)
                  : tarn::Sprintf("not back within %ds", o.after.count()),
      before.fds, peakFds, now.fds, before.rssKiB / 1024, peakRss / 1024, now.rssKiB / 1024));
  // The flood's own verdict: its connections spent their time on the node, not on connecting.
  const double waiting = floodSeconds > 0 ? static_cast<double>(connectingSum) /
                                                static_cast<double>(floodSeconds) /
                                                static_cast<double>(o.hosts * o.perHost)
                                          : 0.0;
  const bool shortfall = waiting > 0.5 || counts.failed.load() > counts.sent.load();
  if (shortfall) {
    out(tarn::Sprintf(
        "flood: FELL SHORT of what was asked: on average %.0f%% of the %d connections were still "
        "connecting, and %d connects failed against %d handshakes sent. This machine refused or "
        "dropped the flood's own connects (ephemeral ports or descriptors used up, SYNs dropped): "
        "the figures above say little of the node; see `ss -s` and wait for closed connections "
        "to leave TIME-WAIT (60 s) before running it again",
        waiting * 100, o.hosts * o.perHost, counts.failed.load(), counts.sent.load()));
  }
  for (size_t i = 0; i < failures.size() && i < 10; ++i) out("flood: gate: " + failures[i]);
  if (interrupted) out("flood: interrupted");
  return failures.empty() && threadsBack && !interrupted && !shortfall ? 0 : 1;
}

}  // namespace tarnctl
