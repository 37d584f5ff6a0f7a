#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarn/cluster/node/testing_test.h"
#include "tarn/etc/etc.h"
#include "tarn/locate/locate.h"
#include "testing/support/gate.h"
#include "testing/support/settings.h"

namespace tarn::cluster::node {
namespace {

using testing::Contains;
using testing::Eventually;

class LoopTest : public testing::NodeFixture {
 protected:
  // Starts the loop and holds it in a posted function until the promise returned is set.
  std::promise<void> HoldLoop() {
    node_->StartLoopForTest();
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auto blocked = std::make_shared<std::promise<void>>();  // outlives its set_value
    std::future<void> held = blocked->get_future();
    node_->GetProxy().Invoke([blocked, gate] {
      blocked->set_value();
      gate.wait();
    });
    held.get();
    return release;
  }
};

TEST_F(LoopTest, InvokeBeforeStartRunsOnceTheLoopRunsAndIsNotCounted) {
  std::promise<std::thread::id> ran;
  node_->GetProxy().Invoke([&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(node_->WaitCount(), 0);
  node_->StartLoopForTest();
  auto loopThread = ran.get_future().get();
  EXPECT_NE(loopThread, std::this_thread::get_id());
  EXPECT_TRUE(Eventually([&] { return node_->WaitCount() == 0; }));
}

TEST_F(LoopTest, InvokeAfterStartHoldsTheCountUntilItRan) {
  node_->StartLoopForTest();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  node_->GetProxy().Invoke([gate] { gate.wait(); });
  EXPECT_EQ(node_->WaitCount(), 1);
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return node_->WaitCount() == 0; }));
}

// The longest piece of work is the one that held the loop longest, not the loop's sleep between
// pieces; reading it starts the measure anew.
TEST_F(LoopTest, LongestPieceIsTheWorkNotTheSleep) {
  node_->StartLoopForTest();
  auto run = [&](std::function<void()> fn) {
    std::promise<void> done;
    node_->GetProxy().Invoke([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  };
  run([] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the loop sleeps
  run([] {});
  const auto longest = node_->TakeLongestPiece();
  EXPECT_GE(longest, std::chrono::milliseconds(60));
  EXPECT_LT(longest, std::chrono::milliseconds(200));
  run([] {});
  EXPECT_LT(node_->TakeLongestPiece(), std::chrono::milliseconds(60));
}

TEST_F(LoopTest, TheLoopPostingIntoItsOwnFullQueueDoesNotWaitForItself) {
  node_->StartLoopForTest();
  std::atomic<int> runs{0};
  std::promise<void> done;
  constexpr int kPosts = 4096 * 2 + 7;
  node_->GetProxy().Invoke([&] {
    for (int i = 0; i < kPosts; ++i) {
      node_->GetProxy().Invoke([&] {
        if (++runs == kPosts) done.set_value();
      });
    }
  });
  done.get_future().get();
  EXPECT_EQ(runs.load(), kPosts);
  EXPECT_TRUE(Eventually([&] { return node_->WaitCount() == 0; }));
}

TEST_F(LoopTest, APosterWaitsWhileTheQueueIsFull) {
  std::promise<void> release = HoldLoop();
  for (int i = 0; i < 4096; ++i) node_->GetProxy().Invoke([] {});
  std::atomic<bool> posted{false};
  std::thread extra([&] {
    node_->GetProxy().Invoke([] {});
    posted = true;
  });
  // The queue is full and the loop is held: the extra post cannot have gone in.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(posted.load());
  release.set_value();
  extra.join();
  EXPECT_TRUE(posted.load());
  EXPECT_TRUE(Eventually([&] { return node_->WaitCount() == 0; }));
}

TEST_F(LoopTest, RandomPickKeepsOrderWithinEachQueue) {
  node_->router().AddRouteHandler(7, [&](Context&) {});
  std::mutex mu;  // the loop writes, the test reads
  std::vector<std::string> order;
  auto add = [&](std::string s) {
    std::lock_guard l(mu);
    order.push_back(std::move(s));
  };
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  node_->router().AddRouteHandler(9, [&](Context& ctx) { add("r" + std::to_string(ctx.Seq())); });
  node_->GetProxy().Invoke([gate] { gate.wait(); });
  constexpr int kEach = 300;
  for (int i = 0; i < kEach; ++i) {
    node_->GetProxy().Invoke([&, i] { add("f" + std::to_string(i)); });
    node_->deliver("g1", "", "", 1, 0, i, 9, {});
  }
  std::promise<void> done;
  node_->StartLoopForTest();
  release.set_value();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return order.size() == 2u * kEach;
  }));
  std::lock_guard l(mu);
  ASSERT_EQ(order.size(), 2u * kEach);
  int nextF = 0, nextR = 0;
  int switches = 0;
  char last = 0;
  for (const auto& s : order) {
    if (s[0] == 'f') {
      EXPECT_EQ(s, "f" + std::to_string(nextF++));
    } else {
      EXPECT_EQ(s, "r" + std::to_string(nextR++));
    }
    if (last && s[0] != last) ++switches;
    last = s[0];
  }
  // Both queues were ready the whole time: a random pick mixes them.
  EXPECT_GT(switches, 10);
}

TEST_F(LoopTest, PostsAfterTheQueuesClosedAreDroppedWithAWarning) {
  node_->StartLoopForTest();
  Stop();
  std::atomic<bool> ran{false};
  node_->GetProxy().Invoke([&] { ran = true; });
  int64_t before = Returned();
  EXPECT_FALSE(node_->deliver("g1", "", "", 1, 2, 3, 4, {}));
  EXPECT_FALSE(node_->trigger(Event::Connect, "g1", 1, 2));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(node_->WaitCount(), 0);
  EXPECT_EQ(Returned(), before + 2);  // the dropped records went back to their pool
  auto warns = logs_.Messages("warn");
  EXPECT_TRUE(Contains(warns, "posted function dropped"));
  EXPECT_TRUE(Contains(warns, "request dropped"));
  EXPECT_TRUE(Contains(warns, "event dropped"));
}

TEST_F(LoopTest, ADestroyFromTheLoopDropsWhatTheLoopHadAlreadyTaken) {
  std::promise<void> release = HoldLoop();
  // Queued behind the held function, these are taken out together once it returns.
  std::atomic<int> ran{0};
  node_->GetProxy().Invoke([&] {
    ++ran;
    Stop();
  });
  for (int i = 0; i < 10; ++i) node_->GetProxy().Invoke([&] { ++ran; });
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return node_->GetState() == State::Shut; }));
  node_.reset();  // joins the loop
  EXPECT_EQ(ran.load(), 1);
}

