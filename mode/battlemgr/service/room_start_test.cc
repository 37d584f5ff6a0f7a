// The room start against real peers on 127.0.0.1: node "41" is the battle manager (process-wide
// RPC manager, registry on etcd, locator on Redis), node "87" carries the fake game services on its
// mesh server, the battle store is the signed fake web service and the battle server is the fake
// battle server. Peer deadlines are short here (1 s) so the stalled-peer cases stay quick.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/base_admin/base_admin.h"
#include "base/redis/redis.h"
#include "base/rpc_admin/rpc_admin.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/router.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "ss_battle.pb.h"
#include "ss_game.pb.h"
#include "tarn/cluster/node/node.h"
#include "tarn/encoding/registry.h"
#include "tarn/etc/etc.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/task/task.h"
#include "tarn/transport/grpc/grpc.h"
#include "tarn/utils/xfile/xfile.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/fake_web/battle_store.h"
#include "testing/fake_web/fake_web.h"
#include "testing/fake_web/keys.h"
#include "testing/support/log.h"
#include "testing/support/services.h"

namespace battlemgr::service {
namespace {

namespace node = tarn::cluster::node;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = 10s) {
  auto end = Clock::now() + bound;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// 1 s for the game services, the web client and SSCreateRoom.
constexpr char kSettings[] =
    "transport:\n  grpc:\n    client:\n      timeout: 1s\n"
    "webclient:\n  timeout: 1s\n  connectTimeout: 500ms\n"
    "battle:\n  createRoomTimeout: 1s\n";
constexpr int64_t kSlowMs = 3000;        // a peer slower than every deadline
constexpr auto kWithinDeadline = 2500ms;  // one deadline plus slack, well under kSlowMs

struct World {
  std::shared_ptr<fake_services::UdataApi> udata = std::make_shared<fake_services::UdataApi>();
  std::shared_ptr<fake_services::EquipApi> equip = std::make_shared<fake_services::EquipApi>();
  std::shared_ptr<fake_services::CollectionsApi> colls =
      std::make_shared<fake_services::CollectionsApi>();
  std::shared_ptr<fake_services::GameApi> game = std::make_shared<fake_services::GameApi>();
  std::shared_ptr<node::Node> bm;    // "41"
  std::shared_ptr<node::Node> peer;  // "87"
  std::shared_ptr<fakeweb::Server> web;
  fakeweb::BattleStore store;
  fake_battle::FakeBattle battle;
  std::unique_ptr<BattleMgr> mgr;
  std::shared_ptr<UserMgr> users;
};

std::shared_ptr<node::Node> MakeNode(const std::string& id, const std::string& etcd,
                                     const std::string& redis, const std::string& ns,
                                     std::shared_ptr<tarn::crypto::Signer> signer) {
  node::Options o;
  o.id = id;
  o.name = "battle";
  o.addr = "127.0.0.1:0";
  o.codec = tarn::encoding::Invoke("proto");
  o.signer = std::move(signer);
  o.registry = tarn::registry::etcd::NewRegistry(
      {tarn::registry::etcd::WithAddrs({etcd}), tarn::registry::etcd::WithNamespace(ns)});
  o.locator = tarn::locate::redis::NewLocator(
      {tarn::locate::redis::WithAddrs({redis}), tarn::locate::redis::WithPrefix(ns)});
  o.transporter = tarn::transport::grpc::NewTransporter(
      {[](tarn::transport::grpc::Options& t) { t.Server.Addr = "127.0.0.1:0"; }});
  return node::Node::Make(o, nullptr);
}

// The process-wide RPC manager outlives every test, so the world is made once, never torn down.
World* MakeWorld(const std::string& etcd, const std::string& redis) {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  std::string dir = (std::filesystem::temp_directory_path() / "roomstart-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr || tarn::xfile::WriteFile(dir + "/etc.yaml", kSettings)) {
    ADD_FAILURE() << "settings";
    return nullptr;
  }
  tarn::etc::Init(dir);
  tarn::encoding::Init();
  if (!tarn::task::GetPool()) tarn::task::SetPool(tarn::task::NewPool());
  auto* w = new World;
  auto nodeKeys = fakeweb::MakeKeyPair();
  auto webKeys = fakeweb::MakeKeyPair();
  w->web = std::make_shared<fakeweb::Server>(
      fakeweb::MakeSigner(nodeKeys.publicPem, webKeys.privatePem));
  w->store.Install(*w->web);
  if (!w->web->Start()) {
    ADD_FAILURE() << "fake web";
    return nullptr;
  }
  const std::string ns = "battle-roomstart-" + std::to_string(::getpid());
  w->bm =
      MakeNode("41", etcd, redis, ns, fakeweb::MakeSigner(webKeys.publicPem, nodeKeys.privatePem));
  w->peer = MakeNode("87", etcd, redis, ns, nullptr);
  w->peer->GetProxy().AddServiceProvider("udataapi", w->udata);
  w->peer->GetProxy().AddServiceProvider("equipapi", w->equip);
  w->peer->GetProxy().AddServiceProvider("collectionsapi", w->colls);
  w->peer->GetProxy().AddServiceProvider("gameapi", w->game);
  rpc_admin::NewRPCMgr(&w->bm->GetProxy());
  w->mgr = std::make_unique<BattleMgr>();
  w->mgr->Proxy = &w->bm->GetProxy();
  w->mgr->WebUrl = w->web->URL();
  base_admin::SetGProxy(&w->bm->GetProxy());
  w->users = std::make_shared<UserMgr>(w->mgr.get());
  w->mgr->SetUserMgr(w->users);
  w->mgr->MatchMgr = std::make_shared<MatchRoomMgr>(w->mgr.get(), "41");
  w->mgr->router = std::make_shared<BattleMgrRouter>(w->mgr.get());
  w->mgr->router->Init();
  for (auto* n : {w->bm.get(), w->peer.get()}) {
    n->Init();
    n->Start();
  }
  if (tarn::Error err = w->battle.Start()) {
    ADD_FAILURE() << err.Text();
    return nullptr;
  }
  auto info = std::make_shared<S_BattleInfo>();
  info->MaxRoom = 100;
  info->ServerId = 7;
  info->GrpcAddr = w->battle.Addr();
  info->SvrAddr = "127.0.0.1:7001";
  w->mgr->AddBattleInfo(info);
  return w;
}

class RoomStart : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string etcd = tarn::testenv::EtcdAddr();
    const std::string redis = tarn::testenv::RedisAddr();
    TARN_REQUIRE_SERVICE(!etcd.empty() && !redis.empty(),
                         "TARN_TEST_ETCD_ADDR and TARN_TEST_REDIS_ADDR");
    static World* world = MakeWorld(etcd, redis);
    ASSERT_NE(world, nullptr);
    w_ = world;
    for (fake_services::Recorder* r :
         std::initializer_list<fake_services::Recorder*>{w_->udata.get(), w_->equip.get(),
                                                         w_->colls.get(), w_->game.get()}) {
      r->knobs.latencyMs = 0;
      r->knobs.down = false;
    }
    w_->game->wrongUid = false;
    w_->battle.knobs.latencyMs = 0;
    w_->battle.knobs.createCode = 0;
    w_->store.Install(*w_->web);
    // The first resolution of each service goes through etcd: warm it up once.
    static bool warm = Eventually([&] { return w_->users->GetUser(1)->GetUserBattleInfo() != nullptr; });
    ASSERT_TRUE(warm);
  }

