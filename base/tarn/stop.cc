#include "tarn/stop.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tarn/boot.h"
#include "tarn/container.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn {
namespace {

// etc.shutdownMaxWaitTime: the bound of the whole stop; absent or 0, none. Below zero it cannot be
// read (it would remove the bound as silently as 0 does).
struct stopSettings {
  Duration shutdownMaxWaitTime{};
};
TARN_RECORD(stopSettings,
            TARN_FIELD(shutdownMaxWaitTime, R"(etc:"shutdownMaxWaitTime,nonnegative")"))

// The share of a bounded stop kept for the destroy phase: a close that takes its whole time
// still leaves the components this much to let go of what they registered.
std::chrono::nanoseconds DestroyShare(std::chrono::nanoseconds bound) {
  return std::min<std::chrono::nanoseconds>(kDestroyMaxWaitTime, bound / 5);
}

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool watched = false;  // a thread of its own takes the signals
  int sig = 0;           // the first signal that thread took
  std::optional<StopBounds> bounds;
  bool takenOver = false;  // the container stops the components
  bool abandoned = false;  // the start overran the bound: the process is ending
};

State& St() {
  static auto* st = new State();  // never destroyed: the watcher may run at exit
  return *st;
}

// A further termination signal takes its default effect (the process ends at once) in the
// calling thread, which lives until the end.
void ReleaseFurtherSignals() {
  for (int s : {SIGINT, SIGQUIT, SIGABRT, SIGTERM}) std::signal(s, SIG_DFL);
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void Said(int sig) { log::Warnf("process got signal %v, container will close", SignalText(sig)); }

// The watcher after the first signal: the thread that a further one finds unblocked, so that it
// ends the process at once. Never returns.
[[noreturn]] void Linger() {
  for (;;) ::pause();
}

// Ends the process at the end of a bounded stop, whatever still runs (a start, a close, a join of
// a thread that waits on a file or a peer), once the warning is logged.
[[noreturn]] void EndAtTheBound(const std::string& what) {
  log::Warnf("container: %s; the process ends without it", what);
  IgnoreOnTeardown(log::Close());
  std::_Exit(0);
}

// The watcher: takes the first signal, then keeps the stop's bound. Before the program serves, it
// begins the stop itself, for a start that may never end; once the container stops the
// components, it ends the process when the stop has not ended the grace after the bound.
void Watch(int fd) {
  signalfd_siginfo si{};
  for (;;) {
    const ssize_t n = ::read(fd, &si, sizeof si);
    if (n == static_cast<ssize_t>(sizeof si)) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // cannot happen with a valid descriptor; the signals stay pending then
  }
  ::close(fd);
  ReleaseFurtherSignals();
  Said(static_cast<int>(si.ssi_signo));
  State& st = St();
  {
    std::lock_guard l(st.mu);
    st.sig = static_cast<int>(si.ssi_signo);
  }
  st.cv.notify_all();
  component::AskStop();  // a start waiting on a peer gives up
  if (!IsServing()) {
    const StopBounds b = BeginStop();
    if (!b.stopBy) Linger();  // no bound: the start is waited for however long it takes
    std::unique_lock l(st.mu);
    if (!st.cv.wait_until(l, *b.stopBy, [&] { return st.takenOver; })) {
      st.abandoned = true;
      l.unlock();
      EndAtTheBound("the start still runs at the end of the shutdown bound " +
                    xfmt::DurationString(b.bound));
    }
  }
  StopBounds b;
  {
    std::unique_lock l(st.mu);
    st.cv.wait(l, [&] { return st.bounds.has_value(); });
    b = *st.bounds;
  }
  if (!b.stopBy) Linger();
  std::this_thread::sleep_until(*b.stopBy + kEndGrace);
  EndAtTheBound("the stop still runs " + xfmt::DurationString(kEndGrace) +
                " after the end of the shutdown bound " + xfmt::DurationString(b.bound));
}

}  // namespace

void WatchTermination() {
  State& st = St();
  std::lock_guard l(st.mu);
  if (st.watched) return;
  sigset_t set = TerminationSignals();
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return;  // the container takes them itself once it serves
  st.watched = true;
  // The process's own: it waits for a signal for the whole life and is never joined.
  std::thread(Watch, fd).detach();
}

bool TerminationTaken() {
  State& st = St();
  std::lock_guard l(st.mu);
  return st.sig != 0;
}

int WaitTermination() {
  State& st = St();
  {
    std::unique_lock l(st.mu);
    if (st.watched) {
      st.cv.wait(l, [&] { return st.sig != 0; });
      return st.sig;
    }
  }
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  ReleaseFurtherSignals();
  Said(sig);
  return sig;
}

std::chrono::nanoseconds ShutdownBound() {
  stopSettings s;
  etc::ReadInto("etc", &s);
  return s.shutdownMaxWaitTime;
}

StopBounds BeginStop() {
  State& st = St();
  std::lock_guard l(st.mu);
  if (st.bounds) return *st.bounds;
  StopBounds b;
  b.bound = ShutdownBound();
  b.begun = std::chrono::steady_clock::now();
  if (b.bound > std::chrono::nanoseconds::zero()) {
    b.stopBy = b.begun + b.bound;
    b.closeBy = *b.stopBy - DestroyShare(b.bound);
  }
  component::SetStopDeadlines(b.closeBy, b.stopBy);
  // A booted process stops once; a test may serve a container more than once.
  if (st.watched) {
    st.bounds = b;
    st.cv.notify_all();  // the watcher keeps the bound from here
  }
  return b;
}

bool TakeOverStop() {
  State& st = St();
  {
    std::lock_guard l(st.mu);
    if (st.abandoned) return false;
    st.takenOver = true;
  }
  st.cv.notify_all();
  return true;
}

}  // namespace tarn