TEST(FreeRingTest, BoundedFirstInFirstOutOverManyLaps) {
  std::vector<std::unique_ptr<internal::Request>> recs;
  for (int i = 0; i < 5; ++i) recs.push_back(std::make_unique<internal::Request>(nullptr, nullptr));
  internal::FreeRing ring(4);
  EXPECT_EQ(ring.Take(), nullptr);
  for (int lap = 0; lap < 3; ++lap) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring.Put(recs[i].get())) << lap << " " << i;
    EXPECT_FALSE(ring.Put(recs[4].get())) << lap;  // full
    for (int i = 0; i < 4; ++i) {
      // The hint names what the next take gets, across the wrap; none after the last.
      internal::Record* upcoming = recs[4].get();
      EXPECT_EQ(ring.Take(&upcoming), recs[i].get()) << lap << " " << i;
      EXPECT_EQ(upcoming, i < 3 ? recs[i + 1].get() : nullptr) << lap << " " << i;
    }
    internal::Record* upcoming = recs[4].get();
    EXPECT_EQ(ring.Take(&upcoming), nullptr) << lap;
    EXPECT_EQ(upcoming, nullptr) << lap;
    // A put after the takes shows as the next one's hint.
    ASSERT_TRUE(ring.Put(recs[0].get()));
    ASSERT_TRUE(ring.Put(recs[1].get()));
    EXPECT_EQ(ring.Take(&upcoming), recs[0].get()) << lap;
    EXPECT_EQ(upcoming, recs[1].get()) << lap;
    EXPECT_EQ(ring.Take(), recs[1].get()) << lap;
  }
}

