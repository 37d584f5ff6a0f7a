// The linkers over the real link stack: two test gates and three node link servers on
// 127.0.0.1, registered in a real etcd, with user locations in a real Redis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tarn/core/redis/testing.h"
#include "tarn/encoding/registry.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/internal/link/endpoints.h"
#include "tarn/internal/link/gate_linker.h"
#include "tarn/internal/link/node_linker.h"
#include "tarn/internal/transporter/gate/gate.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/packet/packet.h"
#include "tarn/registry/etcd/etcd.h"
#include "testing/link_gate/link_gate.h"
#include "testing/support/eventually.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"

// Argument records are written with designated initializers that name only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarn::link {
namespace {

using testenv::Shell;

using namespace std::chrono_literals;
namespace rt = tarn::redis::testing;
namespace lg = tarn::testing::linkgate;
using Kind = session::Kind;

using testenv::EtcdAddr;

using testenv::Eventually;

cluster::MessagePtr Msg(const std::string& body) {
  auto m = std::make_shared<cluster::Message>();
  m->Seq = 3;
  m->Route = 8;
  m->Data = Dyn::ByteSeq(std::vector<uint8_t>(body.begin(), body.end()));
  return m;
}
lg::Bytes Packed(const std::string& body) {
  packet::Message m;
  m.Seq = 3;
  m.Route = 8;
  m.Buffer = buffer::ByteSpan(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  return packet::GlobalPacker().PackMessage(m).first;
}
lg::Bytes Tail(const lg::Bytes& f, size_t off) { return lg::Bytes(f.begin() + off, f.end()); }

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    TARN_REQUIRE_SERVICE(!rt::Addr().empty(), "TARN_TEST_REDIS_ADDR");
    TARN_REQUIRE_SERVICE(!EtcdAddr().empty(), "TARN_TEST_ETCD_ADDR");
    name_ = std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    namespace e = registry::etcd;
    reg_ = e::NewRegistry({e::WithAddrs({EtcdAddr()}), e::WithNamespace("linker" + name_),
                           e::WithRetryInterval(10s), e::WithTimeout(3s), e::WithDialTimeout(5s)});
    locator_ = locate::redis::NewLocator(
        {locate::redis::WithAddrs({rt::Addr()}), locate::redis::WithPrefix("linker" + name_)});
    encoding::Init();
  }
  void TearDown() override {
    if (reg_) tarn::IgnoreOnTeardown(reg_->Close());
    if (!name_.empty()) {
      Shell("ETCDCTL_API=3 etcdctl --endpoints " + EtcdAddr() + " del --prefix /linker" + name_ +
            "/ 2>&1");
    }
  }
  std::shared_ptr<Options> NewOptions(cluster::Kind kind) {
    auto opts = std::make_shared<Options>();
    opts->InsID = "self-" + name_;
    opts->InsKind = kind;
    opts->Locator = locator_;
    opts->Registry = reg_;
    opts->Codec = encoding::Invoke("json");
    return opts;
  }

  std::string name_;
  std::shared_ptr<registry::etcd::EtcdRegistry> reg_;
  std::shared_ptr<locate::Locator> locator_;
  std::stop_source stop_;
  std::stop_token ctx_;
};

class GateLinkTest : public Services {
 protected:
  void SetUp() override {
    Services::SetUp();
    if (IsSkipped()) return;
    for (auto* g : {&a_, &b_}) ASSERT_FALSE(g->Start());
    ASSERT_FALSE(a_.Register(*reg_, "gate-a"));
    ASSERT_FALSE(b_.Register(*reg_, "gate-b"));
    auto opts = NewOptions(cluster::Kind::Node);
    linker_ = std::make_unique<GateLinker>(stop_.get_token(), opts, NewGateBuilder(*opts));
    linker_->WatchUserLocate();
    linker_->WatchClusterInstance();
    ASSERT_TRUE(Eventually([&] { return linker_->Has("gate-a") && linker_->Has("gate-b"); }));
  }
  void TearDown() override {
    linker_.reset();
    Services::TearDown();
  }

  lg::Gate a_, b_;
  std::unique_ptr<GateLinker> linker_;
};

