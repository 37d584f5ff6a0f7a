#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarn/cluster/node/testing_test.h"
#include "tarn/internal/transporter/internal/io/io.h"
#include "testing/support/gate.h"

namespace tarn::cluster::node {
namespace {

using testing::Contains;
using testing::Eventually;

class RouterTest : public testing::NodeFixture {
 protected:
  // Counts post-route handler runs (once per recycled request).
  void CountPosts() {
    node_->router().SetPostRouteHandler([this](Context&) { ++posts_; });
  }
  // Delivers a request from gate g1 and waits until its record went back to the pool.
  void RunRequest(int32_t route, int64_t uid = 5, const std::string& gid = "g1",
                  const std::string& nid = "", const std::string& pid = "") {
    int64_t before = Returned();
    node_->deliver(gid, nid, pid, 11, uid, 3, route, {});
    ASSERT_TRUE(Eventually([&] { return Returned() == before + 1; }));
  }
  std::atomic<int> posts_{0};
};

TEST_F(RouterTest, DeferredStepsRunHeadFirstAfterTheHandler) {
  std::vector<std::string> order;
  node_->router().AddRouteHandler(1, [&](Context& ctx) {
    ctx.Defer([&] { order.push_back("a"); });
    ctx.Defer([&] { order.push_back("b"); });
    ctx.Defer([&] { order.push_back("c"); }, true);
    ctx.Defer([&] { order.push_back("d"); }, true);
    order.push_back("handler");
  });
  CountPosts();
  node_->StartLoopForTest();
  RunRequest(1);
  EXPECT_EQ(order, (std::vector<std::string>{"handler", "b", "a", "c", "d"}));
  EXPECT_EQ(posts_.load(), 1);
}

TEST_F(RouterTest, TaskTakesOverTheRequestAndFinishesItOnce) {
  std::vector<std::string> order;
  std::mutex mu;
  auto add = [&](std::string s) {
    std::lock_guard l(mu);
    order.push_back(std::move(s));
  };
  node_->router().AddRouteHandler(1, [&](Context& ctx) {
    ctx.Defer([&] { add("dropped"); });
    ctx.Task([&](Context& c) {
      c.Defer([&] { add("deferred-in-task"); });
      add("task");
    });
    add("handler");
  });
  CountPosts();
  node_->StartLoopForTest();
  int64_t before = Returned();
  RunRequest(1);
  EXPECT_EQ(Returned(), before + 1);  // exactly once
  EXPECT_EQ(posts_.load(), 1);
  std::lock_guard l(mu);
  EXPECT_EQ(std::count(order.begin(), order.end(), "dropped"), 0);
  auto task = std::find(order.begin(), order.end(), "task");
  auto deferred = std::find(order.begin(), order.end(), "deferred-in-task");
  ASSERT_NE(task, order.end());
  EXPECT_EQ(deferred, task + 1);
  EXPECT_TRUE(Eventually([&] { return node_->WaitCount() == 0; }));
}

TEST_F(RouterTest, MiddlewareChains) {
  std::vector<std::string> order;
  struct Case {
    std::string name;
    std::vector<MiddlewareHandler> mws;
    std::vector<std::string> want;
  };
  auto mw = [&](std::string name, int skip) -> MiddlewareHandler {
    return [&order, name, skip](Middleware& m, Context& ctx) {
      order.push_back(name);
      if (skip > 0) m.Skip(ctx, skip);
    };
  };
  std::vector<Case> cases = {
      {"next", {mw("m1", 1), mw("m2", 1)}, {"m1", "m2", "h"}},
      {"stop", {mw("m1", 0), mw("m2", 1)}, {"m1"}},
      {"skip two", {mw("m1", 2), mw("m2", 1), mw("m3", 1)}, {"m1", "m3", "h"}},
  };
  int32_t route = 100;
  for (auto& c : cases) {
    RouteOptions o;
    o.Middlewares = c.mws;
    node_->router().AddRouteHandler(
        route++, [&](Context&) { order.push_back("h"); }, o);
  }
  CountPosts();
  node_->StartLoopForTest();
  route = 100;
  for (auto& c : cases) {
    order.clear();
    int before = posts_.load();
    RunRequest(route++);
    EXPECT_EQ(order, c.want) << c.name;
    EXPECT_EQ(posts_.load(), before + 1) << c.name;  // recycled once
  }
}

// A middleware may hand the request to a task and continue the chain from there, after the loop
// has gone on to other requests with chains of their own.
TEST_F(RouterTest, AChainContinuedFromATaskKeepsItsOwnCursor) {
  std::mutex mu;
  std::vector<std::string> order;
  auto add = [&](std::string s) {
    std::lock_guard l(mu);
    order.push_back(std::move(s));
  };
  testenv::Gate later;
  RouteOptions viaTask;
  viaTask.Middlewares = {[&](Middleware& m, Context& ctx) {
    add("task-mw");
    ctx.Task([&m, &later](Context& c) {
      later.Wait();
      m.Next(c);
    });
  }};
  node_->router().AddRouteHandler(
      1, [&](Context&) { add("h1"); }, viaTask);
  RouteOptions two;
  two.Middlewares = {[&](Middleware& m, Context& c) { m.Next(c); },
                     [&](Middleware& m, Context& c) { m.Next(c); }};
  node_->router().AddRouteHandler(
      2, [&](Context&) { add("h2"); }, two);
  CountPosts();
  node_->StartLoopForTest();
  int64_t before = Returned();
  node_->deliver("g1", "", "", 11, 5, 3, 1, {});
  RunRequest(2);  // runs its own chain on the loop while the first waits in its task
  later.Open();
  ASSERT_TRUE(Eventually([&] { return Returned() == before + 2; }));
  std::lock_guard l(mu);
  EXPECT_EQ(std::count(order.begin(), order.end(), "h1"), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), "h2"), 1);
  EXPECT_EQ(posts_.load(), 2);
}