// A take of many claims the run of written slots at the head, up to its max, in order and
// across the wrap; it stops at a slot not written yet.
TEST(FreeRingTest, TakeSomeClaimsTheWrittenRunAtTheHead) {
  std::vector<std::unique_ptr<internal::Request>> recs;
  for (int i = 0; i < 8; ++i) recs.push_back(std::make_unique<internal::Request>(nullptr, nullptr));
  internal::FreeRing ring(8);
  internal::Record* out[8] = {};
  EXPECT_EQ(ring.TakeSome(out, 8), 0u);
  struct Case {
    int put, max, want;
  } cases[] = {{0, 4, 0}, {3, 8, 3}, {5, 2, 2}, {8, 8, 8}, {8, 3, 3}, {1, 1, 1}, {6, 6, 6}};
  int next = 0;  // recs are put in turn, so each take must see them in turn
  int taken = 0;
  for (const auto& c : cases) {
    for (int i = 0; i < c.put; ++i) ASSERT_TRUE(ring.Put(recs[(next + i) % 8].get()));
    size_t got = ring.TakeSome(out, static_cast<size_t>(c.max));
    ASSERT_EQ(got, static_cast<size_t>(c.want)) << c.put << " " << c.max;
    for (size_t i = 0; i < got; ++i) EXPECT_EQ(out[i], recs[(taken + i) % 8].get()) << i;
    taken += c.want;
    // What is left is taken one at a time, in order, and the ring is empty after.
    for (int i = c.want; i < c.put; ++i) EXPECT_EQ(ring.Take(), recs[taken++ % 8].get());
    EXPECT_EQ(ring.Take(), nullptr);
    next += c.put;
  }
}

