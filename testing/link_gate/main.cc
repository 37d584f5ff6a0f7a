// link_gate: a test gate on 127.0.0.1 for scripts and manual runs.
//
//   link_gate [--port N] [--etcd host:port] [--id gate-1] [--record file]
//
// Prints "listening on 127.0.0.1:PORT" and serves until stdin closes or a signal arrives.
// link_gate --help lists the flags.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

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
    "  --record FILE    at exit, one line per received frame: route, seq, length, hex bytes\n";

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string etcdAddr, id = "link-gate-1", record;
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
    } else {
      std::fprintf(stderr, "link_gate: unknown flag %s (--help lists the flags)\n", k.c_str());
      return 2;
    }
  }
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