  BattleMgr& mgr() { return *w_->mgr; }

  // A match room of these players (the first is the creator), stored and not started.
  std::string Room(std::vector<int64_t> uids, int32_t teamMode, int32_t gameMode = 1) {
    MatchRoomPtr room = mgr().MatchMgr->FindOneMatchRoom(uids[0], 5, 2, "");
    EXPECT_NE(room, nullptr);
    if (!room) return "";
    auto l = mgr().MatchMgr->WriteLock();
    room->TeamMode = teamMode;
    room->GameMode = gameMode;
    room->MaxUser = static_cast<int32_t>(uids.size());
    for (int64_t uid : uids) room->Players[uid] = RoomPlayer{uid, 100, 1};
    return room->RoomId;
  }

  // How long a start held the dispatch loop, and how long it took to its outcome on the loop.
  struct Took {
    std::chrono::nanoseconds held{};
    std::chrono::nanoseconds whole{};
  };

  // Runs the room start on the dispatch loop and waits for its outcome there.
  Took Start(const std::string& roomId, BattleMgrRouter* router = nullptr) {
    if (!router) router = mgr().router.get();
    std::atomic<bool> done{false};
    Took took;
    const auto t0 = Clock::now();
    mgr().Proxy->Invoke([&] {
      auto t1 = Clock::now();
      router->NotifyEnterBattle(0, roomId);
      took.held = Clock::now() - t1;
      done = true;
    });
    EXPECT_TRUE(Eventually([&] { return done.load(); }, 20s));
    EXPECT_TRUE(Eventually([&] { return router->WorkInFlight() == 0; }, 20s));
    FlushLoop();
    took.whole = Clock::now() - t0;
    return took;
  }