TEST_F(GateLinkTest, PushByUserReachesTheUsersGateAsRoute8) {
  ASSERT_FALSE(locator_->BindGate(ctx_, 7, "gate-b"));
  ASSERT_FALSE(linker_->Push(ctx_, {.Kind = Kind::User, .Target = 7, .Message = Msg("hello")}));
  ASSERT_TRUE(b_.WaitFor(8, 1));
  auto f = b_.Frames(8).at(0);
  EXPECT_EQ(f.seq, 0u);
  EXPECT_EQ(f.bytes.at(14), 2);  // user
  EXPECT_EQ(lg::I64(f.bytes, 15), 7);
  EXPECT_EQ(Tail(f.bytes, 23), Packed("hello"));
  EXPECT_EQ(a_.Count(8), 0u);
  // The handshake named this node.
  EXPECT_THAT(b_.Handshakes(),
              ::testing::Contains(std::pair<int, std::string>(2, "self-" + name_)));
}

TEST_F(GateLinkTest, AStaleLocationLeadsToOneNewLookupAndASecondTry) {
  ASSERT_FALSE(linker_->Bind(ctx_, "gate-a", 55, 7));  // cached: gate-a
  ASSERT_TRUE(a_.WaitFor(2, 1));
  ASSERT_FALSE(locator_->BindGate(ctx_, 7, "gate-b"));  // the user moved
  // The bind event may already have corrected the cache; put the stale entry back.
  ASSERT_TRUE(Eventually([&] { return linker_->Sources().Load(7) == "gate-b"; }));
  ASSERT_FALSE(linker_->Bind(ctx_, "gate-a", 55, 7));
  a_.SetCode(4, 1);  // gate-a: "not found session"
  b_.SetIP({10, 1, 2, 3});
  auto [ip, err] = linker_->GetIP(ctx_, {.Kind = Kind::User, .Target = 7});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ip, "10.1.2.3");
  EXPECT_EQ(a_.Count(4), 1u);
  EXPECT_EQ(b_.Count(4), 1u);
  EXPECT_EQ(linker_->Sources().Load(7), "gate-b");
}

TEST_F(GateLinkTest, FanOutsReachEveryGateAndStatSums) {
  ASSERT_FALSE(locator_->BindGate(ctx_, 1, "gate-a"));
  ASSERT_FALSE(locator_->BindGate(ctx_, 2, "gate-b"));
  ASSERT_FALSE(locator_->BindGate(ctx_, 3, "gate-b"));
  ASSERT_FALSE(
      linker_->Multicast(ctx_, {.Kind = Kind::User, .Targets = {1, 2, 3}, .Message = Msg("m")}));
  ASSERT_FALSE(linker_->Broadcast(ctx_, {.Kind = Kind::Conn, .Message = Msg("b")}));
  ASSERT_FALSE(linker_->Publish(ctx_, {.Channel = "news", .Message = Msg("p")}));
  ASSERT_TRUE(a_.WaitFor(8, 1));
  ASSERT_TRUE(b_.WaitFor(8, 2));
  for (auto* g : {&a_, &b_}) {
    ASSERT_TRUE(g->WaitFor(10, 1));
    ASSERT_TRUE(g->WaitFor(11, 1));
    EXPECT_EQ(Tail(g->Frames(10).at(0).bytes, 15), Packed("b"));
    auto pub = g->Frames(11).at(0).bytes;
    EXPECT_EQ(pub.at(14), 4);  // channel length
    EXPECT_EQ(std::string(pub.begin() + 15, pub.begin() + 19), "news");
    EXPECT_EQ(Tail(pub, 19), Packed("p"));
  }
  std::vector<int64_t> toB;
  for (const auto& f : b_.Frames(8)) toB.push_back(lg::I64(f.bytes, 15));
  EXPECT_THAT(toB, ::testing::UnorderedElementsAre(2, 3));

  a_.SetCount(3);
  b_.SetCount(4);
  auto [n, err] = linker_->Stat(ctx_, Kind::Conn);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 7);
  b_.SetCode(5, 2);  // gate-b fails: the sum of the others stands
  auto [m, merr] = linker_->Stat(ctx_, Kind::Conn);
  EXPECT_FALSE(merr);
  EXPECT_EQ(m, 3);
}