TEST_F(RouterTest, GroupsGiveTheirMiddlewaresToLaterRoutesOnly) {
  std::vector<std::string> order;
  auto g = node_->router().Group({[&](RouterGroup& g) {
    g.AddRouteHandler(1, [&](Context&) { order.push_back("h1"); });
    g.Middleware([&](Middleware& m, Context& c) {
      order.push_back("g");
      m.Next(c);
    });
    RouteOptions o;
    o.Middlewares = {[&](Middleware& m, Context& c) {
      order.push_back("own");
      m.Next(c);
    }};
    g.AddRouteHandler(
        2, [&](Context&) { order.push_back("h2"); }, o);
  }});
  node_->StartLoopForTest();
  RunRequest(1);
  RunRequest(2);
  EXPECT_EQ(order, (std::vector<std::string>{"h1", "g", "own", "h2"}));
}

TEST_F(RouterTest, UnknownRoutesAreRecycledWithAWarningAndDefaultsCatchTheRest) {
  CountPosts();
  node_->StartLoopForTest();
  RunRequest(42);
  EXPECT_EQ(posts_.load(), 1);
  EXPECT_TRUE(Contains(logs_.Messages("warn"),
                       "message routing does not register handler function, route: 42"));
}

TEST_F(RouterTest, TablesChangeOnlyWhileShut) {
  std::vector<std::string> got;
  node_->router().AddRouteHandler(1, [&](Context&) { got.push_back("first"); });
  node_->router().AddRouteHandler(1, [&](Context&) { got.push_back("second"); });
  node_->StartLoopForTest();
  node_->router().AddRouteHandler(1, [&](Context&) { got.push_back("late"); });
  node_->router().SetDefaultRouteHandler([&](Context&) { got.push_back("default"); });
  node_->eventHandlers().AddEventHandler(Event::Connect, [](Context&) {});
  RunRequest(1);
  RunRequest(2);
  EXPECT_EQ(got, (std::vector<std::string>{"second"}));
  auto warns = logs_.Messages("warn");
  EXPECT_TRUE(Contains(warns, "the node server is working, can't add route handler"));
  EXPECT_TRUE(Contains(warns, "the node server is working, can't set default route handler"));
  EXPECT_TRUE(Contains(warns, "the node server is working, can't add Event handler"));
  EXPECT_EQ(node_->eventHandlers().Find(Event::Connect), nullptr);
}

