// Room reports, room removal, the room check and the game-over settlement through BattleMgrRpc,
// as in production: the node finds the fake game services in etcd and calls them over gRPC, the
// users live in a real UserMgr with actors, events reach a recording bus through the service
// base's queue, and pushes are recorded by the node's proxy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base_admin/base_admin.h"
#include "base/redis/redis.h"
#include "cfg_data/cfg_data.h"
#include "cs_battle_mgr.pb.h"
#include "define/define.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/events.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/router.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "mode/battlemgr/testing/fixture.h"
#include "ss_battle.pb.h"
#include "tarn/cluster/node/testing.h"
#include "tarn/eventbus/eventbus.h"
#include "tarn/utils/xtime/xtime.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/support/log.h"
#include "testing/support/paths.h"
#include "testing/support/services.h"

namespace battlemgr::service {
namespace {

namespace node = tarn::cluster::node;
using namespace std::chrono_literals;
using node::testing::Eventually;

using fixture::Count;

// Keeps the events; the results are what these tests read.
class RecordingBus : public fixture::RecordingBus {
 public:
  std::vector<define::Event_BattleResult> Results() {
    return Of<define::Event_BattleResult>(kBattleResultTopic);
  }
};

// Node "41", its link operations recorded, finds the fakes in etcd; made once for the binary.
struct World : fixture::World {
  std::shared_ptr<fake_services::GameApi> game = std::make_shared<fake_services::GameApi>();
  std::shared_ptr<fake_services::GameDB> gamedb = std::make_shared<fake_services::GameDB>();
  std::shared_ptr<fake_services::CollectionsApi> collections =
      std::make_shared<fake_services::CollectionsApi>();
  std::shared_ptr<fake_services::UdataApi> udata = std::make_shared<fake_services::UdataApi>();
  node::Node* node = nullptr;
  node::testing::RecordingProxy* proxy = nullptr;
};

tarn::Error MakeWorld(World& w, const std::string& etcd, const std::string& redis) {
  fixture::InitProcess();
  const std::string dir = tarn::testenv::SourceDir() + "/mode/battlemgr/service/testdata/";
  if (tarn::Error err = cfg_data::LoadFixTimeSpaceCfg(dir + "FixTimeSpace.json")) return err;
  cfg_data::LoadOrcharWarDataCfg(dir + "OrchardWarData.json");
  if (tarn::Error err = w.cluster.Make({.etcd = etcd,
                                        .redis = redis,
                                        .ns = "bm-rooms",
                                        .nodeId = "41",
                                        .recording = true,
                                        .hostFakes = {w.game, w.gamedb, w.collections, w.udata}})) {
    return err;
  }
  w.node = w.cluster.node.get();
  w.proxy = w.cluster.recorder;
  if (tarn::Error err = w.cluster.Start()) return err;
  // Settlements are kept in Redis by design: an earlier run's of these players and rooms would
  // answer this run's game-overs.
  auto [rc, rerr] = fixture::RedisClient(redis);
  if (rerr) return rerr;
  for (const char* keys : {"battle_settle:*:9[0-9][0-9]:*", "battle_settle:*:10[0-9][0-9]:*"}) {
    if (tarn::Error err = fixture::DeleteKeys(*rc, keys)) return err;
  }
  return nullptr;
}

class RemoverLog : public RoomRemover {
 public:
  bool RemoveRoom(int32_t, const std::string& roomId) override {
    std::lock_guard l(mu);
    asked.push_back(roomId);
    return ok;
  }
  std::vector<std::string> Asked() {
    std::lock_guard l(mu);
    return asked;
  }
  bool ok = true;
  std::mutex mu;
  std::vector<std::string> asked;
};

class Rooms : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = fixture::SharedWorld<World>(MakeWorld);
    if (!w_) return;
    w_->game->SetCode("SSSettleMainlineBattle", 0);
    clock_.Advance(std::chrono::seconds(1'800'000'000));

    auto [rc, err] = fixture::RedisClient(tarn::testenv::RedisAddr());
    ASSERT_FALSE(err) << err.Text();
    bus_ = std::make_shared<RecordingBus>();
    battle_ = std::make_unique<fixture::Battle>(*w_->node, fixture::BattleSpec{.clock = &clock_,
                                                                               .redis = rc,
                                                                               .bus = bus_,
                                                                               .users = true,
                                                                               .matchRooms = true,
                                                                               .liveRooms = true,
                                                                               .api = true});
    mgr_ = &battle_->mgr();
    users_ = battle_->usersPtr();
    rpc_ = &battle_->api();
  }
  void TearDown() override {
    users_.reset();
    battle_.reset();
  }

  static pb::RoomPlayer Player(int64_t uid) {
    pb::RoomPlayer p;
    p.set_uid(uid);
    p.set_hp(80);
    (*p.mutable_collec_list())[1].set_collect_id(static_cast<int32_t>(uid));
    return p;
  }
  // A match room as a room start leaves it.
  void AddMatchRoom(const std::string& id, int32_t gameMode, int64_t startTick = 0) {
    auto m = std::make_shared<S_MatchInfo>();
    m->RoomId = id;
    m->Level = 3;
    m->GameMode = gameMode;
    m->TeamMode = 2;
    m->NoReward = 1;
    m->Addr = "1.2.3.4:7001";
    m->ServerId = 9;
    m->SvrId = 2;
    m->Status = 3;
    m->MaxUser = 3;
    if (startTick > 0) {
      auto ow = std::make_shared<pb::SSOrcharWarRes>();
      ow->set_starttick(startTick);
      m->OrcharWarRes = ow;
    }
    mgr_->MatchMgr->AddMatchRoom(id, m);
  }
  pb::SSCommonRes SyncRoom(const std::string& id, int32_t status, std::vector<int64_t> uids) {
    pb::SSSyncRoomInfoReq req;
    req.set_room_id(id);
    req.set_room_name("MatchRoom_1");
    req.set_status(status);
    req.set_creator(uids.empty() ? 0 : uids[0]);
    req.set_token("tk");
    req.set_max_user(3);
    for (int64_t u : uids) *req.add_players() = Player(u);
    pb::SSCommonRes res;
    rpc_->SSSyncRoomInfo(nullptr, &req, &res);
    return res;
  }
  pb::SSSyncRoomResultInfoReq Result(const std::string& id, std::vector<int64_t> uids) {
    pb::SSSyncRoomResultInfoReq req;
    req.set_room_id(id);
    req.set_room_name("MatchRoom_1");
    req.set_level_id(11);
    req.set_level_lv(3);
    req.set_level_mode(4);
    req.set_finish_num(3);
    req.set_team_mode(2);
    req.set_is_win(1);
    for (int64_t u : uids) {
      pb::RoomPlayer p = Player(u);
      for (int32_t id : {0, 7, 9, 11}) p.add_hands_weaponinfo()->set_weapon_id(id);
      auto* w = p.add_weaponinfo();
      w->set_wid("w" + std::to_string(u));
      w->set_weapon_id(5);
      *req.add_players() = p;
    }
    return req;
  }
  int Pushes(int32_t seq, int64_t uid) {
    int n = 0;
    for (const auto& s : w_->proxy->Sends()) {
      n += s.op == "push" && s.seq == seq && s.route == 2 && s.target == uid;
    }
    return n;
  }

  tarn::testenv::LogCapture logs_;
  tarn::xtime::ManualClock clock_;
  World* w_ = nullptr;
  std::shared_ptr<RecordingBus> bus_;
  std::unique_ptr<fixture::Battle> battle_;
  BattleMgr* mgr_ = nullptr;
  std::shared_ptr<UserMgr> users_;
  BattleMgrRpc* rpc_ = nullptr;
};

// The first report makes the live room from its match room and takes the match room away; later
// reports change only the status and the players.
TEST_F(Rooms, SyncRoomInfoMakesTheLiveRoom) {
  const std::string id = "9_41_801_1";
  AddMatchRoom(id, 4, 777);
  const int64_t before = w_->collections->Calls("SSUpdatetBattleCollections");
  ASSERT_EQ(SyncRoom(id, 2, {801, 802}).code(), 0);

  auto room = mgr_->RoomMgr->RoomSnapshot(id);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->Level, 3);
  EXPECT_EQ(room->GameMode, 4);
  EXPECT_EQ(room->TeamMode, 2);
  EXPECT_EQ(room->NoReward, 1);
  EXPECT_EQ(room->Addr, "1.2.3.4:7001");
  EXPECT_EQ(room->ServerId, 9);
  EXPECT_EQ(room->SvrId, 2);
  EXPECT_EQ(room->OrcharWarStartTick, 777);
  EXPECT_EQ(room->Token, "tk");
  EXPECT_EQ(room->Status, 2);
  EXPECT_EQ(room->CreateTime, base_admin::NowUnix());
  EXPECT_EQ(room->Players.size(), 2u);
  EXPECT_FALSE(mgr_->MatchMgr->GetMatchRoom(id));
  for (int64_t u : {801, 802}) {
    auto user = users_->FindUser(u);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->Room(), std::make_pair(id, 2));
  }
  EXPECT_EQ(w_->collections->Calls("SSUpdatetBattleCollections"), before + 2);
  auto sent =
      w_->collections->Requests<pb::SSUpdateBattleCollectionsReq>("SSUpdatetBattleCollections");
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent.back().collec_list().at(1).collect_id(), sent.back().uid());

  // A later report with another token, a new status and a third player.
  pb::SSSyncRoomInfoReq again;
  again.set_room_id(id);
  again.set_status(3);
  again.set_token("other");
  *again.add_players() = Player(803);
  pb::SSCommonRes res;
  rpc_->SSSyncRoomInfo(nullptr, &again, &res);
  EXPECT_EQ(res.code(), 0);
  room = mgr_->RoomMgr->RoomSnapshot(id);
  EXPECT_EQ(room->Status, 3);
  EXPECT_EQ(room->Token, "tk");
  EXPECT_EQ(room->Players.size(), 3u);
  EXPECT_EQ(room->SvrId, 2);
}

