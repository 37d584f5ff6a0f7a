// The node against a real etcd and Redis, with the test gate on both sides of its links: a gate
// that delivers through the node's link server, and the gate the replies are pushed to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarn/cluster/node/node.h"
#include "tarn/cluster/node/testing_test.h"
#include "tarn/core/redis/testing.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/internal/transporter/internal/protocol/protocol.h"
#include "tarn/internal/transporter/internal/testing/listener.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/task/task.h"
#include "tarn/transport/grpc/grpc.h"
#include "testing/link_gate/link_gate.h"
#include "testing/support/log.h"
#include "testing/support/registry.h"
#include "testing/support/relay.h"
#include "testing/support/services.h"

namespace tarn::cluster::node {
namespace {

namespace linkgate = tarn::testing::linkgate;
using namespace std::chrono_literals;
using testing::Eventually;
constexpr uint8_t kPushRoute = 8;  // the link protocol's push

using testenv::PausableRegistry;

class NodeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARN_REQUIRE_SERVICE(!testenv::EtcdAddr().empty(), "TARN_TEST_ETCD_ADDR");
    TARN_REQUIRE_SERVICE(!testenv::RedisAddr().empty(), "TARN_TEST_REDIS_ADDR");
    encoding::Init();
    if (!task::GetPool()) task::SetPool(task::NewPool());
    ns_ = "services-node-" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    registry_ = registry::etcd::NewRegistry(
        {registry::etcd::WithAddrs({testenv::EtcdAddr()}), registry::etcd::WithNamespace(ns_)});
    reads_ = std::make_shared<PausableRegistry>(registry_);
    locator_ = locate::redis::NewLocator(
        {locate::redis::WithAddrs({testenv::RedisAddr()}), locate::redis::WithPrefix(ns_)});
    ASSERT_FALSE(gate_.Start());
    ASSERT_FALSE(gate_.Register(*registry_, "gate-1"));

    Options o;
    o.id = "node-e2e-1";
    o.name = "battle";
    o.addr = "127.0.0.1:0";
    o.codec = encoding::Invoke("json");
    o.locator = locator_;
    o.registry = reads_;
    o.transporter = transport::grpc::NewTransporter();
    node_ = Node::Make(o, nullptr);
  }

  void TearDown() override {
    if (node_) {
      node_->Close();
      node_->Destroy();
    }
    node_.reset();
    gate_.Stop();
  }

  // The node's "node" record in etcd.
  registry::InstancePtr Record() {
    auto [list, err] = registry_->Services({}, "node");
    EXPECT_FALSE(err);
    for (const auto& ins : list) {
      if (ins->ID == "node-e2e-1") return ins;
    }
    return nullptr;
  }

  // A gate connection to the node's link server.
  std::unique_ptr<linkgate::Dialer> Dial() {
    auto rec = Record();
    EXPECT_TRUE(rec);
    if (!rec) return nullptr;
    std::string addr = rec->Endpoint.substr(std::string("drpc://").size());
    addr = addr.substr(0, addr.find('?'));
    auto [d, err] = linkgate::Dialer::Dial(addr);
    EXPECT_FALSE(err);
    if (err) return nullptr;
    auto [code, herr] = d->Handshake(cluster::Kind::Gate, "gate-1");
    EXPECT_FALSE(herr);
    EXPECT_EQ(code, 0);
    return std::move(d);
  }

  // The reply code of a deliver frame sent with seq.
  uint16_t DeliverCode(linkgate::Dialer& d, uint64_t seq, int64_t uid, uint16_t route) {
    EXPECT_FALSE(d.Deliver(seq, 11, uid, linkgate::ClientPacket(route, 7, {'x'})));
    auto [r, err] = d.Read();
    EXPECT_FALSE(err);
    EXPECT_EQ(r.route, 15);
    EXPECT_EQ(r.seq, seq);
    return linkgate::U16(r.bytes, 14);
  }

  // Subscribers of the locator's event channel of a kind ("gate" or "node").
  std::string Subscribers(const std::string& kind) {
    std::string out =
        redis::testing::Cli("PUBSUB NUMSUB " + ns_ + ":locate:cluster:" + kind + ":event");
    return out.substr(out.rfind('\n', out.size() - 2) + 1);
  }

