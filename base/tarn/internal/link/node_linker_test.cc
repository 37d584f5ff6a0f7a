/*
 * Drives NodeLinker against a live Redis locator, while a recording builder takes the place of the
 * peers and notes each call in net_. SetUp gives each test its own key prefix, and Make builds the
 * linker over four fixed nodes. The tests then bind, deliver or trigger, and check the outcome in
 * net_, in the linker's cache or directly in Redis.
 */
#include "tarn/internal/link/node_linker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tarn/core/redis/testing.h"
#include "tarn/errors/errors.h"
#include "tarn/internal/link/linker_testing.h"
#include "tarn/locate/redis/redis.h"
#include "testing/support/eventually.h"
#include "testing/support/services.h"

// Argument records are written with designated initializers that name only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarn::link {
namespace {

using namespace std::chrono_literals;
using testing::Net;
using testing::Op;
namespace rt = tarn::redis::testing;

// kHangOnly + 10, which is 32, is also in use: the stateless route that only the hang node
// declares. New ids must avoid it.
constexpr int32_t kStateful = 20, kStateless = 21, kHangOnly = 22, kInternal = 23;

// The alias "battle" is the name under which the tests bind users, since Deliver locates them by
// the route's group. The endpoint makes the node's address id:1, the same string as Peer(id).
registry::InstancePtr Node(const std::string& id, const std::string& state,
                           std::vector<registry::Route> routes,
                           std::vector<cluster::Event> events = {}) {
  auto ins = std::make_shared<registry::ServiceInstance>();
  ins->ID = id;
  ins->Name = "node";
  ins->Kind = "node";
  ins->Alias = "battle";
  ins->State = state;
  ins->Routes = std::move(routes);
  ins->Events = std::move(events);
  ins->Endpoint = "drpc://" + id + ":1?is_secure=false";
  return ins;
}
// The key under which net_ holds a node's state and failure, and the peer named in its recorded
// ops.
std::string Peer(const std::string& id) { return id + ":1"; }

using testenv::Eventually;

DeliverBuffer Raw(std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class NodeLinkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARN_REQUIRE_SERVICE(!rt::Addr().empty(), "TARN_TEST_REDIS_ADDR");
    static int run = 0;
    // Process id, counter and test name together keep concurrent runs and successive tests from
    // seeing each other's bindings on a shared Redis.
    prefix_ = "tarn-linker-" + std::to_string(::getpid()) + "-" + std::to_string(++run) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    locator_ = locate::redis::NewLocator(
        {locate::redis::WithAddrs({rt::Addr()}), locate::redis::WithPrefix(prefix_)});
    Make(cluster::Kind::Node);
  }
  // Can be called again within a test to change the kind: the old linker is destroyed first, and
  // the new one starts with an empty cache but the same locator.
  void Make(cluster::Kind kind) {
    linker_.reset();
    auto opts = std::make_shared<Options>();
    opts->InsID = "self";
    opts->InsKind = kind;
    opts->Locator = locator_;
    linker_ = std::make_unique<NodeLinker>(stop_.get_token(), opts,
                                           std::make_shared<testing::RecordingNodeBuilder>(net_));
    const registry::Route stateful{.ID = kStateful, .Stateful = true};
    const registry::Route stateless{.ID = kStateless};
    const registry::Route internal{.ID = kInternal, .Internal = true};
    // Cases depend on this table: only c declares the internal route, only h is in hang and has
    // the two hang routes, and b is the one node that does not listen for Connect.
    linker_->Dispatcher().ReplaceServices({
        Node("c", "work", {stateful, stateless, internal}, {cluster::Event::Connect}),
        Node("a", "work", {stateful, stateless}, {cluster::Event::Connect}),
        Node("h", "hang", {stateful, {.ID = kHangOnly, .Stateful = true}, {.ID = kHangOnly + 10}},
             {cluster::Event::Connect}),
        Node("b", "work", {stateful, stateless}, {cluster::Event::Disconnect}),
    });
  }
  // Changes what the peer answers when asked for its state; the dispatcher's record of the node
  // stays as Make set it.
  void SetState(const std::string& id, cluster::State s) {
    std::lock_guard l(net_.mu);
    net_.state[Peer(id)] = s;
  }
  // The peers that got a delivery.
  std::vector<std::string> Delivered() {
    std::vector<std::string> out;
    // Only deliveries count here, since choosing a target can involve other calls to peers.
    for (const auto& op : net_.Ops())
      if (op.op == "deliver") out.push_back(op.peer);
    return out;
  }