TEST_F(RouterTest, RepliesGoBackWhereTheRequestCameFrom) {
  std::atomic<int> errs{0};
  Error last;
  node_->router().AddRouteHandler(
      1, [&](Context& ctx) { last = ctx.Response(Dyn(std::string("ok"))); });
  node_->StartLoopForTest();

  RunRequest(1, 5, "g1");      // a gate: pushed to the connection
  RunRequest(1, 5, "", "n2");  // a peer node: delivered back to it
  RunRequest(1, 5, "", "n1");  // this node, no gate, no actor: nothing sent
  EXPECT_FALSE(last);
  RunRequest(1, 5, "", "");  // nowhere
  EXPECT_TRUE(errors::Is(last, errors::ErrIllegalOperation));
  RunRequest(1, 5, "", "n1", "kind/none");  // an actor that is gone: nothing sent
  EXPECT_FALSE(last);

  auto sends = proxy_->Sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].op, "push");
  EXPECT_EQ(sends[0].id, "g1");
  EXPECT_EQ(sends[0].kind, session::Kind::Conn);
  EXPECT_EQ(sends[0].target, 11);
  EXPECT_EQ(sends[0].seq, 3);
  EXPECT_EQ(sends[0].route, 1);
  EXPECT_EQ(sends[1].op, "deliver");
  EXPECT_EQ(sends[1].id, "n2");
  EXPECT_EQ(sends[1].target, 5);
  (void)errs;
}

TEST_F(RouterTest, ParseDecodesTheBodyAndLeavesTargetsAloneWhenEmpty) {
  node_->router().AddRouteHandler(1, [&](Context& ctx) {
    Dyn v(std::string("untouched"));
    EXPECT_FALSE(ctx.Parse(&v));
    EXPECT_EQ(v.AsString(), "untouched");
  });
  std::promise<Dyn> parsed;
  node_->router().AddRouteHandler(2, [&](Context& ctx) {
    Dyn v;
    EXPECT_FALSE(ctx.Parse(&v));
    parsed.set_value(v);
  });
  node_->StartLoopForTest();
  RunRequest(1);
  EXPECT_FALSE(node_->DeliverPacket({}, "g1", "", 1, 0, Packet(2, 1, R"({"a":1})")));
  Dyn v = parsed.get_future().get();
  EXPECT_EQ(v.kind(), tarn::Kind::Map);
}

TEST_F(RouterTest, ACloneReachesTheSameGateConnectionLater) {
  ContextRef kept;
  node_->router().AddRouteHandler(1, [&](Context& ctx) { kept = ctx.Clone(); });
  node_->StartLoopForTest();
  RunRequest(1, 9, "g7");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->Reply(Message{1, 1, Dyn()}));
  auto sends = proxy_->Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].id, "g7");
  EXPECT_EQ(sends[0].target, 11);
  EXPECT_EQ(kept->UID(), 9);
}

class DeliverTest : public testing::NodeFixture {};

TEST_F(DeliverTest, ALentBodyIsCopiedForTheRequestAndForItsClone) {
  std::promise<Dyn> parsed;
  ContextRef kept;
  node_->router().AddRouteHandler(2, [&](Context& ctx) {
    Dyn v;
    EXPECT_FALSE(ctx.Parse(&v));
    if (!kept) {
      kept = ctx.Clone();
      parsed.set_value(v);
    }
  });
  // The caller lends the bytes for the call only and writes over them at once; the loop has not
  // started yet, so the request runs only after that.
  int64_t start = Returned();
  SharedBytes first = Packet(2, 1, R"({"a":"one"})");
  std::vector<uint8_t> lent(first.bytes.begin(), first.bytes.end());
  ASSERT_FALSE(node_->DeliverPacket({}, "g1", "", 1, 0, {nullptr, lent}));
  std::fill(lent.begin(), lent.end(), uint8_t{'x'});
  node_->StartLoopForTest();
  Dyn v = parsed.get_future().get();
  ASSERT_EQ(v.kind(), tarn::Kind::Map);
  ASSERT_TRUE(v.AsMap().Find("a"));
  EXPECT_EQ(v.AsMap().Find("a")->AsString(), "one");
  // The record goes back to its pool and carries the next body; the clone keeps its own.
  ASSERT_TRUE(Eventually([&] { return Returned() == start + 1; }));
  SharedBytes second = Packet(2, 2, R"({"a":"two","b":"longer than the first"})");
  std::vector<uint8_t> next(second.bytes.begin(), second.bytes.end());
  ASSERT_FALSE(node_->DeliverPacket({}, "g1", "", 1, 0, {nullptr, next}));
  ASSERT_TRUE(Eventually([&] { return Returned() == start + 2; }));
  Dyn again;
  EXPECT_FALSE(kept->Parse(&again));
  ASSERT_TRUE(again.AsMap().Find("a"));
  EXPECT_EQ(again.AsMap().Find("a")->AsString(), "one");
}

