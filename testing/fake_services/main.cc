// fake_services: serves the fake game services on 127.0.0.1 until SIGINT or SIGTERM.
//
// Prints "fake_services listening on <addr>" once registered. fake_services --help lists the
// flags.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_services/game_fakes.h"

namespace {

const char* const kHelp =
    "usage: fake_services [flags]\n"
    "\n"
    "Serves fakes of the game's gRPC services (logindb, itemapi, udataapi, equipapi,\n"
    "collectionsapi, gameapi, gamedb) on 127.0.0.1 and registers them in etcd as one mesh\n"
    "instance.\n"
    "\n"
    "  --etcd ADDR            etcd to register in (none: not registered)\n"
    "  --namespace NS         etcd namespace (etc.registry.etcd.namespace of the programs)\n"
    "  --addr HOST:PORT       address to serve on (default 127.0.0.1:0, a free port)\n"
    "  --id ID                mesh instance id (default fake-services)\n"
    "  --account NAME:PW:UID  a logindb account (repeatable); accounts registered later get\n"
    "                         uids no account holds\n"
    "  --create-on-login      logindb creates an unknown account at its first login, with that\n"
    "                         login's password (off: unknown accounts are refused, code -10)\n"
    "  --latency-ms N         logindb answers after N ms\n"
    "  --code N               every logindb answer carries code N\n"
    "  --energy N             the energy udataapi gives a user it has not seen\n"
    "  --energy-file FILE     udataapi keeps every user's energy in FILE and reads it back at\n"
    "                         start (a restart on the same file goes on where it stopped)\n"
    "  --udata-latency-ms N   udataapi answers after N ms\n"
    "  --refuse-once METHOD   a method SIGHUP arms a refusal of (repeatable; default\n"
    "                         SSOpUdata, the energy refund and give-back)\n"
    "  --refuse-code N        the code such a refusal answers (default 1, too little)\n"
    "  --applied-file FILE    every change a fake makes (items, energy, weapons, collections,\n"
    "                         settlements, ...) is appended to FILE, one line each:\n"
    "                         <service> <method> <request on one line>\n"
    "\n"
    "Signals: SIGUSR1 turns late answers on and off (every game service makes a change, then\n"
    "answers only once its caller gave up); SIGUSR2 takes the services down and up again as a\n"
    "process that died and came back (its address stays registered, connections are refused);\n"
    "SIGHUP has the next call of each --refuse-once method refused once (--refuse-code), as a\n"
    "service that refuses a call and takes it when it is asked again.\n";

}  // namespace

