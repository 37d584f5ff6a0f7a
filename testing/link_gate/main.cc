// link_gate: a test gate on 127.0.0.1 for scripts and manual runs.
//
//   link_gate [--port N] [--etcd host:port] [--id gate-1] [--record file]
//   link_gate --squat host:port --id gate-1 [--conns 4] [--dials 40]
//   link_gate --hold host:port --id gate-1 [--conns 4]
//
// Prints "listening on 127.0.0.1:PORT" and serves until stdin closes or a signal arrives; with
// --squat it shows whether another process dialling in a gate's name cuts the gate's connections;
// with --hold it is a gate's link client towards a node, saying when it holds its connections.
// link_gate --help lists the flags.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarn/errors/teardown.h"
#include "tarn/registry/etcd/etcd.h"
#include "testing/link_gate/link_gate.h"
#include "testing/support/help.h"

namespace {
// The handler does nothing but set this flag, since a handler may safely do little more than write
// a volatile sig_atomic_t. The loops of Hold and main poll it. Squat runs before the handlers are
// installed, so there a signal keeps its default action.
volatile std::sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }

const char* const kHelp =
    "usage: link_gate [flags]\n"
    "\n"
    "A test gate on 127.0.0.1: answers battle nodes' link connections and records what they\n"
    "send. Serves until its standard input closes, or SIGINT or SIGTERM.\n"
    "\n"
    "  --port N         port to listen on (default 0: a free one)\n"
    "  --etcd HOST:PORT etcd to register in as a \"gate\" instance (none: not registered)\n"
    "  --id ID          the gate's instance id (default link-gate-1)\n"
    "  --record FILE    at exit, one line per received frame: route, seq, length, hex bytes\n"
    "\n"
    "  --squat HOST:PORT  no gate: open --conns connections to that link server as the gate\n"
    "                     --id (a gate registered from this host), each answering heartbeats\n"
    "                     (serving), then dial --dials times more in that gate's name from this\n"
    "                     host, as a squatter that keeps dialling would, keeping what is\n"
    "                     answered open and silent; the gate's connections heartbeat between\n"
    "                     the dials. Prints how many dials were answered and refused and how\n"
    "                     many of the gate's connections were cut; exits 1 when any was.\n"
    "  --conns N          the gate's connections (default 4)\n"
    "  --dials N          the squatter's dials (default 40)\n"
    "\n"
    "  --hold HOST:PORT   no gate: hold --conns connections to that link server as the gate --id,\n"
    "                     as a gate's link client does: a heartbeat on each every 6 s, and a\n"
    "                     connection refused or cut dialled again a second later. Prints each\n"
    "                     change with the milliseconds since start, and \"holding N/N\" each time\n"
    "                     it holds them all; until SIGINT or SIGTERM.\n";

