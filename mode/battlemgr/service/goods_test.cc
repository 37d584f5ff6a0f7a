// What battle servers' calls do to players' goods (items, results with their weapons, collections
// and events, game-over settlements, the battle store, energy), through the plain BattleMgrApi
// server over gRPC: node "35" is the battle manager (process-wide RPC manager); node "79" carries
// the user-data, item and collections fakes on its mesh server and answers the item service's
// asynchronous calls; the game service and its storage are on a mesh server of their own, which a
// test can take down; the battle store is the signed fake web service. Calls come from 127.0.0.1
// (the fake battle server's host) or, through a relay, from 127.0.0.2.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_context.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/redis/redis.h"
#include "cfg_data/cfg_data.h"
#include "define/define.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_api_mesh.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/events.h"
#include "mode/battlemgr/service/goods_ledger.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/testing/fixture.h"
#include "proto/pb/grpc/battlemgr_api.h"
#include "ss_battle.grpc.pb.h"
#include "tarn/errors/teardown.h"
#include "tarn/transport/grpc/grpc.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/paths.h"
#include "testing/support/relay.h"
#include "testing/support/services.h"

namespace battlemgr::service {
namespace {

using namespace std::chrono_literals;
using tarn::testenv::Eventually;

// A peer call's deadline: long enough for a loaded machine under the sanitizers.
constexpr char kSettings[] =
    "transport:\n  grpc:\n    client:\n      timeout: 5s\n"
    "webclient:\n  timeout: 5s\n  connectTimeout: 500ms\n";
constexpr char kRogueHost[] = "127.0.0.2";
constexpr char kOwnHost[] = "127.0.0.1";
constexpr int32_t kItem = 10000;
constexpr int32_t kOtherItem = 10100;
// A fixed-time level of the test table (MaxSec 300).
constexpr int32_t kLevel = 7;

// The doubts an entry of the ledger holds ("doubt_<op>=<amount> ...", "" none).
std::string Doubts(redis::Client& rc, const std::string& key) {
  auto [fields, err] = rc.HGetAll(key);
  EXPECT_FALSE(err);
  std::string held;
  for (const auto& [f, v] : fields) {
    if (f.rfind("doubt_", 0) == 0) held += f + "=" + v + " ";
  }
  return held;
}

struct World : fixture::World {
  std::shared_ptr<fake_services::UdataApi> udata = std::make_shared<fake_services::UdataApi>();
  std::shared_ptr<fake_services::ItemApi> items = std::make_shared<fake_services::ItemApi>();
  std::shared_ptr<fake_services::CollectionsApi> colls =
      std::make_shared<fake_services::CollectionsApi>();
  std::shared_ptr<fake_services::GameApi> game = std::make_shared<fake_services::GameApi>();
  std::shared_ptr<fake_services::GameDB> gamedb = std::make_shared<fake_services::GameDB>();
  std::shared_ptr<fixture::RecordingBus> bus = std::make_shared<fixture::RecordingBus>();
  BattleMgr* mgr = nullptr;
  BattleMgrRpc* rpc = nullptr;
  int32_t svrId = 0;                     // the fake battle server's, at 127.0.0.1
  std::shared_ptr<redis::Client> redis;  // the test's own, straight to Redis
  // The manager's road to Redis: a test stalls it, never the Redis every other test shares.
  std::unique_ptr<tarn::testenv::Relay> road;
  std::unique_ptr<tarn::testenv::Relay> rogue;  // to the plain server, from 127.0.0.2
  std::string run;                              // this process's part of every room id
};

tarn::Error MakeWorld(World& w, const std::string& etcd, const std::string& redis) {
  if (tarn::Error err = fixture::LoadSettings(kSettings)) return err;
  fixture::InitProcess();
  cfg_data::LoadItemrCfg(tarn::testenv::SourceDir() + "/jsoncfg/Item.json");
  const std::string dir = tarn::testenv::SourceDir() + "/mode/battlemgr/service/testdata/";
  if (tarn::Error err = cfg_data::LoadFixTimeSpaceCfg(dir + "FixTimeSpace.json")) return err;
  if (tarn::Error err = w.cluster.Make({.etcd = etcd,
                                        .redis = redis,
                                        .ns = "battle-goods",
                                        .nodeId = "35",
                                        .peerId = "79",
                                        .peerFakes = {w.udata, w.items, w.colls},
                                        .peerRPC = true,
                                        .hostFakes = {w.game, w.gamedb},
                                        .web = true,
                                        .battle = true})) {
    return err;
  }
  fixture::ServeItemsByAsyncRPC(*w.cluster.peerRPC, w.items);
  if (tarn::Error err = w.cluster.Start()) return err;
  auto [rc, rerr] = fixture::RedisClient(redis);
  if (rerr) return rerr;
  w.redis = rc;
  w.road = std::make_unique<tarn::testenv::Relay>(tarn::testenv::Relay::Options{.upstream = redis});
  if (!w.road->Start()) return tarn::errors::New("no relay to Redis");
  auto [viaRoad, verr] = fixture::RedisClient(w.road->Addr());
  if (verr) return verr;
  w.manager = std::make_unique<fixture::Battle>(
      *w.cluster.node, fixture::BattleSpec{.globalProxy = true,
                                           .redis = viaRoad,
                                           .bus = w.bus,
                                           .users = true,
                                           .dbQueue = std::make_shared<base_admin::MgrDBChan>(1000),
                                           .matchRooms = true,
                                           .liveRooms = true,
                                           .api = true,
                                           .webUrl = w.cluster.web->URL()});
  w.mgr = &w.manager->mgr();
  w.rpc = &w.manager->api();
  auto b = fixture::AddBattle(*w.mgr, {.serverId = 1,
                                       .grpcAddr = w.cluster.battle.Addr(),
                                       .svrAddr = w.cluster.battle.Addr(),
                                       .name = "fake_battle"});
  if (!b) return tarn::errors::New("battle server not listed");
  w.svrId = b->SvrId;
  BattleApiOptions o;
  o.Addr = "127.0.0.1:0";
  o.AllowPeers = {"127.0.0.0/8"};
  if (tarn::Error err = w.rpc->Serve(o)) return err;
  w.rogue = std::make_unique<tarn::testenv::Relay>(
      tarn::testenv::Relay::Options{.upstream = w.rpc->Addr(), .sourceHost = kRogueHost});
  if (!w.rogue->Start()) return tarn::errors::New("no relay");
  // Room ids of this run: the ledger and the rooms' records outlive a process by design.
  w.run = std::to_string(::getpid()) + "-" +
          std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 1000000);
  return nullptr;
}

class Goods : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = fixture::SharedWorld<World>(MakeWorld);
    if (w_) Reset();
  }
  void TearDown() override {
    if (w_) Reset();
  }
  void Reset() {
    for (fake_services::Recorder* f : std::vector<fake_services::Recorder*>{
             w_->items.get(), w_->udata.get(), w_->game.get(), w_->colls.get()}) {
      f->knobs.latencyMs = 0;
      f->allLate = false;
    }
    w_->items->SetLate("SSOpUserItem", false);
    w_->items->Release("SSOpUserItem");
    w_->game->SetLate("SSSettleMainlineBattle", false);
    w_->game->SetDown("SSSettleMainlineBattle", false);
    for (const char* m : {"SSCostEnergyNoReward", "SSGrantEnergyReward", "SSOpUdata"}) {
      w_->udata->SetDown(m, false);
      w_->udata->SetCode(m, 0);
      w_->udata->Release(m);
    }
    (void)w_->cluster.host.Up();
    rpc().ActorWait = 15s;
    rpc().MaxEnergyDoubts = kDefaultMaxEnergyDoubts;
    rpc().DoubtLines.Clear();
  }

  BattleMgrRpc& rpc() { return *w_->rpc; }
  fake_services::ItemApi& items() { return *w_->items; }
  std::string RoomId(const std::string& what, int64_t uid) {
    return what + "-" + std::to_string(uid) + "-" + w_->run;
  }

  // A stub of the plain server as a battle server at host reaches it.
  std::unique_ptr<pb::BattleMgrApi::Stub> Stub(const std::string& host) {
    auto t = tarn::transport::grpc::NewTransporter();
    auto [client, err] = t->NewClient(host == kRogueHost ? w_->rogue->Addr() : w_->rpc->Addr());
    EXPECT_FALSE(err) << err.Text();
    clients_.push_back(client);
    return pb::BattleMgrApi::NewStub(client->Conn());
  }
  template <class Req>
  pb::SSCommonRes Call(const std::string& host, const Req& req,
                       ::grpc::Status (pb::BattleMgrApi::Stub::*method)(::grpc::ClientContext*,
                                                                        const Req&,
                                                                        pb::SSCommonRes*),
                       std::chrono::seconds deadline = 30s) {
    auto stub = Stub(host);
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + deadline);
    pb::SSCommonRes res;
    ::grpc::Status st = ((*stub).*method)(&cc, req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res;
  }

  static pb::RoomPlayer Player(int64_t uid) {
    pb::RoomPlayer p;
    p.set_uid(uid);
    (*p.mutable_collec_list())[1].set_collect_id(static_cast<int32_t>(uid));
    return p;
  }
  pb::SSCommonRes Report(const std::string& host, const std::string& room,
                         std::vector<int64_t> uids) {
    pb::SSSyncRoomInfoReq req;
    req.set_room_id(room);
    req.set_status(2);
    for (int64_t uid : uids) *req.add_players() = Player(uid);
    return Call(host, req, &pb::BattleMgrApi::Stub::SSSyncRoomInfo);
  }
  // A room this node matched for uid on the fake battle server, created there and reported by it.
  std::string MatchedRoom(int64_t uid, int32_t mode = 2) {
    const std::string room = RoomId("goods", uid);
    auto match = std::make_shared<S_MatchInfo>();
    match->RoomId = room;
    match->SvrId = w_->svrId;
    match->ServerId = 1;
    match->Status = 1;
    match->MaxUser = 1;
    match->GameMode = mode;
    match->Level = kLevel;
    match->Addr = w_->cluster.battle.Addr();
    match->Players[uid] = RoomPlayer{uid, 100, 1};
    w_->mgr->MatchMgr->AddMatchRoom(room, match);
    EXPECT_FALSE(w_->mgr->BattleCreateRoom(room, {}));
    EXPECT_EQ(Report(kOwnHost, room, {uid}).code(), 0);
    return room;
  }
  pb::SSCommonRes Items(const std::string& host, int64_t uid, const std::string& room,
                        std::map<int32_t, int32_t> list, int32_t op) {
    pb::SSBattleUpdateItemReq req;
    req.set_uid(uid);
    req.set_room_id(room);
    req.mutable_items()->insert(list.begin(), list.end());
    req.set_reason(9);
    req.set_op_type(op);
    return Call(host, req, &pb::BattleMgrApi::Stub::SSBattleUpdateItem);
  }
  pb::SSCommonRes Store(const std::string& host, int64_t uid, const std::string& content) {
    pb::SSSyncBattleStoreReq req;
    req.set_uid(uid);
    req.set_battle_store(content);
    return Call(host, req, &pb::BattleMgrApi::Stub::SSSyncBattleStore);
  }
  pb::SSCommonRes Result(const std::string& host, const std::string& room, int64_t uid) {
    pb::SSSyncRoomResultInfoReq req;
    req.set_room_id(room);
    req.set_level_lv(kLevel);
    pb::RoomPlayer p = Player(uid);
    auto* w = p.add_weaponinfo();
    w->set_wid("w99");
    w->set_weapon_id(99);
    w->set_level(99);
    (*p.mutable_unlock_collec_list())[2].set_collect_id(2);
    *req.add_players() = p;
    return Call(host, req, &pb::BattleMgrApi::Stub::SSSyncRoomResultInfo);
  }
  static pb::SSSyncRoomGameOverInfoReq GameOver(const std::string& room, int64_t uid) {
    pb::SSSyncRoomGameOverInfoReq req;
    req.set_room_id(room);
    req.set_level_lv(kLevel);
    req.set_left_sec(120);
    pb::GameOverPlayerInfo& p = (*req.mutable_players())[uid];
    p.set_uid(uid);
    p.set_total_damage(500);
    return req;
  }
  // Calls of a fake's method, and changes it made, for one player.
  template <class M>
  static int Of(const std::vector<M>& got, int64_t uid) {
    int n = 0;
    for (const M& m : got) n += m.uid() == uid;
    return n;
  }
  int Events(int64_t uid) {
    int n = 0;
    for (const auto& ev : w_->bus->Of<define::Event_BattleResult>(kBattleResultTopic)) {
      n += ev.Uid == uid;
    }
    return n;
  }
  // Whether the ledger lists key under host's battle server; its expiry in seconds.
  bool Listed(const std::string& host, const std::string& key) {
    auto [r, err] = w_->redis->Do({"ZSCORE", Ledger::ServerDoubtIndex(host), key});
    if (err == tarn::redis::ErrNil()) return false;
    EXPECT_FALSE(err) << err.Text();
    return r.type == redis::Reply::Type::String;
  }
  int64_t TTL(const std::string& key) {
    auto [r, err] = w_->redis->Do({"TTL", key});
    EXPECT_FALSE(err) << err.Text();
    return r.integer;
  }
  // A host of this run's own (its listings start empty).
  std::string Host(int n) {
    return "10." + std::to_string(70 + n) + "." + std::to_string(::getpid() % 250) + "." +
           std::to_string(1 + (std::chrono::steady_clock::now().time_since_epoch().count() % 250));
  }
  // Lines of any level holding text.
  int Lines(const std::string& text) { return fixture::Count(logs_, text); }

  tarn::testenv::LogCapture logs_;
  World* w_ = nullptr;
  std::vector<std::shared_ptr<tarn::transport::Client>> clients_;
};

