// fake_services: serves the fake game services on 127.0.0.1 until SIGINT or SIGTERM.
//
//   fake_services --etcd 127.0.0.1:2379 --namespace tarn --addr 127.0.0.1:0
//                 --account alice:secret:1001 --latency-ms 0 --code 0 --energy 100
//   (one command line)
//
// Serves logindb, itemapi, udataapi, equipapi, collectionsapi, gameapi and gamedb; --latency-ms
// and --code act on logindb, --energy is the energy udataapi gives a user never seen.
//
// Prints "fake_services listening on <addr>" once registered.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/fake_services/game_fakes.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fake_services::Host::Options opts;
  auto logindb = std::make_shared<fake_services::LoginDB>();
  auto udata = std::make_shared<fake_services::UdataApi>();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--etcd") {
      opts.etcdAddr = v;
    } else if (k == "--namespace") {
      opts.ns = v;
    } else if (k == "--addr") {
      opts.addr = v;
    } else if (k == "--id") {
      opts.id = v;
    } else if (k == "--latency-ms") {
      logindb->knobs.latencyMs = std::atoll(v.c_str());
    } else if (k == "--code") {
      logindb->knobs.code = std::atoi(v.c_str());
    } else if (k == "--energy") {
      udata->defaultEnergy = std::atoi(v.c_str());
    } else if (k == "--account") {
      auto a = v.find(':'), b = v.rfind(':');
      if (a == std::string::npos || a == b) {
        std::fprintf(stderr, "--account wants name:password:uid\n");
        return 2;
      }
      logindb->AddAccount(v.substr(0, a), v.substr(a + 1, b - a - 1),
                          std::atoll(v.substr(b + 1).c_str()));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  fake_services::Host host;
  host.Add(logindb);
  host.Add(std::make_shared<fake_services::ItemApi>());
  host.Add(udata);
  host.Add(std::make_shared<fake_services::EquipApi>());
  host.Add(std::make_shared<fake_services::CollectionsApi>());
  host.Add(std::make_shared<fake_services::GameApi>());
  host.Add(std::make_shared<fake_services::GameDB>());
  if (tarn::Error err = host.Start(opts)) {
    std::fprintf(stderr, "fake_services: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("fake_services listening on %s\n", host.Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  host.Stop();
  return 0;
}
