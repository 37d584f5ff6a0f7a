// The gate side of tarnctl against a real node (etcd, Redis, the link protocol): a stand-in
// battle handler on route 2 answers joins the way battle_node does (201, 207, then 204 pushes),
// so the tool's framing, routing and waiting are checked on their own.
#include "testing/tarnctl/battle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "cs_battle_mgr.pb.h"
#include "tarn/cluster/node/node.h"
#include "tarn/encoding/registry.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/task/task.h"
#include "tarn/transport/grpc/grpc.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"

namespace tarnctl {
namespace {

using namespace std::chrono_literals;
namespace node = tarn::cluster::node;

tarn::Dyn Bytes(const google::protobuf::Message& m) {
  std::string s = m.SerializeAsString();
  return tarn::Dyn::ByteSeq(tarn::Bytes(s.begin(), s.end()));
}

// Runs a real node and a test gate against the etcd and Redis named by the environment. SetUp
// starts the node, each test starts its own gate, and Handle plays the battle side.
class TestGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd_ = tarn::testenv::EtcdAddr();
    redis_ = tarn::testenv::RedisAddr();
    TARN_REQUIRE_SERVICE(!etcd_.empty() && !redis_.empty(),
                         "TARN_TEST_ETCD_ADDR and TARN_TEST_REDIS_ADDR");
    tarn::encoding::Init();
    // The pool is global to the process, so one set by an earlier test is kept.
    if (!tarn::task::GetPool()) tarn::task::SetPool(tarn::task::NewPool());
    // The process id keeps parallel runs apart in shared etcd and Redis: it names both the
    // registry namespace and the locator prefix, and the gate must use the same two to meet the
    // node.
    ns_ = "tarnctl-" + std::to_string(::getpid());
    registry_ = tarn::registry::etcd::NewRegistry(
        {tarn::registry::etcd::WithAddrs({etcd_}), tarn::registry::etcd::WithNamespace(ns_)});
    node::Options o;
    o.id = "7";
    o.name = "battle";
    // Port 0 lets the system choose a free port; the gate learns the address from the node's etcd
    // record.
    o.addr = "127.0.0.1:0";
    o.codec = tarn::encoding::Invoke("proto");
    o.locator = tarn::locate::redis::NewLocator(
        {tarn::locate::redis::WithAddrs({redis_}), tarn::locate::redis::WithPrefix(ns_)});
    o.registry = registry_;
    o.transporter = tarn::transport::grpc::NewTransporter();
    node_ = node::Node::Make(o, nullptr);
    // The route is added before Start, so the node already has its handler when it begins to
    // serve.
    node_->GetProxy().AddRouteHandler(2, [this](node::Context& ctx) { Handle(ctx); });
    node_->Init();
    node_->Start();
  }

  void TearDown() override {
    // The gate leaves first, while the node is still up. node_ is null if a test has already torn
    // the node down.
    gate_.Stop();
    if (node_) {
      node_->Close();
      node_->Destroy();
    }
  }

  // Seq 101 makes a room (solo: 204 a moment later); seq 107 joins it, and the third player
  // starts it.
  void Handle(node::Context& ctx) {
    auto push = [&](int64_t cid, int32_t seq, const google::protobuf::Message& m) {
      auto msg = std::make_shared<tarn::cluster::Message>();
      msg->Route = 2;
      msg->Seq = seq;
      msg->Data = Bytes(m);
      EXPECT_FALSE(node_->GetProxy().Push({}, {ctx.GID(), tarn::session::Kind::Conn, cid, msg}));
    };
    // Serialises the handler calls, and guards room_ and inRoom_, which a test may set from its
    // own thread.
    std::lock_guard<std::mutex> lock(mu_);
    if (ctx.Seq() == 101) {
      pb::CSJoinMatcRoomhReq req;
      ASSERT_FALSE(ctx.Parse(&req));
      ASSERT_EQ(req.uid(), ctx.UID());
      pb::CSJoinMatcRoomhRes res;
      // The 7 is the node's id, so user 42 gets room "1_7_42_1", the text the tests compare with.
      res.set_room_id("1_7_" + std::to_string(req.uid()) + "_1");
      EXPECT_FALSE(ctx.Reply({201, 2, Bytes(res)}));
      // One room is remembered at a time: a new 101 replaces the previous room's players.
      room_ = {req.uid()};
      if (req.teammode() == 1) {
        pb::CSNotifyEnterBattleRes enter;
        enter.set_room_id(res.room_id());
        enter.set_addr("127.0.0.1:7001");
        push(ctx.CID(), 204, enter);
      }
    } else if (ctx.Seq() == 107) {
      pb::CSJoinTeamMatchRoomReq req;
      ASSERT_FALSE(ctx.Parse(&req));
      pb::CSJoinTeamMatchRoomRes res;
      // Returns before room_ is touched, so a refused user is not counted as a player and gets no
      // updates.
      if (inRoom_.count(req.uid())) {  // as battle_node refuses a user holding another room
        res.set_code(-1);
        EXPECT_FALSE(ctx.Reply({207, 2, Bytes(res)}));
        return;
      }
      res.set_uid(req.uid());
      res.set_room_id(req.room_id());
      // The reply goes out before the updates, and those before the 204s; the solo and team test
      // asserts this order for every user.
      EXPECT_FALSE(ctx.Reply({207, 2, Bytes(res)}));
      room_.push_back(req.uid());
      pb::CSUpdateTeamMatchRoomRes up;
      up.mutable_room_info()->set_room_id(req.room_id());
      // The user id serves as connection id, because the gate delivers each request with the two
      // equal.
      for (int64_t u : room_) push(u, 260, up);
      if (room_.size() == 3) {
        pb::CSNotifyEnterBattleRes enter;
        enter.set_room_id(req.room_id());
        for (int64_t u : room_) push(u, 204, enter);
      }
    }
  }