// A battle server registered from another host reports a room no node matched, seating a player
// who is in no battle, then asks for that player's goods; and writes the battle store of a player
// in a live room another server holds. Nothing of either player changes: no item taken or given,
// no weapon, collection or result event, no store; the room's own server still can.
TEST_F(Goods, AServerFromAnotherHostChangesNoGoodsOfPlayersItDidNotHost) {
  const int64_t stranger = 6101, held = 6102;
  const std::string heldRoom = MatchedRoom(held);
  pb::SSRegisterBattleReq reg;
  reg.set_server_id(92);
  reg.set_max_room(100);
  reg.set_svr_addr(std::string(kRogueHost) + ":7092");
  reg.set_grpc_addr(std::string(kRogueHost) + ":9192");
  ASSERT_EQ(Call(kRogueHost, reg, &pb::BattleMgrApi::Stub::SSRegisterBattle).code(), 0);
  const std::string madeUp = RoomId("rogue", stranger);
  for (int64_t uid : {stranger, held}) items().SetItem(uid, kItem, 5);
  const int colls =
      Of(w_->colls->Requests<pb::SSUpdateBattleCollectionsReq>("SSUpdatetBattleCollections"),
         stranger);
  // The made-up room seats the player (it is room state, not goods).
  ASSERT_EQ(Report(kRogueHost, madeUp, {stranger}).code(), 0);

  struct Case {
    const char* name;
    std::function<pb::SSCommonRes()> call;
    bool refused;  // answered non-zero (a room report is still answered as one)
  } cases[] = {
      {"an item removal",
       [&] {
         return Items(kRogueHost, stranger, madeUp, {{kItem, 1}}, 2);
       },
       true},
      {"an item addition",
       [&] {
         return Items(kRogueHost, stranger, madeUp, {{kOtherItem, 50}}, 1);
       },
       true},
      {"a result with a weapon at level 99", [&] { return Result(kRogueHost, madeUp, stranger); },
       false},
      {"the store of a player in no battle", [&] { return Store(kRogueHost, stranger, "rogue"); },
       true},
      {"the store of a player another server holds",
       [&] { return Store(kRogueHost, held, "rogue"); }, true},
      {"an item removal in another server's room",
       [&] {
         return Items(kRogueHost, held, heldRoom, {{kItem, 1}}, 2);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::SSCommonRes res = c.call();
    if (c.refused) {
      EXPECT_NE(res.code(), 0) << res.message();
    }
  }
  // What the services saw of the two players, once every asynchronous call had time to land.
  std::this_thread::sleep_for(500ms);
  for (int64_t uid : {stranger, held}) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(items().ItemCount(uid, kItem), 5);
    EXPECT_EQ(items().ItemCount(uid, kOtherItem), 0);
    EXPECT_EQ(Of(items().Requests<pb::OpItemReq>("SSOpUserItem"), uid), 0);
    EXPECT_EQ(Of(w_->udata->Requests<pb::SSUpdateWeaponInfoReq>("SSUpdateWeaponInfo"), uid), 0);
    EXPECT_EQ(Events(uid), 0);
    EXPECT_FALSE(w_->cluster.store.Get(uid).has_value());
  }
  EXPECT_EQ(Of(w_->colls->Requests<pb::SSUpdateBattleCollectionsReq>("SSUpdatetBattleCollections"),
               stranger),
            colls);

  // The room's own battle server goes on as for any room.
  EXPECT_EQ(Items(kOwnHost, held, heldRoom, {{kItem, 1}}, 2).code(), 0);
  EXPECT_EQ(items().ItemCount(held, kItem), 4);
  EXPECT_EQ(Store(kOwnHost, held, "its own").code(), 0);
  EXPECT_EQ(w_->cluster.store.Get(held).value_or(""), "its own");
}

// SSOnUserLogin ends a player's battle (his room's battle server is asked to drop it): only the
// game's own nodes send it. The battle servers' plain server refuses it to every caller there, the
// room's own server included; the mesh server to a caller from no host of the cluster's nodes. A
// refused call asks nothing of the battle server and leaves the room and its player as they were;
// the game's nodes (in-process, or a mesh caller from a node's host) still end it.
TEST_F(Goods, OnlyTheGamesNodesEndABattleAtALogin) {
  const int64_t uid = 6150;
  const std::string room = MatchedRoom(uid);
  // The mesh server's provider, served as the node's mesh server serves it, and a relay to it
  // from a host of no node.
  auto [provider, perr] = NewMeshProvider(&rpc(), {"127.0.0.0/8"});
  ASSERT_FALSE(perr) << perr.Text();
  auto service = tarn::pbgrpc::NewBattleMgrApiService(provider.get());
  ::grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  b.RegisterService(service.get());
  std::unique_ptr<::grpc::Server> mesh = b.BuildAndStart();
  ASSERT_TRUE(mesh && port > 0);
  const std::string meshAddr = "127.0.0.1:" + std::to_string(port);
  tarn::testenv::Relay stranger({.upstream = meshAddr, .sourceHost = kRogueHost});
  ASSERT_TRUE(stranger.Start());

  pb::SSOnUserLoginReq login;
  login.set_uid(uid);
  auto viaMesh = [&](const std::string& addr) {
    auto stub = pb::BattleMgrApi::NewStub(
        ::grpc::CreateChannel(addr, ::grpc::InsecureChannelCredentials()));
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 30s);
    pb::SSCommonRes res;
    ::grpc::Status st = stub->SSOnUserLogin(&cc, login, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res;
  };
  struct Case {
    const char* name;
    std::function<pb::SSCommonRes()> call;
    bool ends;  // the room's battle server is asked to drop it
  } cases[] = {
      {"the room's battle server, on the plain server",
       [&] { return Call(kOwnHost, login, &pb::BattleMgrApi::Stub::SSOnUserLogin); }, false},
      {"a stranger, on the plain server",
       [&] { return Call(kRogueHost, login, &pb::BattleMgrApi::Stub::SSOnUserLogin); }, false},
      {"a stranger, on the mesh server", [&] { return viaMesh(stranger.Addr()); }, false},
      {"a node's host, on the mesh server", [&] { return viaMesh(meshAddr); }, true},
      {"an in-process call",
       [&] {
         ::grpc::ServerContext local;
         pb::SSCommonRes res;
         EXPECT_TRUE(provider->SSOnUserLogin(&local, &login, &res).ok());
         return res;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t asked = w_->cluster.battle.Calls("SSRemoveRoom");
    const pb::SSCommonRes res = c.call();
    if (c.ends) {
      EXPECT_EQ(res.code(), 0) << res.message();
      EXPECT_EQ(w_->cluster.battle.Calls("SSRemoveRoom"), asked + 1);
    } else {
      EXPECT_NE(res.code(), 0);
      EXPECT_EQ(w_->cluster.battle.Calls("SSRemoveRoom"), asked);
    }
    // The room lives: its end is its battle server's to report.
    EXPECT_TRUE(w_->mgr->RoomMgr->GetRoom(room));
    EXPECT_EQ(w_->mgr->Users()->GetUser(uid)->GetRoomId(), room);
  }
  mesh->Shutdown();
}

// Reports made while the node cannot read the room's record (its Redis stalled past the read
// time-out) cannot be told whose goods they may change. A state report keeps the room's state and
// is answered non-zero for the collections it did not make; a result changes nothing and is
// answered non-zero: the room stays open, and the result's repeat, once Redis answers, makes the
// player's weapon, collections and result event, once however often it comes.
TEST_F(Goods, AReportWhoseGoodsCannotBeDecidedLeavesTheRoomOpen) {
  const int64_t uid = 6160;
  const std::string room = MatchedRoom(uid);
  auto weapons = [&] {
    return Of(w_->udata->Requests<pb::SSUpdateWeaponInfoReq>("SSUpdateWeaponInfo"), uid);
  };
  auto colls = [&] {
    return Of(w_->colls->Requests<pb::SSUpdateBattleCollectionsReq>("SSUpdatetBattleCollections"),
              uid);
  };
  const int collsBefore = colls();

  w_->road->Stall();
  const pb::SSCommonRes state = Report(kOwnHost, room, {uid});
  const pb::SSCommonRes first = Result(kOwnHost, room, uid);
  w_->road->Flow();
  EXPECT_NE(state.code(), 0);
  EXPECT_NE(first.code(), 0);
  auto live = w_->mgr->RoomMgr->RoomSnapshot(room);
  ASSERT_TRUE(live);
  EXPECT_NE(live->Status, kRoomFinished);
  EXPECT_EQ(w_->mgr->Users()->GetUser(uid)->GetRoomId(), room);
  EXPECT_EQ(colls(), collsBefore);
  EXPECT_EQ(weapons(), 0);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "the repeat" : "once more");
    const pb::SSCommonRes again = Result(kOwnHost, room, uid);
    EXPECT_EQ(again.code(), 0) << again.message();
    EXPECT_EQ(weapons(), 1);
    EXPECT_EQ(colls(), collsBefore + 1);
    EXPECT_TRUE(Eventually([&] { return Events(uid) == 1; })) << Events(uid);
  }
}

// A battle server whose registration moved to another host (it was given up, and registered
// again from 127.0.0.2: at the same client address, or at a new one) acts for its earlier battles
// from where it is registered now: their energy settles and live rooms are its own from the new
// host, and no longer from the old one, which no server registers from.
TEST_F(Goods, ABattleServerThatMovedSettlesItsEarlierBattlesFromItsNewHost) {
  struct Case {
    const char* name;
    int32_t serverId;
    std::string movedSvrAddr;  // the client address it registers again with
  } cases[] = {
      {"the same client address", 31, "127.0.0.1:7031"},
      {"a new client address", 32, "127.0.0.2:7032"},
  };
  int64_t uid = 6170;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::SSRegisterBattleReq reg;
    reg.set_server_id(c.serverId);
    reg.set_max_room(100);
    reg.set_svr_addr("127.0.0.1:" + std::to_string(7000 + c.serverId));
    reg.set_grpc_addr(reg.svr_addr());
    ASSERT_EQ(Call(kOwnHost, reg, &pb::BattleMgrApi::Stub::SSRegisterBattle).code(), 0);
    BattleInfoPtr first;
    for (const auto& b : w_->mgr->BattleList()) {
      if (b->ServerId == c.serverId) first = b;
    }
    ASSERT_TRUE(first);
    // A battle of it, its energy taken, and a live room of it.
    const std::string room =
        std::to_string(c.serverId) + "_35_" + std::to_string(++uid) + "_" + w_->run;
    ASSERT_FALSE(RecordRoomServer(*w_->redis, room, {kOwnHost, {uid}}));
    w_->udata->SetEnergy(uid, 100);
    ASSERT_EQ(fixture::PreCost(rpc(), uid, 10, room, kOwnHost).code(), 0);
    auto live = std::make_shared<S_RoomInfo>();
    live->RoomId = room;
    live->SvrId = first->SvrId;
    live->Status = 2;
    live->Holder = "svrid " + std::to_string(first->SvrId);
    w_->mgr->RoomMgr->AddRoom(room, live);

    // Given up, it registers again from its new host.
    first->Status = 1;
    reg.set_svr_addr(c.movedSvrAddr);
    ASSERT_EQ(Call(kRogueHost, reg, &pb::BattleMgrApi::Stub::SSRegisterBattle).code(), 0);

    pb::SSBattleRemoveRoomReq remove;
    remove.set_room_id(room);
    EXPECT_NE(fixture::Settle(rpc(), uid, 10, 4, room, kOwnHost).code(), 0);
    EXPECT_NE(Call(kOwnHost, remove, &pb::BattleMgrApi::Stub::SSBattleRemoveRoom).code(), 0);
    EXPECT_EQ(w_->udata->Energy(uid), 90);
    EXPECT_TRUE(w_->mgr->RoomMgr->GetRoom(room));
    const pb::SSCommonRes settled = fixture::Settle(rpc(), uid, 10, 4, room, kRogueHost);
    EXPECT_EQ(settled.code(), 0) << settled.message();
    EXPECT_EQ(w_->udata->Energy(uid), 96);
    EXPECT_EQ(Call(kRogueHost, remove, &pb::BattleMgrApi::Stub::SSBattleRemoveRoom).code(), 0);
    EXPECT_FALSE(w_->mgr->RoomMgr->GetRoom(room));
  }
}