// A report is outside input: what it makes the node log is one line, without a stack.
TEST_F(Rooms, SyncRoomInfoWithoutMatchRoomHasNoAddress) {
  tarn::testenv::LogCapture logs("debug", "error");
  ASSERT_EQ(SyncRoom("9_41_811_1", 1, {811}).code(), 0);
  auto room = mgr_->RoomMgr->RoomSnapshot("9_41_811_1");
  ASSERT_TRUE(room);
  EXPECT_EQ(room->Addr, "");
  EXPECT_EQ(room->GameMode, 0);
  EXPECT_EQ(room->SvrId, 0);
  EXPECT_EQ(Count(logs, "SSSyncRoomInfo failed: room address is empty: room_id=9_41_811_1"), 1);
  for (const auto& r : logs.Records()) EXPECT_EQ(r.frames, 0u) << r.message;
}

// A result of two players: two events with the report's finish count, the users leave the room,
// a repeat within the 3 s is ignored, and 3 s later the room and its users are gone.
TEST_F(Rooms, ResultPublishesOneEventPerPlayerThenRemovesTheRoom) {
  const std::string id = "9_41_821_1";
  AddMatchRoom(id, 4);
  ASSERT_EQ(SyncRoom(id, 2, {821, 822}).code(), 0);
  const int64_t weapons = w_->udata->Calls("SSUpdateWeaponInfo");

  pb::SSSyncRoomResultInfoReq req = Result(id, {821, 822});
  pb::SSCommonRes res;
  rpc_->SSSyncRoomResultInfo(nullptr, &req, &res);
  EXPECT_EQ(res.code(), 0);
  ASSERT_TRUE(Eventually([&] { return bus_->Results().size() == 2; }));
  for (const auto& ev : bus_->Results()) {
    EXPECT_EQ(ev.RoomId, id);
    EXPECT_EQ(ev.ModuleId, 501);
    EXPECT_EQ(ev.FinishNum, 2);
    EXPECT_EQ(ev.HpNum, 80);
    EXPECT_EQ(ev.Hand1WeaponId, 7);
    EXPECT_EQ(ev.Hand2WeaponId, 9);
    EXPECT_EQ(ev.LevelMode, 4);
  }
  EXPECT_EQ(w_->udata->Calls("SSUpdateWeaponInfo"), weapons + 2);
  for (int64_t u : {821, 822})
    EXPECT_EQ(users_->FindUser(u)->Room(), std::make_pair(std::string(), 0));
  auto room = mgr_->RoomMgr->RoomSnapshot(id);
  EXPECT_EQ(room->Status, kRoomFinished);
  EXPECT_EQ(room->FilishTs, base_admin::NowUnix());

  pb::SSCommonRes again;
  rpc_->SSSyncRoomResultInfo(nullptr, &req, &again);
  EXPECT_EQ(again.code(), 0);
  EXPECT_EQ(Count(logs_, "SSSyncRoomResultInfo failed: room already closed"), 1);

  ASSERT_TRUE(Eventually([&] { return !mgr_->RoomMgr->GetRoom(id); }, 10s));
  EXPECT_FALSE(users_->FindUser(821));
  EXPECT_FALSE(users_->FindUser(822));
  EXPECT_EQ(bus_->Results().size(), 2u);
}

// A finished room stays finished: a late state report neither re-opens it nor brings it back
// once removed, so its result events go out once. A removed id is forgotten after a while.
TEST_F(Rooms, AFinishedRoomStaysFinished) {
  const std::string id = "9_41_825_1";
  AddMatchRoom(id, 2);
  ASSERT_EQ(SyncRoom(id, 2, {825, 826}).code(), 0);
  pb::SSSyncRoomResultInfoReq result = Result(id, {825, 826});
  pb::SSCommonRes res;
  rpc_->SSSyncRoomResultInfo(nullptr, &result, &res);
  ASSERT_EQ(res.code(), 0);

  EXPECT_EQ(SyncRoom(id, 2, {825, 826}).code(), 0);
  EXPECT_EQ(mgr_->RoomMgr->RoomSnapshot(id)->Status, kRoomFinished);
  EXPECT_EQ(users_->FindUser(825)->GetRoomId(), "");
  rpc_->SSSyncRoomResultInfo(nullptr, &result, &res);
  EXPECT_EQ(res.code(), 0);

  mgr_->RoomMgr->GameOverRemoveRoom(id);
  EXPECT_TRUE(mgr_->RoomMgr->RecentlyRemoved(id));
  EXPECT_EQ(SyncRoom(id, 2, {825, 826}).code(), 0);
  EXPECT_FALSE(mgr_->RoomMgr->GetRoom(id));
  EXPECT_FALSE(users_->FindUser(825));
  rpc_->SSSyncRoomResultInfo(nullptr, &result, &res);
  EXPECT_EQ(res.code(), 5);
  EXPECT_EQ(Count(logs_, "SSSyncRoomInfo ignored: room already closed: room_id=" + id), 1);
  EXPECT_EQ(Count(logs_, "SSSyncRoomInfo ignored: room already removed: room_id=" + id), 1);

  // Events leave in order: once a marker is out, everything before it is.
  define::Event_BattleResult marker;
  marker.Uid = -1;
  mgr_->BattleResultEvent(0, marker);
  ASSERT_TRUE(
      Eventually([&] { return !bus_->Results().empty() && bus_->Results().back().Uid == -1; }));
  EXPECT_EQ(bus_->Results().size(), 3u);  // two players, then the marker

  clock_.Advance(std::chrono::seconds(kRemovedRoomKeep + 1));
  EXPECT_FALSE(mgr_->RoomMgr->RecentlyRemoved(id));
}

// A report names at most its room's players: its match room's size, else the largest team. One
// that names more is refused whole, before anybody is made for it.
TEST_F(Rooms, ReportsNameAtMostTheRoomsPlayers) {
  const std::string solo = "9_41_830_1";
  AddMatchRoom(solo, 2);
  mgr_->MatchMgr->GetMatchRoom(solo)->MaxUser = 1;
  std::vector<int64_t> many;
  for (int64_t u = 20001; u <= 20050; ++u) many.push_back(u);
  EXPECT_EQ(SyncRoom(solo, 2, many).code(), -1);
  EXPECT_FALSE(mgr_->RoomMgr->GetRoom(solo));
  EXPECT_FALSE(users_->FindUser(20001));
  EXPECT_EQ(SyncRoom(solo, 2, {830}).code(), 0);
  // Across reports too: another player would make two in a room of one.
  EXPECT_EQ(SyncRoom(solo, 2, {831}).code(), -1);
  EXPECT_EQ(mgr_->RoomMgr->RoomSnapshot(solo)->Players.size(), 1u);
  pb::SSSyncRoomResultInfoReq result = Result(solo, {830, 831});
  pb::SSCommonRes res;
  rpc_->SSSyncRoomResultInfo(nullptr, &result, &res);
  EXPECT_EQ(res.code(), -1);
  EXPECT_NE(mgr_->RoomMgr->RoomSnapshot(solo)->Status, kRoomFinished);

  // Without a match room: at most the largest team.
  EXPECT_EQ(SyncRoom("9_41_832_1", 2, {832, 833, 834, 835}).code(), -1);
  EXPECT_EQ(SyncRoom("9_41_832_1", 2, {832, 833, 834}).code(), 0);
  EXPECT_EQ(Count(logs_, "SSSyncRoomInfo refused: 50 players for a room of 1: room_id=" + solo), 1);
}