// A put may find the ring full while takes of the slot it needs are still under way (the pool
// then frees the record): such records are set aside here, as the pool would free them.
TEST(FreeRingTest, ThreadsTakingAndPuttingAtOnceLoseAndDoubleNothing) {
  constexpr int kRecs = 64, kThreads = 6, kRounds = 20000;
  std::vector<std::unique_ptr<internal::Request>> recs;
  std::vector<std::atomic<int>> held(kRecs);  // by uid_: takers holding the record
  internal::FreeRing ring(64);
  for (int i = 0; i < kRecs; ++i) {
    recs.push_back(std::make_unique<internal::Request>(nullptr, nullptr));
    recs.back()->uid_ = i;
    ASSERT_TRUE(ring.Put(recs.back().get()));
  }
  std::mutex asideMu;
  std::vector<internal::Record*> aside;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // A third of the takers also read the hint, which races with the puts and takes of
        // others; a third take several at once.
        internal::Record* got[5];
        size_t n = 0;
        if (t % 3 == 2) {
          n = ring.TakeSome(got, 1 + static_cast<size_t>(i) % 5);
        } else {
          internal::Record* upcoming = nullptr;
          got[0] = ring.Take(t % 3 == 1 ? &upcoming : nullptr);
          n = got[0] ? 1 : 0;
        }
        // Each record is held by one taker at a time: a double hand-out shows as a count of 2.
        for (size_t k = 0; k < n; ++k) EXPECT_EQ(held[got[k]->uid_].fetch_add(1), 0);
        for (size_t k = 0; k < n; ++k) held[got[k]->uid_].fetch_sub(1);
        for (size_t k = 0; k < n; ++k) {
          if (!ring.Put(got[k])) {
            std::lock_guard l(asideMu);
            aside.push_back(got[k]);
          }
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  std::multiset<internal::Record*> back(aside.begin(), aside.end());
  while (internal::Record* r = ring.Take()) back.insert(r);
  EXPECT_EQ(back.size(), static_cast<size_t>(kRecs));
  for (const auto& r : recs) EXPECT_EQ(back.count(r.get()), 1u) << r->uid_;
}

class WaitTest : public testing::NodeFixture {
 protected:
  // A node of its own whose timers follow clock, its loop running.
  static std::shared_ptr<Node> ClockedNode(const std::string& id, const xtime::Clock* clock) {
    Options o;
    o.id = id;
    o.name = "battle";
    o.codec = encoding::Invoke("json");
    o.clock = clock;
    auto n = testing::NewRecordingNode(o);
    n->StartLoopForTest();
    return n;
  }
};

TEST_F(WaitTest, StoppedTimersGiveBackOnlyWhatTheyTook) {
  // Armed before start: not counted, and stopping it later lowers nothing.
  Timer early = node_->GetProxy().AfterInvoke(std::chrono::hours(1), [] {});
  node_->StartLoopForTest();
  ASSERT_TRUE(node_->raiseWait());  // a unit held by someone else
  EXPECT_TRUE(early.Stop());
  EXPECT_EQ(node_->WaitCount(), 1);
  EXPECT_FALSE(early.Stop());

  std::atomic<bool> ran{false};
  Timer late = node_->GetProxy().AfterInvoke(std::chrono::hours(1), [&] { ran = true; });
  EXPECT_EQ(node_->WaitCount(), 2);
  EXPECT_TRUE(late.Stop());
  EXPECT_EQ(node_->WaitCount(), 1);
  EXPECT_FALSE(late.Stop());
  EXPECT_FALSE(Timer().Stop());

  std::promise<void> fired;
  Timer quick =
      node_->GetProxy().AfterFunc(std::chrono::milliseconds(1), [&] { fired.set_value(); });
  fired.get_future().get();
  EXPECT_TRUE(Eventually([&] { return node_->WaitCount() == 1; }));
  EXPECT_FALSE(quick.Stop());  // already fired: the count is left alone
  EXPECT_EQ(node_->WaitCount(), 1);
  EXPECT_FALSE(ran.load());
  node_->doneWait(true);
  node_->doneWait(true);  // never below zero
  EXPECT_EQ(node_->WaitCount(), 0);
  EXPECT_TRUE(node_->raiseWait());
  EXPECT_EQ(node_->WaitCount(), 1);
  node_->doneWait(true);
}

TEST_F(WaitTest, TimersFollowTheNodesClock) {
  xtime::ManualClock clock;
  auto n = ClockedNode("n2", &clock);

  std::atomic<int> invoked{0}, called{0}, stopped{0};
  n->GetProxy().AfterInvoke(std::chrono::seconds(30), [&] { ++invoked; });
  n->GetProxy().AfterFunc(std::chrono::hours(1), [&] { ++called; });
  Timer stop = n->GetProxy().AfterInvoke(std::chrono::seconds(10), [&] { ++stopped; });
  EXPECT_EQ(n->WaitCount(), 3);
  EXPECT_TRUE(stop.Stop());
  EXPECT_EQ(n->WaitCount(), 2);

  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(n->WaitCount(), 2);  // nothing was due: nothing ran or gave its unit back
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return invoked.load() == 1 && n->WaitCount() == 1; }));
  clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(Eventually([&] { return called.load() == 1 && n->WaitCount() == 0; }));
  EXPECT_EQ(stopped.load(), 0);
  EXPECT_EQ(invoked.load(), 1);
  EXPECT_EQ(clock.Pending(), 0u);
  n->Close();
  n->Destroy();
}