  // Starts the node and waits until its four watches run and its gate linker knows gate-1.
  void StartWatching() {
    node_->Init();
    node_->Start();
    ASSERT_TRUE(Eventually([&] { return node_->GetProxy().HasGate("gate-1"); }));
    ASSERT_TRUE(Eventually([&] { return Subscribers("gate") == "1\n"; }));
    ASSERT_TRUE(Eventually([&] { return Subscribers("node") == "1\n"; }));
  }

  // After a destroy: the four watches have ended and the link client to the gate is closed.
  void ExpectNothingLeftRunning() {
    // The locator's subscriptions are gone with their watchers.
    EXPECT_TRUE(Eventually([&] { return Subscribers("gate") == "0\n"; }));
    EXPECT_TRUE(Eventually([&] { return Subscribers("node") == "0\n"; }));
    // A gate registered now is seen by a watcher of its own, never by the node's.
    auto [witness, werr] = registry_->Watch({}, "gate");
    ASSERT_FALSE(werr);
    ASSERT_FALSE(witness->Next().second);
    linkgate::Gate other;
    ASSERT_FALSE(other.Start());
    ASSERT_FALSE(other.Register(*registry_, "gate-2"));
    bool seen = false;
    while (!seen) {
      auto [list, err] = witness->Next();
      ASSERT_FALSE(err);
      for (const auto& ins : list) seen = seen || ins->ID == "gate-2";
    }
    tarn::IgnoreOnTeardown(witness->Stop());
    EXPECT_FALSE(node_->GetProxy().HasGate("gate-2"));
    // The gate drops its side: the node's closed client does not dial it again, and a push
    // made now fails instead of dialling.
    size_t accepted = gate_.Accepted();
    gate_.CloseConnections();
    EXPECT_FALSE(Eventually([&] { return gate_.Accepted() > accepted; }, 500ms));
    EXPECT_TRUE(node_->GetProxy().Push({}, PushTo(11)));
    EXPECT_EQ(gate_.Accepted(), accepted);
  }

  static PushArgs PushTo(int64_t cid) {
    auto m = std::make_shared<Message>();
    m->Route = 2;
    m->Data = Dyn::ByteSeq({'h', 'i'});
    return {.GID = "gate-1", .Kind = session::Kind::Conn, .Target = cid, .Message = m};
  }

  std::string ns_;
  std::shared_ptr<registry::Registry> registry_;
  std::shared_ptr<PausableRegistry> reads_;  // the node's registry: registry_, reads pausable
  std::shared_ptr<locate::Locator> locator_;
  linkgate::Gate gate_;
  std::shared_ptr<Node> node_;
};