// --squat: a squatter's dials against the serving connections of the gate it claims to be; 0
// when none of the gate's was cut.
int Squat(const std::string& addr, const std::string& id, int conns, int dials) {
  namespace lg = tarn::testing::linkgate;
  using namespace std::chrono_literals;
  // Owns the gate's connections until return. A dial or handshake that fails while they are set up
  // returns 2, which keeps a failed setup apart from 1, the result when a connection was cut.
  std::vector<std::unique_ptr<lg::Dialer>> gate;
  for (int i = 0; i < conns; ++i) {
    auto [d, err] = lg::Dialer::Dial(addr);
    if (err) {
      std::fprintf(stderr, "the gate's connection %d: %s\n", i, err.Text().c_str());
      return 2;
    }
    auto [code, herr] = d->Handshake(tarn::cluster::Kind::Gate, id, 3s);
    if (herr || code != 0) {
      std::fprintf(stderr, "the gate's connection %d refused: %s\n", i,
                   herr ? herr.Text().c_str() : "code");
      return 2;
    }
    gate.push_back(std::move(d));
  }
  // Each of the gate's connections answers a heartbeat now; false for one that was cut.
  std::vector<bool> cut(gate.size(), false);
  // WaitHeartbeats takes a total, not an increment, so the target is the count so far plus one:
  // with 3 counted it waits for the 4th. A failed send skips the wait, and no echo within 3 s
  // counts as cut too. Once marked, a connection is reported once and not probed again.
  auto serve = [&] {
    for (size_t i = 0; i < gate.size(); ++i) {
      if (!cut[i] &&
          (gate[i]->Heartbeat() || !gate[i]->WaitHeartbeats(gate[i]->Heartbeats() + 1, 3s))) {
        cut[i] = true;
        std::printf("the gate's connection %zu was cut\n", i + 1);
      }
    }
  };
  // A first round before any rival dial shows that each connection really serves. One that fails
  // here is already counted in the final result.
  serve();
  std::printf("the gate holds %d connections as %s\n", conns, id.c_str());
  // Holding the answered dialers here keeps them alive until return; otherwise each would be
  // destroyed at the end of its turn. Nothing is sent on them after the handshake.
  std::vector<std::unique_ptr<lg::Dialer>> squatter;
  int answered = 0, refused = 0;
  for (int i = 0; i < dials; ++i) {
    auto [d, err] = lg::Dialer::Dial(addr);
    if (err) {
      std::printf("dial %d: %s\n", i + 1, err.Text().c_str());
      // A dial that fails outright and a handshake that fails or gives a non-zero code both count
      // as refused, so answered plus refused equals dials.
      ++refused;
    } else if (auto [code, herr] = d->Handshake(tarn::cluster::Kind::Gate, id, 3s);
               herr || code != 0) {
      ++refused;
    } else {
      ++answered;
      squatter.push_back(std::move(d));
    }
    // Probed after every dial, answered or not, so a "was cut" line appears right after the dial
    // that preceded it.
    serve();
  }
  const auto n = std::count(cut.begin(), cut.end(), true);
  std::printf(
      "squatter: %d of %d dials answered, %d refused; the gate's connections cut: %zd of %d\n",
      answered, dials, refused, static_cast<ssize_t>(n), conns);
  return n == 0 ? 0 : 1;
}