// The item service makes a removal and answers only after the caller gave up. The battle server is
// told the outcome is not known (never a refusal it would take for "not made"), and asking again
// removes nothing more: the bag loses one item for one use.
TEST_F(Goods, AnItemRemovalAnsweredLateIsAppliedOnce) {
  const int64_t uid = 6103;
  const std::string room = MatchedRoom(uid);
  items().SetItem(uid, kItem, 5);
  items().SetLate("SSOpUserItem", true);
  rpc().ActorWait = 3s;
  const int64_t applied = items().Applied("SSOpUserItem");
  pb::SSCommonRes first = Items(kOwnHost, uid, room, {{kItem, 1}}, 2);
  pb::SSCommonRes again = Items(kOwnHost, uid, room, {{kItem, 1}}, 2);
  EXPECT_EQ(first.code(), kApiOutcomeUnknown) << first.message();
  EXPECT_EQ(again.code(), kApiOutcomeUnknown) << again.message();
  EXPECT_EQ(items().ItemCount(uid, kItem), 4);
  EXPECT_EQ(items().Applied("SSOpUserItem"), applied + 1);
}

// A removal the item service made while Redis was too slow to record it before the wait ended:
// the node saw it made, so it is answered made, and its record is kept and written again until
// Redis takes it. Nothing is in doubt, and the player's next removal in the room is made.
TEST_F(Goods, AnItemRemovalMadeWhileRedisCannotRecordItIsKeptNotDoubted) {
  const int64_t uid = 6107;
  const std::string room = MatchedRoom(uid);
  items().SetItem(uid, kItem, 5);
  rpc().ActorWait = 3s;
  const int64_t applied = items().Applied("SSOpUserItem");
  items().Hold("SSOpUserItem");
  auto first = std::async(std::launch::async, [&] {
    return Items(kOwnHost, uid, room, {{kItem, 1}}, 2);
  });
  ASSERT_TRUE(Eventually([&] { return items().Holding("SSOpUserItem") == 1; }));
  // Claimed and out: the node's Redis takes nothing until the answer is given.
  w_->road->Stall();
  items().Release("SSOpUserItem");
  const pb::SSCommonRes res = first.get();
  w_->road->Flow();
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(items().Applied("SSOpUserItem"), applied + 1);
  // The record lands.
  const std::string key = Ledger(w_->redis, uid, room, kOwnHost, ledger::Kind::kItems).Key();
  EXPECT_TRUE(Eventually([&] {
    auto [state, serr] = w_->redis->HGet(key, "state");
    return !serr && state == "void";
  }));
  EXPECT_FALSE(Listed(kOwnHost, key));
  const pb::SSCommonRes again = Items(kOwnHost, uid, room, {{kItem, 1}}, 2);
  EXPECT_EQ(again.code(), 0) << again.message();
  EXPECT_EQ(items().Applied("SSOpUserItem"), applied + 2);
  EXPECT_EQ(items().ItemCount(uid, kItem), 3);
}

