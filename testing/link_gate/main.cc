// link_gate: a test gate on 127.0.0.1 for scripts and manual runs.
//
//   link_gate [--port N] [--etcd host:port] [--id gate-1] [--record file]
//   link_gate --squat host:port --id gate-1 [--conns 16] [--dials 10]
//
// Prints "listening on 127.0.0.1:PORT" and serves until stdin closes or a signal arrives; with
// --squat it measures how a node serves a gate whose id others hold. link_gate --help lists the
// flags.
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
    "  --squat HOST:PORT  no gate: open --conns connections to that link server in the name of\n"
    "                     --id (a gate registered from this host), each answering a heartbeat,\n"
    "                     then dial as that gate --dials times, a second apart, keeping each\n"
    "                     dial open. Prints how long each dial took to be answered (or why it\n"
    "                     was not) and how many of the squatters were closed; exits 1 unless\n"
    "                     every dial was answered within a second.\n"
    "  --conns N          squatters (default 16)\n"
    "  --dials N          the gate's dials (default 10)\n";

// --squat: the gate's dials against squatters of its id; 0 when each was served within 1 s.
int Squat(const std::string& addr, const std::string& id, int conns, int dials) {
  namespace lg = tarn::testing::linkgate;
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  std::vector<std::unique_ptr<lg::Dialer>> squatters;
  for (int i = 0; i < conns; ++i) {
    auto [d, err] = lg::Dialer::Dial(addr);
    if (err) {
      std::fprintf(stderr, "squatter %d: %s\n", i, err.Text().c_str());
      return 2;
    }
    auto [code, herr] = d->Handshake(tarn::cluster::Kind::Gate, id, 3s);
    if (herr || code != 0) {
      std::fprintf(stderr, "squatter %d refused: %s\n", i, herr ? herr.Text().c_str() : "code");
      return 2;
    }
    if (d->Heartbeat() || !d->WaitHeartbeats(1, 3s)) {
      std::fprintf(stderr, "squatter %d: no heartbeat answered\n", i);
      return 2;
    }
    squatters.push_back(std::move(d));
  }
  std::printf("%d squatters hold %s\n", conns, id.c_str());
  std::vector<std::unique_ptr<lg::Dialer>> gate;
  int served = 0;
  double worst = 0;
  for (int i = 0; i < dials; ++i) {
    if (i > 0) std::this_thread::sleep_for(1s);
    auto t0 = Clock::now();
    auto [d, err] = lg::Dialer::Dial(addr);
    if (err) {
      std::printf("dial %d: %s\n", i + 1, err.Text().c_str());
      continue;
    }
    auto [code, herr] = d->Handshake(tarn::cluster::Kind::Gate, id, 3s);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (herr || code != 0) {
      std::printf("dial %d: refused after %.1f ms: %s\n", i + 1, ms,
                  herr ? herr.Text().c_str() : "code");
      continue;
    }
    std::printf("dial %d: answered in %.1f ms\n", i + 1, ms);
    worst = std::max(worst, ms);
    served += ms <= 1000;
    gate.push_back(std::move(d));
  }
  int closed = 0;
  for (auto& d : squatters) closed += d->Heartbeat() || !d->WaitHeartbeats(2, 1s);
  std::printf("served %d/%d within 1 s (slowest %.1f ms); %d of %d squatters closed\n", served,
              dials, worst, closed, conns);
  return served == dials ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string etcdAddr, id = "link-gate-1", record, squat;
  int conns = 16, dials = 10;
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
    } else if (k == "--conns" || k == "--dials") {
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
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
  if (!squat.empty()) return Squat(squat, id, conns, dials);
  tarn::testing::linkgate::Gate gate;
  if (auto err = gate.Start(port)) {
    std::cerr << "start failed: " << err.Text() << "\n";
    return 1;
  }
  std::shared_ptr<tarn::registry::etcd::EtcdRegistry> reg;
  if (!etcdAddr.empty()) {
    reg = tarn::registry::etcd::NewRegistry({tarn::registry::etcd::WithAddrs({etcdAddr})});
    if (auto err = gate.Register(*reg, id)) {
      std::cerr << "register failed: " << err.Text() << "\n";
      return 1;
    }
  }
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
      out << int(f.route) << " " << f.seq << " " << f.bytes.size() << " ";
      for (uint8_t b : f.bytes) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", b);
        out << hex;
      }
      out << "\n";
    }
  }
  return 0;
}