TEST_F(DeliverTest, RouteFlagsDecideWhatIsQueued) {
  std::atomic<int> handled{0};
  auto h = [&](Context&) { ++handled; };
  node_->router().AddRouteHandler(1, h);
  node_->router().AddRouteHandler(2, h, {.Internal = true});
  node_->router().AddRouteHandler(3, h, {.Stateful = true});
  node_->router().AddRouteHandler(4, h, {.Authorized = true});
  node_->StartLoopForTest();
  proxy_->boundTo = "n9";

  struct Case {
    std::string name;
    int32_t route;
    std::string gid, nid;
    int64_t uid;
    Error want;
    bool queued;
  };
  std::vector<Case> cases = {
      {"plain", 1, "g1", "", 5, nullptr, true},
      {"unknown route dropped", 50, "g1", "", 5, nullptr, false},
      {"internal from a gate", 2, "g1", "", 5, errors::ErrIllegalRequest, false},
      {"internal from a node", 2, "", "n2", 5, nullptr, true},
      {"stateful without user", 3, "g1", "", 0, errors::ErrInvalidArgument, false},
      {"stateful bound elsewhere", 3, "g1", "", 5, errors::ErrNotFoundSession, false},
      {"authorized without user", 4, "g1", "", 0, errors::ErrIllegalRequest, false},
      {"authorized with user", 4, "g1", "", 5, nullptr, true},
  };
  for (const auto& c : cases) {
    int before = handled.load();
    int64_t returned = Returned();
    Error err = node_->DeliverPacket({}, c.gid, c.nid, 1, c.uid, Packet(c.route, 1));
    EXPECT_EQ(err, c.want) << c.name << ": " << err.Text();
    if (c.queued) {
      EXPECT_TRUE(Eventually([&] { return handled.load() == before + 1; })) << c.name;
    }
    EXPECT_TRUE(Eventually([&] { return Returned() == returned + (c.queued ? 1 : 0); }))
        << c.name << " " << Returned() - returned;
    EXPECT_EQ(handled.load(), before + (c.queued ? 1 : 0)) << c.name;
  }
  proxy_->boundTo = "n1";
  Error bound = node_->DeliverPacket({}, "g1", "", 1, 5, Packet(3, 1));
  EXPECT_FALSE(bound) << bound.Text();
  EXPECT_TRUE(Eventually([&] { return handled.load() == 4; }));
  // A frame that is no client packet is refused.
  uint8_t junk[] = {0, 0, 0, 200, 0};
  EXPECT_TRUE(node_->DeliverPacket({}, "g1", "", 1, 5, {nullptr, junk}));
}

// A link handler thread holds the requests of a run of frames and queues them together, at most
// a loop batch at a time. Every request still arrives in order, past a full queue too.
TEST_F(DeliverTest, ARunOfFramesQueuesEveryRequestInOrderPastAFullQueue) {
  std::mutex mu;
  std::vector<int32_t> seqs;
  node_->router().AddRouteHandler(2, [&](Context& ctx) {
    std::lock_guard l(mu);
    seqs.push_back(ctx.Seq());
  });
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  node_->GetProxy().Invoke([gate] { gate.wait(); });
  node_->StartLoopForTest();
  // 100 places left in the request queue (10240) for a run of 300.
  constexpr int kFill = 10240 - 100, kRun = 300;
  for (int i = 0; i < kFill; ++i) ASSERT_TRUE(node_->deliver("g1", "", "", 1, 0, i, 2, {}));
  std::thread handler([&] {
    transporter::io::Run run;
    for (int i = 0; i < kRun; ++i) {
      EXPECT_FALSE(node_->DeliverPacket({}, "g1", "", 1, 0, Packet(2, kFill + i)));
    }
  });
  release.set_value();
  handler.join();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return seqs.size() == size_t{kFill + kRun};
  }));
  std::lock_guard l(mu);
  for (int i = 0; i < kFill + kRun; ++i) ASSERT_EQ(seqs[static_cast<size_t>(i)], i);
}