// A timer due after its node object is gone (a node dropped without its destroy, or one ended
// by the process's exit while the I/O threads still run) hands nothing to the task pool: its work
// would only find the node gone, and at exit the pool's refusal is all that is left of it.
TEST_F(WaitTest, ATimerDueAfterItsNodeIsGoneHandsNothingOn) {
  struct CountingPool final : task::Pool {
    std::atomic<int> tasks{0};
    Error AddTask(task::Task t) override {
      ++tasks;
      t();
      return nullptr;
    }
    void Release() override {}
  };
  auto pool = std::make_shared<CountingPool>();
  task::SetPool(pool);
  xtime::ManualClock clock;
  auto n = ClockedNode("n3", &clock);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  std::atomic<int> ran{0};
  n->GetProxy().AfterFunc(std::chrono::seconds(1), [&ran, token] { ++ran; });
  n->GetProxy().AfterInvoke(std::chrono::seconds(1), [&ran, token] { ++ran; });
  token.reset();
  n.reset();
  const int before = pool->tasks.load();
  clock.Advance(std::chrono::seconds(2));
  // Each due timer lets go of its work, run or not.
  ASSERT_TRUE(Eventually([&] { return held.expired(); }));
  EXPECT_EQ(pool->tasks.load(), before);
  EXPECT_EQ(ran.load(), 0);
  task::SetPool(task::NewPool());
}

TEST_F(WaitTest, AJobArmedBeforeStartThatReArmsItselfNeverHoldsTheClose) {
  std::atomic<int> runs{0};
  std::function<void()> job = [&] {
    ++runs;
    node_->GetProxy().AfterInvoke(std::chrono::milliseconds(1), job);
  };
  node_->GetProxy().AfterInvoke(std::chrono::milliseconds(1), job);
  node_->StartLoopForTest();
  ASSERT_TRUE(Eventually([&] { return runs.load() > 20; }));
  EXPECT_EQ(node_->WaitCount(), 0);
  node_->Close();  // returns: nothing counted
  EXPECT_EQ(node_->GetState(), State::Hang);
  node_->Destroy();
}