  // Everything posted to the loop so far has run.
  void FlushLoop() {
    std::atomic<bool> ran{false};
    mgr().Proxy->Invoke([&] { ran = true; });
    EXPECT_TRUE(Eventually([&] { return ran.load(); }, 20s));
  }

  pb::SSCreateRoomReq LastCreate() {
    auto c = w_->battle.Creates();
    return c.empty() ? pb::SSCreateRoomReq{} : c.back();
  }

  tarn::testenv::LogCapture logs_;
  World* w_ = nullptr;
};

TEST_F(RoomStart, CreateRoomCarriesThePlayersDataAndTheBattleStore) {
  const int64_t uid = 8101;
  pb::SSGetUdataInfoRes u;
  u.mutable_basicinfo()->set_name("Ada");
  u.mutable_basicinfo()->set_mpid(3);
  u.mutable_basicinfo()->set_talent_attr_id(11);
  u.mutable_basicinfo()->set_talent_abil_id(12);
  auto& partners = *u.mutable_partnerinfo();
  partners[3].set_pid(3);
  partners[3].set_level(4);
  partners[3].set_star(2);
  partners[3].set_wear_skin(9);
  partners[5].set_pid(5);
  partners[5].set_level(40);
  (*u.mutable_wealthinfo()->mutable_coin())[1] = 100;
  (*u.mutable_weaponinfo())["w1"].set_weapon_id(501);
  w_->udata->SetUser(uid, u);
  pb::EquipInfo e;
  e.set_id("e1");
  e.set_equip_id(77);
  w_->equip->SetEquips(uid, {e});
  pb::SSGetBattleCollectionsRes c;
  (*c.mutable_collec_list())[4].set_collect_id(4);
  (*c.mutable_unlock_collec_list())[6].set_collect_id(6);
  w_->colls->SetCollections(uid, c);
  w_->store.Put(uid, R"({"slots":[1,2]})");

  const std::string id = Room({uid}, 1);
  // The store arrives while the start already waits for it.
  auto pending = std::make_shared<PendingStore>();
  MatchRoomPtr room = mgr().MatchMgr->GetMatchRoom(id);
  ASSERT_NE(room, nullptr);
  {
    auto l = mgr().MatchMgr->WriteLock();
    room->StoreFetch = pending;
  }
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    pending->Set(mgr().GetBattleStoreData(uid));
  });
  Took took = Start(id);
  late.join();
  EXPECT_GE(took.whole, 200ms);

  pb::SSCreateRoomReq req = LastCreate();
  EXPECT_EQ(req.room_id(), id);
  EXPECT_EQ(req.battle_store(), R"({"slots":[1,2]})");
  ASSERT_EQ(req.userlist_size(), 1);
  const pb::SSRoomUserInfoRes& got = req.userlist(0);
  EXPECT_EQ(got.uid(), uid);
  EXPECT_EQ(got.user_name(), "Ada");
  EXPECT_EQ(got.mpid(), 3);
  EXPECT_EQ(got.talentattrid(), 11);
  EXPECT_EQ(got.talentabilid(), 12);
  EXPECT_EQ(got.partner_level(), 4);
  EXPECT_EQ(got.partner_star(), 2);
  EXPECT_EQ(got.partner_skin_id(), 9);
  EXPECT_EQ(got.partner_list_size(), 2);
  EXPECT_EQ(got.coin().at(1), 100);
  ASSERT_EQ(got.weaponinfo_size(), 1);
  EXPECT_EQ(got.weaponinfo(0).weapon_id(), 501);
  ASSERT_EQ(got.equiplist_size(), 1);
  EXPECT_EQ(got.equiplist(0).equip_id(), 77);
  EXPECT_TRUE(got.collec_list().contains(4));
  EXPECT_TRUE(got.unlock_collec_list().contains(6));
  auto equipReqs = w_->equip->Requests<pb::SSGetEquipListReq>("SSGetEquipList");
  ASSERT_FALSE(equipReqs.empty());
  EXPECT_EQ(equipReqs.back().status(), 1);
  EXPECT_EQ(mgr().MatchMgr->MatchRoomSnapshot(id)->Status, 3);
  EXPECT_EQ(mgr().MatchMgr->MatchRoomSnapshot(id)->BattleStore, R"({"slots":[1,2]})");
}