// What a run holds is queued before anything on its thread may block: a stateful route's lookup
// and an event.
TEST_F(DeliverTest, ARunHoldsNothingWhileItsThreadWaits) {
  std::atomic<int> handled{0};
  node_->router().AddRouteHandler(2, [&](Context&) { ++handled; });
  node_->router().AddRouteHandler(3, [&](Context&) { ++handled; }, {.Stateful = true});
  std::atomic<int> atEvent{-1};
  node_->eventHandlers().AddEventHandler(Event::Connect,
                                         [&](Context&) { atEvent = handled.load(); });
  proxy_->boundTo = "n1";
  std::atomic<bool> seenBeforeAsk{false};
  proxy_->asking = [&] { seenBeforeAsk = Eventually([&] { return handled.load() == 1; }); };
  node_->StartLoopForTest();
  std::thread handler([&] {
    transporter::io::Run run;
    EXPECT_FALSE(node_->DeliverPacket({}, "g1", "", 1, 5, Packet(2, 1)));
    EXPECT_FALSE(node_->DeliverPacket({}, "g1", "", 1, 5, Packet(3, 2)));
    EXPECT_FALSE(node_->TriggerEvent({}, "g1", 1, 5, Event::Connect));
    // Still inside the run: the event queued the request before it.
    EXPECT_TRUE(Eventually([&] { return handled.load() == 2; }));
  });
  handler.join();
  EXPECT_TRUE(seenBeforeAsk.load());
  EXPECT_TRUE(Eventually([&] { return atEvent.load() >= 0; }));
}

TEST_F(DeliverTest, ARunOfFramesIntoAClosedNodeDropsEachWithAWarning) {
  node_->router().AddRouteHandler(2, [](Context&) {});
  node_->StartLoopForTest();
  Stop();
  int64_t before = Returned();
  std::thread handler([&] {
    transporter::io::Run run;
    for (int i = 0; i < 3; ++i)
      EXPECT_FALSE(node_->DeliverPacket({}, "g1", "", 1, 0, Packet(2, i)));
  });
  handler.join();
  EXPECT_EQ(Returned(), before + 3);
  int dropped = 0;
  for (const auto& w : logs_.Messages("warn"))
    dropped += w.find("request dropped") != std::string::npos;
  EXPECT_EQ(dropped, 3);
}