TEST_F(WaitTest, AJobArmedAfterStartThatReArmsItselfKeepsTheCountRaised) {
  node_->StartLoopForTest();
  std::atomic<int> runs{0};
  std::atomic<bool> stop{false};
  std::function<void()> job = [&] {
    ++runs;
    if (!stop) node_->GetProxy().AfterInvoke(std::chrono::milliseconds(1), job);
  };
  node_->GetProxy().AfterInvoke(std::chrono::milliseconds(1), job);
  ASSERT_TRUE(Eventually([&] { return runs.load() > 20; }));
  EXPECT_GE(node_->WaitCount(), 1);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    node_->Close();
    closed = true;
  });
  ASSERT_TRUE(Eventually([&] { return node_->GetState() == State::Hang; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());  // the job that re-arms itself holds the close
  stop = true;                  // the job ends: the close can finish
  closer.join();
  EXPECT_EQ(node_->WaitCount(), 0);
  node_->Destroy();
}

TEST_F(WaitTest, BindAndUnbindNodeCountOnlyTheNodesOwnID) {
  node_->StartLoopForTest();
  auto& p = node_->GetProxy();
  ASSERT_FALSE(p.BindNode({}, 7));                      // this node
  ASSERT_FALSE(p.BindNode({}, 7, {"chat", "n1"}));      // another name, same id
  ASSERT_FALSE(p.BindNode({}, 7, {"battle", "n2"}));    // another node
  ASSERT_FALSE(p.BindNode({}, 8, {"only-one-value"}));  // falls back to this node
  EXPECT_EQ(node_->WaitCount(), 3);
  ASSERT_FALSE(p.UnbindNode({}, 7));
  ASSERT_FALSE(p.UnbindNode({}, 8, {"", "n2"}));  // empty name: this node
  EXPECT_EQ(node_->WaitCount(), 1);               // bound twice, unbound once
  auto sends = proxy_->Sends();
  ASSERT_EQ(sends.size(), 6u);
  EXPECT_EQ(sends[2].id, "n2");
  EXPECT_EQ(sends[3].id, "n1");
  ASSERT_FALSE(p.UnbindNode({}, 7, {"chat", "n1"}));
  EXPECT_EQ(node_->WaitCount(), 0);
}

// A failed unbind of this node's id keeps its unit only while the locator makes it again; with a
// locator that makes no more attempts (here: none), the unit goes at once, and the close that
// follows does not wait out its bound for a binding nothing will remove.
TEST_F(WaitTest, AFailedUnbindThatIsNotMadeAgainHoldsNothing) {
  node_->StartLoopForTest();
  auto& p = node_->GetProxy();
  ASSERT_FALSE(p.BindNode({}, 7));
  ASSERT_FALSE(p.BindNode({}, 8));
  proxy_->unbindErr = errors::New("redis: connection refused");
  EXPECT_EQ(p.UnbindNode({}, 7), proxy_->unbindErr);
  EXPECT_EQ(node_->WaitCount(), 1);
  proxy_->unbindErr = nullptr;
  ASSERT_FALSE(p.UnbindNode({}, 8));
  EXPECT_EQ(node_->WaitCount(), 0);
  node_->Close();
  node_->Destroy();
}

// A locator that makes a failed unbind again, and tells when its attempts end.
class RetryingLocator : public locate::Locator {
 public:
  Error BindGate(std::stop_token, int64_t, std::string_view) override { return nullptr; }
  Error BindNode(std::stop_token, int64_t, std::string_view, std::string_view) override {
    return nullptr;
  }
  std::pair<std::string, Error> LocateGate(std::stop_token, int64_t) override { return {}; }
  std::pair<std::string, Error> LocateNode(std::stop_token, int64_t, std::string_view) override {
    return {};
  }
  std::string Name() const override { return "retrying"; }
  Error UnbindGate(std::stop_token, int64_t, std::string_view) override { return nullptr; }
  Error UnbindNode(std::stop_token, int64_t, std::string_view, std::string_view) override {
    return nullptr;
  }
  void AfterUnbindNode(int64_t uid, std::string_view, std::string_view,
                       std::function<void()> done) override {
    std::lock_guard l(mu);
    waiting.emplace_back(uid, std::move(done));
  }
  std::pair<std::shared_ptr<locate::Watcher>, Error> Watch(std::stop_token,
                                                           std::vector<std::string>&) override {
    return {nullptr, errors::New("no watch")};
  }
  // Ends the attempts at uid's unbind.
  void End(int64_t uid) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard l(mu);
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (it->first == uid) {
          run.push_back(std::move(it->second));
          it = waiting.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& fn : run) fn();
  }
  std::mutex mu;
  std::vector<std::pair<int64_t, std::function<void()>>> waiting;
};

// While the locator makes a failed unbind again, the close waits for it; once its attempts end
// (done, given up, dropped), the unit goes and the close ends.
TEST_F(WaitTest, TheCloseWaitsForAFailedUnbindOnlyWhileItIsMadeAgain) {
  auto loc = std::make_shared<RetryingLocator>();
  Options o;
  o.id = "n1";
  o.name = "battle";
  o.codec = encoding::Invoke("json");
  o.locator = loc;
  testing::RecordingProxy* proxy = nullptr;
  auto n = testing::NewRecordingNode(o, &proxy);
  n->StartLoopForTest();
  auto& p = n->GetProxy();
  ASSERT_FALSE(p.BindNode({}, 7));
  proxy->unbindErr = errors::New("redis: connection refused");
  EXPECT_TRUE(p.UnbindNode({}, 7));
  EXPECT_EQ(n->WaitCount(), 1);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    n->Close();
    closed = true;
  });
  EXPECT_FALSE(Eventually([&] { return closed.load(); }, std::chrono::milliseconds(200)));
  loc->End(7);
  closer.join();
  EXPECT_EQ(n->WaitCount(), 0);
  n->Destroy();
}