TEST_F(NodeE2ETest, RegistersDeliversRepliesAndLeaves) {
  auto& p = node_->GetProxy();
  p.AddRouteHandler(2, [](Context& ctx) {
    Dyn body;
    EXPECT_FALSE(ctx.Parse(&body));
    EXPECT_EQ(body.AsString(), "ping");
    EXPECT_FALSE(ctx.Response(Dyn::ByteSeq({'p', 'o', 'n', 'g'})));
  });
  std::atomic<int> statefulRuns{0};
  p.AddRouteHandler(3, [&](Context&) { ++statefulRuns; }, {.Stateful = true});
  p.AddRouteHandler(4, [](Context&) {}, {.Internal = true});
  p.AddRouteHandler(5, [](Context&) {}, {.Authorized = true});
  p.AddEventHandler(Event::Disconnect, [](Context&) {});
  node_->Init();
  node_->Start();

  auto rec = Record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Name, "node");
  EXPECT_EQ(rec->Alias, "battle");
  EXPECT_EQ(rec->State, "work");
  EXPECT_EQ(rec->Routes.size(), 4u);
  EXPECT_EQ(rec->Events, std::vector<Event>{Event::Disconnect});
  EXPECT_EQ(rec->Endpoint.rfind("drpc://127.0.0.1:", 0), 0u) << rec->Endpoint;
  // A transporter without services: no mesh server, no "mesh" record.
  auto [mesh, merr] = registry_->Services({}, "mesh");
  EXPECT_FALSE(merr);
  EXPECT_TRUE(mesh.empty());
  EXPECT_EQ(node_->GetProxy().NewMeshClient("direct://127.0.0.1:1").second, nullptr);

  auto d = Dial();
  ASSERT_TRUE(d);
  // A deliver on route 2 goes through the handler and comes back to the gate as a push.
  ASSERT_FALSE(d->Deliver(0, 11, 0, linkgate::ClientPacket(2, 7, {'"', 'p', 'i', 'n', 'g', '"'})));
  ASSERT_TRUE(gate_.WaitFor(kPushRoute, 1, 10s));
  auto pushes = gate_.Frames(kPushRoute);
  ASSERT_EQ(pushes.size(), 1u);
  linkgate::Bytes want = linkgate::ClientPacket(2, 7, {'p', 'o', 'n', 'g'});
  ASSERT_GE(pushes[0].bytes.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), pushes[0].bytes.end() - want.size()));
  EXPECT_EQ(linkgate::I64(pushes[0].bytes, 15), 11);  // to the connection it came from

  // Route flags, answered by reply code (0 ok, 2 refused).
  EXPECT_EQ(DeliverCode(*d, 10, 5, 4), 2);   // internal from a gate
  EXPECT_EQ(DeliverCode(*d, 11, 0, 3), 2);   // stateful without user
  EXPECT_EQ(DeliverCode(*d, 12, 5, 3), 2);   // stateful, user bound nowhere
  EXPECT_EQ(DeliverCode(*d, 13, 0, 5), 2);   // authorized without user
  EXPECT_EQ(DeliverCode(*d, 14, 0, 99), 0);  // unknown: dropped without a word
  Error berr = p.BindNode({}, 5);
  ASSERT_FALSE(berr) << berr.Text();
  EXPECT_EQ(node_->WaitCount(), 1);
  EXPECT_EQ(DeliverCode(*d, 15, 5, 3), 0);  // stateful, bound here
  EXPECT_TRUE(Eventually([&] { return statefulRuns.load() == 1; }));
  ASSERT_FALSE(p.UnbindNode({}, 5));
  EXPECT_EQ(node_->WaitCount(), 0);

  node_->Close();
  // The registry may answer from its watch cache: give it a moment to see the change.
  EXPECT_TRUE(Eventually([&] {
    auto r = Record();
    return r && r->State == "hang";
  }));
  node_->Destroy();
  EXPECT_TRUE(Eventually([&] { return Record() == nullptr; }));
  EXPECT_TRUE(d->WaitClosed(5s));
  node_.reset();
}

// The registry, with the node's registrations and deregistrations of its records in order.
class RecordingRegistry : public registry::Registry {
 public:
  explicit RecordingRegistry(std::shared_ptr<registry::Registry> r) : r_(std::move(r)) {}
  std::pair<registry::Instances, Error> Services(std::stop_token ctx,
                                                 std::string_view name) override {
    return r_->Services(ctx, name);
  }
  std::pair<std::shared_ptr<registry::Watcher>, Error> Watch(std::stop_token ctx,
                                                             std::string_view name) override {
    return r_->Watch(ctx, name);
  }
  Error Deregister(std::stop_token ctx, const registry::ServiceInstance& ins) override {
    add("deregister " + ins.Name);
    return r_->Deregister(ctx, ins);
  }
  std::string Name() const override { return r_->Name(); }
  Error Register(std::stop_token ctx, const registry::ServiceInstance& ins) override {
    add("register " + ins.Name);
    return r_->Register(ctx, ins);
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    calls_.clear();
  }