TEST_F(GateLinkTest, GateStateAndDirectCalls) {
  b_.SetState(cluster::State::Busy);
  auto [state, err] = linker_->GetState(ctx_, "gate-b");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(state, cluster::State::Busy);
  ASSERT_FALSE(linker_->SetState(ctx_, "gate-a", cluster::State::Hang));
  ASSERT_TRUE(a_.WaitFor(17, 1));
  EXPECT_EQ(a_.Frames(17).at(0).bytes.at(14), 3);
  EXPECT_EQ(linker_->GetState(ctx_, "gate-x").second, errors::ErrNotFoundEndpoint);

  b_.SetOnline(true);
  auto [online, oerr] =
      linker_->IsOnline(ctx_, {.GID = "gate-b", .Kind = Kind::Conn, .Target = 12});
  EXPECT_FALSE(oerr);
  EXPECT_TRUE(online);
  ASSERT_FALSE(linker_->Disconnect(ctx_, {.GID = "gate-b", .Kind = Kind::Conn, .Target = 12}));
  ASSERT_TRUE(b_.WaitFor(7, 1));
  EXPECT_EQ(lg::I64(b_.Frames(7).at(0).bytes, 15), 12);
}

TEST_F(GateLinkTest, GatesFollowTheRegistry) {
  ASSERT_FALSE(reg_->Deregister(ctx_, [] {
    registry::ServiceInstance i;
    i.ID = "gate-a";
    i.Name = "gate";
    i.Kind = "gate";
    return i;
  }()));
  ASSERT_TRUE(Eventually([&] { return !linker_->Has("gate-a"); }));
  ASSERT_FALSE(linker_->Broadcast(ctx_, {.Kind = Kind::Conn, .Message = Msg("b")}));
  ASSERT_TRUE(b_.WaitFor(10, 1));
  EXPECT_EQ(a_.Count(10), 0u);
}

// Pushes to a gate by id reuse the client they resolved to until the registry moves the gate:
// one registered again at another address gets the pushes from then on.
TEST_F(GateLinkTest, DirectPushesFollowTheGateWhenItMoves) {
  auto push = [&](const char* body) {
    return linker_->Push(ctx_,
                         {.GID = "gate-a", .Kind = Kind::Conn, .Target = 1, .Message = Msg(body)});
  };
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(push("old"));
  ASSERT_TRUE(a_.WaitFor(8, 3));
  lg::Gate moved;
  ASSERT_FALSE(moved.Start());
  ASSERT_FALSE(moved.Register(*reg_, "gate-a"));
  ASSERT_TRUE(Eventually([&] {
    (void)push("new");  // may fail while the old gate's record is being replaced
    return moved.Count(8) > 0;
  }));
  size_t atOld = a_.Count(8);
  ASSERT_FALSE(push("new"));
  ASSERT_TRUE(Eventually([&] { return moved.Count(8) >= 2; }));
  EXPECT_EQ(a_.Count(8), atOld);
  EXPECT_EQ(Tail(moved.Frames(8).back().bytes, 23), Packed("new"));
}

// A gate client that closed is let go: nothing keeps its connections once its owner dropped it.
TEST_F(GateLinkTest, AClosedGateClientIsLetGo) {
  auto builder = NewGateBuilder(*NewOptions(cluster::Kind::Node));
  auto [c, err] = builder->Build(a_.Addr());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(c->SetState(ctx_, cluster::State::Work));
  std::weak_ptr<GateClient> weak = c;
  c.reset();
  a_.Stop();  // every connection breaks and no redial comes up: the client closes
  ASSERT_TRUE(
      Eventually([&] { return builder->Build(a_.Addr()).second == errors::ErrServerClosed; }, 10s));
  EXPECT_TRUE(weak.expired());
}