// A game-over while the game service cannot take the settlement is answered non-zero, and its
// repeat, once the service is back, settles the player once; one whose settlement was made but
// answered late is held in doubt: answered as such, and never made again.
TEST_F(Goods, AGameOverDuringAnOutageIsSettledExactlyOnceByItsRepeat) {
  struct Case {
    const char* name;
    int64_t uid;
    std::function<void()> fault, mend;
    int32_t first;              // the first report's answer
    int32_t again;              // the repeat's, once mended
    int64_t settledAfterFirst;  // settlements the game service made
  } cases[] = {
      {"the game service down", 6104, [&] { ASSERT_FALSE(w_->cluster.HostDown()); },
       [&] { ASSERT_FALSE(w_->cluster.host.Up()); }, kApiFailed, kApiOK, 0},
      {"the settlement made, answered late", 6105,
       [&] { w_->game->SetLate("SSSettleMainlineBattle", true); },
       [&] { w_->game->SetLate("SSSettleMainlineBattle", false); }, kApiOutcomeUnknown,
       kApiOutcomeUnknown, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = MatchedRoom(c.uid);
    const pb::SSSyncRoomGameOverInfoReq over = GameOver(room, c.uid);
    auto settled = [&] {
      return Of(w_->game->AppliedRequests<pb::SSSettleMainlineBattleReq>("SSSettleMainlineBattle"),
                c.uid);
    };
    c.fault();
    pb::SSCommonRes res = Call(kOwnHost, over, &pb::BattleMgrApi::Stub::SSSyncRoomGameOverInfo);
    EXPECT_EQ(res.code(), c.first) << res.message();
    EXPECT_EQ(settled(), c.settledAfterFirst);
    c.mend();
    res = Call(kOwnHost, over, &pb::BattleMgrApi::Stub::SSSyncRoomGameOverInfo);
    EXPECT_EQ(res.code(), c.again) << res.message();
    EXPECT_EQ(settled(), 1);
    res = Call(kOwnHost, over, &pb::BattleMgrApi::Stub::SSSyncRoomGameOverInfo);
    EXPECT_EQ(res.code(), c.again) << res.message();
    EXPECT_EQ(settled(), 1);
  }
}

// A game-over of a room this node does not hold (the node that matched it started again since),
// made while the room's record cannot be read: the room is not known to be gone, so the battle
// server is told to ask again (never "no such room", which it would take for final), and the
// repeat, once Redis answers, settles the player from the record, once.
TEST_F(Goods, AGameOverOfARoomNotHeldHereWhoseRecordCannotBeReadIsAskedAgain) {
  const int64_t uid = 6163;
  const std::string room = RoomId("elsewhere", uid);
  ASSERT_FALSE(RecordRoomServer(*w_->redis, room, {kOwnHost, {uid}, 2}));
  const pb::SSSyncRoomGameOverInfoReq over = GameOver(room, uid);
  auto settled = [&] {
    return Of(w_->game->AppliedRequests<pb::SSSettleMainlineBattleReq>("SSSettleMainlineBattle"),
              uid);
  };
  w_->road->Stall();
  pb::SSCommonRes res = Call(kOwnHost, over, &pb::BattleMgrApi::Stub::SSSyncRoomGameOverInfo);
  w_->road->Flow();
  EXPECT_NE(res.code(), 0);
  EXPECT_NE(res.code(), kApiNotFound) << res.message();
  EXPECT_EQ(settled(), 0);
  for (int i = 0; i < 2; ++i) {
    res = Call(kOwnHost, over, &pb::BattleMgrApi::Stub::SSSyncRoomGameOverInfo);
    EXPECT_EQ(res.code(), 0) << res.message();
    EXPECT_EQ(settled(), 1);
  }
}

// The node that matched a room is gone with its memory (killed, restarted): another node takes
// the repeated game-over from the room's record and settles the player not yet settled.
TEST_F(Goods, AGameOverRepeatedOnAnotherNodeSettles) {
  const int64_t uid = 6106;
  const std::string room = MatchedRoom(uid);
  const pb::SSSyncRoomGameOverInfoReq over = GameOver(room, uid);
  ASSERT_FALSE(w_->cluster.HostDown());
  pb::SSCommonRes res = Call(kOwnHost, over, &pb::BattleMgrApi::Stub::SSSyncRoomGameOverInfo);
  EXPECT_NE(res.code(), 0);
  ASSERT_FALSE(w_->cluster.host.Up());

  fixture::LocalBattle other(
      fixture::NodeSpec{.id = "bm-goods-other"},
      fixture::BattleSpec{
          .redis = w_->redis, .users = true, .matchRooms = true, .liveRooms = true, .api = true});
  other.battle.api().SSSyncRoomGameOverInfo(nullptr, &over, &res);
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(
      Of(w_->game->AppliedRequests<pb::SSSettleMainlineBattleReq>("SSSettleMainlineBattle"), uid),
      1);
  other.battle.api().SSSyncRoomGameOverInfo(nullptr, &over, &res);
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(
      Of(w_->game->AppliedRequests<pb::SSSettleMainlineBattleReq>("SSSettleMainlineBattle"), uid),
      1);
}

// While a start's or a settle's call is out, its entry is listed and kept as an entry in doubt
// is: a node that dies then leaves it findable after a day. Once the call's outcome is known and
// nothing is in doubt, it leaves the listing.
TEST_F(Goods, AnEntryWithACallOutIsListedUntilItsOutcomeIsKnown) {
  struct Case {
    const char* name;
    const char* method;
    std::function<pb::SSCommonRes(const std::string&, int64_t, const std::string&)> call;
  } cases[] = {
      {"a start", "SSCostEnergyNoReward",
       [&](const std::string& host, int64_t uid, const std::string& room) {
         return fixture::PreCost(rpc(), uid, 10, room, host);
       }},
      {"a settle", "SSGrantEnergyReward",
       [&](const std::string& host, int64_t uid, const std::string& room) {
         return fixture::Settle(rpc(), uid, 0, 0, room, host);
       }},
  };
  int64_t uid = 6110;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = Host(1), room = RoomId("out", ++uid);
    ASSERT_FALSE(RecordRoomServer(*w_->redis, room, {host, {uid}}));
    const std::string key = Ledger(w_->redis, uid, room, host).Key();
    w_->udata->Hold(c.method);
    pb::SSCommonRes res;
    std::thread caller([&] { res = c.call(host, uid, room); });
    EXPECT_TRUE(Eventually([&] { return w_->udata->Holding(c.method) == 1; }));
    EXPECT_TRUE(Listed(host, key));
    EXPECT_GT(TTL(key), 24 * 3600);
    w_->udata->Release(c.method);
    caller.join();
    EXPECT_EQ(res.code(), 0) << res.message();
    EXPECT_FALSE(Listed(host, key));
    EXPECT_LE(TTL(key), 24 * 3600);
  }
}