 private:
  void add(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  std::shared_ptr<registry::Registry> r_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A link listener that fails is opened again. While none accepts, the node's record is withdrawn,
// so that no gate dials a node that cannot take it; once one accepts again, the record is back.
// A flood of handshakes from gates nobody registered, from many addresses, while the registry
// does not answer: the gate the node follows is served at once, the flood is refused without
// holding a thread per handshake, and the task pool's extra workers go back afterwards.
TEST_F(NodeE2ETest, AFollowedGateIsServedDuringAFloodOfUnknownHandshakesWithTheRegistryPaused) {
  StartWatching();
  auto rec = Record();
  ASSERT_TRUE(rec);
  std::string addr = rec->Endpoint.substr(std::string("drpc://").size());
  addr = addr.substr(0, addr.find('?'));
  auto* pool = dynamic_cast<task::DefaultPool*>(task::GetPool().get());
  ASSERT_NE(pool, nullptr);
  const int64_t before = pool->Workers();
  reads_->Pause(true, PausableRegistry::kReads);

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> flood;
  for (int host = 2; host < 10; ++host) {
    flood.emplace_back([&, host] {
      const std::string from = "127.0.0." + std::to_string(host);
      for (int i = 0; !stop.load(); ++i) {
        auto [d, err] = linkgate::Dialer::Dial(addr, from);
        if (err) continue;
        transporter::protocol::FramePtr frame = transporter::protocol::EncodeHandshakeReq(
            1, cluster::Kind::Gate, "nobody-" + std::to_string(host) + "-" + std::to_string(i));
        linkgate::Bytes bytes;
        frame->Visit([&](const uint8_t* p, size_t n) { bytes.insert(bytes.end(), p, p + n); });
        if (!d->SendRaw(bytes)) ++sent;
        std::this_thread::sleep_for(10ms);  // about 100 a second from each host
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return sent.load() > 200; }));
  // The registry stays paused throughout: a handshake that waited for a look-up would be refused
  // (every look-up place taken, or given up after its time), so being accepted at all is being
  // served without one. The handshake's own wait only bounds a hang, however busy the machine.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(300ms);
    auto [d, err] = linkgate::Dialer::Dial(addr);
    ASSERT_FALSE(err);
    auto [code, herr] = d->Handshake(cluster::Kind::Gate, "gate-1", 30s);
    EXPECT_FALSE(herr) << i;
    EXPECT_EQ(code, 0) << i;
  }
  // The unknown ones held no thread each while their look-ups could not be answered.
  EXPECT_LT(pool->Workers(), before + 64) << sent.load() << " sent";
  stop = true;
  for (auto& t : flood) t.join();
  reads_->Pause(false, PausableRegistry::kReads);
  // The look-ups held a few workers at most; what the burst added goes back once idle.
  EXPECT_TRUE(Eventually(
      [&] { return pool->Workers() <= std::max<int64_t>(before, task::Options{}.KeepIdle); }, 30s))
      << pool->Workers() << " workers, " << before << " before";
}

TEST_F(NodeE2ETest, TheRecordIsWithdrawnWhileNoLinkListenerAccepts) {
  auto recording = std::make_shared<RecordingRegistry>(registry_);
  Options o = node_->options();
  o.registry = recording;
  node_ = Node::Make(o, nullptr);
  node_->Init();
  node_->Start();
  auto rec = Record();
  ASSERT_TRUE(rec);
  std::string addr = rec->Endpoint.substr(std::string("drpc://").size());
  addr = addr.substr(0, addr.find('?'));
  int port = std::atoi(addr.c_str() + addr.rfind(':') + 1);
  recording->Clear();
  // Held down until the record is withdrawn. Taking the port may take a few rounds on a busy
  // machine (the node opens its listener again between them, and registers again), so what
  // counts is the last move: withdrawn while the port is held, registered once it is free.
  auto last = [&] {
    const std::vector<std::string> calls = recording->Calls();
    return calls.empty() ? std::string() : calls.back();
  };
  const int held = transporter::testing::TakeListenerPort(port);
  ASSERT_GE(held, 0);
  EXPECT_TRUE(Eventually([&] { return last() == "deregister node" && Record() == nullptr; }))
      << ::testing::PrintToString(recording->Calls());
  ::close(held);
  EXPECT_TRUE(Eventually([&] { return last() == "register node"; }))
      << ::testing::PrintToString(recording->Calls());
  EXPECT_TRUE(Eventually([&] { return Record() != nullptr; }));
  auto d = Dial();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->GetState(3));
  EXPECT_FALSE(d->Read().second);
}

TEST_F(NodeE2ETest, DestroyEndsTheWatchesAndClosesTheLinkClients) {
  StartWatching();
  ASSERT_FALSE(node_->GetProxy().Push({}, PushTo(11)));
  ASSERT_TRUE(gate_.WaitFor(kPushRoute, 1, 10s));
  node_->Close();
  node_->Destroy();
  ExpectNothingLeftRunning();
  node_->Destroy();  // a second destroy does nothing
}

TEST_F(NodeE2ETest, CloseAndDestroyFromTheDispatchLoop) {
  StartWatching();
  ASSERT_FALSE(node_->GetProxy().Push({}, PushTo(11)));
  ASSERT_TRUE(gate_.WaitFor(kPushRoute, 1, 10s));
  std::promise<void> done;
  // A counted function: a close on the loop cannot wait for it, and the destroy cannot join
  // the loop it runs on.
  node_->GetProxy().Invoke([&] {
    node_->Close();
    node_->Destroy();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(node_->GetState(), State::Shut);
  ExpectNothingLeftRunning();
  node_.reset();  // joins the loop, from this thread
}

// An actor answers from a task of the pool: its replies reach the gate with nothing else sending
// after them, one by one and as a run of several requests taken in one go.
TEST_F(NodeE2ETest, AnActorsRepliesReachTheGate) {
  struct Answers : Processor {
    explicit Answers(Actor& a) {
      a.AddRouteHandler(20, [](Context& ctx) {
        Dyn body;
        EXPECT_FALSE(ctx.Parse(&body));
        const auto n = static_cast<uint8_t>(body.AsString().back());
        EXPECT_FALSE(ctx.Response(Dyn::ByteSeq({'o', 'k', n})));
      });
    }
    void Destroy() override {}
    void Init() override {}
    void Start() override {}
  };
  auto& p = node_->GetProxy();
  std::atomic<int> handedOn{0};
  p.AddRouteHandler(20, [&](Context& ctx) {
    EXPECT_FALSE(ctx.Next());
    ++handedOn;
  });
  StartWatching();
  auto [actor, err] =
      p.Spawn([](Actor& a, const std::vector<std::any>&) { return std::make_shared<Answers>(a); },
              {WithActorKind("room"), WithActorID("1"), [](ActorOptions& o) { o.wait = false; }});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(p.BindActor(5, "room", "1"));
  auto d = Dial();
  ASSERT_TRUE(d);
  auto ask = [&](uint8_t n) {
    return d->Deliver(0, 11, 5, linkgate::ClientPacket(20, 7, {'"', n, '"'}));
  };
  ASSERT_FALSE(ask('1'));
  ASSERT_TRUE(gate_.WaitFor(kPushRoute, 1, 10s));
  // The actor's queue holds the next ones until it runs them together.
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  ASSERT_TRUE(actor->InvokeWithTimeout([held] { held.wait(); }, 5s));
  for (uint8_t n : {'2', '3', '4'}) ASSERT_FALSE(ask(n));
  // The loop handed them on (each Next put a request in the mailbox) before the actor goes on.
  ASSERT_TRUE(Eventually([&] { return handedOn.load() == 4; }));
  hold.set_value();
  ASSERT_TRUE(gate_.WaitFor(kPushRoute, 4, 10s));
  auto pushes = gate_.Frames(kPushRoute);
  ASSERT_EQ(pushes.size(), 4u);
  for (size_t i = 0; i < pushes.size(); ++i) {
    const auto& b = pushes[i].bytes;
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.back(), static_cast<uint8_t>('1' + i)) << i;  // in order
  }
}

// A node on a Redis of the test's own, which the test takes away and brings back.
class NodeOwnRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARN_REQUIRE_SERVICE(!testenv::EtcdAddr().empty(), "TARN_TEST_ETCD_ADDR");
    encoding::Init();
    if (!task::GetPool()) task::SetPool(task::NewPool());
    ASSERT_TRUE(redis_.Start());
    ns_ = "services-node-" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    registry_ = registry::etcd::NewRegistry(
        {registry::etcd::WithAddrs({testenv::EtcdAddr()}), registry::etcd::WithNamespace(ns_)});
  }
  void TearDown() override {
    if (!node_) return;
    // A test that stopped early may have left its users bound: the close waits for them.
    for (int64_t uid : {1, 2}) IgnoreOnTeardown(node_->GetProxy().UnbindNode({}, uid));
    node_->Close();
    node_->Destroy();
  }