// Session counts and subscriptions by user ask every gate at once: a gate that does not answer
// holds up the call once, not once per gate.
TEST_F(GateLinkTest, StatAndSubscriptionsAskEveryGateAtOnce) {
  auto opts = NewOptions(cluster::Kind::Node);
  transporter::gate::Options go;
  go.InsID = opts->InsID;
  go.InsKind = opts->InsKind;
  go.Link.CallTimeout = 60s;  // an answer is waited for until the caller gives up
  GateLinker linker(stop_.get_token(), opts, NewGateBuilder(go));
  linker.WatchUserLocate();
  linker.WatchClusterInstance();
  ASSERT_TRUE(Eventually([&] { return linker.Has("gate-a") && linker.Has("gate-b"); }));
  ASSERT_FALSE(locator_->BindGate(ctx_, 1, "gate-a"));
  ASSERT_FALSE(locator_->BindGate(ctx_, 2, "gate-b"));
  ASSERT_FALSE(linker.Stat(ctx_, Kind::Conn).second);  // both clients are up
  a_.SetSilent(true);
  b_.SetSilent(true);
  struct Case {
    const char* name;
    uint8_t route;
    std::function<Error(std::stop_token)> call;
  };
  std::vector<Case> cases = {
      {"stat", 5, [&](std::stop_token t) { return linker.Stat(t, Kind::Conn).second; }},
      {"subscribe", 12,
       [&](std::stop_token t) {
         return linker.Subscribe(t, {.Kind = Kind::User, .Targets = {1, 2}, .Channel = "c"});
       }},
      {"unsubscribe", 13,
       [&](std::stop_token t) {
         return linker.Unsubscribe(t, {.Kind = Kind::User, .Targets = {1, 2}, .Channel = "c"});
       }},
  };
  for (const auto& c : cases) {
    std::stop_source giveUp;
    auto f = std::async(std::launch::async, [&] { return c.call(giveUp.get_token()); });
    EXPECT_TRUE(a_.WaitFor(c.route, c.route == 5 ? 2 : 1, 5s)) << c.name;
    EXPECT_TRUE(b_.WaitFor(c.route, c.route == 5 ? 2 : 1, 5s)) << c.name;
    giveUp.request_stop();
    EXPECT_TRUE(f.get()) << c.name;
  }
}

// A node that records what its link server hands it.
class RecordingProvider final : public transporter::node::Provider {
 public:
  struct Call {
    std::string op, gid, nid;
    int64_t cid = 0, uid = 0;
    std::string body;
  };
  Error Deliver(std::stop_token, std::string_view gid, std::string_view nid, int64_t cid,
                int64_t uid, buffer::ByteSpan message) override {
    Add({"deliver", std::string(gid), std::string(nid), cid, uid,
         std::string(message.begin(), message.end())});
    return nullptr;
  }
  [[nodiscard]] std::pair<cluster::State, Error> GetState() override {
    std::lock_guard l(mu_);
    return {state_, nullptr};
  }
  Error SetState(cluster::State s) override {
    std::lock_guard l(mu_);
    state_ = s;
    return nullptr;
  }
  Error Trigger(std::stop_token, std::string_view gid, int64_t cid, int64_t uid,
                cluster::Event e) override {
    Add({"trigger", std::string(gid), std::to_string(int(e)), cid, uid, ""});
    return nullptr;
  }
  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  bool WaitFor(size_t n) {
    return Eventually([&] { return Calls().size() >= n; });
  }

 private:
  void Add(Call c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<Call> calls_;
  cluster::State state_ = cluster::State::Work;
};

class NodeLinkTest : public Services {
 protected:
  void SetUp() override {
    Services::SetUp();
    if (IsSkipped()) return;
    for (int i = 0; i < 3; ++i) {
      auto p = std::make_shared<RecordingProvider>();
      transporter::server::Options so;
      so.Addr = "127.0.0.1:0";
      so.CheckPeers = false;
      auto [srv, err] = transporter::node::NewServer(p, so);
      ASSERT_FALSE(err) << err.Text();
      providers_.push_back(p);
      servers_.push_back(srv);
      runs_.emplace_back([srv] { EXPECT_FALSE(srv->Start()); });
      registry::ServiceInstance ins;
      ins.ID = "n" + std::to_string(i + 1);
      ins.Name = "node";
      ins.Kind = "node";
      ins.Alias = "battle";
      ins.State = "work";
      ins.Routes = {{.ID = 2}, {.ID = 30, .Stateful = true}};
      ins.Events = {cluster::Event::Connect};
      ins.Endpoint = srv->Endpoint().String();
      ASSERT_FALSE(reg_->Register(ctx_, ins));
    }
  }
  void TearDown() override {
    linker_.reset();
    for (auto& s : servers_) tarn::IgnoreOnTeardown(s->Stop());
    runs_.clear();
    Services::TearDown();
  }
  void Make(cluster::Kind kind) {
    linker_.reset();
    auto opts = NewOptions(kind);
    linker_ = std::make_unique<NodeLinker>(stop_.get_token(), opts, NewNodeBuilder(*opts));
    linker_->WatchUserLocate();
    linker_->WatchClusterInstance();
    ASSERT_TRUE(
        Eventually([&] { return linker_->Has("n1") && linker_->Has("n2") && linker_->Has("n3"); }));
  }
  std::vector<std::string> Delivered(int64_t uid) {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i)
      for (const auto& c : providers_[i]->Calls())
        if (c.op == "deliver" && c.uid == uid) out.push_back("n" + std::to_string(i + 1));
    return out;
  }

