// fake_battle_server: a fake battle server on 127.0.0.1 until SIGINT or SIGTERM.
//
//   fake_battle_server --addr 127.0.0.1:0 --create-code 0 --ping 1 --latency-ms 0
//                      --register 127.0.0.1:9200 --server-id 7 --svr-addr 127.0.0.1:7001
//
// Prints "fake_battle listening on <addr>", then "registered: code <n>" when --register is given.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/fake_battle/fake_battle.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fake_battle::FakeBattle battle;
  fake_battle::Registration reg;
  std::string addr = "127.0.0.1:0", mgr;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--addr") {
      addr = v;
    } else if (k == "--create-code") {
      battle.knobs.createCode = std::atoi(v.c_str());
    } else if (k == "--ping") {
      battle.knobs.ping = v != "0";
    } else if (k == "--latency-ms") {
      battle.knobs.latencyMs = std::atoll(v.c_str());
    } else if (k == "--register") {
      mgr = v;
    } else if (k == "--server-id") {
      reg.serverId = std::atoi(v.c_str());
    } else if (k == "--svr-addr") {
      reg.svrAddr = v;
    } else if (k == "--max-room") {
      reg.maxRoom = std::atoi(v.c_str());
    } else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  if (tarn::Error err = battle.Start(addr)) {
    std::fprintf(stderr, "fake_battle: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("fake_battle listening on %s\n", battle.Addr().c_str());
  std::fflush(stdout);
  if (!mgr.empty()) {
    auto [code, err] = battle.Register(mgr, reg);
    if (err) {
      std::fprintf(stderr, "fake_battle: register: %s\n", err.Text().c_str());
    } else {
      std::printf("registered: code %d\n", code);
      std::fflush(stdout);
    }
  }
  int sig = 0;
  sigwait(&set, &sig);
  battle.Stop();
  return 0;
}