  // A node "battle" of id "7", with a locator that gives up a failed unbind after `retries`
  // retries; on Redis at redis ("": the test's own) and on the registry reg (null: registry_).
  void Run(int64_t retries = 1, const std::string& redis = "",
           std::shared_ptr<registry::Registry> reg = nullptr) {
    Options o;
    o.id = "7";
    o.name = "battle";
    o.addr = "127.0.0.1:0";
    o.codec = encoding::Invoke("json");
    locator_ = locate::redis::NewLocator(
        {locate::redis::WithAddrs({redis.empty() ? redis_.Addr() : redis}),
         locate::redis::WithPrefix(ns_), locate::redis::WithUnbindRetry(retries, 10ms, 40ms)});
    o.locator = locator_;
    o.registry = reg ? std::move(reg) : registry_;
    node_ = Node::Make(o, nullptr);
    node_->Init();
    node_->Start();
  }
  // The node the user is bound to under "battle", as Redis has it ("" for none).
  std::string Bound(int64_t uid) {
    std::string v =
        redis_.Cli("HGET " + ns_ + ":locate:user:" + std::to_string(uid) + ":node battle");
    return v.substr(0, v.find('\n'));
  }

  // Whether the node said it has been through what its earlier runs left (as many times as
  // runs).
  bool Reclaimed(int runs = 1) {
    int n = 0;
    for (const auto& m : logs_.Messages("info")) {
      if (m.rfind("reclaim of node 7 (battle)", 0) == 0) ++n;
    }
    return n >= runs;
  }

