// An App serving on a thread of its own, as battle_node's main thread does: the termination
// signals are blocked on that thread before the container starts, so a SIGTERM sent to it waits
// for the container's sigwait.
//
//   fixture::ServedApp served(*app);
//   ... app->node().GetState() == Work ...
//   ASSERT_TRUE(served.Term());
//   served.Join();
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "mode/battlemgr/app.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "testing/support/eventually.h"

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

// Waits for a served App to work, then has it hold users 1..n, each bound twice with its actor
// spawned: each holds the node's close wait. users: the App's users.
inline ::testing::AssertionResult HoldUsers(App& app, int64_t n,
                                            std::shared_ptr<service::UserMgr>& users) {
  using namespace std::chrono_literals;
  using tarn::testenv::Eventually;
  if (!Eventually([&] { return app.node().GetState() == tarn::cluster::State::Work; }, 30s)) {
    return ::testing::AssertionFailure() << "the node does not work";
  }
  users = app.manager().Users();
  if (!users) return ::testing::AssertionFailure() << "no users";
  for (int64_t uid = 1; uid <= n; ++uid) {
    if (!users->GetUser(uid)) return ::testing::AssertionFailure() << "no user " << uid;
  }
  if (!Eventually([&] { return app.node().WaitCount() >= 3 * n; }, 120s)) {
    return ::testing::AssertionFailure() << "close waits " << app.node().WaitCount();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace battlemgr::fixture
