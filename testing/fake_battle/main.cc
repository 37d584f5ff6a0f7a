// fake_battle_server: a fake battle server on 127.0.0.1 until SIGINT or SIGTERM.
//
//   fake_battle_server --addr 127.0.0.1:0 --create-code 0 --ping 1 --latency-ms 0
//                      --register 127.0.0.1:9200 --server-id 7 --svr-addr 127.0.0.1:7001
//
// Prints "fake_battle listening on <addr>", then "registered: code <n>" when --register is given.
// With --churn N it stands for N battle servers that keep registering anew, each time with a gRPC
// port not used before (nobody listens there): a manager meets a new target per registration.
// fake_battle_server --help lists the flags.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "testing/fake_battle/fake_battle.h"
#include "testing/support/help.h"

namespace {

// The defaults in this text repeat the ones set in main and in Registration; change them together.
const char* const kHelp =
    "usage: fake_battle_server [flags]\n"
    "\n"
    "Serves a fake battle server (BattleApi over gRPC) on 127.0.0.1 until SIGINT or SIGTERM.\n"
    "\n"
    "  --addr HOST:PORT     address to serve on (default 127.0.0.1:0, a free port)\n"
    "  --create-code N      the code every room creation answers (default 0)\n"
    "  --ping 0|1           whether pings answer (default 1)\n"
    "  --latency-ms N       every call answers after N ms (default 0)\n"
    "  --register HOST:PORT a battle node's BattleMgrApi to register with at start\n"
    "  --server-id N        the server id it registers with (default 1)\n"
    "  --svr-addr HOST:PORT the address it registers for clients (default 127.0.0.1:7001)\n"
    "  --max-room N         the most rooms it registers for (default 100)\n"
    "  --churn N            with --register: stand for N servers (ids --server-id to\n"
    "                       --server-id + N - 1, client address 127.0.0.1:<7000 + id>) that\n"
    "                       register anew every --churn-every seconds, each time with a new\n"
    "                       gRPC port, in place of the one registration; prints \"churn: round\n"
    "                       <r>, <n> registered\" after each round\n"
    "  --churn-every S      seconds between rounds (default 3)\n";

}  // namespace

int main(int argc, char** argv) {
  // Comes before the pair check, because --help alone has no value and would be turned away there.
  if (tarn::testenv::PrintedHelp(argc, argv, kHelp)) return 0;
  // The program name plus flag and value pairs makes argc odd: "--ping 0" gives 3, a bare "--ping"
  // gives 2. Usage errors exit with 2, a failed start with 1.
  if (argc % 2 == 0) {
    std::fprintf(stderr, "fake_battle_server: %s wants a value (--help lists the flags)\n",
                 argv[argc - 1]);
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before Start: new threads inherit the mask. If one of them left these signals
  // unblocked, a signal could end the process there instead of waiting for the calls below.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fake_battle::FakeBattle battle;
  fake_battle::Registration reg;
  std::string addr = "127.0.0.1:0", mgr;
  int churn = 0;
  int churnEvery = 3;
  // argc is odd here, so every flag has its value at i + 1. A repeated flag takes its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--addr") {
      addr = v;
    } else if (k == "--create-code") {
      // atoi gives 0 for text that is not a number, so such a value is not reported.
      battle.knobs.createCode = std::atoi(v.c_str());
    } else if (k == "--ping") {
      // Anything but exactly "0" leaves pings on.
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
    } else if (k == "--churn") {
      churn = std::atoi(v.c_str());
    } else if (k == "--churn-every") {
      churnEvery = std::atoi(v.c_str());
    } else {
      std::fprintf(stderr, "fake_battle_server: unknown flag %s (--help lists the flags)\n",
                   k.c_str());
      return 2;
    }
  }
  if (tarn::Error err = battle.Start(addr)) {
    std::fprintf(stderr, "fake_battle: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("fake_battle listening on %s\n", battle.Addr().c_str());
  // Stdout into a pipe or file is buffered in full; without the flush a script waiting for this
  // line would not see it.
  std::fflush(stdout);
  if (!mgr.empty() && churn <= 0) {
    auto [code, err] = battle.Register(mgr, reg);
    if (err) {
      // A failed registration is only printed; the fake goes on serving.
      std::fprintf(stderr, "fake_battle: register: %s\n", err.Text().c_str());
    } else {
      std::printf("registered: code %d\n", code);
      std::fflush(stdout);
    }
  }
  int sig = 0;
  if (churn > 0 && !mgr.empty()) {
    // The signal is waited for between rounds.
    timespec pause{churnEvery > 0 ? churnEvery : 3, 0};
    // round is 64 bits wide, so the product with churn below is computed in 64 bits too.
    for (int64_t round = 0;; ++round) {
      int ok = 0;
      for (int i = 0; i < churn; ++i) {
        fake_battle::Registration r;
        r.serverId = reg.serverId + i;
        r.svrAddr = "127.0.0.1:" + std::to_string(7000 + r.serverId);
        // Ports run from 20000 to 59999. With churn 3, round 2 and i 1 this is 20000 + 7 = 20007;
        // a port comes up again only after 40000 registrations.
        r.grpcAddr = "127.0.0.1:" + std::to_string(20000 + (round * churn + i) % 40000);
        auto [code, err] = battle.Register(mgr, r);
        if (!err && code == 0) ++ok;
      }
      std::printf("churn: round %lld, %d registered\n", static_cast<long long>(round), ok);
      std::fflush(stdout);
      // Gives the signal's number, or -1 when the pause runs out and the next round is due. A
      // signal that arrives during a round stays pending, so the round finishes first and the loop
      // ends here.
      if (sigtimedwait(&set, nullptr, &pause) > 0) break;
    }
  } else {
    sigwait(&set, &sig);
  }
  battle.Stop();
  return 0;
}