  testenv::LogCapture logs_;
  redis::testing::OwnServer redis_;
  std::string ns_;
  std::shared_ptr<registry::Registry> registry_;
  std::shared_ptr<locate::Locator> locator_;
  std::shared_ptr<Node> node_;
};

// A run that ended without unbinding its users (killed, or stopped with Redis away) left them
// bound; the node's next run removes those bindings, and keeps the ones it makes.
TEST_F(NodeOwnRedisTest, ANodeRemovesWhatItsEarlierRunLeftBound) {
  for (int64_t uid : {1, 2, 3}) {
    redis_.Cli("HSET " + ns_ + ":locate:user:" + std::to_string(uid) + ":node battle 7");
  }
  redis_.Cli("HSET " + ns_ + ":locate:user:4:node battle 8");  // another node's
  Run();
  ASSERT_FALSE(node_->GetProxy().BindNode({}, 1));
  EXPECT_TRUE(Eventually([&] { return Reclaimed(); }));
  EXPECT_EQ(Bound(2), "");
  EXPECT_EQ(Bound(3), "");
  EXPECT_EQ(Bound(1), "7");
  EXPECT_EQ(Bound(4), "8");
  EXPECT_FALSE(node_->GetProxy().UnbindNode({}, 1));
}

// An unbind that the node gives up while it runs (Redis away for longer than its retries) is
// made once Redis is back; the users the node still holds stay bound.
TEST_F(NodeOwnRedisTest, AnUnbindGivenUpWhileRunningIsMadeOnceRedisIsBack) {
  Run();
  auto& px = node_->GetProxy();
  ASSERT_FALSE(px.BindNode({}, 1));
  ASSERT_FALSE(px.BindNode({}, 2));
  redis_.Stop();
  EXPECT_TRUE(px.UnbindNode({}, 1));
  // The locator's retry of it ends (given up) before Redis is back.
  std::promise<void> retried;
  locator_->AfterUnbindNode(1, "battle", "7", [&] { retried.set_value(); });
  ASSERT_EQ(retried.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(redis_.Start());
  EXPECT_EQ(Bound(2), "7");
  EXPECT_TRUE(Eventually([&] { return Bound(1).empty(); })) << "user 1 is still bound";
  EXPECT_EQ(Bound(2), "7");
  EXPECT_FALSE(px.UnbindNode({}, 2));
}

// A node whose road to Redis broke while it unbound a user: the unbind is being retried, or was
// given up (so a reclaim of the node's id is due). Then its road to etcd breaks past its lease,
// another process takes the id and binds its own users under it (the user unbound among them).
// When Redis answers the node again, nothing it had under way touches the other's bindings while
// its id is in doubt; once its record is its own again (the other gone, leaving its bindings),
// what waited is made.
TEST_F(NodeOwnRedisTest, WhatTheLocatorHadUnderWayWaitsWhileTheIdIsInDoubt) {
  int runs = 0;
  for (int64_t retries : {1000000, 1}) {
    SCOPED_TRACE(retries == 1 ? "the unbind given up" : "the unbind retried");
    testenv::Relay etcd({.upstream = testenv::EtcdAddr()});
    testenv::Relay road({.upstream = redis_.Addr()});
    ASSERT_TRUE(etcd.Start() && road.Start());
    Run(retries, road.Addr(),
        registry::etcd::NewRegistry(
            {registry::etcd::WithAddrs({etcd.Addr()}), registry::etcd::WithNamespace(ns_),
             registry::etcd::WithRetryInterval(1s), registry::etcd::WithTimeout(1s)}));
    auto& px = node_->GetProxy();
    ASSERT_FALSE(px.BindNode({}, 1));
    ASSERT_FALSE(px.BindNode({}, 2));
    ++runs;
    ASSERT_TRUE(Eventually([&] { return Reclaimed(runs); }));

    road.Refuse();
    ASSERT_TRUE(px.UnbindNode({}, 1));
    if (retries == 1) {
      std::promise<void> given;
      locator_->AfterUnbindNode(1, "battle", "7", [&] { given.set_value(); });
      ASSERT_EQ(given.get_future().wait_for(30s), std::future_status::ready);
    }
    etcd.Stall();
    ASSERT_TRUE(Eventually([&] { return px.IdInDoubt() != nullptr; }, 30s));
    // The other process: its claim succeeds once the node's record has gone with its lease.
    registry::ServiceInstance theirs;
    theirs.ID = "7";
    theirs.Name = "node";
    theirs.Kind = "node";
    theirs.State = "work";
    auto other = locate::redis::NewLocator(
        {locate::redis::WithAddrs({redis_.Addr()}), locate::redis::WithPrefix(ns_)});
    ASSERT_TRUE(Eventually(
        [&] {
          auto [holder, err] = registry_->Claim({}, theirs);
          return !err && holder == nullptr;
        },
        30s));
    ASSERT_FALSE(other->BindNode({}, 1, "battle", "7"));
    ASSERT_FALSE(other->BindNode({}, 3, "battle", "7"));

    ASSERT_TRUE(road.Accept());
    // The retry, or the reclaim that followed its giving up, would have run many times over.
    EXPECT_FALSE(Eventually([&] { return Bound(1) != "7" || Bound(3) != "7"; }, 2s))
        << Bound(1) << " " << Bound(3);
    EXPECT_EQ(Bound(2), "7");

    // The other goes without unbinding its users; the node's record is its own again.
    ASSERT_FALSE(registry_->Deregister({}, theirs));
    etcd.Flow();
    ASSERT_TRUE(Eventually([&] { return px.IdInDoubt() == nullptr; }, 30s));
    // What waited is made: the user's unbind, or the reclaim of what the node does not hold.
    EXPECT_TRUE(Eventually([&] { return Bound(1).empty(); })) << Bound(1);
    if (retries == 1) {
      EXPECT_TRUE(Eventually([&] { return Bound(3).empty(); })) << Bound(3);
    }
    EXPECT_EQ(Bound(2), "7");
    ASSERT_FALSE(px.UnbindNode({}, 2));
    node_->Close();
    node_->Destroy();
    node_.reset();
    redis_.Cli("DEL " + ns_ + ":locate:user:3:node");
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tarn::cluster::node
