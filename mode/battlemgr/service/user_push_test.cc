// A push to a user (the game-over report, a start's 201 and 204, the monitor's error, the team
// room's update) never holds the dispatch loop on the locator: with the locator's redis-server of
// the test's own stopped (SIGSTOP), as a hung Redis would be, the loop's longest piece of work
// stays short, and the pushes reach the user's gate once Redis answers again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cs_battle_mgr.pb.h"
#include "mode/battlemgr/testing/fixture.h"
#include "tarn/core/redis/redis.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/errors/teardown.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/registry/etcd/etcd.h"
#include "testing/link_gate/link_gate.h"
#include "testing/support/eventually.h"
#include "testing/support/node.h"
#include "testing/support/services.h"

namespace battlemgr {
namespace {

using namespace std::chrono_literals;
namespace node = tarn::cluster::node;
namespace linkgate = tarn::testing::linkgate;
using tarn::testenv::Eventually;

constexpr uint8_t kPushRoute = 8;  // the link protocol's push

class UserPush : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixture::RequireEtcdAndRedis()) return;
    fixture::InitProcess();
    redis_ = std::make_unique<fixture::OwnRedis>();
    ASSERT_TRUE(redis_->ok());
    const std::string ns = "user-push-" + std::to_string(::getpid());
    registry_ = tarn::registry::etcd::NewRegistry(
        {tarn::registry::etcd::WithAddrs({tarn::testenv::EtcdAddr()}),
         tarn::registry::etcd::WithNamespace(ns)});
    ASSERT_FALSE(gate_.Start());
    ASSERT_FALSE(gate_.Register(*registry_, "g1"));
    // The locator's client as a node has it (its own time-out): a stopped server makes a call
    // on it wait that long.
    tarn::redis::Options ro;
    ro.Addrs = {redis_->addr()};
    auto [client, cerr] = tarn::redis::Client::New(ro);
    ASSERT_FALSE(cerr) << cerr.Text();
    ASSERT_TRUE(Eventually([&] { return !client->String({}, {"PING"}).second; }, 10s));
    auto locator = tarn::locate::redis::NewLocator(
        {tarn::locate::redis::WithClient(client), tarn::locate::redis::WithPrefix(ns)});
    // Bound before the node watches: the node has not cached these users' gate, as after a
    // restart.
    for (int64_t uid : kUsers) ASSERT_FALSE(locator->BindGate({}, uid, "g1"));
    node_ = node::Node::Make(tarn::testenv::ClusterNodeOptions("64", registry_, locator), nullptr);
    battle_ = std::make_unique<fixture::Battle>(
        *node_, fixture::BattleSpec{.globalProxy = true, .users = true});
    node_->Init();
    node_->Start();
    ASSERT_TRUE(Eventually([&] { return node_->GetProxy().HasGate("g1"); }, 10s));
    for (int64_t uid : kUsers) ASSERT_TRUE(battle_->users().GetUser(uid));
  }

  void TearDown() override {
    if (redis_) redis_->Continue();
    if (battle_) tarn::IgnoreOnTeardown(battle_->Close());
    if (node_) {
      node_->Close();
      node_->Destroy();
    }
    battle_.reset();
    node_.reset();
    gate_.Stop();
    if (registry_) tarn::IgnoreOnTeardown(registry_->Close());
    redis_.reset();
  }

  // The user ids the gate's pushes carry, in order.
  std::vector<int64_t> PushedTo() {
    std::vector<int64_t> out;
    for (const auto& f : gate_.Frames(kPushRoute)) out.push_back(linkgate::I64(f.bytes, 15));
    return out;
  }

  static constexpr int64_t kUsers[] = {601, 602, 603};
  std::unique_ptr<fixture::OwnRedis> redis_;
  std::shared_ptr<tarn::registry::etcd::EtcdRegistry> registry_;
  linkgate::Gate gate_;
  std::shared_ptr<node::Node> node_;
  std::unique_ptr<fixture::Battle> battle_;
};

// A game-over's report to its three players, pushed on the loop while Redis is stopped for 3 s:
// no piece of the loop's work takes 50 ms, work posted meanwhile runs at once, and each player
// gets the report, in order behind the one before it, once Redis answers.
TEST_F(UserPush, PushesDoNotHoldTheLoopWhileRedisIsStopped) {
  if (!node_) return;
  node::Proxy& proxy = node_->GetProxy();
  pb::CSBattleGameOverInfoRes report;
  report.set_room_id("r1");
  tarn::Dyn data = tarn::proto::Message(report);

  redis_->Stop();
  (void)node_->TakeLongestPiece();
  for (int round = 0; round < 2; ++round) {
    proxy.Invoke([&] {
      for (int64_t uid : kUsers) {
        (void)battle_->users().SendToUser(uid, 2, pb::CS_BATTLE_GAME_OVER_INFO_RES, data);
      }
    });
  }
  std::promise<void> after;
  proxy.Invoke([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(1s), std::future_status::ready)
      << "work posted after the pushes waited for Redis";
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(gate_.Frames(kPushRoute).empty()) << "pushed before the gates were known";
  redis_->Continue();

  ASSERT_TRUE(gate_.WaitFor(kPushRoute, 6, 20s)) << gate_.Frames(kPushRoute).size() << " pushes";
  std::vector<int64_t> got = PushedTo();
  for (int64_t uid : kUsers) EXPECT_EQ(std::count(got.begin(), got.end(), uid), 2) << uid;
  EXPECT_LT(node_->TakeLongestPiece(), 50ms);
}

}  // namespace
}  // namespace battlemgr