// Startup runs in a fixed order: block the signals, apply the flags, start the host, announce the
// address, then serve signals one at a time. Exit codes are 2 for a usage error, 1 when a file or
// the host fails, and 0 after a normal stop.
int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGHUP);
  // Threads inherit the mask of the thread that makes them, so blocking comes before the host
  // starts. The signals then stay pending until sigwait below takes them; unblocked, a SIGHUP or
  // SIGUSR1 would end the process by its default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::vector<std::string> refuseOnce;
  int32_t refuseCode = fake_services::kCodeNotEnough;

  fake_services::Host::Options opts;
  // These two exist before the flags are read because flags write straight into their fields. The
  // other fakes take no flags and are made after the loop.
  auto logindb = std::make_shared<fake_services::LoginDB>();
  auto udata = std::make_shared<fake_services::UdataApi>();
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--help" || k == "-h") {
      std::printf("%s", kHelp);
      return 0;
    }
    // Handled ahead of the value check, so this flag may stand last on the command line.
    if (k == "--create-on-login") {
      logindb->autoCreate = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "fake_services: %s wants a value (fake_services --help)\n", k.c_str());
      return 2;
    }
    // The next argument is taken as the value whatever it looks like, even when it starts with
    // "--".
    const std::string v = argv[++i];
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
    } else if (k == "--refuse-once") {
      refuseOnce.push_back(v);
    } else if (k == "--refuse-code") {
      refuseCode = std::atoi(v.c_str());
    } else if (k == "--udata-latency-ms") {
      udata->knobs.latencyMs = std::atoll(v.c_str());
    } else if (k == "--applied-file") {
      // Set on the Recorder class rather than on one fake, so a single file serves them all. A
      // failure ends the program here, before anything is registered.
      if (tarn::Error err = fake_services::Recorder::KeepAppliedIn(v)) {
        std::fprintf(stderr, "fake_services: %s\n", err.Text().c_str());
        return 1;
      }
    } else if (k == "--energy-file") {
      if (tarn::Error err = udata->KeepEnergyIn(v)) {
        std::fprintf(stderr, "fake_services: %s\n", err.Text().c_str());
        return 1;
      }
    } else if (k == "--account") {
      // Splitting at the first and the last colon lets a password hold colons: "bob:a:b:7" has a =
      // 3 and b = 7, which gives name "bob", password "a:b" and uid 7. With a single colon, as in
      // "bob:7", a equals b and the flag is refused.
      auto a = v.find(':'), b = v.rfind(':');
      if (a == std::string::npos || a == b) {
        std::fprintf(stderr, "--account wants name:password:uid\n");
        return 2;
      }
      logindb->AddAccount(v.substr(0, a), v.substr(a + 1, b - a - 1),
                          std::atoll(v.substr(b + 1).c_str()));
    } else {
      std::fprintf(stderr, "fake_services: unknown flag %s (fake_services --help)\n", k.c_str());
      return 2;
    }
  }
  fake_services::Host host;
  host.Add(logindb);
  auto items = std::make_shared<fake_services::ItemApi>();
  auto equip = std::make_shared<fake_services::EquipApi>();
  auto colls = std::make_shared<fake_services::CollectionsApi>();
  auto game = std::make_shared<fake_services::GameApi>();
  auto gamedb = std::make_shared<fake_services::GameDB>();
  host.Add(items);
  host.Add(udata);
  host.Add(equip);
  host.Add(colls);
  host.Add(game);
  host.Add(gamedb);
  if (tarn::Error err = host.Start(opts)) {
    std::fprintf(stderr, "fake_services: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("fake_services listening on %s\n", host.Addr().c_str());
  // Stdout is buffered when it goes to a file or pipe, and goods_drill finds the item service by
  // reading this line from the run's log.
  std::fflush(stdout);
  // The default applies only when no --refuse-once was given: naming a method replaces SSOpUdata
  // instead of adding to it.
  if (refuseOnce.empty()) refuseOnce.push_back("SSOpUdata");
  // The fakes that SIGUSR1 and SIGHUP act on. The logindb fake is not among them, while SIGUSR2
  // acts on the whole host. The raw pointers stay valid because the shared_ptrs above live until
  // main returns.
  const std::initializer_list<fake_services::Recorder*> fakes = {
      items.get(), udata.get(), equip.get(), colls.get(), game.get(), gamedb.get()};
  int sig = 0;
  bool late = false, down = false;
  for (;;) {
    // A standard signal sent again while it is still pending is merged into the first. Two quick
    // SIGUSR1 may therefore count as one toggle, so a sender has to leave time between them.
    sigwait(&set, &sig);
    if (sig == SIGUSR1) {
      // Each SIGUSR1 flips the mode: the first turns late answers on, the second off. The
      // late-item drill sends one before its removal and one after.
      late = !late;
      for (fake_services::Recorder* r : fakes) r->allLate = late;
      std::printf("fake_services: late answers %s\n", late ? "on" : "off");
    } else if (sig == SIGUSR2) {
      down = !down;
      if (down) {
        host.Down();
      } else if (tarn::Error err = host.Up()) {
        std::fprintf(stderr, "fake_services: up again: %s\n", err.Text().c_str());
      }
      std::printf("fake_services: %s\n", down ? "down" : "up again");
    } else if (sig == SIGHUP) {
      // Only the fake that has the method ever sees a call of it.
      std::string names;
      // Each SIGHUP arms the whole list again, so a refusal already used up can be had once more
      // by another signal.
      for (const std::string& m : refuseOnce) {
        for (fake_services::Recorder* r : fakes) r->RefuseOnce(m, refuseCode);
        names += " " + m;
      }
      std::printf("fake_services: the next call refused once (code %d):%s\n", refuseCode,
                  names.c_str());
    } else {
      // Of the signals in the set only SIGINT and SIGTERM are left here, and both lead to the
      // orderly stop below.
      break;
    }
    std::fflush(stdout);
  }
  // As a service restarting does: it leaves etcd first, so callers stop sending it calls, and
  // the calls under way end before the server goes.
  host.Deregister();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  host.Stop();
  return 0;
}