// A close that runs out of time (the destroy comes while it still waits) says what it waits for.
TEST_F(WaitTest, ACloseThatRunsOutSaysWhatItStillWaitsFor) {
  testenv::LogCapture logs;
  node_->StartLoopForTest();
  auto& p = node_->GetProxy();
  ASSERT_FALSE(p.BindNode({}, 9));
  ASSERT_FALSE(p.BindNode({}, 7));
  auto [a, err] = p.Spawn(
      [](Actor&, const std::vector<std::any>&) { return std::make_shared<BaseProcessor>(); },
      {WithActorKind("user"), WithActorID("3")});
  ASSERT_FALSE(err);
  Timer t = p.AfterInvoke(std::chrono::hours(1), [] {});
  std::thread closer([&] { node_->Close(); });
  ASSERT_TRUE(Eventually([&] { return node_->GetState() == State::Hang; }));
  node_->Destroy();
  closer.join();
  EXPECT_TRUE(Contains(logs.Messages("warn"),
                       "node close ran out of time, still waiting for 4: 2 user bindings (users 7, "
                       "9); 1 actors (user/3); 1 posted functions, timers and tasks"))
      << ::testing::PrintToString(logs.Messages("warn"));
  t.Stop();
}

// A bind made while the node was shut was never counted: its unbind gives back nothing, so the
// close still waits for the work that is counted.
TEST_F(WaitTest, AnUnbindOfABindMadeWhileShutLowersNothing) {
  auto& p = node_->GetProxy();
  ASSERT_FALSE(p.BindNode({}, 7));
  EXPECT_EQ(node_->WaitCount(), 0);
  node_->StartLoopForTest();
  testenv::Gate running;
  std::atomic<bool> ran{false};
  p.Invoke([&] {
    running.Wait();
    ran = true;
  });
  EXPECT_EQ(node_->WaitCount(), 1);
  ASSERT_FALSE(p.UnbindNode({}, 7));
  ASSERT_FALSE(p.UnbindNode({}, 7));  // twice: still nothing to give back
  EXPECT_EQ(node_->WaitCount(), 1);
  running.Open();
  EXPECT_TRUE(Eventually([&] { return ran && node_->WaitCount() == 0; }));
}

// A binding made without waiting counts this node's id once it is made, before its outcome runs.
TEST_F(WaitTest, AnAsyncBindCountsTheNodesOwnIDOnceMade) {
  node_->StartLoopForTest();
  auto& p = node_->GetProxy();
  std::atomic<int> done{0};
  std::atomic<int64_t> countAtOutcome{-1};
  p.BindNodeAsync(7, {}, [&](Error err) {
    EXPECT_FALSE(err);
    countAtOutcome = node_->WaitCount();
    ++done;
  });
  ASSERT_TRUE(Eventually([&] { return done == 1; }));
  p.BindNodeAsync(7, {"battle", "n2"}, [&](Error err) {
    EXPECT_FALSE(err);
    ++done;
  });
  ASSERT_TRUE(Eventually([&] { return done == 2; }));
  EXPECT_EQ(countAtOutcome, 1);
  EXPECT_EQ(node_->WaitCount(), 1);  // another node's id is not counted
  ASSERT_FALSE(p.UnbindNode({}, 7));
  EXPECT_EQ(node_->WaitCount(), 0);
}

TEST_F(WaitTest, LifecycleStepsOutOfOrderDoNothing) {
  node_->Close();  // never started
  EXPECT_EQ(node_->GetState(), State::Shut);
  node_->Destroy();  // not hang
  EXPECT_EQ(node_->GetState(), State::Shut);
  node_->StartLoopForTest();
  node_->Destroy();  // work, not hang
  EXPECT_EQ(node_->GetState(), State::Work);
  EXPECT_FALSE(node_->SetState(State::Shut));
  node_->Close();  // shut now: nothing
  EXPECT_EQ(node_->GetState(), State::Shut);
}

