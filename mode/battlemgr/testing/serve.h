// An App serving on a thread of its own, as battle_node's main thread does: the termination
// signals are blocked on that thread before the container starts, so a SIGTERM sent to it waits
// for the container's sigwait.
//
//   fixture::ServedApp served(*app);
//   ... app->node().GetState() == Work ...
//   ASSERT_TRUE(served.Term());
//   served.Join();
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "mode/battlemgr/app.h"

namespace battlemgr::fixture {

class ServedApp {
 public:
  explicit ServedApp(App& app)
      : thread_([this, &app] {
          sigset_t set;
          sigemptyset(&set);
          for (int s : {SIGINT, SIGQUIT, SIGABRT, SIGTERM}) sigaddset(&set, s);
          pthread_sigmask(SIG_BLOCK, &set, nullptr);
          inTime_ = app.Serve();
          served_ = true;
        }) {}
  // A test that ended early stops the App first, so the thread ends.
  ~ServedApp() {
    if (!thread_.joinable()) return;
    if (!served_) Term();
    thread_.join();
  }
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;

  // SIGTERM to the serving thread.
  bool Term() { return pthread_kill(thread_.native_handle(), SIGTERM) == 0; }
  void Join() { thread_.join(); }
  // Serve has returned; and it said the close ended within the stop's bound.
  bool Served() const { return served_.load(); }
  bool InTime() const { return inTime_.load(); }

 private:
  std::atomic<bool> served_{false}, inTime_{false};
  std::thread thread_;  // last: it uses the flags
};

}  // namespace battlemgr::fixture