  // The gate of a test, as tarnctl starts it beside a run.
  tarn::Error StartGate(const std::string& id) {
    return gate_.Start(GateEndpoints{.etcdAddr = etcd_,
                                     .redisAddr = redis_,
                                     .ns = ns_,
                                     .locatePrefix = ns_,
                                     .gateId = id + "-" + ns_});
  }

  std::string etcd_, redis_, ns_;
  std::shared_ptr<tarn::registry::etcd::EtcdRegistry> registry_;
  std::shared_ptr<node::Node> node_;
  TestGate gate_;
  std::mutex mu_;
  std::vector<int64_t> room_;
  std::set<int64_t> inRoom_;  // users whose team join is refused
};

TEST_F(TestGateTest, SoloAndTeamJoinsPrintThePushes) {
  ASSERT_FALSE(StartGate("gate"));
  ASSERT_FALSE(gate_.WaitReady(10s));
  EXPECT_EQ(gate_.Nodes().size(), 1u);
  // The user has no place in the locator yet, so the choice falls to the user id, and with one
  // live node that is "7".
  EXPECT_EQ(gate_.NodeFor(42), "7");

  std::vector<std::string> lines;
  auto out = [&](const Push& p) { lines.push_back(p.json); };
  tarn::Error err = gate_.JoinSolo(42, {}, out);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(lines.size(), 2u);
  // The zero code is left out of the JSON, so a successful reply shows the room id alone.
  EXPECT_EQ(lines[0], R"({"uid":42,"route":2,"seq":201,"msg":{"room_id":"1_7_42_1"}})");
  EXPECT_EQ(
      lines[1],
      R"({"uid":42,"route":2,"seq":204,"msg":{"room_id":"1_7_42_1","addr":"127.0.0.1:7001"}})");

  lines.clear();
  err = gate_.JoinTeam({51, 52, 53}, {}, out);
  ASSERT_FALSE(err) << err.Text();
  std::map<int64_t, std::vector<uint16_t>> seqs;
  for (const auto& p : gate_.Pushes()) {
    if (p.uid >= 51) seqs[p.uid].push_back(p.seq);
  }
  // The creator is in the room for both joins and so gets two updates. User 52 gets one for its
  // own join and one for 53's, while 53, joining last, gets one.
  EXPECT_EQ(seqs[51], (std::vector<uint16_t>{201, 260, 260, 204}));
  EXPECT_EQ(seqs[52], (std::vector<uint16_t>{207, 260, 260, 204}));
  EXPECT_EQ(seqs[53], (std::vector<uint16_t>{207, 260, 204}));
  EXPECT_EQ(lines.size(), 3u + 3u + 5u);  // 201, 207 x2, 204 x3, the five updates

  // A push that never comes times out with the user and seq named.
  auto [none, nerr] = gate_.WaitPush(42, 261, 100ms);
  ASSERT_TRUE(nerr);
  EXPECT_EQ(nerr.Text(), "no push 261 for user 42");
}

// A joiner refused -1 is named, with the node's reason for it: the user still holds a room.
TEST_F(TestGateTest, ARefusedTeamJoinSaysWhy) {
  ASSERT_FALSE(StartGate("gate3"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // User 61 makes the room and 62 is refused, so JoinTeam returns before it sends any request
    // for 63.
    inRoom_ = {62};
  }
  tarn::Error err = gate_.JoinTeam({61, 62, 63}, {}, [](const Push&) {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("user 62 was refused joining room 1_7_61_1: code -1"),
            std::string::npos)
      << err.Text();
  EXPECT_NE(err.Text().find("still holds a room"), std::string::npos) << err.Text();
}

TEST_F(TestGateTest, NoNodeNoDelivery) {
  node_->Close();
  node_->Destroy();
  // Reset so that TearDown doesn't close and destroy the node a second time.
  node_.reset();
  ASSERT_FALSE(gate_.Start(
      GateEndpoints{.etcdAddr = etcd_, .redisAddr = {}, .ns = ns_, .gateId = "gate2-" + ns_}));
  EXPECT_TRUE(gate_.Nodes().empty());
  EXPECT_EQ(gate_.NodeFor(1), "");
  tarn::Error err = gate_.Deliver(1, 101, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "no battle node in etcd");
  // A true error is the expected result: with no node listed, the wait gives up after 200 ms.
  EXPECT_TRUE(gate_.WaitReady(200ms));
}

}  // namespace
}  // namespace tarnctl