  // Members go in reverse order, so linker_ is destroyed before the locator and the net_ its
  // builder refers to.
  std::stop_source stop_;
  std::stop_token ctx_;
  std::string prefix_;
  Net net_;
  std::shared_ptr<locate::Locator> locator_;
  std::unique_ptr<NodeLinker> linker_;
};

using Strings = std::vector<std::string>;

// The modulo choice runs over the work nodes sorted by id, a, b, c: user 7 gives 7 % 3 = 1, so b,
// and user 9 gives 0, so a. The cases share one linker and bindings last from case to case, which
// is why users 8 and 9 are each bound in one case only and 5 and 7 stay unbound.
TEST_F(NodeLinkerTest, DeliverChoosesTheTarget) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    DeliverArgs args;
    Error want;
    Strings to;  // peers that got the delivery
  };
  const Case cases[] = {
      {"modulo when the user has no node: 7 of a, b, c goes to b",
       [] {},
       {.UID = 7, .Route = kStateful},
       nullptr,
       {Peer("b")}},
      {"located node at work",
       [&] { ASSERT_FALSE(linker_->Bind(ctx_, 8, "battle", "c")); },
       {.UID = 8, .Route = kStateful},
       nullptr,
       {Peer("c")}},
      {"located node answers hang: the modulo target",
       [&] {
         // h is bound both in Redis and in the cache, so the location is found and only the state
         // it answers turns the delivery away.
         ASSERT_FALSE(linker_->Bind(ctx_, 9, "battle", "h"));
         SetState("h", cluster::State::Hang);
       },
       {.UID = 9, .Route = kStateful},
       nullptr,
       {Peer("a")}},
      {"given node id: straight there",
       [] {},
       {.NID = "h", .UID = 7, .Route = 999},
       nullptr,
       {Peer("h")}},
      {"given node id unknown", [] {}, {.NID = "zz", .UID = 7}, errors::ErrNotFoundEndpoint, {}},
      {"user 0 on a stateful route",
       [] {},
       {.UID = 0, .Route = kStateful},
       errors::ErrIllegalRequest,
       {}},
      {"route no node declares", [] {}, {.UID = 5, .Route = 404}, errors::ErrNotFoundRoute, {}},
      {"no location, stateful route with only hang nodes: dropped as success",
       [] {},
       {.UID = 5, .Route = kHangOnly},
       nullptr,
       {}},
      {"stateless route with only hang nodes",
       [] {},
       {.UID = 5, .Route = kHangOnly + 10},
       errors::ErrNotFoundEndpoint,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net_.Clear();
    c.setup();
    // Cleared again so that nothing recorded during setup is taken for part of the delivery.
    net_.Clear();
    // Copied because the case is const and Deliver consumes its arguments.
    DeliverArgs args = c.args;
    args.Buffer = Raw("pkt");
    EXPECT_EQ(linker_->Deliver(ctx_, std::move(args)), c.want);
    EXPECT_EQ(Delivered(), c.to);
  }
  // What travels: cid, uid and the bytes as given.
  net_.Clear();
  ASSERT_FALSE(linker_->Deliver(ctx_, {.NID = "a", .CID = 3, .UID = 4, .Buffer = Raw("xyz")}));
  EXPECT_THAT(net_.Ops(), ::testing::ElementsAre(Op{Peer("a"), "deliver", 0, {3, 4}, "xyz"}));
}