// A room this node did not match takes the players its first report names, but never one who is
// in another room: that player is refused with a warning and stays where it is.
TEST_F(Rooms, AnUnmatchedRoomTakesNoPlayerOfAnotherRoom) {
  const std::string real = "9_41_840_1";
  AddMatchRoom(real, 2);
  ASSERT_EQ(SyncRoom(real, 2, {840, 841}).code(), 0);
  const std::string odd = "odd_840_" + std::to_string(::getpid());
  EXPECT_EQ(SyncRoom(odd, 2, {840, 842}).code(), 0);
  EXPECT_EQ(users_->FindUser(840)->Room(), std::make_pair(real, 2));
  EXPECT_EQ(users_->FindUser(842)->GetRoomId(), odd);
  auto room = mgr_->RoomMgr->RoomSnapshot(odd);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->Players.count(840), 0u);
  EXPECT_EQ(room->Players.count(842), 1u);
  EXPECT_EQ(Count(logs_, "SSSyncRoomInfo refused player: uid=840 is in room " + real), 1);
  // Nor later: a report of the room it is in still moves nobody out of the other one.
  EXPECT_EQ(SyncRoom(odd, 3, {840}).code(), 0);
  EXPECT_EQ(users_->FindUser(840)->GetRoomId(), real);
  // Its own room's reports keep it.
  EXPECT_EQ(SyncRoom(real, 3, {840}).code(), 0);
  EXPECT_EQ(users_->FindUser(840)->GetRoomId(), real);
}

// A room this node did not match belongs to the address whose report made it, as a matched room
// belongs to its battle server: the reports of another registered server are refused.
TEST_F(Rooms, AnUnmatchedRoomIsBoundToItsFirstReporter) {
  ASSERT_TRUE(fixture::AddBattle(
      *mgr_, {.serverId = 71, .grpcAddr = "10.71.0.1:9100", .svrAddr = "10.71.0.1:7001"}));
  ASSERT_TRUE(fixture::AddBattle(
      *mgr_, {.serverId = 72, .grpcAddr = "10.72.0.1:9100", .svrAddr = "10.72.0.1:7001"}));
  const std::string id = "odd_850_" + std::to_string(::getpid());
  pb::SSSyncRoomInfoReq state;
  state.set_room_id(id);
  state.set_status(2);
  *state.add_players() = Player(850);
  pb::SSCommonRes res;
  rpc_->SyncRoomInfoFrom("10.71.0.1", state, &res);
  ASSERT_EQ(res.code(), 0) << res.message();

  rpc_->SyncRoomInfoFrom("10.72.0.1", state, &res);
  EXPECT_EQ(res.code(), -1);
  pb::SSSyncRoomResultInfoReq result = Result(id, {850});
  rpc_->SyncRoomResultInfoFrom("10.72.0.1", result, &res);
  EXPECT_EQ(res.code(), -1);
  EXPECT_NE(mgr_->RoomMgr->RoomSnapshot(id)->Status, kRoomFinished);
  EXPECT_EQ(Count(logs_,
                  "BattleMgrApi SSSyncRoomResultInfo refused: caller 10.72.0.1 is not the "
                  "battle server of room"),
            1);

  rpc_->SyncRoomResultInfoFrom("10.71.0.1", result, &res);
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(mgr_->RoomMgr->RoomSnapshot(id)->Status, kRoomFinished);
}

// A room this node did not match goes with the server that reported it, as a matched room goes
// with its own: its players are told (262), leave memory and may be seated elsewhere, and the
// server's share of the totals goes. While another available server was registered from the same
// host, nothing tells whose the room is: it stays for the room check.
TEST_F(Rooms, AnUnmatchedRoomGoesWithTheServerThatReportedIt) {
  mgr_->CleanRoomsOnFailure();
  auto server = [&](int32_t serverId, const std::string& host, const std::string& port) {
    return fixture::AddBattle(
        *mgr_,
        {.serverId = serverId, .grpcAddr = host + ":" + port, .svrAddr = host + ":" + port + "1"});
  };
  auto dead = server(77, "10.77.0.1", "910");
  auto other = server(78, "10.78.0.1", "910");
  auto shared1 = server(79, "10.79.0.1", "910");
  auto shared2 = server(80, "10.79.0.1", "920");
  ASSERT_TRUE(dead && other && shared1 && shared2);
  const std::string base = "gone_" + std::to_string(::getpid()) + "_";
  auto report = [&](const std::string& caller, const std::string& id, int64_t uid) {
    pb::SSSyncRoomInfoReq req;
    req.set_room_id(base + id);
    req.set_status(2);
    *req.add_players() = Player(uid);
    pb::SSCommonRes res;
    rpc_->SyncRoomInfoFrom(caller, req, &res);
    return res.code();
  };
  ASSERT_EQ(report("10.77.0.1", "a", 890), 0);
  ASSERT_EQ(report("10.78.0.1", "b", 891), 0);
  ASSERT_EQ(report("10.79.0.1", "c", 892), 0);
  ASSERT_EQ(mgr_->RoomMgr->LoadOf("10.77.0.1").rooms, 1);

  mgr_->markBattleUnavailable(dead);
  mgr_->markBattleUnavailable(shared1);
  ASSERT_TRUE(Eventually([&] { return !mgr_->RoomMgr->GetRoom(base + "a"); }))
      << "the room outlived the server that reported it";
  EXPECT_FALSE(users_->FindUser(890));
  EXPECT_EQ(Pushes(262, 890), 1);
  EXPECT_EQ(mgr_->RoomMgr->LoadOf("10.77.0.1").rooms, 0);
  EXPECT_EQ(mgr_->RoomMgr->LoadOf("10.77.0.1").players, 0);
  // Another server's room, and one its host's live server may hold, stay with their players.
  EXPECT_TRUE(mgr_->RoomMgr->GetRoom(base + "b"));
  EXPECT_EQ(users_->FindUser(891)->GetRoomId(), base + "b");
  EXPECT_TRUE(mgr_->RoomMgr->GetRoom(base + "c"));
  EXPECT_EQ(users_->FindUser(892)->GetRoomId(), base + "c");
  // The player is in no room: another server's room takes it.
  EXPECT_EQ(report("10.78.0.1", "d", 890), 0);
  EXPECT_EQ(users_->FindUser(890)->GetRoomId(), base + "d");
  // The last server of a host takes the host's rooms with it.
  mgr_->markBattleUnavailable(shared2);
  ASSERT_TRUE(Eventually([&] { return !mgr_->RoomMgr->GetRoom(base + "c"); }));
  EXPECT_FALSE(users_->FindUser(892));
}

// A finished room's result goes out once, however many rooms went since: a late report does not
// make the room again, whatever pushed its id out of the node's memory of removed rooms.
TEST_F(Rooms, AResultIsPublishedOnceWhateverWentSince) {
  const std::string id = "odd_860_" + std::to_string(::getpid());
  ASSERT_EQ(SyncRoom(id, 2, {860}).code(), 0);
  pb::SSSyncRoomResultInfoReq result = Result(id, {860});
  pb::SSCommonRes res;
  rpc_->SSSyncRoomResultInfo(nullptr, &result, &res);
  ASSERT_EQ(res.code(), 0);
  mgr_->RoomMgr->GameOverRemoveRoom(id);
  // As many rooms removed since as the node remembers.
  for (size_t i = 0; i < kRemovedRoomsMax; ++i) {
    const std::string other = "churn_" + std::to_string(i);
    mgr_->RoomMgr->AddRoom(other, std::make_shared<S_RoomInfo>());
    mgr_->RoomMgr->RemoveRoom(other);
  }
  EXPECT_EQ(SyncRoom(id, 2, {860}).code(), 0);
  EXPECT_FALSE(mgr_->RoomMgr->GetRoom(id));
  rpc_->SSSyncRoomResultInfo(nullptr, &result, &res);
  EXPECT_EQ(res.code(), 5);
  // Events leave in order: once a marker is out, everything before it is.
  define::Event_BattleResult marker;
  marker.Uid = -1;
  mgr_->BattleResultEvent(0, marker);
  ASSERT_TRUE(
      Eventually([&] { return !bus_->Results().empty() && bus_->Results().back().Uid == -1; }));
  EXPECT_EQ(bus_->Results().size(), 2u);  // the player once, then the marker
}

