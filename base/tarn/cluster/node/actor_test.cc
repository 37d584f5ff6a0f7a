#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tarn/cluster/node/on_loop.h"
#include "tarn/cluster/node/testing_test.h"
#include "tarn/utils/xcall/xcall.h"
#include "testing/support/gate.h"

namespace tarn::cluster::node {
namespace {

using testing::Contains;
using testing::Eventually;

// A processor that records its calls and registers the routes it is given.
struct Probe : BaseProcessor {
  Probe(Actor& a, std::vector<int32_t> routes, std::atomic<int>* inits = nullptr,
        std::function<void(Context&)> on = nullptr)
      : actor(a), routes(std::move(routes)), inits(inits), on(std::move(on)) {}
  void Init() override {
    if (inits) ++*inits;
    for (int32_t r : routes) {
      actor.AddRouteHandler(r, [this](Context& ctx) {
        if (on) on(ctx);
      });
    }
  }
  Actor& actor;
  std::vector<int32_t> routes;
  std::atomic<int>* inits;
  std::function<void(Context&)> on;
};

class ActorTest : public testing::NodeFixture {
 protected:
  std::shared_ptr<Actor> Spawn(const std::string& kind, const std::string& id,
                               std::vector<int32_t> routes = {},
                               std::function<void(Context&)> on = nullptr) {
    auto [a, err] = node_->GetProxy().Spawn(
        [routes, on](Actor& a, const std::vector<std::any>&) {
          return std::make_shared<Probe>(a, routes, nullptr, on);
        },
        {WithActorKind(kind), WithActorID(id)});
    EXPECT_FALSE(err) << err.Text();
    return a;
  }
  // A request on the loop whose handler calls Next; the result of Next.
  // Waits until the request was finished, by the loop or by the actor it went to.
  Error NextOnLoop(int32_t route, int64_t uid) {
    std::promise<Error> res;
    route_ = route;
    next_ = &res;
    int before = posts_.load();
    node_->deliver("g1", "", "", 1, uid, 1, 1, {});
    Error err = res.get_future().get();
    EXPECT_TRUE(Eventually([&] { return posts_.load() == before + 1; }));
    return err;
  }
  void SetUp() override {
    NodeFixture::SetUp();
    node_->router().AddRouteHandler(1, [this](Context& ctx) {
      // Rewrite the route for the test, then hand the request on.
      static_cast<internal::Request&>(ctx).route_ = route_;
      next_->set_value(ctx.Next());
    });
    node_->router().SetPostRouteHandler([this](Context&) { ++posts_; });
  }
  int32_t route_ = 0;
  std::promise<Error>* next_ = nullptr;
  std::atomic<int> posts_{0};
};

TEST_F(ActorTest, SpawningAnExistingPIDFailsAfterItsCreatorRan) {
  std::atomic<int> creators{0}, inits{0};
  auto creator = [&](Actor& a, const std::vector<std::any>& args) {
    ++creators;
    EXPECT_EQ(std::any_cast<int>(args.at(0)), 42);
    return std::make_shared<Probe>(a, std::vector<int32_t>{}, &inits);
  };
  node_->StartLoopForTest();
  auto& p = node_->GetProxy();
  auto [a, err] = p.Spawn(creator, {WithActorKind("user"), WithActorID("1"), WithActorArgs(42)});
  ASSERT_FALSE(err);
  EXPECT_EQ(a->PID(), "user/1");
  auto [b, err2] = p.Spawn(creator, {WithActorKind("user"), WithActorID("1"), WithActorArgs(42)});
  EXPECT_EQ(err2, errors::ErrActorExists);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(creators.load(), 2);
  EXPECT_EQ(inits.load(), 1);
  EXPECT_EQ(node_->WaitCount(), 1);

  EXPECT_FALSE(p.Kill("user", "2"));
  EXPECT_TRUE(p.Kill("user", "1"));
  EXPECT_EQ(node_->WaitCount(), 0);
  EXPECT_FALSE(p.Kill("user", "1"));
  EXPECT_FALSE(a->Destroy());
  EXPECT_EQ(node_->WaitCount(), 0);
}

// Between its check and its start a spawn holds its PID: nothing finds, kills or counts the actor
// yet, and a second spawn of the PID is refused. A kind and an id that join to the same PID name
// the same actor.
TEST_F(ActorTest, ASpawnInProgressHoldsItsPIDUnseen) {
  node_->StartLoopForTest();
  auto& p = node_->GetProxy();
  struct During : BaseProcessor {
    std::function<void()> fn;
    void Init() override { fn(); }
  };
  auto plain = [](Actor&, const std::vector<std::any>&) {
    return std::make_shared<BaseProcessor>();
  };
  bool found = true, killed = true;
  Error again;
  size_t size = 99;
  auto [a, err] = p.Spawn(
      [&](Actor&, const std::vector<std::any>&) {
        auto d = std::make_shared<During>();
        d->fn = [&] {
          found = p.GetActor("k/x", "1").second;
          killed = p.Kill("k/x", "1");
          again = p.Spawn(plain, {WithActorKind("k"), WithActorID("x/1")}).second;
          size = node_->scheduler().Size();
        };
        return d;
      },
      {WithActorKind("k/x"), WithActorID("1")});
  ASSERT_FALSE(err);
  EXPECT_FALSE(found);
  EXPECT_FALSE(killed);
  EXPECT_EQ(again, errors::ErrActorExists);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(p.GetActor("k", "x/1").first, a);
  EXPECT_EQ(node_->scheduler().Size(), 1u);
  EXPECT_TRUE(p.Kill("k", "x/1"));
  EXPECT_EQ(node_->scheduler().Size(), 0u);
}

TEST_F(ActorTest, DestroyReleasesTheUnitOnceAndSpawnsBeforeStartHoldNone) {
  auto before = Spawn("k", "early");  // the node is shut: not counted
  node_->StartLoopForTest();
  ASSERT_TRUE(node_->raiseWait());
  EXPECT_TRUE(before->Destroy());
  EXPECT_EQ(node_->WaitCount(), 1);  // nothing given back that it never took
  auto a = Spawn("k", "a");
  EXPECT_EQ(node_->WaitCount(), 2);
  EXPECT_TRUE(a->Destroy());
  EXPECT_FALSE(a->Destroy());
  EXPECT_FALSE(node_->GetProxy().Kill("k", "a"));
  EXPECT_EQ(node_->WaitCount(), 1);
  node_->doneWait(true);
}

TEST_F(ActorTest, AnInitThatThrowsUndoesTheSpawnAndOneThatSpawnsDoesNotDeadlock) {
  node_->StartLoopForTest();
  struct Throws : BaseProcessor {
    void Init() override { throw xcall::Panic(std::string("boom")); }
  };
  auto& p = node_->GetProxy();
  EXPECT_THROW(
      p.Spawn([](Actor&, const std::vector<std::any>&) { return std::make_shared<Throws>(); },
              {WithActorKind("k"), WithActorID("x")}),
      xcall::Panic);
  EXPECT_EQ(node_->WaitCount(), 0);
  EXPECT_FALSE(p.GetActor("k", "x").second);
  // The PID is free again.
  EXPECT_TRUE(Spawn("k", "x"));

  struct Parent : BaseProcessor {
    explicit Parent(Actor& a) : actor(a) {}
    void Init() override {
      auto [child, err] = actor.Spawn(
          [](Actor&, const std::vector<std::any>&) { return std::make_shared<BaseProcessor>(); },
          {WithActorKind("child"), WithActorID(actor.ID())});
      ok = !err && child;
    }
    Actor& actor;
    bool ok = false;
  };
  std::shared_ptr<Parent> parent;
  auto [a, err] = p.Spawn(
      [&](Actor& a, const std::vector<std::any>&) {
        parent = std::make_shared<Parent>(a);
        return parent;
      },
      {WithActorKind("parent"), WithActorID("1")});
  ASSERT_FALSE(err);
  EXPECT_TRUE(parent->ok);
  EXPECT_TRUE(p.GetActor("child", "1").second);
}

TEST_F(ActorTest, FunctionsRunOneAtATimeInOrderAcrossBatches) {
  node_->StartLoopForTest();
  auto a = Spawn("k", "1");
  std::vector<int> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kN = 1000;
  std::promise<void> done;
  for (int i = 0; i < kN; ++i) {
    ASSERT_TRUE(a->InvokeWithTimeout(
        [&, i] {
          if (inside.fetch_add(1) != 0) overlap = true;
          seen.push_back(i);
          inside.fetch_sub(1);
          if (i == kN - 1) done.set_value();
        },
        std::chrono::seconds(5)));
  }
  done.get_future().get();
  EXPECT_FALSE(overlap.load());
  ASSERT_EQ(seen.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(ActorTest, InvokeOnADestroyedActorFailsAtOnceWithItsState) {
  node_->StartLoopForTest();
  auto a = Spawn("k", "1");
  ASSERT_TRUE(a->Destroy());
  // The first refusal also loads the symbol tables for its stack; time the second one.
  a->Invoke([] {});
  auto start = std::chrono::steady_clock::now();
  a->Invoke([] {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(a->InvokeWithTimeout([] {}, {}));
  EXPECT_TRUE(Contains(logs_.Messages("error"),
                       "actor invoke enqueue timeout: kind=k id=1 timeout=3s state=3 stack="));
  Timer t = a->AfterFunc(std::chrono::milliseconds(1), [] {});
  EXPECT_FALSE(t);
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(a->AfterInvoke(std::chrono::milliseconds(1), [] {}));
}

TEST_F(ActorTest, InvokeWithoutALimitWaitsForRoom) {
  node_->StartLoopForTest();
  auto a = Spawn("k", "1");
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> held;
  ASSERT_TRUE(a->InvokeWithTimeout(
      [&, gate] {
        held.set_value();
        gate.wait();
      },
      {}));
  held.get_future().get();
  for (size_t i = 0; i < kActorQueueSize; ++i) ASSERT_TRUE(a->InvokeWithTimeout([] {}, {}));
  // Full: a limited call times out, an unlimited one waits.
  EXPECT_FALSE(a->InvokeWithTimeout([] {}, std::chrono::milliseconds(20)));
  std::atomic<bool> in{false};
  std::thread waiter([&] { in = a->InvokeWithTimeout([] {}, {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(in.load());
  release.set_value();
  waiter.join();
  EXPECT_TRUE(in.load());
}

TEST_F(ActorTest, RequestDispatch) {
  node_->StartLoopForTest();
  std::promise<int32_t> handled;
  auto a = Spawn("room", "1", {10}, [&](Context& ctx) { handled.set_value(ctx.Route()); });
  auto b = Spawn("room", "2", {11});

  EXPECT_EQ(NextOnLoop(10, 0), errors::ErrMissingDispatchStrategy);
  EXPECT_EQ(NextOnLoop(2, 5), errors::ErrUnregisterRoute);
  EXPECT_EQ(NextOnLoop(11, 5), errors::ErrUnregisterRoute);  // only the first actor's routes
  EXPECT_EQ(NextOnLoop(10, 5), errors::ErrNotBindActor);
  EXPECT_TRUE(
      Contains(logs_.Messages("error"), "dispatch request failed, uid = 5 route = 10 kind = room"));

  ASSERT_FALSE(node_->GetProxy().BindActor(5, "room", "1"));
  int before = posts_.load();
  EXPECT_FALSE(NextOnLoop(10, 5));
  EXPECT_EQ(handled.get_future().get(), 10);
  // Handed off: finished (and recycled) once, by the actor.
  EXPECT_TRUE(Eventually([&] { return posts_.load() == before + 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(posts_.load(), before + 1);

  // A route registered on a running actor is mapped.
  std::promise<void> mapped;
  b->AddRouteHandler(11, [](Context&) {});
  b->InvokeWithTimeout([&] { mapped.set_value(); }, {});
  mapped.get_future().get();
  ASSERT_FALSE(node_->GetProxy().BindActor(6, "room", "2"));
  EXPECT_FALSE(NextOnLoop(11, 6));

  EXPECT_EQ(node_->GetProxy().BindActor(0, "room", "1"), errors::ErrIllegalOperation);
  EXPECT_EQ(node_->GetProxy().BindActor(5, "room", "9"), errors::ErrNotFoundActor);
}

// Records are pooled: one that went to an actor serves the next request without that actor.
TEST_F(ActorTest, ARecordBackFromAnActorServesTheNextRequestOnTheLoop) {
  std::promise<bool> onLoop;
  node_->router().AddRouteHandler(3, [&](Context& ctx) {
    ctx.Invoke([&] { onLoop.set_value(OnDispatchLoop(&node_->GetProxy())); });
  });
  node_->StartLoopForTest();
  auto a = Spawn("room", "1", {10});
  ASSERT_FALSE(node_->GetProxy().BindActor(5, "room", "1"));
  int64_t back = Returned();
  ASSERT_FALSE(NextOnLoop(10, 5));  // the only record so far went to the actor
  ASSERT_TRUE(Eventually([&] { return Returned() == back + 1; }));  // and back to the pool
  ASSERT_TRUE(node_->deliver("g1", "", "", 1, 5, 2, 3, {}));
  EXPECT_TRUE(onLoop.get_future().get());
}

TEST_F(ActorTest, AMissingHandlerDropsTheRequestWithAWarningAndRecyclesIt) {
  node_->StartLoopForTest();
  auto a = Spawn("room", "1", {10});
  auto b = Spawn("room", "2");  // same kind, no handler for 10
  ASSERT_FALSE(node_->GetProxy().BindActor(5, "room", "2"));
  int before = posts_.load();
  EXPECT_FALSE(NextOnLoop(10, 5));
  EXPECT_TRUE(Eventually([&] { return posts_.load() == before + 1; }));
  EXPECT_TRUE(Contains(logs_.Messages("warn"),
                       "actor route handler missing, message dropped: kind=room, id=2, uid=5, "
                       "route=10, seq=1"));
}

TEST_F(ActorTest, EndingAnActorLeavesTheUsersNewActorBound) {
  node_->StartLoopForTest();
  std::promise<std::string> by;
  auto a = Spawn("room", "A", {10}, [&](Context&) { by.set_value("A"); });
  auto b = Spawn("room", "B", {10}, [&](Context&) { by.set_value("B"); });
  auto& p = node_->GetProxy();
  ASSERT_FALSE(p.BindActor(5, "room", "A"));
  ASSERT_FALSE(p.BindActor(5, "room", "B"));
  EXPECT_TRUE(p.Kill("room", "A"));
  EXPECT_FALSE(NextOnLoop(10, 5));
  EXPECT_EQ(by.get_future().get(), "B");
  // Unbinding through the old actor's kind entry touches only what names the user's actor.
  p.UnbindActor(5, "room");
  EXPECT_EQ(NextOnLoop(10, 5), errors::ErrNotBindActor);
}

// One actor serving several users: each binding and unbinding touches only its user, a user bound
// twice is unbound once, and ending the actor unbinds every user it still served.
TEST_F(ActorTest, AnActorServingSeveralUsersKeepsEachBindingApart) {
  node_->StartLoopForTest();
  auto a = Spawn("room", "1", {10});
  auto& p = node_->GetProxy();
  auto bound = [&](std::vector<int64_t> want) {
    for (int64_t uid : {5, 6, 7, 8}) {
      Error err = NextOnLoop(10, uid);
      if (std::find(want.begin(), want.end(), uid) != want.end()) {
        EXPECT_FALSE(err) << uid;
      } else {
        EXPECT_EQ(err, errors::ErrNotBindActor) << uid;
      }
    }
  };
  for (int64_t uid : {5, 6, 7, 6}) ASSERT_FALSE(p.BindActor(uid, "room", "1"));
  bound({5, 6, 7});
  p.UnbindActor(5, "room");  // the first one bound
  bound({6, 7});
  p.UnbindActor(6, "room");
  bound({7});
  ASSERT_FALSE(p.BindActor(8, "room", "1"));
  ASSERT_FALSE(p.BindActor(5, "room", "1"));
  bound({5, 7, 8});
  EXPECT_TRUE(p.Kill("room", "1"));
  bound({});
}

TEST_F(ActorTest, NextAndDeliverToAnActorThatTakesNoWorkReportIt) {
  node_->StartLoopForTest();
  auto a = Spawn("room", "1", {10});
  ASSERT_FALSE(node_->GetProxy().BindActor(5, "room", "1"));
  std::shared_ptr<Actor> kept = a;
  // Ended but still bound through a stale handle: Next reports it and the loop finishes the
  // request as usual.
  ASSERT_TRUE(kept->tearDown());
  int before = posts_.load();
  internal::Request* r = nullptr;
  ContextRef ref = node_->pool().TakeRequest(&r);
  r->uid_ = 5;
  r->route_ = 10;
  EXPECT_EQ(kept->Next(*r), errors::ErrNotFoundActor);
  EXPECT_EQ(kept->Deliver(5, Message{1, 10, Dyn()}), errors::ErrNotFoundActor);
  ref = ContextRef();
  EXPECT_EQ(posts_.load(), before);
  kept->releaseWait();
}

TEST_F(ActorTest, RepliesToAnActorsPushComeBackToIt) {
  node_->router().AddRouteHandler(20, [](Context& ctx) {
    EXPECT_EQ(ctx.GID(), "");
    EXPECT_EQ(ctx.NID(), "n1");
    EXPECT_FALSE(ctx.Response(Dyn(std::string("pong"))));
  });
  node_->StartLoopForTest();
  std::promise<std::string> reply;
  auto a = Spawn("room", "1", {20}, [&](Context& ctx) {
    EXPECT_EQ(ctx.GID(), "");
    Dyn v;
    EXPECT_FALSE(ctx.Parse(&v));
    reply.set_value(v.AsString());
    // A reply to a delivered message goes nowhere: no gate, no actor, this node.
    EXPECT_FALSE(ctx.Reply(Message{1, 20, Dyn()}));
  });
  ASSERT_FALSE(a->Push(5, Message{1, 20, Dyn(std::string("ping"))}));
  EXPECT_EQ(reply.get_future().get(), "pong");
  EXPECT_TRUE(proxy_->Sends().empty());
}

// After the node's queues closed, a push from an actor has nowhere to go, and says so.
TEST_F(ActorTest, APushTheNodeCannotQueueFails) {
  auto a = Spawn("room", "1");  // shut: holds no unit, so the close does not wait for it
  node_->StartLoopForTest();
  Stop();
  EXPECT_EQ(a->Push(5, Message{1, 20, Dyn(std::string("ping"))}), errors::ErrServerClosed);
  a->Destroy();
}

// Work queued before a destroy still runs: functions run (so callers waiting on them are
// answered) and contexts are recycled through the missing-handler path, each once.
TEST_F(ActorTest, WhatWasQueuedBeforeADestroyIsFinishedOnce) {
  node_->StartLoopForTest();
  testenv::Gate hold;
  std::atomic<int> ran{0};
  auto a = Spawn("room", "1", {20});
  ASSERT_TRUE(a->InvokeWithTimeout([&] { hold.Wait(); }, {}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->InvokeWithTimeout([&] { ++ran; }, {}));
  int64_t before = Returned();
  ASSERT_FALSE(a->Deliver(5, Message{1, 20, Dyn()}));
  EXPECT_TRUE(a->Destroy());
  hold.Open();
  EXPECT_TRUE(Eventually([&] { return ran == 3 && Returned() == before + 1; }));
  EXPECT_TRUE(Contains(logs_.Messages("warn"), "actor route handler missing"));
}

TEST_F(ActorTest, EventsReachEveryDispatchingActorWholeAndGoBackOnce) {
  std::atomic<int> seen{0};
  node_->eventHandlers().AddEventHandler(Event::Disconnect,
                                         [](Context& ctx) { EXPECT_FALSE(ctx.Next()); });
  node_->StartLoopForTest();
  constexpr int kActors = 8;
  std::vector<std::shared_ptr<Actor>> actors;
  for (int i = 0; i < kActors; ++i) {
    auto [a, err] = node_->GetProxy().Spawn(
        [&](Actor& a, const std::vector<std::any>&) {
          a.AddEventHandler(Event::Disconnect, [&](Context& ctx) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (ctx.Event() == Event::Disconnect && ctx.UID() == 77 && ctx.GID() == "g1" &&
                ctx.CID() == 3) {
              ++seen;
            }
          });
          return std::make_shared<BaseProcessor>();
        },
        {WithActorKind("k"), WithActorID(std::to_string(i))});
    ASSERT_FALSE(err);
    actors.push_back(a);
  }
  int64_t before = Returned();
  ASSERT_FALSE(node_->TriggerEvent({}, "g1", 3, 77, Event::Disconnect));
  ASSERT_TRUE(Eventually([&] { return seen.load() == kActors; }));
  EXPECT_TRUE(Eventually([&] { return Returned() == before + 1; }));
}

TEST_F(ActorTest, TimersOfActorsRunThereAndNeverTouchTheNodesCount) {
  node_->StartLoopForTest();
  auto a = Spawn("k", "1");
  int64_t count = node_->WaitCount();
  std::promise<void> invoked, called;
  Timer t1 = a->AfterInvoke(std::chrono::milliseconds(1), [&] { invoked.set_value(); });
  Timer t2 = a->AfterFunc(std::chrono::milliseconds(1), [&] { called.set_value(); });
  Timer t3 = a->AfterInvoke(std::chrono::hours(1), [] {});
  EXPECT_EQ(node_->WaitCount(), count);
  invoked.get_future().get();
  called.get_future().get();
  EXPECT_TRUE(t3.Stop());
  EXPECT_EQ(node_->WaitCount(), count);
}

TEST_F(ActorTest, ManyIdleActorsHoldNoQueues) {
  node_->StartLoopForTest();
  constexpr int kN = 10000;
  for (int i = 0; i < kN; ++i) ASSERT_TRUE(Spawn("idle", std::to_string(i)));
  EXPECT_EQ(node_->scheduler().Size(), static_cast<size_t>(kN));
  EXPECT_EQ(node_->WaitCount(), kN);
  for (int i = 0; i < kN; ++i) ASSERT_TRUE(node_->GetProxy().Kill("idle", std::to_string(i)));
  EXPECT_EQ(node_->WaitCount(), 0);
}

}  // namespace
}  // namespace tarn::cluster::node