TEST_F(WaitTest, ASecondDestroyWaitsForTheFirstButOneFromADestroyHookDoesNot) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> inHook{false};
  node_->GetProxy().AddHookListener(Hook::Destroy, [&, gate](Proxy&) {
    inHook = true;
    node_->Destroy();  // from the hook: returns at once
    gate.wait();
  });
  node_->StartLoopForTest();
  node_->Close();
  auto first = std::async(std::launch::async, [&] { node_->Destroy(); });
  ASSERT_TRUE(Eventually([&] { return inHook.load(); }));
  auto second = std::async(std::launch::async, [&] {
    node_->Destroy();
    return proxy_->LinksClosed();
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  first.get();
  EXPECT_EQ(second.get(), 1);  // returned after the first destroy had closed the links
  EXPECT_EQ(node_->GetState(), State::Shut);
  node_->Destroy();
  EXPECT_EQ(proxy_->LinksClosed(), 1);
}

TEST_F(WaitTest, HooksAddedAfterStartAreRefusedButDestroyHooks) {
  std::atomic<int> starts{0}, destroys{0};
  auto& p = node_->GetProxy();
  p.AddHookListener(Hook::Close, [&](Proxy& px) { EXPECT_EQ(px.GetID(), "n1"); });
  node_->StartLoopForTest();
  p.AddHookListener(Hook::Start, [&](Proxy&) { ++starts; });
  p.AddHookListener(Hook::Destroy, [&](Proxy&) { ++destroys; });
  EXPECT_TRUE(Contains(logs_.Messages("warn"), "server is working, can't add hook handler"));
  Stop();
  EXPECT_EQ(starts.load(), 0);
  EXPECT_EQ(destroys.load(), 1);
}

}  // namespace
}  // namespace tarn::cluster::node

namespace tarn::cluster::node {
namespace {

class OptionsTest : public testing::NodeFixture {};

TEST_F(OptionsTest, SettingsFillTheDefaultsAndBadValuesKeepThem) {
  testenv::TempSettings settings("etc.json", R"({"cluster": {"node": {
      "weight": 0, "name": "battle", "addr": "127.0.0.1:7000", "expose": true,
      "codec": "json", "timeout": "5s", "metadata": {"zone": "a"}}}})");
  Options a = DefaultOptions();
  Options b = DefaultOptions();
  EXPECT_EQ(a.weight, 1);       // 0 keeps the default
  EXPECT_EQ(a.id.size(), 36u);  // no id: a fresh time-based UUID each time
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.name, "battle");
  EXPECT_EQ(a.addr, "127.0.0.1:7000");
  EXPECT_TRUE(a.expose);
  EXPECT_EQ(a.codec->Name(), "json");
  EXPECT_EQ(a.timeout, std::chrono::seconds(5));
  EXPECT_EQ(a.metadata, (std::map<std::string, std::string>{{"zone", "a"}}));
}

// A negative time-out is no time-out: it cannot be read, and is told naming key and value (a
// program's start stops there), as a value of the wrong type is.
TEST_F(OptionsTest, ANegativeTimeoutCannotBeRead) {
  std::vector<std::string> told;
  etc::UnreadableHandlers h;
  h.setting = [&](const etc::Refused& r) { told.push_back(r.Text()); };
  etc::OnUnreadable(h);
  testenv::TempSettings settings("etc.json", R"({"cluster": {"node": {"timeout": "-3s"}}})");
  EXPECT_EQ(DefaultOptions().timeout, std::chrono::seconds(3));
  EXPECT_EQ(told, std::vector<std::string>{R"(etc.cluster.node.timeout = "-3s" (out of range))"});
  etc::OnUnreadable({});
}

TEST_F(OptionsTest, WithoutTransporterOrSignerTheProxySaysSo) {
  auto [client, err] = node_->GetProxy().NewMeshClient("discovery://x");
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(err, errors::ErrMissingTransporter);
  EXPECT_EQ(err.Text(), "missing transporter");
  EXPECT_EQ(node_->GetProxy().Signer(), nullptr);
  EXPECT_EQ(node_->GetProxy().Deliver({}, {"n1", 5, std::make_shared<Message>()}),
            errors::ErrIllegalOperation);
  node_->StartLoopForTest();
  node_->GetProxy().AddServiceProvider("svc", nullptr);
  EXPECT_TRUE(Contains(logs_.Messages("warn"), "server is working, can't add service provider"));
}

}  // namespace
}  // namespace tarn::cluster::node