// What one battle server's reports may make is bounded: rooms, and players in them. A report
// past either bound is refused whole; another server has bounds of its own.
TEST_F(Rooms, AServerHoldsBoundedRoomsAndPlayers) {
  rpc_->MaxRoomsPerServer = 3;
  rpc_->MaxUsersPerServer = 5;
  ASSERT_TRUE(fixture::AddBattle(
      *mgr_, {.serverId = 73, .grpcAddr = "10.73.0.1:9100", .svrAddr = "10.73.0.1:7001"}));
  ASSERT_TRUE(fixture::AddBattle(
      *mgr_, {.serverId = 74, .grpcAddr = "10.74.0.1:9100", .svrAddr = "10.74.0.1:7001"}));
  const std::string base = "bound_" + std::to_string(::getpid()) + "_";
  auto report = [&](const std::string& caller, const std::string& id, std::vector<int64_t> uids) {
    pb::SSSyncRoomInfoReq req;
    req.set_room_id(base + id);
    req.set_status(2);
    for (int64_t u : uids) *req.add_players() = Player(u);
    pb::SSCommonRes res;
    rpc_->SyncRoomInfoFrom(caller, req, &res);
    return res.code();
  };
  EXPECT_EQ(report("10.73.0.1", "a", {870, 871}), 0);
  EXPECT_EQ(report("10.73.0.1", "b", {872, 873}), 0);
  EXPECT_EQ(report("10.73.0.1", "c", {874, 875}), -1);  // six players
  EXPECT_FALSE(users_->FindUser(874));
  EXPECT_EQ(report("10.73.0.1", "c", {874}), 0);
  EXPECT_EQ(report("10.73.0.1", "d", {876}), -1);  // a fourth room
  EXPECT_EQ(report("10.73.0.1", "a", {877}), -1);  // a sixth player, in a room it holds
  EXPECT_FALSE(mgr_->RoomMgr->GetRoom(base + "d"));
  EXPECT_EQ(report("10.74.0.1", "d", {876}), 0);
  // A room that goes gives its room and its players back.
  mgr_->RoomMgr->GameOverRemoveRoom(base + "a");
  EXPECT_EQ(report("10.73.0.1", "e", {878, 879}), 0);
  EXPECT_EQ(Count(logs_, "SSSyncRoomInfo refused: battle server 10.73.0.1 holds 3 rooms"), 1);
}

TEST_F(Rooms, ResultForUnknownRoomIsNotFound) {
  tarn::testenv::LogCapture logs("debug", "error");
  pb::SSSyncRoomResultInfoReq req = Result("nope", {831});
  pb::SSCommonRes res;
  rpc_->SSSyncRoomResultInfo(nullptr, &req, &res);
  EXPECT_EQ(res.code(), 5);
  EXPECT_EQ(res.message(), "房间不存在");
  EXPECT_FALSE(users_->FindUser(831));
  pb::SSSyncRoomGameOverInfoReq over;
  over.set_room_id("nope");
  rpc_->SSSyncRoomGameOverInfo(nullptr, &over, &res);
  EXPECT_EQ(res.code(), 5);
  // One line each, without a stack: the caller's fault, not the node's.
  auto errors = logs.Messages("error");
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "room not found: nope"), 2);
  for (const auto& r : logs.Records()) EXPECT_EQ(r.frames, 0u) << r.message;
}

TEST(ReportFinishNum, LessOneWithoutTheAreaTarget) {
  struct Case {
    int32_t finish, target, want;
  } cases[] = {{3, 0, 2}, {0, 0, 0}, {3, 1, 3}, {1, 0, 0}, {-2, 0, -2}};
  for (auto c : cases) EXPECT_EQ(ReportFinishNum(c.finish, c.target), c.want) << c.finish;
}

TEST(BuildBattleResultEvent, FieldsOfThePlayer) {
  pb::SSSyncRoomResultInfoReq req;
  req.set_room_id("r");
  req.set_playing_time(55);
  pb::RoomPlayer p;
  p.set_uid(5);
  p.set_revive_count(2);
  p.set_crit_num(4);
  (*p.mutable_battle_items())[1] = 2;
  auto* w = p.add_up_weapon();
  w->set_weapon_id((int64_t{1} << 32) + 12);  // cut to its low 32 bits
  w->set_weapon_lv(3);
  (*(*p.mutable_lexicons_dict())[6].mutable_values())[7] = 8;
  for (int32_t id : {0, 0, 4}) p.add_hands_weaponinfo()->set_weapon_id(id);
  define::Event_BattleResult ev = BuildBattleResultEvent(req, p, 2, 9);
  EXPECT_EQ(ev.Uid, 5);
  EXPECT_EQ(ev.ModuleId, 101);
  EXPECT_EQ(ev.FinishNum, 9);
  EXPECT_EQ(ev.PlayingTime, 55);
  EXPECT_EQ(ev.ReviveCount, 2);
  EXPECT_EQ(ev.CritNum, 4);
  EXPECT_EQ(ev.BattleItems.at(1), 2);
  ASSERT_EQ(ev.UpWeapon.size(), 1u);
  EXPECT_EQ(ev.UpWeapon[0].WeaponId, 12);
  EXPECT_EQ(ev.UpWeapon[0].WeaponLv, 3);
  EXPECT_EQ(ev.LexiconsDict.at(6).at(7), 8);
  EXPECT_EQ(ev.Hand1WeaponId, 4);
  EXPECT_EQ(ev.Hand2WeaponId, 0);
}

// Removal by the battle server; an unknown id answers 0 with a warning and still takes the match
// room of that id.
TEST_F(Rooms, BattleRemoveRoom) {
  const std::string id = "9_41_841_1";
  AddMatchRoom(id, 2);
  ASSERT_EQ(SyncRoom(id, 2, {841}).code(), 0);
  pb::SSBattleRemoveRoomReq req;
  req.set_room_id(id);
  pb::SSCommonRes res;
  rpc_->SSBattleRemoveRoom(nullptr, &req, &res);
  EXPECT_EQ(res.code(), 0);
  EXPECT_FALSE(mgr_->RoomMgr->GetRoom(id));
  EXPECT_FALSE(users_->FindUser(841));

  req.set_room_id("9_41_842_1");
  rpc_->SSBattleRemoveRoom(nullptr, &req, &res);
  EXPECT_EQ(res.code(), 0);
  EXPECT_EQ(Count(logs_, "SSBattleRemoveRoom room not found: room_id=9_41_842_1"), 1);

  AddMatchRoom("m-only", 2);
  EXPECT_EQ(mgr_->RoomMgr->GameOverRemoveRoom("m-only"), 0);
  EXPECT_FALSE(mgr_->MatchMgr->GetMatchRoom("m-only"));
}

// A user who moved on to another room is neither cleared nor removed with the old room.
TEST_F(Rooms, RemovalKeepsAUserOfAnotherRoom) {
  const std::string id = "9_41_851_1";
  ASSERT_EQ(SyncRoom(id, 2, {851, 852}).code(), 0);
  users_->FindUser(852)->SetRoom("elsewhere", 4);
  mgr_->RoomMgr->GameOverRemoveRoom(id);
  EXPECT_FALSE(users_->FindUser(851));
  ASSERT_TRUE(users_->FindUser(852));
  EXPECT_EQ(users_->FindUser(852)->Room(), std::make_pair(std::string("elsewhere"), 4));
}

// Old rooms are asked to close at every check and removed at the fourth; a finished room goes
// 30 s after its result; old match rooms go too.
TEST_F(Rooms, CheckRoomOnTheClock) {
  auto remover = std::make_shared<RemoverLog>();
  mgr_->RoomMgr->Remover = remover;
  ASSERT_EQ(SyncRoom("old", 2, {861}).code(), 0);
  ASSERT_EQ(SyncRoom("done", 2, {862}).code(), 0);
  AddMatchRoom("stale-match", 2);
  mgr_->MatchMgr->GetMatchRoom("stale-match")->CreateTime = base_admin::NowUnix();
  {
    auto done = mgr_->RoomMgr->GetRoom("done");
    auto lock = mgr_->RoomMgr->WriteLock();
    done->Status = kRoomFinished;
    done->FilishTs = base_admin::NowUnix();
    done->CreateTime = base_admin::NowUnix() + 3600;  // never old in this test
  }
  clock_.Advance(30s);
  mgr_->RoomMgr->checkRoomOnce();
  EXPECT_TRUE(mgr_->RoomMgr->GetRoom("done"));  // exactly 30 s: still kept
  EXPECT_TRUE(mgr_->MatchMgr->GetMatchRoom("stale-match"));
  EXPECT_TRUE(remover->Asked().empty());
  clock_.Advance(3571s);  // "old" is now 3601 s old
  for (int check = 1; check <= 3; ++check) {
    mgr_->RoomMgr->checkRoomOnce();
    auto room = mgr_->RoomMgr->RoomSnapshot("old");
    ASSERT_TRUE(room) << check;
    EXPECT_EQ(room->CheckCount, check);
    EXPECT_EQ(remover->Asked().size(), static_cast<size_t>(check));
  }
  EXPECT_FALSE(mgr_->RoomMgr->GetRoom("done"));
  EXPECT_FALSE(users_->FindUser(862));
  EXPECT_FALSE(mgr_->MatchMgr->GetMatchRoom("stale-match"));
  mgr_->RoomMgr->checkRoomOnce();
  EXPECT_FALSE(mgr_->RoomMgr->GetRoom("old"));
  EXPECT_EQ(remover->Asked().size(), 4u);
  EXPECT_FALSE(users_->FindUser(861));
  // Each check ends with what is held: nothing is left here but the match room's absence.
  EXPECT_EQ(Count(logs_, "held: users=0 actors="), 1);
  EXPECT_EQ(Count(logs_, "match_rooms=0 rooms=0"), 1);
}

