// A push to a user (the game-over report, a start's 201 and 204, the monitor's error, the team
// room's update) never holds the dispatch loop on the locator: with the locator's redis-server of
// the test's own stopped (SIGSTOP), as a hung Redis would be, the loop's longest piece of work
// stays short, and the pushes reach the user's gate once Redis answers again. A started room's
// players hear of it through the gate their session came by, without the locator; one who cannot
// be told is not left seated in it.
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
#include "define/define.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/events.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/router.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "mode/battlemgr/testing/fixture.h"
#include "tarn/core/redis/redis.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/errors/teardown.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/registry/etcd/etcd.h"
#include "testing/fake_battle/fake_battle.h"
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
        *node_,
        fixture::BattleSpec{
            .globalProxy = true, .bus = bus_, .users = true, .matchRooms = true, .router = true});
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

  // A room of these players on the fake battle server, as their joins leave it; its id.
  std::string Room(const std::vector<int64_t>& uids) {
    std::string id = SoloRoom(uids[0]);
    auto& rooms = *battle_->mgr().MatchMgr;
    service::MatchRoomPtr room = rooms.GetMatchRoom(id);
    if (!room) return "";
    {
      auto l = rooms.WriteLock();
      room->TeamMode = 2;
      room->MaxUser = static_cast<int32_t>(uids.size());
      for (int64_t uid : uids) room->Players[uid] = service::RoomPlayer{uid, 100, 1};
    }
    for (int64_t uid : uids) battle_->users().GetUser(uid)->SetRoom(id, room->SvrId);
    return id;
  }
  // A solo room of uid on the fake battle server, as a join leaves it; its id.
  std::string SoloRoom(int64_t uid) {
    if (!battleServer_) {
      battleServer_ = std::make_unique<fake_battle::FakeBattle>();
      EXPECT_FALSE(battleServer_->Start());
      EXPECT_TRUE(fixture::AddBattle(battle_->mgr(), {.grpcAddr = battleServer_->Addr()}));
    }
    auto& rooms = *battle_->mgr().MatchMgr;
    service::MatchRoomPtr room = rooms.FindOneMatchRoom(uid, 5, 2, "");
    EXPECT_TRUE(room);
    if (!room) return "";
    {
      auto l = rooms.WriteLock();
      room->TeamMode = 1;
      room->GameMode = 1;
    }
    battle_->users().GetUser(uid)->SetRoom(room->RoomId, room->SvrId);
    return room->RoomId;
  }
  // The users of the battle-enter events published for roomId, once every event published
  // before now has reached the bus.
  std::vector<int64_t> Entered(const std::string& roomId) {
    const std::string marker = "marker-" + std::to_string(++markers_);
    battle_->mgr().BattleEnterEvent(0, define::Event_BattleEnter{0, "", marker});
    std::vector<int64_t> out;
    EXPECT_TRUE(Eventually(
        [&] {
          out.clear();
          bool seen = false;
          for (const auto& e : bus_->Of<define::Event_BattleEnter>(service::kBattleEnterTopic)) {
            seen = seen || e.RoomId == marker;
            if (e.RoomId == roomId) out.push_back(e.Uid);
          }
          return seen;
        },
        10s));
    return out;
  }
  // Starts the room on the dispatch loop.
  void Start(const std::string& roomId) {
    auto router = battle_->mgr().router;
    node_->GetProxy().Invoke([router, roomId] { router->NotifyEnterBattle(0, roomId); });
  }

  static constexpr int64_t kUsers[] = {601, 602, 603};
  std::shared_ptr<fixture::RecordingBus> bus_ = std::make_shared<fixture::RecordingBus>();
  int markers_ = 0;
  std::unique_ptr<fake_battle::FakeBattle> battleServer_;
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

// Redis stopped as a room starts: its player, whose session came by gate g1, is told where to go
// through g1 while Redis is still stopped (the locator's look-up would give up after 30 s and
// drop the push).
TEST_F(UserPush, AStartedRoomIsToldThroughTheHeldGateWhileRedisIsStopped) {
  if (!node_) return;
  const int64_t uid = kUsers[0];
  battle_->users().GetUser(uid)->SetUserGID("g1");
  const std::string roomId = SoloRoom(uid);
  ASSERT_FALSE(roomId.empty());
  redis_->Stop();
  Start(roomId);
  ASSERT_TRUE(Eventually([&] { return battleServer_->Calls("SSCreateRoom") == 1; }, 10s));
  EXPECT_TRUE(gate_.WaitFor(kPushRoute, 1, 10s)) << "no 204 while Redis was stopped";
  std::vector<int64_t> got = PushedTo();
  EXPECT_EQ(std::count(got.begin(), got.end(), uid), 1);
  redis_->Continue();
}

// A player the node can reach by no gate (none held, the locator knows none) is not told of its
// started room: the start is undone as a failed one is (the battle server asked to drop the room,
// the match room and the player's seat gone), so the player may join again.
TEST_F(UserPush, AStartNobodyCouldBeToldOfIsUndone) {
  if (!node_) return;
  const int64_t uid = 609;  // bound at no gate
  const std::string roomId = SoloRoom(uid);
  ASSERT_FALSE(roomId.empty());
  Start(roomId);
  ASSERT_TRUE(Eventually([&] { return battleServer_->Calls("SSCreateRoom") == 1; }, 10s));
  EXPECT_TRUE(Eventually(
      [&] {
        auto u = battle_->users().FindUser(uid);
        return !u || u->GetRoomId().empty();
      },
      10s))
      << "the player stays seated in a room nobody told it of";
  EXPECT_TRUE(Eventually([&] { return !battle_->mgr().MatchMgr->MatchRoomSnapshot(roomId); }, 10s));
  EXPECT_TRUE(Eventually([&] { return battleServer_->Calls("SSRemoveRoom") == 1; }, 10s));
  auto removes = battleServer_->Removes();
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(removes[0].room_id(), roomId);
  // Nobody entered a battle: the event stream says none.
  EXPECT_TRUE(Entered(roomId).empty());
}

// Of a team room's players, the one who could be told (found by the locator) is seated; the one
// the node reaches by no gate is freed from the room, which stays for the other.
TEST_F(UserPush, APlayerNobodyCouldTellIsFreedFromARoomOthersWereToldOf) {
  if (!node_) return;
  const int64_t told = kUsers[1], untold = 610;  // bound at g1, bound at no gate
  const std::string roomId = Room({told, untold});
  ASSERT_FALSE(roomId.empty());
  Start(roomId);
  ASSERT_TRUE(Eventually([&] { return battleServer_->Calls("SSCreateRoom") == 1; }, 10s));
  ASSERT_TRUE(gate_.WaitFor(kPushRoute, 1, 10s));
  EXPECT_TRUE(
      Eventually([&] { return battle_->users().FindUser(untold)->GetRoomId().empty(); }, 10s));
  EXPECT_EQ(battle_->users().FindUser(told)->GetRoomId(), roomId);
  EXPECT_TRUE(battle_->mgr().MatchMgr->MatchRoomSnapshot(roomId));
  EXPECT_EQ(battleServer_->Calls("SSRemoveRoom"), 0);
  std::vector<int64_t> got = PushedTo();
  EXPECT_EQ(std::count(got.begin(), got.end(), told), 1);
  // Only the player who stays in the room entered a battle.
  EXPECT_EQ(Entered(roomId), std::vector<int64_t>{told});
}

}  // namespace
}  // namespace battlemgr
