#include "tarn/container.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "tarn/boot.h"
#include "tarn/cache/cache.h"
#include "tarn/config/config.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/eventbus/eventbus.h"
#include "tarn/lock/lock.h"
#include "tarn/log/log.h"
#include "tarn/mode/mode.h"
#include "tarn/task/task.h"
#include "tarn/utils/xbox/xbox.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xfile/xfile.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn {
namespace {

// The container's settings, at the top of etc.
struct containerSettings {
  std::string pid;                 // the pid file; empty: none is written
  Duration shutdownMaxWaitTime{};  // the bound of the close phase
};
TARN_RECORD(containerSettings, TARN_FIELD(pid, R"(etc:"pid")"),
            TARN_FIELD(shutdownMaxWaitTime, R"(etc:"shutdownMaxWaitTime")"))

containerSettings Settings() {
  containerSettings s;
  etc::ReadInto("etc", &s);
  return s;
}

void SaveProcessID() {
  const std::string path = Settings().pid;
  if (path.empty()) return;
  if (Error err = xfile::WriteFile(path, std::to_string(::getpid()))) {
    log::Fatalf("pid save failed: %v", err);
  }
}

// Waits for the first termination signal, then lets any further one take its default effect
// (the process ends at once) by unblocking them in this thread, which lives until the end.
int WaitSystemSignal() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  for (int s : {SIGINT, SIGQUIT, SIGABRT, SIGTERM}) std::signal(s, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return sig;
}

void RunAll(const std::vector<std::shared_ptr<component::Component>>& components,
            void (component::Component::*op)(), std::chrono::nanoseconds bound) {
  xcall::FuncGroup group;
  for (const auto& c : components) group.Add([c, op] { ((*c).*op)(); });
  group.Run({}, bound);
}

void ClearModules() {
  if (auto bus = eventbus::GetEventbus()) {
    if (Error err = bus->Close()) log::Warnf("eventbus close failed: %v", err);
  }
  if (auto maker = lock::GetMaker()) {
    if (Error err = maker->Close()) log::Warnf("lock-maker close failed: %v", err);
  }
  if (auto cache = cache::GetCache()) {
    if (Error err = cache->Close()) log::Warnf("cache close failed: %v", err);
  }
  task::Release();
  config::Close();
  etc::Close();
  IgnoreOnTeardown(log::Close());
}

}  // namespace

std::string SignalText(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGABRT:
      return "aborted";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

void PrintFrameworkInfo() {
  std::fputs("\n", stdout);
  std::fflush(stdout);
  xbox::PrintBoxInfo("", {Sprintf("[Website] %s", kModuleName), Sprintf("[Version] %s", kVersion)});
}

void PrintGlobalInfo() {
  xbox::PrintBoxInfo("Global", {Sprintf("PID: %d", static_cast<int64_t>(::getpid())),
                                Sprintf("Mode: %s", mode::GetMode()),
                                Sprintf("Time: %s", xfmt::TimeString(xtime::Now()))});
}

std::shared_ptr<Container> NewContainer() { return std::make_shared<Container>(); }

void Container::Serve(bool once) {
  SaveProcessID();
  PrintFrameworkInfo();
  PrintGlobalInfo();

  // Not caught: a component that fails to come up takes the process down.
  for (const auto& c : components_) c->Init();
  for (const auto& c : components_) c->Start();

  if (!once) {
    int sig = WaitSystemSignal();
    log::Warnf("process got signal %v, container will close", SignalText(sig));
  }

  RunAll(components_, &component::Component::Close, Settings().shutdownMaxWaitTime);
  RunAll(components_, &component::Component::Destroy, kDestroyMaxWaitTime);

  ClearModules();
}

}  // namespace tarn