// --hold: a gate's connections to a node, kept and dialled again as its link client would.
int Hold(const std::string& addr, const std::string& id, int conns) {
  namespace lg = tarn::testing::linkgate;
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto ms = [&] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  struct Slot {
    // Null while the slot has no connection; this decides whether a due slot heartbeats or dials.
    std::unique_ptr<lg::Dialer> d;
    // Starts at the clock's epoch, so the first pass dials every slot without waiting.
    Clock::time_point next{};  // the next dial, or the next heartbeat
    std::string why;           // why the last dial failed: said once while it stays so
  };
  std::vector<Slot> slots(static_cast<size_t>(conns));
  std::printf("%lld ms: holding %d connections to %s as %s\n", ms(), conns, addr.c_str(),
              id.c_str());
  std::fflush(stdout);
  bool all = false;
  while (!stop) {
    // One thread serves the slots in turn, so a slow one delays the rest: 4 connections that give
    // no echo take about 12 s at 3 s each. Hence stop is tested between slots as well as between
    // passes.
    for (size_t i = 0; i < slots.size() && !stop; ++i) {
      Slot& s = slots[i];
      if (Clock::now() < s.next) continue;
      if (s.d) {
        // Its heartbeat, and the node's echo of it.
        if (s.d->Heartbeat() || !s.d->WaitHeartbeats(s.d->Heartbeats() + 1, 3s)) {
          std::printf("%lld ms: connection %zu cut\n", ms(), i + 1);
          s.d.reset();
          // Due at once, but dialled on the next pass. The slot is therefore empty when this pass
          // ends, which resets all and lets the "holding" line be printed again after recovery.
          s.next = Clock::now();
        } else {
          s.next = Clock::now() + 6s;
        }
        continue;
      }
      std::string why;
      // Names bound in an if condition stay in scope through its else branches, so the last branch
      // can still move d into the slot. The code is looked at only when the handshake gave no
      // error.
      if (auto [d, err] = lg::Dialer::Dial(addr); err) {
        why = err.Text();
      } else if (auto [code, herr] = d->Handshake(tarn::cluster::Kind::Gate, id, 3s); herr) {
        why = "refused: " + herr.Text();
      } else if (code != 0) {
        why = "answered code " + std::to_string(code);
      } else {
        std::printf("%lld ms: connection %zu held\n", ms(), i + 1);
        s.d = std::move(d);
        // Forgotten on success, so the same failure after a later cut is printed again.
        s.why.clear();
        s.next = Clock::now() + 6s;
        continue;
      }
      // Only a changed reason is printed: ten refusals in a row with the same text give one line.
      if (why != s.why) std::printf("%lld ms: connection %zu: %s\n", ms(), i + 1, why.c_str());
      s.why = why;
      s.next = Clock::now() + 1s;
    }
    // An empty list would pass this test, but main accepts only a positive --conns. The line below
    // is printed on the change from not all held to all held, not on every pass.
    const bool now = std::all_of(slots.begin(), slots.end(), [](const Slot& s) { return !!s.d; });
    if (now && !all) std::printf("%lld ms: holding %d/%d\n", ms(), conns, conns);
    all = now;
    // Output to a pipe is buffered, so without the flush a script would see these lines late.
    std::fflush(stdout);
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string etcdAddr, id = "link-gate-1", record, squat, hold;
  int conns = 4, dials = 40;
  // Comes before the loop below, which takes flags in pairs and would reject a lone --help for
  // lacking a value.
  if (tarn::testenv::PrintedHelp(argc, argv, kHelp)) return 0;
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "link_gate: %s wants a value (--help lists the flags)\n", k.c_str());
      return 2;
    }
    const std::string v = argv[i + 1];
    if (k == "--port") {
      port = std::atoi(v.c_str());
    } else if (k == "--etcd") {
      etcdAddr = v;
    } else if (k == "--id") {
      id = v;
    } else if (k == "--record") {
      record = v;
    } else if (k == "--squat") {
      squat = v;
    } else if (k == "--hold") {
      hold = v;
    } else if (k == "--conns" || k == "--dials") {
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // Rejects text with no digits, trailing characters ("4x" stops at the x), zero and
      // negatives. The upper bound keeps the cast to int lossless and also catches strtol's
      // clamped result on overflow.
      if (end == v.c_str() || *end != '\0' || n <= 0 || n > 100000) {
        std::fprintf(stderr, "link_gate: %s wants a positive number, not %s\n", k.c_str(),
                     v.c_str());
        return 2;
      }
      (k == "--conns" ? conns : dials) = static_cast<int>(n);
    } else {
      std::fprintf(stderr, "link_gate: unknown flag %s (--help lists the flags)\n", k.c_str());
      return 2;
    }
  }
  // If both are given, --squat wins over --hold, and either one means no gate is started.
  if (!squat.empty()) return Squat(squat, id, conns, dials);
  if (!hold.empty()) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    return Hold(hold, id, conns);
  }
  tarn::testing::linkgate::Gate gate;
  // Listening comes before registering because with port 0 the port is not known until then.
  if (auto err = gate.Start(port)) {
    std::cerr << "start failed: " << err.Text() << "\n";
    return 1;
  }
  // Declared outside the if so that the registry outlives the registration and can be closed after
  // the gate stops.
  std::shared_ptr<tarn::registry::etcd::EtcdRegistry> reg;
  if (!etcdAddr.empty()) {
    reg = tarn::registry::etcd::NewRegistry({tarn::registry::etcd::WithAddrs({etcdAddr})});
    if (auto err = gate.Register(*reg, id)) {
      std::cerr << "register failed: " << err.Text() << "\n";
      return 1;
    }
  }
  // Printed after registration, so with --etcd this line also tells the reader that registering
  // succeeded. endl flushes it, which a parent reading the port through a pipe relies on.
  std::cout << "listening on " << gate.Addr() << std::endl;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Ends when stdin closes (the parent went away) or on a signal.
  std::string line;
  while (!stop && std::getline(std::cin, line)) {
  }
  gate.Stop();
  if (reg) tarn::IgnoreOnTeardown(reg->Close());
  if (!record.empty()) {
    std::ofstream out(record);
    for (const auto& f : gate.All()) {
      // Without the cast a uint8_t is streamed as a character, and route 10 would come out as a
      // line break.
      out << int(f.route) << " " << f.seq << " " << f.bytes.size() << " ";
      for (uint8_t b : f.bytes) {
        // Two digits and the terminating null; the zero padding keeps each byte at two characters,
        // so 10 gives "0a".
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", b);
        out << hex;
      }
      out << "\n";
    }
  }
  return 0;
}