// An old room that is also finished: with the removal request answered it is collected twice on
// its fourth check and removed once; when the request stops early it is not tested as finished.
TEST_F(Rooms, CheckRoomOldAndFinished) {
  auto remover = std::make_shared<RemoverLog>();
  mgr_->RoomMgr->Remover = remover;
  ASSERT_EQ(SyncRoom("both", 2, {871}).code(), 0);
  {
    auto r = mgr_->RoomMgr->GetRoom("both");
    auto lock = mgr_->RoomMgr->WriteLock();
    r->Status = kRoomFinished;
    r->FilishTs = base_admin::NowUnix();
    r->CheckCount = 2;
  }
  clock_.Advance(3601s);
  remover->ok = false;
  mgr_->RoomMgr->checkRoomOnce();  // third old check, request stopped early: stays
  EXPECT_TRUE(mgr_->RoomMgr->GetRoom("both"));
  remover->ok = true;
  logs_.Clear();
  mgr_->RoomMgr->checkRoomOnce();  // fourth
  EXPECT_FALSE(mgr_->RoomMgr->GetRoom("both"));
  EXPECT_EQ(Count(logs_, "CheckRoom remove unavailable room: both"), 2);
  EXPECT_EQ(Count(logs_, "GameOverRemoveRoom remove room both"), 1);
}

// The removal request of the room check goes to the room's battle server over gRPC; a room whose
// server has no address is only logged.
TEST_F(Rooms, CheckRoomAsksTheBattleServer) {
  fake_battle::FakeBattle battle;
  ASSERT_FALSE(battle.Start());
  auto info = std::make_shared<S_BattleInfo>();
  info->ServerId = 31;
  info->MaxRoom = 10;
  info->GrpcAddr = battle.Addr();
  info->SvrAddr = "127.0.0.1:7031";
  mgr_->AddBattleInfo(info);
  ASSERT_GT(info->SvrId, 0);
  ASSERT_EQ(SyncRoom("asked", 2, {891}).code(), 0);
  ASSERT_EQ(SyncRoom("lost", 2, {892}).code(), 0);
  {
    auto asked = mgr_->RoomMgr->GetRoom("asked");
    auto lost = mgr_->RoomMgr->GetRoom("lost");
    auto lock = mgr_->RoomMgr->WriteLock();
    asked->SvrId = info->SvrId;
    lost->SvrId = 77;
  }
  clock_.Advance(3601s);
  mgr_->RoomMgr->checkRoomOnce();
  auto removes = battle.Removes();
  ASSERT_EQ(removes.size(), 1u) << ::testing::PrintToString(logs_.Messages("error"));
  EXPECT_EQ(removes[0].room_id(), "asked");
  EXPECT_EQ(Count(logs_, "CheckRoom failed: not found service address for svrid: 77"), 1);
  EXPECT_EQ(Count(logs_, "CheckRoom reply: "), 1);
  battle.Stop();
}

// On the loop, the check asks the battle servers on a task: one that answers late holds up no
// other work, and the room it was asked to drop (at its fourth old check) goes once it answered.
TEST_F(Rooms, TheCheckOnTheLoopAsksTheBattleServerOffIt) {
  mgr_->router = std::make_shared<BattleMgrRouter>(mgr_);  // whose tasks the check's requests use
  fake_battle::FakeBattle battle;
  ASSERT_FALSE(battle.Start());
  BattleInfoPtr info = fixture::AddBattle(*mgr_, {.serverId = 32, .grpcAddr = battle.Addr()});
  ASSERT_TRUE(info);
  ASSERT_EQ(SyncRoom("slow-old", 2, {893}).code(), 0);
  {
    auto room = mgr_->RoomMgr->GetRoom("slow-old");
    auto lock = mgr_->RoomMgr->WriteLock();
    room->SvrId = info->SvrId;
    room->CheckCount = kRoomMaxOldChecks;
  }
  clock_.Advance(3601s);
  battle.knobs.latencyMs = 2000;  // within the request's deadline
  std::atomic<int64_t> answered{-1};
  w_->node->GetProxy().Invoke([&] { mgr_->RoomMgr->CheckRoom(); });
  w_->node->GetProxy().Invoke([&] { answered = battle.Calls("SSRemoveRoom"); });
  ASSERT_TRUE(Eventually([&] { return answered.load() >= 0; }));
  EXPECT_EQ(answered.load(), 0);  // the loop went on while the battle server had not answered
  EXPECT_TRUE(Eventually([&] { return !mgr_->RoomMgr->GetRoom("slow-old"); }));
  EXPECT_EQ(battle.Calls("SSRemoveRoom"), 1);
  EXPECT_FALSE(users_->FindUser(893));
  mgr_->RoomMgr->StopCheckRoom();
  battle.Stop();
}