// A start's claim is taken over while its call is out (its lease ran out); the call then answers
// that nothing was taken, and the answer of the start's move saying so is lost: the move is made
// again. The entry, void again, is no longer listed: nothing in it is in doubt.
TEST_F(Goods, AnEntryLeavesTheListingWhenNothingInItIsInDoubt) {
  tarn::testenv::Relay relay({.upstream = tarn::testenv::RedisAddr()});
  ASSERT_TRUE(relay.Start());
  auto [viaRelay, err] = fixture::RedisClient(relay.Addr());
  ASSERT_FALSE(err) << err.Text();
  fixture::LocalBattle node(fixture::NodeSpec{.id = "bm-goods-relay"},
                            fixture::BattleSpec{.redis = viaRelay, .api = true});
  const int64_t uid = 6120;
  const std::string host = Host(2), room = RoomId("cut", uid);
  ASSERT_FALSE(RecordRoomServer(*w_->redis, room, {host, {uid}}));
  const std::string key = Ledger(w_->redis, uid, room, host).Key();
  w_->udata->Hold("SSCostEnergyNoReward");
  pb::SSCommonRes first;
  std::thread caller([&] { first = fixture::PreCost(node.battle.api(), uid, 10, room, host); });
  ASSERT_TRUE(Eventually([&] { return w_->udata->Holding("SSCostEnergyNoReward") == 1; }));
  // The lease runs out (as under a stalled node) and another start takes the claim over.
  ASSERT_FALSE(w_->redis->Do({"HSET", key, "lease", "1"}).second);
  pb::SSCommonRes second = fixture::PreCost(rpc(), uid, 10, room, host);
  EXPECT_NE(second.code(), 0);
  EXPECT_TRUE(Listed(host, key));

  relay.HoldReplies();
  w_->udata->SetCode("SSCostEnergyNoReward", 7);
  w_->udata->Release("SSCostEnergyNoReward");
  EXPECT_TRUE(Eventually([&] {
    auto [state, serr] = w_->redis->HGet(key, "state");
    return !serr && state == "void";
  }));
  relay.CutClients();
  relay.Flow();
  caller.join();
  EXPECT_FALSE(Listed(host, key));
}