// Covers a buffer left unset, a null message and a dynamic integer. The target is a known node
// throughout, so the message alone causes the refusal.
TEST_F(NodeLinkerTest, DeliverRefusesMissingAndUnsupportedMessages) {
  EXPECT_EQ(linker_->Deliver(ctx_, {.NID = "a"}), errors::ErrInvalidMessage);
  EXPECT_EQ(linker_->Deliver(ctx_, {.NID = "a", .Buffer = cluster::MessagePtr()}),
            errors::ErrInvalidMessage);
  EXPECT_EQ(linker_->Deliver(ctx_, {.NID = "a", .Buffer = Dyn(int64_t{5})}),
            errors::ErrInvalidMessage);
  // Refused before any peer was called, not merely reported as failed.
  EXPECT_THAT(net_.Ops(), ::testing::IsEmpty());
  ASSERT_FALSE(linker_->Deliver(ctx_, {.NID = "a", .Buffer = Dyn::ByteSeq({'o', 'k'})}));
  EXPECT_THAT(net_.Ops(), ::testing::ElementsAre(Op{Peer("a"), "deliver", 0, {0, 0}, "ok"}));
}

// User 0 is allowed on this route, as it is neither stateful nor authorized, so the linker's kind
// alone decides. It also skips the choice by location, leaving DoRPC to pick c, the only node that
// declares the route.
TEST_F(NodeLinkerTest, InternalRoutesAreRefusedFromAGate) {
  Make(cluster::Kind::Gate);
  EXPECT_EQ(linker_->Deliver(ctx_, {.UID = 0, .Route = kInternal, .Buffer = Raw("x")}),
            errors::ErrIllegalRequest);
  Make(cluster::Kind::Node);
  EXPECT_FALSE(linker_->Deliver(ctx_, {.UID = 0, .Route = kInternal, .Buffer = Raw("x")}));
  EXPECT_EQ(Delivered(), Strings{Peer("c")});
}

TEST_F(NodeLinkerTest, TriggerReachesEveryListenerEvenWhenOneFails) {
  {
    std::lock_guard l(net_.mu);
    // a sits between c and h in the order of calls, so the test shows that a failure neither stops
    // the nodes after it nor hides the error.
    net_.fail[Peer("a")] = errors::ErrConnectionClosed;
  }
  EXPECT_EQ(linker_->Trigger(ctx_, {.Event = cluster::Event::Connect, .CID = 1, .UID = 2}),
            errors::ErrConnectionClosed);
  Strings peers;
  for (const auto& op : net_.Ops()) {
    EXPECT_EQ(op.op, "trigger");
    EXPECT_EQ(op.targets, (std::vector<int64_t>{1, 2}));
    peers.push_back(op.peer);
  }
  // Work instances in list order, then hang.
  EXPECT_EQ(peers, (Strings{Peer("c"), Peer("a"), Peer("h")}));
  // No node in the table listens for Reconnect, so the event itself is unknown.
  EXPECT_EQ(linker_->Trigger(ctx_, {.Event = cluster::Event::Reconnect}), errors::ErrNotFoundEvent);
}

// Bindings made without waiting are cached once made; Close waits for those still in flight.
TEST_F(NodeLinkerTest, AsyncBindingsAreCachedOnceMadeAndCloseWaitsForThem) {
  constexpr int kUsers = 200;
  std::atomic<int> done{0}, failed{0};
  for (int64_t uid = 1; uid <= kUsers; ++uid) {
    // The callbacks capture the counters by reference, so Close has to return before these go out
    // of scope.
    linker_->BindAsync(uid, "battle", "c", [&](Error err) {
      if (err) ++failed;
      ++done;
    });
  }
  // No other waiting is needed: each binding is counted until its callback has returned, so all
  // 200 have been added to done by now.
  linker_->Close();
  EXPECT_EQ(done, kUsers);
  EXPECT_EQ(failed, 0);
  // Samples the first and last user, in the cache, which Close does not clear, and in Redis.
  for (int64_t uid : {1, kUsers}) {
    EXPECT_EQ(linker_->Cached(uid, "battle"), "c") << uid;
    EXPECT_EQ(rt::Cli("HGET " + prefix_ + ":locate:user:" + std::to_string(uid) + ":node battle"),
              "c\n");
  }
}