// The held line says how long the dispatch loop's longest piece of work took since the last one:
// a piece that holds the loop 250 ms shows at 250 ms or more.
TEST_F(Rooms, TheHeldLineCarriesTheLoopsLongestPiece) {
  std::atomic<bool> done{false};
  w_->node->GetProxy().Invoke([&] {
    std::this_thread::sleep_for(250ms);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  logs_.Clear();
  mgr_->RoomMgr->checkRoomOnce();
  std::vector<std::string> held;
  for (const auto& m : logs_.Messages("info")) {
    if (m.find("held: ") != std::string::npos) held.push_back(m);
  }
  ASSERT_EQ(held.size(), 1u) << ::testing::PrintToString(logs_.Messages("info"));
  const auto at = held[0].find("loop_max_ms=");
  ASSERT_NE(at, std::string::npos) << held[0];
  EXPECT_GE(std::stod(held[0].substr(at + 12)), 250.0) << held[0];
}

// The check re-arms itself on the node's loop.
TEST_F(Rooms, CheckRoomRearms) {
  // The node is shared by these tests: work of the last one (a check's task, a call to a battle
  // server) may still be ending. Counted from a node with no work, the count moves only by ours.
  ASSERT_TRUE(Eventually([&] { return w_->node->WaitCount() == 0; }));
  const int64_t waits = w_->node->WaitCount();
  mgr_->RoomMgr->CheckRoom();
  EXPECT_EQ(w_->node->WaitCount(), waits + 1);  // the next run is armed
  mgr_->RoomMgr->StopCheckRoom();
  EXPECT_EQ(w_->node->WaitCount(), waits);
}

// The health monitor's cleanup runs on the loop: rooms of the server and their users go.
TEST_F(Rooms, RemoveErrorRoomOnLoop) {
  AddMatchRoom("e1", 2);
  ASSERT_EQ(SyncRoom("e1", 2, {881}).code(), 0);
  ASSERT_EQ(SyncRoom("e2", 2, {882}).code(), 0);  // SvrId 0: another server
  EXPECT_EQ(mgr_->RoomMgr->RemoveErrorRoomOnLoop(2), 2);
  EXPECT_FALSE(mgr_->RoomMgr->GetRoom("e1"));
  EXPECT_FALSE(users_->FindUser(881));
  EXPECT_TRUE(mgr_->RoomMgr->GetRoom("e2"));
}

// A proxy whose pushes throw, as a failing body on the loop would.
class ThrowingProxy : public node::testing::RecordingProxy {
 public:
  using RecordingProxy::RecordingProxy;
  void PushAsync(const tarn::cluster::PushArgs&, std::function<void(tarn::Error)>) override {
    throw std::runtime_error("push refused");
  }
};

// The cleanup's line says what became of it: a body that threw on a running loop is a failed
// removal, not a loop that is gone.
TEST(BattleRoomMgr, RemoveErrorRoomThatThrowsIsNotALoopGone) {
  tarn::testenv::LogCapture logs;
  fixture::LocalBattle b(
      {.id = "bm-throw", .proxy = [](node::Node* n) { return std::make_unique<ThrowingProxy>(n); }},
      {.globalProxy = true, .users = true, .liveRooms = true, .api = true});
  ASSERT_TRUE(fixture::AddBattle(
      b.mgr(), {.serverId = 9, .grpcAddr = "10.0.0.9:9100", .svrAddr = "10.0.0.9:7001"}));
  pb::SSSyncRoomInfoReq req;
  req.set_room_id("9_x_1_1");
  req.set_status(2);
  req.add_players()->set_uid(901);
  pb::SSCommonRes res;
  // Without Redis the node cannot decide whose collections change (answered non-zero); the
  // room's state is kept.
  b.battle.api().SyncRoomInfoFrom("10.0.0.9", req, &res);
  ASSERT_TRUE(b.mgr().RoomMgr->GetRoom("9_x_1_1"));

  b.mgr().RoomMgr->RemoveErrorRoomOnLoop(0, "10.0.0.9");
  EXPECT_EQ(Count(logs, "the dispatch loop is gone"), 0);
  EXPECT_EQ(Count(logs, "RemoveErrorRoom failed on the dispatch loop: svrid: 0"), 1);
}

TEST(BattleRoomMgr, IdsAndServerIds) {
  struct Case {
    std::string id;
    int32_t want;
  } cases[] = {{"12_a_3_4", 12},
               {"x_1", 0},
               {"", 0},
               {"-5_b", -5},
               {"99999999999_c", 2147483647},
               {"-99999999999", -2147483647 - 1},
               {"7", 7},
               {"1 2_x", 0}};
  for (const auto& c : cases) EXPECT_EQ(BattleRoomMgr::GetServerId(c.id), c.want) << c.id;
}

// ---- settlement ----

class Settle : public Rooms {
 protected:
  pb::SSSyncRoomGameOverInfoReq GameOver(const std::string& id, std::vector<int64_t> uids) {
    pb::SSSyncRoomGameOverInfoReq req;
    req.set_room_id(id);
    req.set_room_name("MatchRoom_1");
    req.set_level_id(11);
    req.set_level_lv(7);
    req.set_level_mode(2);
    req.set_is_win(1);
    req.set_left_sec(120);
    req.set_begin_time(1000);
    req.set_end_time(1090);
    req.set_is_store_node(true);
    req.add_boss_room_depth(4);
    for (int64_t u : uids) {
      pb::GameOverPlayerInfo& p = (*req.mutable_players())[u];
      p.set_uid(u);
      p.set_name("p" + std::to_string(u));
      p.set_total_damage(500);
      auto* w = p.add_weaponinfo();
      w->set_wid("w1");
      w->set_weapon_id(3);
      (*p.mutable_money_list())[1] = 10;
      p.add_pick_equip_list()->add_equip_ids(42);
    }
    return req;
  }
  std::string LiveRoom(int32_t mode, std::vector<int64_t> uids, int64_t startTick = 0) {
    const std::string id = "9_41_" + std::to_string(uids[0]) + "_2";
    AddMatchRoom(id, mode, startTick);
    EXPECT_EQ(SyncRoom(id, 2, uids).code(), 0);
    return id;
  }
  // Makes call as a battle server's call arrives, on a thread of its own (or on the dispatch loop,
  // as an asynchronous or in-process call is), with slow holding method's first call; while it
  // holds it, reads marker on the dispatch loop, then lets the call go and answers what it read.
  // A call made on the loop may still be at work when this returns.
  int64_t SeenMeanwhile(fake_services::Recorder& slow, const std::string& method,
                        std::function<void()> call, std::function<int64_t()> marker,
                        bool onLoop = false) {
    slow.Hold(method);
    std::thread caller;
    if (onLoop) {
      w_->node->GetProxy().Invoke(call);
    } else {
      caller = std::thread(call);
    }
    EXPECT_TRUE(Eventually([&] { return slow.Holding(method) > 0; })) << method;
    std::atomic<int64_t> seen{-1};
    w_->node->GetProxy().Invoke([&] { seen = marker(); });
    EXPECT_TRUE(Eventually([&] { return seen.load() >= 0; })) << method;
    slow.Release(method);
    if (caller.joinable()) caller.join();
    return seen.load();
  }
};

// Mode 2, MaxSec 300, 120 left: cost 180; both players settled, pushed 261 and stored.
TEST_F(Settle, MainlineSettlesPushesAndStores) {
  pb::SSBattleSettleDisplayRes display;
  display.set_exp(33);
  (*display.mutable_reward_items())[5] = 6;
  w_->game->SetDisplay(display);
  const std::string id = LiveRoom(2, {901, 902});
  pb::SSSyncRoomGameOverInfoReq req = GameOver(id, {901, 902});
  pb::SSCommonRes res;
  rpc_->SSSyncRoomGameOverInfo(nullptr, &req, &res);
  EXPECT_EQ(res.code(), 0);

  auto settled = w_->game->Requests<pb::SSSettleMainlineBattleReq>("SSSettleMainlineBattle");
  ASSERT_GE(settled.size(), 2u);
  EXPECT_EQ(settled.back().left_sec(), 120);
  EXPECT_EQ(settled.back().player_info().weapon_info(0).wid(), "w1");
  EXPECT_EQ(settled.back().mainline_rank_detail().total_damage(), 500);
  for (int64_t u : {901, 902}) {
    EXPECT_EQ(Pushes(261, u), 1) << u;
    pb::SSBattleGameOverInfo stored;
    ASSERT_TRUE(w_->gamedb->LatestReport(u, &stored)) << u;
    EXPECT_EQ(stored.cost_sec(), 180);
    EXPECT_EQ(stored.room_id(), id);
    ASSERT_EQ(stored.players().size(), 2u);
    EXPECT_EQ(stored.players().at(u).name(), "p" + std::to_string(u));
    EXPECT_EQ(stored.players().at(u).money_list().at(1), 10);
    // is_store_node has no field in the stored form: it travels on as an unknown field.
    pb::CSBattleGameOverInfoRes back;
    ASSERT_TRUE(back.ParseFromString(stored.SerializeAsString()));
    EXPECT_TRUE(back.is_store_node());
    EXPECT_EQ(back.players().at(u).exp(), 33);
    EXPECT_EQ(back.players().at(u).reward_items().at(5), 6);
  }
  EXPECT_TRUE(mgr_->RoomMgr->RoomSnapshot(id)->IsGamveOver);

  // A second report: code 0, nothing settled, pushed or stored.
  const int64_t calls = w_->game->Calls("SSSettleMainlineBattle");
  const int64_t stores = w_->gamedb->Calls("SSUpsertLatestBattleReport");
  rpc_->SSSyncRoomGameOverInfo(nullptr, &req, &res);
  EXPECT_EQ(res.code(), 0);
  EXPECT_EQ(w_->game->Calls("SSSettleMainlineBattle"), calls);
  EXPECT_EQ(w_->gamedb->Calls("SSUpsertLatestBattleReport"), stores);
  EXPECT_EQ(Pushes(261, 901), 1);
}

// A refused settlement leaves that player out, and the report is answered as not settled (a
// repeated report settles it); a player whose record points to another room is settled but not
// pushed.
TEST_F(Settle, RefusedPlayerAndPlayerOfAnotherRoom) {
  const std::string id = LiveRoom(2, {911, 912});
  users_->FindUser(912)->SetRoom("elsewhere", 1);
  w_->game->SetCode("SSSettleMainlineBattle", 1);
  pb::SSSyncRoomGameOverInfoReq req = GameOver(id, {911});
  pb::SSCommonRes res;
  rpc_->SSSyncRoomGameOverInfo(nullptr, &req, &res);
  EXPECT_EQ(res.code(), kApiFailed);
  EXPECT_NE(res.message().find("uid=911 not settled (refused: code=1)"), std::string::npos)
      << res.message();
  EXPECT_EQ(Pushes(261, 911), 1);  // the report without players
  pb::SSBattleGameOverInfo stored;
  EXPECT_FALSE(w_->gamedb->LatestReport(911, &stored));  // empty players: not stored

  w_->game->SetCode("SSSettleMainlineBattle", 0);
  const std::string id2 = LiveRoom(2, {913, 914});
  users_->FindUser(914)->SetRoom("elsewhere", 1);
  const int64_t calls = w_->game->Calls("SSSettleMainlineBattle");
  req = GameOver(id2, {913, 914});
  rpc_->SSSyncRoomGameOverInfo(nullptr, &req, &res);
  EXPECT_EQ(w_->game->Calls("SSSettleMainlineBattle"), calls + 2);
  EXPECT_EQ(Pushes(261, 913), 1);
  EXPECT_EQ(Pushes(261, 914), 0);
  EXPECT_TRUE(w_->gamedb->LatestReport(914, &stored));
}

// Only players of the room settle, each once: an entry under another key than its uid and a uid
// the room never had settle nobody, and nobody is made in memory for them.
TEST_F(Settle, OnlyPlayersOfTheRoomSettleOnceEach) {
  const std::string id = LiveRoom(2, {961, 962});
  pb::SSSyncRoomGameOverInfoReq req = GameOver(id, {961, 963});
  (*req.mutable_players())[9610] = req.players().at(961);
  const size_t before =
      w_->game->Requests<pb::SSSettleMainlineBattleReq>("SSSettleMainlineBattle").size();
  pb::SSCommonRes res;
  rpc_->SSSyncRoomGameOverInfo(nullptr, &req, &res);
  EXPECT_EQ(res.code(), 0);
  auto settled = w_->game->Requests<pb::SSSettleMainlineBattleReq>("SSSettleMainlineBattle");
  ASSERT_EQ(settled.size(), before + 1);
  EXPECT_EQ(settled.back().uid(), 961);
  EXPECT_FALSE(users_->FindUser(963));
  EXPECT_EQ(Pushes(261, 961), 1);
  EXPECT_EQ(Pushes(261, 963), 0);
  EXPECT_EQ(Count(logs_, "SSSyncRoomGameOverInfo player ignored: key=9610 uid=961"), 1);
  EXPECT_EQ(Count(logs_, "SSSyncRoomGameOverInfo player ignored: key=963 uid=963"), 1);
}

// A battle server's report waits on the game services off the dispatch loop: while one of them
// answers late, the loop runs other work. Read there meanwhile: the second player's collections
// not yet sent (room state), the weapons not yet sent (room result), the report not yet pushed
// (game-over). A game-over repeated meanwhile settles nobody again.
TEST_F(Settle, ReportsWaitOnTheGameServicesOffTheLoop) {
  auto seenMeanwhile = [&](fake_services::Recorder& slow, const std::string& method,
                           std::function<void()> call, std::function<int64_t()> marker) {
    return SeenMeanwhile(slow, method, std::move(call), std::move(marker));
  };
  const std::string kColls = "SSUpdatetBattleCollections", kWeapon = "SSUpdateWeaponInfo";

  AddMatchRoom("slow", 2);
  const int64_t colls = w_->collections->Calls(kColls);
  EXPECT_EQ(seenMeanwhile(
                *w_->collections, kColls,
                [&] {
                  EXPECT_EQ(SyncRoom("slow", 2, {981, 982}).code(), 0);
                },
                [&] { return w_->collections->Calls(kColls); }),
            colls + 1);
  EXPECT_EQ(w_->collections->Calls(kColls), colls + 2);
  ASSERT_TRUE(mgr_->RoomMgr->GetRoom("slow"));
  EXPECT_EQ(users_->FindUser(982)->GetRoomId(), "slow");

  const int64_t weapons = w_->udata->Calls(kWeapon);
  pb::SSSyncRoomResultInfoReq result = Result("slow", {981, 982});
  EXPECT_EQ(seenMeanwhile(
                *w_->collections, kColls,
                [&] {
                  pb::SSCommonRes res;
                  rpc_->SSSyncRoomResultInfo(nullptr, &result, &res);
                  EXPECT_EQ(res.code(), 0);
                },
                [&] { return w_->udata->Calls(kWeapon); }),
            weapons);
  EXPECT_EQ(w_->udata->Calls(kWeapon), weapons + 2);
  EXPECT_TRUE(Eventually([&] { return bus_->Results().size() == 2; }));

  const std::string id = LiveRoom(2, {983});
  const int64_t settles = w_->game->Calls("SSSettleMainlineBattle");
  pb::SSSyncRoomGameOverInfoReq over = GameOver(id, {983});
  EXPECT_EQ(seenMeanwhile(
                *w_->game, "SSSettleMainlineBattle",
                [&] {
                  pb::SSCommonRes res;
                  rpc_->SSSyncRoomGameOverInfo(nullptr, &over, &res);
                  EXPECT_EQ(res.code(), 0);
                },
                [&] {
                  // The same game-over again, from the loop as an asynchronous call would be:
                  // the player's settlement is under way, so it is not settled, nor answered so.
                  pb::SSCommonRes again;
                  rpc_->SSSyncRoomGameOverInfo(nullptr, &over, &again);
                  EXPECT_EQ(again.code(), kApiFailed);
                  EXPECT_NE(again.message().find("in progress"), std::string::npos)
                      << again.message();
                  return Pushes(261, 983);
                }),
            0);
  EXPECT_EQ(w_->game->Calls("SSSettleMainlineBattle"), settles + 1);
  EXPECT_EQ(Pushes(261, 983), 1);
  // Once settled, the room is over: a report asked again changes nothing.
  pb::SSCommonRes res;
  rpc_->SSSyncRoomGameOverInfo(nullptr, &over, &res);
  EXPECT_EQ(res.code(), 0);
  EXPECT_EQ(Count(logs_, "room already game over: room_id=" + id), 1);
}

// The same reports made on the dispatch loop itself (an asynchronous or in-process call, answered
// in place) leave their game-service calls to a task: the loop runs other work while one answers
// late, and the calls are made all the same. So does the orchard-war reward level, which was
// forwarded on the loop whoever called.
TEST_F(Settle, ReportsMadeOnTheLoopWaitOnTheGameServicesOffIt) {
  mgr_->router = std::make_shared<BattleMgrRouter>(mgr_);  // whose tasks make the calls
  const std::string kColls = "SSUpdatetBattleCollections", kWeapon = "SSUpdateWeaponInfo";
  const std::string kReward = "SSSyncOrcharWarTimeRewardLevel";
  auto answered = [&](pb::SSCommonRes res) { EXPECT_EQ(res.code(), 0) << res.message(); };
  auto rewardLogged = [&] {
    return Count(logs_, "SSSyncOrcharWarTimeRewardLevel successful: uid=1005");
  };
  AddMatchRoom("on-loop", 2);
  const std::string over = LiveRoom(2, {1003});
  const std::string war = LiveRoom(4, {1005}, 55);
  const int64_t colls = w_->collections->Calls(kColls);
  const int64_t weapons = w_->udata->Calls(kWeapon);
  pb::SSSyncRoomResultInfoReq result = Result("on-loop", {1001, 1002});
  pb::SSSyncRoomGameOverInfoReq gameOver = GameOver(over, {1003});
  pb::SSBattleOrcharWarTimeRewardLevelReq reward;
  reward.set_uid(1005);
  reward.set_room_id(war);
  reward.set_rewardlevel(3);

  struct Case {
    std::string name;
    fake_services::Recorder* slow;
    std::string method;
    bool onLoop;
    std::function<void()> call;
    std::function<int64_t()> marker;  // read on the loop while slow has not answered
    int64_t meanwhile;
    std::function<bool()> done;  // once the call's work has ended
  } cases[] = {
      {"room state", w_->collections.get(), kColls, true,
       [&] {
         answered(SyncRoom("on-loop", 2, {1001, 1002}));
       },
       [&] { return w_->collections->Calls(kColls); }, colls + 1,
       [&] { return w_->collections->Calls(kColls) == colls + 2; }},
      {"room result", w_->collections.get(), kColls, true,
       [&] {
         pb::SSCommonRes res;
         rpc_->SSSyncRoomResultInfo(nullptr, &result, &res);
         answered(res);
       },
       [&] { return w_->udata->Calls(kWeapon); }, weapons,
       [&] { return w_->udata->Calls(kWeapon) == weapons + 2; }},
      {"game-over", w_->game.get(), "SSSettleMainlineBattle", true,
       [&] {
         pb::SSCommonRes res;
         rpc_->SSSyncRoomGameOverInfo(nullptr, &gameOver, &res);
         answered(res);
       },
       [&] { return Pushes(261, 1003); }, 0,
       [&] {
         pb::SSBattleGameOverInfo stored;
         return Pushes(261, 1003) == 1 && w_->gamedb->LatestReport(1003, &stored);
       }},
      {"reward level on the loop", w_->game.get(), kReward, true,
       [&] {
         pb::SSCommonRes res;
         rpc_->SSSyncOrcharWarTimeRewardLevel(nullptr, &reward, &res);
         answered(res);
       },
       rewardLogged, 0, [&] { return rewardLogged() == 1; }},
      {"reward level from a battle server", w_->game.get(), kReward, false,
       [&] {
         pb::SSCommonRes res;
         rpc_->SSSyncOrcharWarTimeRewardLevel(nullptr, &reward, &res);
         answered(res);
       },
       rewardLogged, 1, [&] { return rewardLogged() == 2; }},
  };
  for (auto& c : cases) {
    EXPECT_EQ(SeenMeanwhile(*c.slow, c.method, c.call, c.marker, c.onLoop), c.meanwhile) << c.name;
    EXPECT_TRUE(Eventually(c.done)) << c.name;
  }
  EXPECT_TRUE(Eventually([&] { return bus_->Results().size() == 2; }));
  EXPECT_TRUE(Eventually([&] { return mgr_->router->WorkInFlight() == 0; }));
}

TEST_F(Settle, AReportNamingMorePlayersThanTheRoomIsRefused) {
  const std::string id = LiveRoom(2, {971});
  pb::SSSyncRoomGameOverInfoReq req = GameOver(id, {971, 972, 973, 974});
  const int64_t calls = w_->game->Calls("SSSettleMainlineBattle");
  pb::SSCommonRes res;
  rpc_->SSSyncRoomGameOverInfo(nullptr, &req, &res);
  EXPECT_EQ(res.code(), -1);
  EXPECT_EQ(w_->game->Calls("SSSettleMainlineBattle"), calls);
  EXPECT_FALSE(mgr_->RoomMgr->RoomSnapshot(id)->IsGamveOver);
}

// A missing table row: -1 "配置不存在", nothing settled, the room not over (a retry can settle).
TEST_F(Settle, MissingRowAndMissingRoom) {
  const std::string id = LiveRoom(2, {921});
  pb::SSSyncRoomGameOverInfoReq req = GameOver(id, {921});
  req.set_level_lv(70);
  const int64_t calls = w_->game->Calls("SSSettleMainlineBattle");
  pb::SSCommonRes res;
  rpc_->SSSyncRoomGameOverInfo(nullptr, &req, &res);
  EXPECT_EQ(res.code(), -1);
  EXPECT_EQ(res.message(), "配置不存在");
  EXPECT_EQ(w_->game->Calls("SSSettleMainlineBattle"), calls);
  EXPECT_EQ(Pushes(261, 921), 0);
  EXPECT_FALSE(mgr_->RoomMgr->RoomSnapshot(id)->IsGamveOver);

  req.set_room_id("gone");
  rpc_->SSSyncRoomGameOverInfo(nullptr, &req, &res);
  EXPECT_EQ(res.code(), 5);
  EXPECT_EQ(res.message(), "房间不存在");
}

// Mode 4 settles the orchard war with the room's start tick and the survival time.
TEST_F(Settle, OrcharWar) {
  const std::string id = LiveRoom(4, {931}, 4444);
  pb::SSSyncRoomGameOverInfoReq req = GameOver(id, {931});
  req.set_level_lv(8);
  req.set_left_sec(100);
  pb::SSCommonRes res;
  rpc_->SSSyncRoomGameOverInfo(nullptr, &req, &res);
  EXPECT_EQ(res.code(), 0);
  auto got = w_->game->Requests<pb::SSSettleOrcharWarChallengeReq>("SSSettleOrcharWarChallenge");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().uid(), 931);
  EXPECT_EQ(got.back().starttick(), 4444);
  EXPECT_EQ(got.back().survivesec(), 90);
  EXPECT_EQ(got.back().hurt(), 500);
  pb::SSBattleGameOverInfo stored;
  ASSERT_TRUE(w_->gamedb->LatestReport(931, &stored));
  EXPECT_EQ(stored.cost_sec(), 500);
}

TEST(GameOverCost, ByModeAndClamp) {
  const std::string dir = tarn::testenv::SourceDir() + "/mode/battlemgr/service/testdata/";
  ASSERT_FALSE(cfg_data::LoadFixTimeSpaceCfg(dir + "FixTimeSpace.json"));
  cfg_data::LoadOrcharWarDataCfg(dir + "OrchardWarData.json");
  struct Case {
    int32_t mode, lv, left, want;
    bool ok;
  } cases[] = {
      {2, 7, 120, 180, true}, {2, 7, 400, 0, true}, {2, 7, -2147483647 - 1, 2147483647, true},
      {4, 8, 100, 500, true}, {3, 7, 0, 0, true},   {2, 99, 0, 0, false},
      {4, 99, 0, 0, false}};
  for (auto c : cases) {
    auto [cost, ok] = GameOverCostSec(c.mode, c.lv, c.left);
    EXPECT_EQ(cost, c.want) << c.mode << " " << c.left;
    EXPECT_EQ(ok, c.ok) << c.mode << " " << c.lv;
  }
  EXPECT_EQ(SurviveSec(1000, 1090), 90);
  EXPECT_EQ(SurviveSec(1000, 1000), 0);
  EXPECT_EQ(SurviveSec(1000, 900), 0);
}

// Unsupported mode 3: a warning per player, pushed without entries, not stored.
TEST_F(Settle, UnsupportedModePushesAnEmptyReport) {
  const std::string id = LiveRoom(3, {941});
  pb::SSSyncRoomGameOverInfoReq req = GameOver(id, {941});
  pb::SSCommonRes res;
  rpc_->SSSyncRoomGameOverInfo(nullptr, &req, &res);
  EXPECT_EQ(res.code(), 0);
  EXPECT_EQ(Count(logs_, "SSSyncRoomGameOverInfo unsupported game mode"), 1);
  EXPECT_EQ(Pushes(261, 941), 1);
  pb::SSBattleGameOverInfo stored;
  EXPECT_FALSE(w_->gamedb->LatestReport(941, &stored));
}

TEST_F(Settle, OrcharWarTimeRewardLevel) {
  const std::string mainline = LiveRoom(2, {951});
  const std::string noTick = LiveRoom(4, {952});
  const std::string war = LiveRoom(4, {953}, 55);
  struct Case {
    std::string room;
    int32_t code;
    std::string message;
  } cases[] = {{"missing", -1, ""},
               {mainline, 0, ""},
               {noTick, -3, "orchar war start tick not found"},
               {war, 0, ""}};
  for (const auto& c : cases) {
    pb::SSBattleOrcharWarTimeRewardLevelReq req;
    req.set_uid(953);
    req.set_room_id(c.room);
    req.set_rewardlevel(4);
    pb::SSCommonRes res;
    rpc_->SSSyncOrcharWarTimeRewardLevel(nullptr, &req, &res);
    EXPECT_EQ(res.code(), c.code) << c.room;
    EXPECT_EQ(res.message(), c.message) << c.room;
  }
  auto got =
      w_->game->Requests<pb::SSGameOrcharWarTimeRewardLevelReq>("SSSyncOrcharWarTimeRewardLevel");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().starttick(), 55);
  EXPECT_EQ(got.back().rewardlevel(), 4);

  w_->game->SetDown("SSSyncOrcharWarTimeRewardLevel", true);
  pb::SSBattleOrcharWarTimeRewardLevelReq req;
  req.set_uid(953);
  req.set_room_id(war);
  pb::SSCommonRes res;
  rpc_->SSSyncOrcharWarTimeRewardLevel(nullptr, &req, &res);
  EXPECT_EQ(res.code(), -2);
  w_->game->SetDown("SSSyncOrcharWarTimeRewardLevel", false);
}