// A claim that holds a call in doubt (it took over a lease that ran out) and whose answer is lost
// is sent again: it finds the doubt it made and answers it as new again, so the caller logs and
// counts it; the doubt was listed as it was made.
TEST_F(Goods, AClaimSentAgainFindsTheDoubtItMade) {
  tarn::testenv::Relay relay({.upstream = tarn::testenv::RedisAddr()});
  ASSERT_TRUE(relay.Start());
  auto [viaRelay, err] = fixture::RedisClient(relay.Addr());
  ASSERT_FALSE(err) << err.Text();
  const int64_t uid = 6121;
  const std::string host = Host(3), room = RoomId("lost", uid);
  Ledger holder(w_->redis, uid, room, host);
  auto [claimed, cerr] = holder.ClaimPreCost(10);
  ASSERT_FALSE(cerr);
  ASSERT_EQ(claimed.result, ClaimResult::kClaimed);
  ASSERT_FALSE(w_->redis->Do({"HSET", holder.Key(), "lease", "1"}).second);

  Ledger taker(viaRelay, uid, room, host);
  relay.HoldReplies();
  Claim c;
  std::thread claim([&] { c = taker.ClaimPreCost(10).first; });
  EXPECT_TRUE(Eventually([&] {
    auto [state, serr] = w_->redis->HGet(holder.Key(), "state");
    return !serr && state == "doubt";
  }));
  relay.CutClients();
  relay.Flow();
  claim.join();
  ASSERT_EQ(c.result, ClaimResult::kDoubt);
  EXPECT_EQ(c.newDoubts, (std::map<std::string, int64_t>{{"cost", 10}}));
  EXPECT_TRUE(Listed(host, holder.Key()));
}

// Doubts an outage made (here the user-data service down under every grant) never refuse a call
// of the battle server; those its own calls made (settles of starts with no record) refuse what it
// adds on its own past the bound, a start, but never a settle.
TEST_F(Goods, PastTheBoundNoSettleIsRefusedAndOutagesCountAsSuch) {
  rpc().MaxEnergyDoubts = 2;
  const std::string host = Host(4);
  int64_t uid = 6130;
  auto bind = [&](int64_t who) {
    const std::string room = RoomId("bound", who);
    EXPECT_FALSE(RecordRoomServer(*w_->redis, room, {host, {who}}));
    w_->udata->SetEnergy(who, 100);
    return room;
  };
  w_->udata->SetDown("SSGrantEnergyReward", true);
  for (int i = 0; i < 3; ++i) {
    const std::string room = bind(++uid);
    EXPECT_EQ(fixture::PreCost(rpc(), uid, 10, room, host).code(), 0);
    EXPECT_NE(fixture::Settle(rpc(), uid, 10, 4, room, host).code(), 0);
  }
  w_->udata->SetDown("SSGrantEnergyReward", false);
  const std::string room = bind(++uid);
  EXPECT_EQ(fixture::PreCost(rpc(), uid, 10, room, host).code(), 0);
  const int64_t started = uid;
  const std::string startedRoom = room;

  // Its own: three settles of starts with no record.
  for (int i = 0; i < 3; ++i) {
    const std::string r = bind(++uid);
    EXPECT_NE(fixture::Settle(rpc(), uid, 10, 4, r, host).code(), 0);
  }
  const std::string refusedRoom = bind(++uid);
  EXPECT_NE(fixture::PreCost(rpc(), uid, 10, refusedRoom, host).code(), 0);
  EXPECT_EQ(w_->udata->Energy(uid), 100);
  pb::SSCommonRes res = fixture::Settle(rpc(), started, 10, 4, startedRoom, host);
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(w_->udata->Energy(started), 96);
}

