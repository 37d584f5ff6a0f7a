#include "tarn/container.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/boot.h"
#include "tarn/cache/cache.h"
#include "tarn/config/config.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/eventbus/eventbus.h"
#include "tarn/lock/lock.h"
#include "tarn/log/log.h"
#include "tarn/mode/mode.h"
#include "tarn/stop.h"
#include "tarn/task/task.h"
#include "tarn/utils/xbox/xbox.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xfile/xfile.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xout/xout.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn {
namespace {

// etc.pid: the pid file; empty: none is written.
struct containerSettings {
  std::string pid;
};
TARN_RECORD(containerSettings, TARN_FIELD(pid, R"(etc:"pid")"))

void SaveProcessID() {
  containerSettings s;
  etc::ReadInto("etc", &s);
  const std::string& path = s.pid;
  if (path.empty()) return;
  if (Error err = xfile::WriteFile(path, std::to_string(::getpid()))) {
    log::Fatalf("pid save failed: %v", err);
  }
}

// Runs op of every component in parallel, each on a thread of its own; the calls may outlive
// the phase (a component past its bound is left running).
class Phase {
 public:
  Phase(const std::vector<std::shared_ptr<component::Component>>& components,
        void (component::Component::*op)())
      : st_(std::make_shared<State>(components.size())) {
    for (size_t i = 0; i < components.size(); ++i) {
      st_->names[i] = components[i]->Name();
      xcall::CallAsync([st = st_, c = components[i], op, i] {
        // Marked however the call ends: a failure is caught and logged, and counts as returned.
        struct Mark {
          State& st;
          size_t i;
          ~Mark() {
            std::lock_guard l(st.mu);
            st.done[i] = true;
            if (--st.left == 0) st.cv.notify_all();
          }
        } mark{*st, i};
        ((*c).*op)();
      });
    }
  }

  // Waits until every call has returned or the deadline has passed (none: no bound); the names
  // of those still running then.
  std::vector<std::string> WaitUntil(const component::Deadline& deadline) {
    std::unique_lock l(st_->mu);
    auto all = [&] { return st_->left == 0; };
    if (deadline) {
      st_->cv.wait_until(l, *deadline, all);
    } else {
      st_->cv.wait(l, all);
    }
    std::vector<std::string> running;
    for (size_t i = 0; i < st_->names.size(); ++i) {
      if (!st_->done[i]) running.push_back(st_->names[i]);
    }
    return running;
  }

 private:
  struct State {
    explicit State(size_t n) : names(n), done(n, false), left(n) {}
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> names;
    std::vector<bool> done;  // under mu
    size_t left;             // under mu
  };
  std::shared_ptr<State> st_;  // shared with the calls
};

std::string Names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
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
  IgnoreBestEffort(xout::Stdout().Write("\n"));
  xbox::PrintBoxInfo("", {Sprintf("[Website] %s", kModuleName), Sprintf("[Version] %s", kVersion)});
}

void PrintGlobalInfo() {
  xbox::PrintBoxInfo("Global", {Sprintf("PID: %d", static_cast<int64_t>(::getpid())),
                                Sprintf("Mode: %s", mode::GetMode()),
                                Sprintf("Time: %s", xfmt::TimeString(xtime::Now()))});
}

std::shared_ptr<Container> NewContainer() { return std::make_shared<Container>(); }

bool Container::Serve(bool once) {
  SaveProcessID();
  ShutdownBound();  // read now: one that cannot be read stops the start
  PrintFrameworkInfo();
  PrintGlobalInfo();

  // Not caught: a component that fails to come up takes the process down. Once a termination
  // signal came, no further component is initialised or started: the stop begins as soon as the
  // one under way returns.
  std::vector<std::shared_ptr<component::Component>> initialised;
  for (const auto& c : components_) {
    if (!once && TerminationTaken()) break;
    c->Init();
    initialised.push_back(c);
  }
  for (const auto& c : initialised) {
    if (!once && TerminationTaken()) break;
    c->Start();
  }
  MarkServing();
  if (!once) WaitTermination();
  if (!TakeOverStop()) return false;  // the start overran the stop's bound: the process is ending

  // A bounded stop ends within its bound as a whole, counted from the signal: the destroy phase
  // is counted inside it, and the components bound what they wait for by its deadlines.
  const StopBounds b = BeginStop();
  Phase close(initialised, &component::Component::Close);
  std::vector<std::string> running = close.WaitUntil(b.closeBy);
  auto destroyBy = std::chrono::steady_clock::now() + kDestroyMaxWaitTime;
  if (b.stopBy) {
    destroyBy = std::max(std::min(destroyBy, *b.stopBy), std::chrono::steady_clock::now());
  }
  const auto destroyBound = destroyBy - std::chrono::steady_clock::now();
  if (!running.empty()) {
    log::Warnf("container: close of %s still running after %v; destroying within %v",
               Names(running), xfmt::DurationString(b.closeBy ? *b.closeBy - b.begun : b.bound),
               xfmt::DurationString(destroyBound));
  }
  Phase destroy(initialised, &component::Component::Destroy);
  running = destroy.WaitUntil(destroyBy);
  bool ended = running.empty();
  if (!ended) {
    log::Warnf("container: destroy of %s still running after %v; shutting down without it",
               Names(running), xfmt::DurationString(destroyBound));
  }
  // A close the destroy let go of (a node's wait ends with it) finishes within what is left of
  // the bound, so that what it drops is logged before the logger goes.
  if (b.stopBy) {
    running = close.WaitUntil(b.stopBy);
    ended = ended && running.empty();
    if (!running.empty()) {
      log::Warnf("container: close of %s still running at the end of the shutdown bound %v",
                 Names(running), xfmt::DurationString(b.bound));
    }
  }
  // The program's own waits for what it closes, then the process-wide services, the logger last:
  // whatever a close logs as it gives up reaches the log.
  for (const auto& wait : lastWaits_) ended = wait(b.stopBy) && ended;
  ClearModules();
  return ended;
}

}  // namespace tarn
