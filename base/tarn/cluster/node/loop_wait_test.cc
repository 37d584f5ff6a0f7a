// The hand-off of work to the dispatch loop by a waiting thread, against a node's real loop: where
// the work runs, how the wait ends, and that a failure is never reported as a run.
#include "tarn/cluster/node/loop_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tarn/cluster/node/on_loop.h"
#include "tarn/cluster/node/testing_test.h"

namespace tarn::cluster::node {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

class LoopWait : public testing::NodeFixture {
 protected:
  Proxy* proxy() { return &node_->GetProxy(); }
  // Runs fn on the loop and waits for it.
  template <class F>
  auto OnLoop(F fn) {
    std::promise<decltype(fn())> got;
    proxy()->Invoke([&] { got.set_value(fn()); });
    auto f = got.get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  }
};

// From another thread the work runs on the loop; on the loop it runs in place. Either way a
// throw is kFailed, never kRan, and the loop goes on.
TEST_F(LoopWait, RanOrFailedFromOffAndOnTheLoop) {
  node_->StartLoopForTest();
  struct Case {
    const char* name;
    bool throws;
    LoopRun want;
  };
  for (const Case& c :
       {Case{"returns", false, LoopRun::kRan}, Case{"throws", true, LoopRun::kFailed}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> onLoop{false};
    auto fn = [&] {
      onLoop = OnDispatchLoop(proxy());
      if (c.throws) throw std::runtime_error("boom");
    };
    EXPECT_EQ(InvokeOnLoopUntil(proxy(), fn, std::chrono::system_clock::now() + 5s), c.want);
    EXPECT_TRUE(onLoop.load());
    EXPECT_EQ(InvokeOnLoopAndWait(proxy(), fn), c.want == LoopRun::kRan);
    onLoop = false;
    EXPECT_EQ(OnLoop([&] { return InvokeOnLoopUntil(proxy(), fn, {}); }), c.want)
        << "in place, the deadline (long past) does not apply";
    EXPECT_TRUE(onLoop.load());
  }
  EXPECT_TRUE(OnLoop([] { return true; }));
}

// With the loop held past the deadline the wait ends kTimedOut; the work then never runs, or
// runs once the loop is free when it must not be dropped.
TEST_F(LoopWait, DeadlineBeforeTheWorkBegan) {
  node_->StartLoopForTest();
  for (bool dropLate : {true, false}) {
    SCOPED_TRACE(dropLate ? "dropped" : "runs late");
    std::latch release(1);
    std::atomic<bool> holding{false};
    proxy()->Invoke([&] {
      holding = true;
      release.wait();
    });
    ASSERT_TRUE(Eventually([&] { return holding.load(); }));
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(
        InvokeOnLoopUntil(
            proxy(), [ran] { *ran = true; }, std::chrono::system_clock::now() + 100ms, dropLate),
        LoopRun::kTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
    release.count_down();
    EXPECT_TRUE(OnLoop([] { return true; }));  // what the loop held has run
    EXPECT_EQ(ran->load(), !dropLate);
  }
}

// Work the loop began before the deadline may use what its caller lent it: the wait lasts to its
// end.
TEST_F(LoopWait, WorkBegunBeforeTheDeadlineIsWaitedFor) {
  node_->StartLoopForTest();
  std::latch began(1), release(1);
  std::atomic<bool> returned{false};
  LoopRun run = LoopRun::kNotRun;
  std::thread caller([&] {
    run = InvokeOnLoopUntil(
        proxy(),
        [&] {
          began.count_down();
          release.wait();
        },
        std::chrono::system_clock::now() + 50ms);
    returned = true;
  });
  began.wait();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load());
  release.count_down();
  caller.join();
  EXPECT_EQ(run, LoopRun::kRan);
}

// No loop to run it: kNotRun at once, and the work never runs.
TEST_F(LoopWait, NoLoopIsNotRun) {
  bool ran = false;
  EXPECT_EQ(InvokeOnLoopUntil(nullptr, [&] { ran = true; }, {}), LoopRun::kNotRun);
  EXPECT_FALSE(InvokeOnLoopAndWait(nullptr, [&] { ran = true; }));
  node_->StartLoopForTest();
  Stop();
  EXPECT_EQ(InvokeOnLoopUntil(
                proxy(), [&] { ran = true; }, std::chrono::system_clock::now() + 5s),
            LoopRun::kNotRun);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tarn::cluster::node