// An entry in doubt asked again and again is logged once, when its doubt is made (the doubt's
// line, in the doubts' summary: the answer adds none), not once a retry.
TEST_F(Goods, AnEntryInDoubtIsLoggedWhenMadeNotOnceARetry) {
  const std::string host = Host(5);
  const int64_t uid = 6140;
  const std::string room = RoomId("retry", uid);
  ASSERT_FALSE(RecordRoomServer(*w_->redis, room, {host, {uid}}));
  EXPECT_EQ(fixture::PreCost(rpc(), uid, 10, room, host).code(), 0);
  w_->udata->SetDown("SSGrantEnergyReward", true);
  for (int i = 0; i < 5; ++i) EXPECT_NE(fixture::Settle(rpc(), uid, 10, 4, room, host).code(), 0);
  auto lines = [&](const std::string& level) {
    int n = 0;
    for (const auto& m : logs_.Messages(level)) {
      n += m.find("held in doubt") != std::string::npos && m.find(room) != std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(lines("info"), 0);
  EXPECT_EQ(lines("warn"), 0);
  EXPECT_EQ(lines("error"), 1);
}

// What the node saw of a call (made, or refused by its service) whose record its road to Redis
// then refused: kept, and written once Redis answers, also after another node took the claim
// over meanwhile and held the call in doubt (the record resolves that doubt). Nothing is left in
// doubt, the battle server asking again ends exact (100 - 10 + 6), and no call is made twice.
TEST_F(Goods, AnEnergyOutcomeTheNodeSawIsRecordedOnceRedisAnswers) {
  fixture::LocalBattle taker(fixture::NodeSpec{.id = "bm-goods-taker"},
                             fixture::BattleSpec{.redis = w_->redis, .api = true});
  constexpr char kCost[] = "SSCostEnergyNoReward";
  struct Case {
    const char* name;
    const char* method;  // the call the fault meets
    int32_t code;        // its service's answer
    bool takenOver;      // another node claims the entry while the record waits
  } cases[] = {
      {"a start refused", kCost, 7, false},
      {"a start refused, taken over", kCost, 7, true},
      {"a grant made", "SSGrantEnergyReward", 0, false},
      {"a grant made, taken over", "SSGrantEnergyReward", 0, true},
      {"a refund made", "SSOpUdata", 0, false},
      {"a refund made, taken over", "SSOpUdata", 0, true},
      {"a grant refused", "SSGrantEnergyReward", 7, false},
      {"a refund refused, taken over", "SSOpUdata", 7, true},
  };
  const std::string host = Host(6);
  int64_t uid = 6150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++uid;
    const std::string room = RoomId("seen", uid);
    ASSERT_FALSE(RecordRoomServer(*w_->redis, room, {host, {uid}}));
    w_->udata->SetEnergy(uid, 100);
    const bool start = std::string(c.method) == kCost;
    auto ask = [&](BattleMgrRpc& api, bool startCall) {
      return startCall ? fixture::PreCost(api, uid, 10, room, host)
                       : fixture::Settle(api, uid, 10, 4, room, host);
    };
    if (!start) {
      ASSERT_EQ(ask(rpc(), true).code(), 0);
    }
    const std::string key = Ledger(w_->redis, uid, room, host).Key();
    const int64_t counted = GoodsInDoubt();

    w_->udata->SetCode(c.method, c.code);
    w_->udata->Hold(c.method);
    pb::SSCommonRes first;
    std::thread call([&] { first = ask(rpc(), start); });
    const bool held = Eventually([&] { return w_->udata->Holding(c.method) == 1; });
    w_->road->Refuse();
    w_->udata->Release(c.method);
    call.join();
    w_->udata->SetCode(c.method, 0);
    ASSERT_TRUE(held);
    EXPECT_NE(first.code(), kApiOutcomeUnknown) << first.message();
    if (c.takenOver) {
      // The claim's lease runs out and a battle server's repeat reaches another node.
      ASSERT_FALSE(w_->redis->Do({"HSET", key, "lease", "1"}).second);
      ask(taker.battle.api(), start);
    }
    ASSERT_TRUE(w_->road->Accept());
    EXPECT_TRUE(Eventually([] { return RecordsKept() == 0; }));
    auto doubts = [&] { return Doubts(*w_->redis, key); };
    EXPECT_TRUE(Eventually([&] { return doubts().empty(); })) << doubts();

    // The battle server asks until its answer is final: the start that did not stand, the settle.
    for (bool startCall : {true, false}) {
      if (startCall && !start) continue;
      pb::SSCommonRes res;
      EXPECT_TRUE(Eventually(
          [&] {
            // Whatever claim the node left is waited out, as a battle server asking would.
            tarn::IgnoreBestEffort(w_->redis->Do({"HSET", key, "lease", "1"}).second);
            res = ask(rpc(), startCall);
            return res.code() != kApiFailed;
          },
          30s, 100ms));
      EXPECT_EQ(res.code(), 0) << (startCall ? "start: " : "settle: ") << res.message();
    }
    EXPECT_EQ(w_->udata->Energy(uid), 96);
    int costs = 0, grants = 0, refunds = 0, givenBack = 0;
    for (const auto& r : w_->udata->AppliedRequests<pb::SSCostEnergyNoRewardReq>(kCost)) {
      costs += r.uid() == uid;
    }
    for (const auto& r :
         w_->udata->AppliedRequests<pb::SSGrantEnergyRewardReq>("SSGrantEnergyReward")) {
      grants += r.uid() == uid;
    }
    for (const auto& r : w_->udata->AppliedRequests<pb::SSOpUdataReq>("SSOpUdata")) {
      if (r.uid() != uid) continue;
      refunds += r.op_value() == 6;
      givenBack += r.op_value() == 10;
    }
    EXPECT_EQ(costs - givenBack, 1);
    EXPECT_EQ(grants, 1);
    EXPECT_EQ(refunds, 1);
    EXPECT_EQ(GoodsInDoubt() - counted, c.takenOver ? 1 : 0) << "only a takeover's doubt counts";
    EXPECT_FALSE(Listed(host, key));
  }
}

// A game-over whose battle server stopped waiting before its players' report was pushed: the
// push runs on the dispatch loop after the call (and the server's request) ended, and reaches the
// players from what the node kept of them, never from the request that went.
TEST_F(Goods, AGameOverPushedAfterItsServerStoppedWaitingReadsNothingItLost) {
  const int64_t uid = 6180;
  const std::string room = MatchedRoom(uid);
  w_->gamedb->Hold("SSUpsertLatestBattleReport");
  std::promise<void> busy;
  std::promise<void> go;
  std::shared_future<void> goes = go.get_future().share();
  pb::SSCommonRes res;
  std::thread call([&] {
    ::grpc::ClientContext cc;
    auto stub = Stub(kOwnHost);
    cc.set_deadline(std::chrono::system_clock::now() + 3s);
    // The dispatch loop is busy from the settlement on, so the push waits for it.
    w_->game->Hold("SSSettleMainlineBattle");
    (void)stub->SSSyncRoomGameOverInfo(&cc, GameOver(room, uid), &res);
  });
  ASSERT_TRUE(Eventually([&] { return w_->game->Holding("SSSettleMainlineBattle") == 1; }));
  w_->mgr->Proxy->Invoke([&busy, goes] {
    busy.set_value();
    goes.wait();
  });
  busy.get_future().wait();
  w_->game->Release("SSSettleMainlineBattle");
  // The call's wait ends (its push waits on the busy loop), the report is stored, and the call
  // ends with its request.
  ASSERT_TRUE(Eventually([&] { return w_->gamedb->Holding("SSUpsertLatestBattleReport") == 1; }));
  w_->gamedb->Release("SSUpsertLatestBattleReport");
  call.join();
  std::this_thread::sleep_for(200ms);
  go.set_value();
  // The push ran on the loop: anything posted after it runs too.
  std::promise<void> after;
  w_->mgr->Proxy->Invoke([&after] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(
      Of(w_->game->AppliedRequests<pb::SSSettleMainlineBattleReq>("SSSettleMainlineBattle"), uid),
      1);
}

// A start whose claim was taken over while its call was out gives back what it took; the node
// sees the give-back made (or refused), and its road to Redis refuses the record: kept, and
// written once Redis answers, also over a second takeover meanwhile. Nothing is left in doubt; the
// battle server asking again starts anew and settles exact (100 - 10 + 6).
TEST_F(Goods, AGiveBackTheNodeSawIsRecordedOnceRedisAnswers) {
  fixture::LocalBattle taker(fixture::NodeSpec{.id = "bm-goods-giveback"},
                             fixture::BattleSpec{.redis = w_->redis, .api = true});
  constexpr char kCost[] = "SSCostEnergyNoReward";
  constexpr char kBack[] = "SSOpUdata";
  struct Case {
    const char* name;
    int32_t code;    // the give-back's answer
    bool takenOver;  // another start takes the give-back's claim over while the record waits
  } cases[] = {
      {"a give-back made", 0, false},
      {"a give-back made, taken over", 0, true},
      {"a give-back refused", 7, false},
      {"a give-back refused, taken over", 7, true},
  };
  const std::string host = Host(7);
  int64_t uid = 6160;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++uid;
    const std::string room = RoomId("back", uid);
    ASSERT_FALSE(RecordRoomServer(*w_->redis, room, {host, {uid}}));
    w_->udata->SetEnergy(uid, 100);
    const std::string key = Ledger(w_->redis, uid, room, host).Key();
    const int64_t counted = GoodsInDoubt();
    w_->udata->Hold(kCost);
    w_->udata->Hold(kBack);
    w_->udata->SetCode(kBack, c.code);
    pb::SSCommonRes first;
    std::thread call([&] { first = fixture::PreCost(rpc(), uid, 10, room, host); });
    EXPECT_TRUE(Eventually([&] { return w_->udata->Holding(kCost) == 1; }));
    // The start's lease runs out; another start holds its cost in doubt.
    ASSERT_FALSE(w_->redis->Do({"HSET", key, "lease", "1"}).second);
    EXPECT_EQ(fixture::PreCost(taker.battle.api(), uid, 10, room, host).code(), kApiOutcomeUnknown);
    w_->udata->Release(kCost);
    const bool held = Eventually([&] { return w_->udata->Holding(kBack) == 1; });
    w_->road->Refuse();
    w_->udata->Release(kBack);
    call.join();
    w_->udata->SetCode(kBack, 0);
    ASSERT_TRUE(held);
    if (c.takenOver) {
      ASSERT_FALSE(w_->redis->Do({"HSET", key, "lease", "1"}).second);
      fixture::PreCost(taker.battle.api(), uid, 10, room, host);
    }
    ASSERT_TRUE(w_->road->Accept());
    EXPECT_TRUE(Eventually([] { return RecordsKept() == 0; }));
    auto doubts = [&] { return Doubts(*w_->redis, key); };
    EXPECT_TRUE(Eventually([&] { return doubts().empty(); })) << doubts();
    pb::SSCommonRes res;
    EXPECT_TRUE(Eventually(
        [&] {
          tarn::IgnoreBestEffort(w_->redis->Do({"HSET", key, "lease", "1"}).second);
          res = fixture::PreCost(rpc(), uid, 10, room, host);
          return res.code() == 0 || res.code() == kApiOutcomeUnknown;
        },
        30s, 100ms));
    EXPECT_EQ(res.code(), 0) << res.message();
    EXPECT_EQ(fixture::Settle(rpc(), uid, 10, 4, room, host).code(), 0);
    EXPECT_EQ(w_->udata->Energy(uid), 96);
    int costs = 0, givenBack = 0;
    for (const auto& r : w_->udata->AppliedRequests<pb::SSCostEnergyNoRewardReq>(kCost)) {
      costs += r.uid() == uid;
    }
    for (const auto& r : w_->udata->AppliedRequests<pb::SSOpUdataReq>(kBack)) {
      givenBack += r.uid() == uid && r.op_value() == 10;
    }
    EXPECT_EQ(costs, 2);
    EXPECT_EQ(givenBack, 1);
    // The takeovers' doubts, and a give-back owed: nothing the node saw is counted in doubt.
    EXPECT_EQ(GoodsInDoubt() - counted, (c.takenOver ? 2 : 1) + (c.code != 0 ? 1 : 0));
    EXPECT_FALSE(Listed(host, key));
  }
}

// An item removal or a game-over's settlement its service refused, whose record the node's road
// to Redis then refused: kept and written once Redis answers, so the battle server asking again
// (once the claim's lease ran out) has the removal and the settlement made, once, and nothing is
// held in doubt.
TEST_F(Goods, ARefusalTheNodeSawIsRecordedOnceRedisAnswers) {
  struct Case {
    const char* name;
    fake_services::Recorder* service;
    const char* method;
    std::function<pb::SSCommonRes(int64_t uid, const std::string& room)> ask;
    std::function<int(int64_t uid)> applied;
    ledger::Kind kind;
  } cases[] = {
      {"an item removal", w_->items.get(), "SSOpUserItem",
       [&](int64_t uid, const std::string& room) {
         return Items(kOwnHost, uid, room, {{kItem, 1}}, 2);
       },
       [&](int64_t uid) { return Of(items().AppliedRequests<pb::OpItemReq>("SSOpUserItem"), uid); },
       ledger::Kind::kItems},
      {"a settlement", w_->game.get(), "SSSettleMainlineBattle",
       [&](int64_t uid, const std::string& room) {
         return Call(kOwnHost, GameOver(room, uid),
                     &pb::BattleMgrApi::Stub::SSSyncRoomGameOverInfo);
       },
       [&](int64_t uid) {
         return Of(
             w_->game->AppliedRequests<pb::SSSettleMainlineBattleReq>("SSSettleMainlineBattle"),
             uid);
       },
       ledger::Kind::kSettle},
  };
  int64_t uid = 6170;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++uid;
    const std::string room = MatchedRoom(uid);
    items().SetItem(uid, kItem, 5);
    const std::string key = Ledger(w_->redis, uid, room, kOwnHost, c.kind).Key();
    const int64_t counted = GoodsInDoubt();
    c.service->SetCode(c.method, 7);
    c.service->Hold(c.method);
    pb::SSCommonRes first;
    std::thread call([&] { first = c.ask(uid, room); });
    const bool held = Eventually([&] { return c.service->Holding(c.method) == 1; });
    w_->road->Refuse();
    c.service->Release(c.method);
    call.join();
    c.service->SetCode(c.method, 0);
    ASSERT_TRUE(held);
    EXPECT_NE(first.code(), 0);
    EXPECT_NE(first.code(), kApiOutcomeUnknown) << first.message();
    ASSERT_TRUE(w_->road->Accept());
    EXPECT_TRUE(Eventually([] { return RecordsKept() == 0; }));
    pb::SSCommonRes res;
    EXPECT_TRUE(Eventually(
        [&] {
          tarn::IgnoreBestEffort(w_->redis->Do({"HSET", key, "lease", "1"}).second);
          res = c.ask(uid, room);
          return res.code() == 0 || res.code() == kApiOutcomeUnknown;
        },
        30s, 100ms));
    EXPECT_EQ(res.code(), 0) << res.message();
    EXPECT_EQ(c.applied(uid), 1);
    EXPECT_EQ(GoodsInDoubt(), counted);
    EXPECT_FALSE(Listed(kOwnHost, key));
  }
}

}  // namespace
}  // namespace battlemgr::service