  std::vector<std::shared_ptr<RecordingProvider>> providers_;
  std::vector<std::shared_ptr<transporter::node::Server>> servers_;
  std::vector<std::jthread> runs_;
  std::unique_ptr<NodeLinker> linker_;
};

TEST_F(NodeLinkTest, DeliverByModuloAndAroundAHungNode) {
  Make(cluster::Kind::Node);
  lg::Bytes pkt = lg::ClientPacket(2, 1, {'h', 'i'});
  ASSERT_FALSE(linker_->Deliver(ctx_, {.CID = 4, .UID = 7, .Route = 2, .Buffer = pkt}));
  ASSERT_TRUE(Eventually([&] { return !Delivered(7).empty(); }));
  EXPECT_EQ(Delivered(7), std::vector<std::string>{"n2"});  // 7 mod 3 = 1
  auto call = providers_[1]->Calls().at(0);
  EXPECT_EQ(call.nid, "self-" + name_);
  EXPECT_EQ(call.cid, 4);
  EXPECT_EQ(call.body, std::string(pkt.begin(), pkt.end()));

  // User 9 is bound to n3, which answers hang: the modulo target (9 mod 3 = 0) takes it.
  ASSERT_FALSE(linker_->Bind(ctx_, 9, "battle", "n3"));
  ASSERT_FALSE(providers_[2]->SetState(cluster::State::Hang));
  ASSERT_FALSE(linker_->Deliver(ctx_, {.UID = 9, .Route = 2, .Buffer = pkt}));
  ASSERT_TRUE(Eventually([&] { return !Delivered(9).empty(); }));
  EXPECT_EQ(Delivered(9), std::vector<std::string>{"n1"});

  // Back at work, the located node takes it.
  ASSERT_FALSE(providers_[2]->SetState(cluster::State::Work));
  ASSERT_FALSE(linker_->Deliver(ctx_, {.UID = 9, .Route = 2, .Buffer = pkt}));
  ASSERT_TRUE(Eventually([&] { return Delivered(9).size() == 2; }));
  EXPECT_EQ(Delivered(9), (std::vector<std::string>{"n1", "n3"}));

  // A cluster message travels packed, without encryption.
  auto m = std::make_shared<cluster::Message>();
  m->Seq = 3;
  m->Route = 8;
  m->Data = Dyn::ByteSeq({'o', 'k'});
  ASSERT_FALSE(linker_->Deliver(ctx_, {.NID = "n1", .UID = 11, .Buffer = m}));
  ASSERT_TRUE(Eventually([&] { return !Delivered(11).empty(); }));
  auto packed = Packed("ok");
  EXPECT_EQ(providers_[0]->Calls().back().body, std::string(packed.begin(), packed.end()));

  auto [state, serr] = linker_->GetState(ctx_, "n3");
  EXPECT_FALSE(serr);
  EXPECT_EQ(state, cluster::State::Work);
}

TEST_F(NodeLinkTest, TriggerFansOutToEveryListener) {
  // Node servers take session events from gates only: this linker speaks as a gate.
  Make(cluster::Kind::Gate);
  ASSERT_FALSE(linker_->Trigger(ctx_, {.Event = cluster::Event::Connect, .CID = 5, .UID = 6}));
  for (auto& p : providers_) {
    ASSERT_TRUE(p->WaitFor(1));
    auto c = p->Calls().at(0);
    EXPECT_EQ(c.op, "trigger");
    EXPECT_EQ(c.gid, "self-" + name_);
    EXPECT_EQ(c.cid, 5);
    EXPECT_EQ(c.uid, 6);
  }
}

}  // namespace
}  // namespace tarn::link