// A store fetch that never ends holds the start for the web client's time-out (plus slack); the
// room is then made without stored data.
TEST_F(RoomStart, AStoreThatNeverArrivesIsWaitedForOneWebDeadline) {
  const std::string id = Room({8111}, 1);
  {
    MatchRoomPtr room = mgr().MatchMgr->GetMatchRoom(id);
    auto l = mgr().MatchMgr->WriteLock();
    room->StoreFetch = std::make_shared<PendingStore>();
  }
  Took took = Start(id);
  EXPECT_LT(took.held, 200ms);
  EXPECT_GE(took.whole, 1s);
  EXPECT_LT(took.whole, 2s + kWithinDeadline);
  EXPECT_EQ(LastCreate().room_id(), id);
  EXPECT_EQ(LastCreate().battle_store(), "");
}

// A router told to stop gives up a start at once: no room is made on the battle server and
// nothing more runs for it.
TEST_F(RoomStart, AStoppedRouterDropsItsStartsWithoutMakingRooms) {
  auto router = std::make_shared<BattleMgrRouter>(&mgr());
  const std::string id = Room({8121}, 1);
  {
    MatchRoomPtr room = mgr().MatchMgr->GetMatchRoom(id);
    auto l = mgr().MatchMgr->WriteLock();
    room->StoreFetch = std::make_shared<PendingStore>();
  }
  const int64_t before = w_->battle.Calls("SSCreateRoom");
  std::atomic<bool> begun{false};
  mgr().Proxy->Invoke([&] {
    router->NotifyEnterBattle(0, id);
    begun = true;
  });
  ASSERT_TRUE(Eventually([&] { return begun.load(); }));
  EXPECT_EQ(router->WorkInFlight(), 1);
  auto t0 = Clock::now();
  router->StopStarts(5s);
  EXPECT_LT(Clock::now() - t0, 1500ms);  // the store wait is cut, the players' calls are quick
  EXPECT_EQ(router->WorkInFlight(), 0);
  FlushLoop();
  EXPECT_EQ(w_->battle.Calls("SSCreateRoom"), before);
  EXPECT_TRUE(mgr().MatchMgr->MatchRoomSnapshot(id));  // no outcome applied
  // Nothing begins afterwards.
  mgr().Proxy->Invoke([&] { router->NotifyEnterBattle(0, id); });
  FlushLoop();
  EXPECT_EQ(router->WorkInFlight(), 0);
  EXPECT_EQ(w_->battle.Calls("SSCreateRoom"), before);
  mgr().MatchMgr->RemoveMatchRoom(id);
}

TEST_F(RoomStart, OrcharWarStateComesFromTheGameServiceForThatUserOnly) {
  const int64_t uid = 8201;
  pb::SSOrcharWarRes war;
  war.set_bossid(6);
  w_->game->SetGameInfo(uid, war);
  auto user = w_->users->GetUser(uid);
  auto got = user->GetOrcharWarInfo();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->bossid(), 6);
  w_->game->wrongUid = true;
  EXPECT_EQ(user->GetOrcharWarInfo(), nullptr);
}

// One stalled game service delays the room start by about one deadline, not one per player or
// per call (the players' data are fetched side by side), and never holds the dispatch loop.
TEST_F(RoomStart, AStalledPeerDelaysTheStartByOneDeadlineOffTheLoop) {
  w_->udata->knobs.latencyMs = kSlowMs;
  const std::string id = Room({8301, 8302, 8303}, 2);
  const int64_t before = w_->battle.Calls("SSCreateRoom");
  Took took = Start(id);
  EXPECT_LT(took.held, 200ms);
  EXPECT_LT(took.whole, kWithinDeadline);
  EXPECT_GE(took.whole, 900ms);
  EXPECT_EQ(w_->battle.Calls("SSCreateRoom"), before + 1);
  EXPECT_EQ(LastCreate().userlist_size(), 0);  // every fetch ran out: nobody's data
  auto errs = logs_.Messages("error");
  EXPECT_EQ(std::count(errs.begin(), errs.end(), "user battle info not found: 8302"), 1);
}

// A player's three calls are all made at once; a failure drops that player's data and logs the
// first failed call in the order equipapi, udataapi, collectionsapi, once, as a run of the calls
// one after another would.
TEST_F(RoomStart, APlayersFailedCallLogsTheFirstFailureOnce) {
  struct Case {
    bool equip, udata, colls;  // down
    const char* logged;
  } cases[] = {
      {true, true, true, "equipapi is down"},
      {true, false, true, "equipapi is down"},
      {false, true, true, "udataapi is down"},
      {false, false, true, "collectionsapi is down"},
  };
  int64_t uid = 8350;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    ++uid;
    w_->equip->knobs.down = c.equip;
    w_->udata->knobs.down = c.udata;
    w_->colls->knobs.down = c.colls;
    const int64_t equips = w_->equip->Calls("SSGetEquipList");
    const int64_t udatas = w_->udata->Calls("SSGetUdataInfo");
    const int64_t colls = w_->colls->Calls("SSGetBattleCollections");
    logs_.Clear();
    Start(Room({uid}, 1));
    EXPECT_EQ(LastCreate().userlist_size(), 0);
    EXPECT_GT(w_->equip->Calls("SSGetEquipList"), equips);
    EXPECT_GT(w_->udata->Calls("SSGetUdataInfo"), udatas);
    EXPECT_GT(w_->colls->Calls("SSGetBattleCollections"), colls);
    int failed = 0, named = 0, notFound = 0;
    for (const auto& l : logs_.Messages("error")) {
      if (l.rfind("call RPC failed: ", 0) == 0) {
        ++failed;
        named += l.find(c.logged) != std::string::npos;
      }
      notFound += l == "user battle info not found: " + std::to_string(uid);
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(named, 1);
    EXPECT_EQ(notFound, 1);
  }
}