TEST_F(NodeLinkerTest, BindUnbindAndLocationEvents) {
  ASSERT_FALSE(linker_->Bind(ctx_, 30, "battle", "a"));
  EXPECT_EQ(rt::Cli("HGET " + prefix_ + ":locate:user:30:node battle"), "a\n");
  auto [nid, same, err] = linker_->Ask(ctx_, 30, "battle", "a");
  EXPECT_FALSE(err);
  EXPECT_EQ(nid, "a");
  EXPECT_TRUE(same);
  // Unbind naming another node still asks the locator; the cache entry stays.
  ASSERT_FALSE(linker_->Unbind(ctx_, 30, "battle", "b"));
  EXPECT_EQ(linker_->Cached(30, "battle"), "a");
  ASSERT_FALSE(linker_->Unbind(ctx_, 30, "battle", "a"));
  EXPECT_EQ(linker_->Cached(30, "battle"), "");
  // With the entry gone the linker has to ask Redis, which no longer holds the binding either.
  EXPECT_EQ(linker_->Locate(ctx_, 30, "battle").second, errors::ErrNotFoundUserLocation);

  linker_->WatchUserLocate();
  // The watcher's subscription is sent, not confirmed: wait until Redis counts it.
  ASSERT_TRUE(Eventually([&] {
    return rt::Cli("PUBSUB NUMSUB " + prefix_ + ":locate:cluster:node:event").ends_with("\n1\n");
  }));
  // A second locator on the same prefix plays another process: linker_ has no part in its
  // bindings, so they can reach the cache only as events.
  auto other = locate::redis::NewLocator(
      {locate::redis::WithAddrs({rt::Addr()}), locate::redis::WithPrefix(prefix_)});
  ASSERT_FALSE(other->BindNode(ctx_, 31, "battle", "b"));
  EXPECT_TRUE(Eventually([&] { return linker_->Cached(31, "battle") == "b"; }));
  // An unbinding event that names another node leaves the entry.
  rt::Cli("PUBLISH " + prefix_ + ":locate:cluster:node:event " +
          "'{\"uid\":31,\"type\":4,\"insID\":\"c\",\"insKind\":\"node\",\"insName\":\"battle\"}'");
  ASSERT_FALSE(other->UnbindNode(ctx_, 31, "battle", "b"));
  EXPECT_TRUE(Eventually([&] { return linker_->Cached(31, "battle").empty(); }));
  ASSERT_FALSE(other->BindNode(ctx_, 32, "battle", "b"));
  rt::Cli("PUBLISH " + prefix_ + ":locate:cluster:node:event " +
          "'{\"uid\":32,\"type\":4,\"insID\":\"c\",\"insKind\":\"node\",\"insName\":\"battle\"}'");
  ASSERT_FALSE(other->BindNode(ctx_, 33, "battle", "c"));  // a marker behind the event
  // Events on one channel arrive in the order they were published, so once user 33 is cached the
  // unbinding for user 32 has been handled. Without this marker the next check could pass merely
  // because the event had not arrived yet.
  EXPECT_TRUE(Eventually([&] { return linker_->Cached(33, "battle") == "c"; }));
  EXPECT_EQ(linker_->Cached(32, "battle"), "b");

  auto noLocator = std::make_shared<Options>();
  // Options without a locator: each binding call and lookup has to report that instead of using
  // the null pointer.
  NodeLinker bare(ctx_, noLocator, std::make_shared<testing::RecordingNodeBuilder>(net_));
  EXPECT_EQ(bare.Bind(ctx_, 1, "battle", "a"), errors::ErrNotFoundLocator);
  Error async;
  bare.BindAsync(1, "battle", "a", [&](Error err) { async = err; });
  // Can be read without waiting, since without a locator the callback runs inside BindAsync.
  EXPECT_EQ(async, errors::ErrNotFoundLocator);
  EXPECT_EQ(bare.Unbind(ctx_, 1, "battle", "a"), errors::ErrNotFoundLocator);
  EXPECT_EQ(bare.Locate(ctx_, 1, "battle").second, errors::ErrNotFoundLocator);
}

}  // namespace
}  // namespace tarn::link