TEST(Builders, GameOverPlayerInfoCopiesThePlayerAndTheDisplay) {
  pb::GameOverPlayerInfo p;
  p.set_uid(3);
  p.set_name("n");
  auto* w = p.add_weaponinfo();
  w->set_wid("a");
  w->add_lexicons(9);
  auto* b = p.add_bring_weaponinfo();
  b->set_wid("b");
  b->set_update_time(77);
  b->set_is_etched(true);
  (*p.mutable_pick_lexicons_list())[1] = 2;
  p.add_liu_pai_list(5);
  p.set_cost_energy(6);
  pb::CSBattlePlayerInfo out = BuildGameOverPlayerInfo(p, nullptr);
  EXPECT_EQ(out.uid(), 3);
  EXPECT_EQ(out.weaponinfo(0).lexicons(0), 9);
  EXPECT_EQ(out.bring_weaponinfo(0).updatetime(), 77);
  EXPECT_EQ(out.pick_lexicons_list().at(1), 2);
  EXPECT_EQ(out.exp(), 0);
  pb::SSBattleSettlePlayerInfo s = BuildBattleSettlePlayerInfo(p);
  EXPECT_EQ(s.cost_energy(), 6);
  EXPECT_EQ(s.bring_weapon_info(0).is_etched(), true);
  EXPECT_EQ(s.liu_pai_list(0), 5);
  EXPECT_EQ(BuildMainlineRankDetail(p).weaponinfo(0).wid(), "a");
}

}  // namespace
}  // namespace battlemgr::service