TEST_F(RoomStart, AStalledBattleServerFailsTheStartWithinItsDeadline) {
  w_->battle.knobs.latencyMs = kSlowMs;
  const std::string id = Room({8401}, 1);
  w_->users->GetUser(8401)->SetRoom(id, 1);
  Took took = Start(id);
  EXPECT_LT(took.held, 200ms);
  EXPECT_LT(took.whole, kWithinDeadline);
  // A time-out is a failed creation: the room and the player are gone.
  EXPECT_FALSE(mgr().MatchMgr->MatchRoomSnapshot(id));
  EXPECT_FALSE(w_->users->IsExist(8401));
}

TEST_F(RoomStart, TheBattleStoreFetchIsBoundedAndFailsToEmpty) {
  w_->store.Put(8501, "kept");
  fakeweb::Reply slow;
  slow.latency = std::chrono::milliseconds(kSlowMs);
  w_->web->Script("/battle_store_get", slow);
  auto t0 = Clock::now();
  EXPECT_EQ(mgr().GetBattleStoreData(8501), "");
  EXPECT_LT(Clock::now() - t0, kWithinDeadline);
  w_->store.Install(*w_->web);
  EXPECT_EQ(mgr().GetBattleStoreData(8501), "kept");
  const std::string url = mgr().WebUrl;
  mgr().WebUrl.clear();
  EXPECT_EQ(mgr().GetBattleStoreData(8501), "");
  mgr().WebUrl = url;
}

TEST_F(RoomStart, RemoveRoomGoesToTheRoomsBattleServerOnly) {
  const int64_t before = w_->battle.Calls("SSRemoveRoom");
  tarn::Error err = mgr().NotifyBattleRemoveRoom("7_41_9_1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "svrId is 0");
  EXPECT_EQ(w_->battle.Calls("SSRemoveRoom"), before);

  const std::string id = Room({8601}, 1);
  EXPECT_FALSE(mgr().NotifyBattleRemoveRoom(id));
  ASSERT_EQ(w_->battle.Calls("SSRemoveRoom"), before + 1);
  EXPECT_EQ(w_->battle.Removes().back().room_id(), id);
  EXPECT_TRUE(mgr().MatchMgr->MatchRoomSnapshot(id));  // asked only; the tables keep it

  // One player's data to the same server; an unknown room calls nothing.
  pb::SSRoomUserInfoRes info;
  info.set_uid(8601);
  const int64_t sent = w_->battle.Calls("SSUserRoomInfo");
  EXPECT_FALSE(mgr().SendToBattleUserInfo(id, 8601, info));
  EXPECT_EQ(w_->battle.Calls("SSUserRoomInfo"), sent + 1);
  tarn::Error missing = mgr().SendToBattleUserInfo("nope", 8601, info);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text(), "room not found");
  EXPECT_EQ(w_->battle.Calls("SSUserRoomInfo"), sent + 1);
}

TEST_F(RoomStart, RoomTokenIsTheSessionHashsToken) {
  redis::Config cfg;
  cfg.Addrs = {tarn::testenv::RedisAddr()};
  auto [h, err] = redis::NewInstance(cfg);
  ASSERT_FALSE(err) << err.Text();
  auto rc = std::make_shared<redis::Client>(h, std::stop_token{});
  EXPECT_EQ(mgr().GetRoomToken(8701), "");  // no client yet
  mgr().SetRedisClient(rc);
  rc->Delete("uid_8702");
  ASSERT_FALSE(rc->HSet("uid_8701", "token", std::string("tok-8701")));
  EXPECT_EQ(mgr().GetRoomToken(8701), "tok-8701");
  EXPECT_EQ(mgr().GetRoomToken(8702), "");
  mgr().SetRedisClient(nullptr);
}

}  // namespace
}  // namespace battlemgr::service