// Within a run a handler thread takes its records from the pool a few at a time and keeps the
// rest for the run's next frames. Several threads at once, runs of one frame and long ones:
// every request arrives once with its own fields, each use goes back once, and what a run kept
// unused goes back to the pool when the run ends (node destruction frees it; asan sees a leak).
TEST_F(DeliverTest, RunsOnManyThreadsHandEachRecordToOneRequestAndKeepNoneAfterTheRun) {
  std::mutex mu;
  std::set<std::pair<int64_t, int32_t>> seen;  // (uid: the thread, seq)
  int doubles = 0;
  node_->router().AddRouteHandler(2, [&](Context& ctx) {
    std::lock_guard l(mu);
    if (!seen.emplace(ctx.UID(), ctx.Seq()).second) ++doubles;
  });
  node_->StartLoopForTest();
  constexpr int kThreads = 4, kRounds = 30;
  const int runs[] = {1, 2, 3, 5, 17, 40, 200};
  int each = 0;
  for (int n : runs) each += n;
  int64_t before = Returned();
  std::vector<std::thread> ts;
  for (int t = 1; t <= kThreads; ++t) {
    ts.emplace_back([&, t] {
      int32_t seq = 0;
      for (int round = 0; round < kRounds; ++round) {
        for (int n : runs) {
          transporter::io::Run run;
          for (int i = 0; i < n; ++i) {
            EXPECT_FALSE(node_->DeliverPacket({}, "g1", "", 1, t, Packet(2, seq++)));
          }
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  const int64_t total = int64_t{kThreads} * kRounds * each;
  ASSERT_TRUE(Eventually([&] { return Returned() == before + total; }));
  std::lock_guard l(mu);
  EXPECT_EQ(doubles, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(total));
  EXPECT_EQ(Returned(), before + total);  // nothing counted twice, nor the unused spares
}

// Records a run took ahead but did not use are back in the pool once the run is over, also when
// its thread ends right after; a give-back of one unused counts as no use.
TEST_F(DeliverTest, ARunGivesBackTheRecordsItTookAheadWhenItEnds) {
  node_->router().AddRouteHandler(2, [](Context&) {});
  // Made while the loop has not started, the first requests are as many records.
  constexpr int kFree = 64;
  int64_t before = Returned();
  for (int i = 0; i < kFree; ++i) ASSERT_TRUE(node_->deliver("g1", "", "", 1, 0, i, 2, {}));
  node_->StartLoopForTest();
  ASSERT_TRUE(Eventually([&] { return Returned() == before + kFree; }));
  auto drainPool = [&] {  // takes every free request out, gives them back, counts them
    std::vector<internal::Request*> all(kFree + 1);
    size_t n = 0;
    while (size_t got = node_->pool().TakeSpareRequests(all.data() + n, all.size() - n)) n += got;
    for (size_t i = 0; i < n; ++i) node_->pool().PutUnused(all[i]);
    return n;
  };
  ASSERT_EQ(drainPool(), size_t{kFree});
  for (int frames : {1, 2, 5, 9, 30}) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> holding;  // the loop holds the used ones out of the pool
    node_->GetProxy().Invoke([gate, &holding] {
      holding.set_value();
      gate.wait();
    });
    holding.get_future().get();
    int64_t mark = Returned();
    std::thread handler([&] {
      transporter::io::Run run;
      for (int i = 0; i < frames; ++i) {
        EXPECT_FALSE(node_->DeliverPacket({}, "g1", "", 1, 0, Packet(2, i)));
      }
    });
    handler.join();
    EXPECT_EQ(drainPool(), size_t{kFree} - static_cast<size_t>(frames)) << frames;
    EXPECT_EQ(Returned(), mark) << frames;
    release.set_value();
    ASSERT_TRUE(Eventually([&] { return Returned() == mark + frames; })) << frames;
    EXPECT_EQ(drainPool(), size_t{kFree}) << frames;
  }
}

class EventTest : public testing::NodeFixture {};

TEST_F(EventTest, EventsRunTheirHandlerAndRecycleSilentlyWithout) {
  std::promise<void> seen;
  node_->eventHandlers().AddEventHandler(Event::Disconnect, [&](Context& ctx) {
    EXPECT_EQ(ctx.Kind(), Kind::Event);
    EXPECT_EQ(ctx.Event(), Event::Disconnect);
    EXPECT_EQ(ctx.NID(), "");
    int dummy = 0;
    (void)dummy;
    Dyn v;
    Error perr = ctx.Parse(&v);
    EXPECT_TRUE(errors::Is(perr, errors::ErrIllegalOperation));
    EXPECT_EQ(perr.Text(), "illegal operation");
    EXPECT_TRUE(errors::Is(ctx.Response(Dyn()), errors::ErrIllegalOperation));
    ContextRef c = ctx.Clone();
    EXPECT_EQ(c->Event(), Event::Disconnect);
    EXPECT_EQ(c->Kind(), Kind::Event);
    EXPECT_FALSE(ctx.Reply(Message{1, 2, Dyn()}));
    seen.set_value();
  });
  node_->StartLoopForTest();
  int64_t before = Returned();
  EXPECT_FALSE(node_->TriggerEvent({}, "g1", 4, 0, Event::Disconnect));
  seen.get_future().get();
  EXPECT_FALSE(node_->TriggerEvent({}, "g1", 4, 8, Event::Connect));  // no handler
  ASSERT_TRUE(Eventually([&] { return Returned() == before + 2; }));
  EXPECT_TRUE(logs_.Messages("warn").empty());
  auto sends = proxy_->Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].kind, session::Kind::Conn);
  EXPECT_EQ(sends[0].target, 4);
}

TEST_F(EventTest, AReplyToAnEventWithAUserGoesToTheUser) {
  std::promise<void> seen;
  node_->eventHandlers().AddEventHandler(Event::Connect, [&](Context& ctx) {
    EXPECT_FALSE(ctx.Reply(Message{1, 2, Dyn()}));
    seen.set_value();
  });
  node_->StartLoopForTest();
  ASSERT_FALSE(node_->TriggerEvent({}, "g1", 4, 8, Event::Connect));
  seen.get_future().get();
  auto sends = proxy_->Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].kind, session::Kind::User);
  EXPECT_EQ(sends[0].target, 8);
}

}  // namespace
}  // namespace tarn::cluster::node
