// The room start against real peers on 127.0.0.1: node "41" is the battle manager (process-wide
// RPC manager, registry on etcd, locator on Redis), node "87" carries the fake game services on its
// mesh server, the battle store is the signed fake web service and the battle server is the fake
// battle server. Peer deadlines are short here (1 s) so the stalled-peer cases stay quick.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/base_admin/base_admin.h"
#include "base/redis/redis.h"
#include "cs_battle_mgr.pb.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/router.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "mode/battlemgr/testing/fixture.h"
#include "mode/battlemgr/testing/join.h"
#include "ss_battle.pb.h"
#include "ss_game.pb.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/fake_web/battle_store.h"
#include "testing/fake_web/fake_web.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/services.h"

namespace battlemgr::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using tarn::testenv::Eventually;

// 1 s for the game services, the web client and SSCreateRoom.
constexpr char kSettings[] =
    "transport:\n  grpc:\n    client:\n      timeout: 1s\n"
    "webclient:\n  timeout: 1s\n  connectTimeout: 500ms\n"
    "battle:\n  createRoomTimeout: 1s\n";
constexpr int64_t kSlowMs = 3000;         // a peer slower than every deadline
constexpr auto kWithinDeadline = 2500ms;  // one deadline plus slack, well under kSlowMs
// The longest a start may hold the dispatch loop: half a deadline, so a start that waited on its
// peer there (a whole deadline at least) is told apart, with room for a loaded sanitizer build.
constexpr auto kOffTheLoop = 500ms;

// Node "41" is the battle manager, "87" the peer; made once for the binary.
struct World : fixture::World {
  std::shared_ptr<fake_services::UdataApi> udata = std::make_shared<fake_services::UdataApi>();
  std::shared_ptr<fake_services::EquipApi> equip = std::make_shared<fake_services::EquipApi>();
  std::shared_ptr<fake_services::CollectionsApi> colls =
      std::make_shared<fake_services::CollectionsApi>();
  std::shared_ptr<fake_services::GameApi> game = std::make_shared<fake_services::GameApi>();
  fakeweb::Server* web = nullptr;
  fakeweb::BattleStore& store = cluster.store;
  fake_battle::FakeBattle& battle = cluster.battle;
  BattleMgr* mgr = nullptr;
  UserMgr* users = nullptr;
};

tarn::Error MakeWorld(World& w, const std::string& etcd, const std::string& redis) {
  if (tarn::Error err = fixture::LoadSettings(kSettings)) return err;
  if (tarn::Error err = w.cluster.Make({.etcd = etcd,
                                        .redis = redis,
                                        .ns = "battle-roomstart",
                                        .nodeId = "41",
                                        .peerId = "87",
                                        .peerFakes = {w.udata, w.equip, w.colls, w.game},
                                        .web = true,
                                        .battle = true})) {
    return err;
  }
  w.web = w.cluster.web.get();
  // Route 2's handler goes in before the node starts.
  w.manager = std::make_unique<fixture::Battle>(*w.cluster.node,
                                                fixture::BattleSpec{.globalProxy = true,
                                                                    .users = true,
                                                                    .matchRooms = true,
                                                                    .router = true,
                                                                    .webUrl = w.web->URL()});
  w.mgr = &w.manager->mgr();
  w.users = &w.manager->users();
  if (tarn::Error err = w.cluster.Start()) return err;
  fixture::AddBattle(*w.mgr, {.grpcAddr = w.battle.Addr()});
  return nullptr;
}

class RoomStart : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = fixture::SharedWorld<World>(MakeWorld);
    if (!w_) return;
    for (fake_services::Recorder* r : std::initializer_list<fake_services::Recorder*>{
             w_->udata.get(), w_->equip.get(), w_->colls.get(), w_->game.get()}) {
      r->knobs.latencyMs = 0;
      r->knobs.down = false;
    }
    // What a test held and did not let go (it failed first).
    w_->udata->Release("SSGetUdataInfo");
    w_->game->Release("SSGetUserGameInfo");
    w_->game->wrongUid = false;
    w_->battle.knobs.latencyMs = 0;
    w_->battle.knobs.createCode = 0;
    w_->store.Install(*w_->web);
    // The first resolution of each service goes through etcd: warm it up once.
    static bool warm =
        Eventually([&] { return w_->users->GetUser(1)->GetUserBattleInfo() != nullptr; });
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
  // Counted from before the store's delay begins: a start that went on without the store ends
  // sooner, one that waited cannot.
  const auto t0 = Clock::now();
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    pending->Set(mgr().GetBattleStoreData(uid));
  });
  Start(id);
  const auto whole = Clock::now() - t0;
  late.join();
  EXPECT_GE(whole, 200ms);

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
  EXPECT_LT(took.held, kOffTheLoop);
  EXPECT_GE(took.whole, 1s);
  EXPECT_LT(took.whole, 2s + kWithinDeadline);
  EXPECT_EQ(LastCreate().room_id(), id);
  EXPECT_EQ(LastCreate().battle_store(), "");
}

// Several starts wait for stores that never arrive, armed a while apart: one timer serves them
// all, and each goes on empty about one web deadline after its own start, not at the first's.
TEST_F(RoomStart, StoreWaitsEndEachAtItsOwnDeadline) {
  std::vector<std::string> ids;
  for (int64_t uid : {8121, 8122, 8123}) {
    ids.push_back(Room({uid}, 1));
    MatchRoomPtr room = mgr().MatchMgr->GetMatchRoom(ids.back());
    auto l = mgr().MatchMgr->WriteLock();
    room->StoreFetch = std::make_shared<PendingStore>();
  }
  std::vector<Clock::time_point> armed;
  for (const auto& id : ids) {
    armed.push_back(Clock::now());
    mgr().Proxy->Invoke([this, id] { mgr().router->NotifyEnterBattle(0, id); });
    std::this_thread::sleep_for(400ms);
  }
  std::map<std::string, Clock::time_point> made;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& c : w_->battle.Creates()) {
          if (!made.count(c.room_id())) made[c.room_id()] = Clock::now();
        }
        return std::all_of(ids.begin(), ids.end(), [&](auto& id) { return made.count(id) > 0; });
      },
      20s, 5ms));
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    // The web deadline is 1 s here, and a second of slack.
    EXPECT_GE(made[ids[i]] - armed[i], 2s);
    if (i > 0) {
      EXPECT_GT(made[ids[i]], made[ids[i - 1]]);
    }
  }
  for (const auto& c : w_->battle.Creates()) {
    if (std::find(ids.begin(), ids.end(), c.room_id()) != ids.end()) {
      EXPECT_EQ(c.battle_store(), "");
    }
  }
}

// A burst of starts runs at most kStartRunners at a time: with a battle server that takes a
// while per room, one more start than there are runners takes two creations one after another.
// Every start ends, its room made or (a creation past its deadline on a slow machine) dropped.
TEST_F(RoomStart, ABurstOfStartsRunsOnBoundedRunners) {
  constexpr int64_t kCreateMs = 400;
  w_->battle.knobs.latencyMs = kCreateMs;
  std::vector<std::string> ids;
  for (int i = 0; i <= kStartRunners; ++i) ids.push_back(Room({8600 + i}, 1));
  const auto t0 = Clock::now();
  mgr().Proxy->Invoke([this, ids] {
    for (const auto& id : ids) mgr().router->NotifyEnterBattle(0, id);
  });
  auto ended = [&] {
    FlushLoop();
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      auto room = mgr().MatchMgr->MatchRoomSnapshot(id);
      return !room || room->Status == 3;
    });
  };
  ASSERT_TRUE(Eventually([&] { return mgr().router->WorkInFlight() == 0 && ended(); }, 60s))
      << "starts in flight " << mgr().router->WorkInFlight();
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(2 * kCreateMs));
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

// A join into an orchard war asks the game service for the war's state off the loop: while it
// answers late the loop runs other work, and the state reaches the room before its start.
TEST_F(RoomStart, AnOrcharWarJoinWaitsForTheWarStateOffTheLoop) {
  const int64_t uid = 8211;
  pb::SSOrcharWarRes war;
  war.set_bossid(7);
  war.set_starttick(1234);
  w_->game->SetGameInfo(uid, war);
  w_->game->Hold("SSGetUserGameInfo");
  auto bytes = std::make_shared<const std::string>(
      fixture::JoinRequest(uid, {.gameMode = 4}).SerializeAsString());
  ASSERT_TRUE(w_->cluster.node->deliver(
      "gate-1", "", "", uid, uid, 101, kBattleRoute,
      {bytes,
       tarn::buffer::ByteSpan(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())}));
  ASSERT_TRUE(Eventually([&] { return w_->game->Holding("SSGetUserGameInfo") == 1; }));
  std::atomic<int> seen{-1};  // 1: the room already holds the war's state
  mgr().Proxy->Invoke([&] {
    std::string roomId = w_->users->FindUser(uid)->GetRoomId();
    auto room = mgr().MatchMgr->MatchRoomSnapshot(roomId);
    seen = room && room->OrcharWarRes ? 1 : 0;
  });
  ASSERT_TRUE(Eventually([&] { return seen.load() >= 0; }));
  EXPECT_EQ(seen.load(), 0);  // the loop went on while the game service had not answered
  w_->game->Release("SSGetUserGameInfo");
  const std::string roomId = w_->users->FindUser(uid)->GetRoomId();
  ASSERT_TRUE(Eventually([&] { return LastCreate().room_id() == roomId; }, 10s));
  EXPECT_EQ(LastCreate().orcharwarinfo().bossid(), 7);
  EXPECT_EQ(LastCreate().orcharwarinfo().starttick(), 1234);
}

// One stalled game service delays the room start by about one deadline, not one per player or
// per call (the players' data are fetched side by side), and never holds the dispatch loop.
TEST_F(RoomStart, AStalledPeerDelaysTheStartByOneDeadlineOffTheLoop) {
  // The peer never answers: only the deadline ends its calls, and the three were held at once.
  w_->udata->Hold("SSGetUdataInfo");
  const std::string id = Room({8301, 8302, 8303}, 2);
  const int64_t before = w_->battle.Calls("SSCreateRoom");
  Took took = Start(id);
  EXPECT_EQ(w_->udata->HeldAtOnce("SSGetUdataInfo"), 3);
  w_->udata->Release("SSGetUdataInfo");
  EXPECT_LT(took.held, kOffTheLoop);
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
  EXPECT_LT(took.held, kOffTheLoop);
  EXPECT_LT(took.whole, kWithinDeadline);
  // A time-out is a failed creation: the room and the player are gone, and the battle server,
  // which may have made the room after all, is asked to drop it.
  EXPECT_FALSE(mgr().MatchMgr->MatchRoomSnapshot(id));
  EXPECT_FALSE(w_->users->IsExist(8401));
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& r : w_->battle.Removes()) {
          if (r.room_id() == id) return true;
        }
        return false;
      },
      10s));
}

// A failed start ends its room and drops the players still in it; a player that has gone on to
// another room meanwhile keeps its record and that room. A refusal (not a time-out) asks the
// battle server to drop nothing.
TEST_F(RoomStart, AFailedStartLeavesPlayersOfOtherRoomsAlone) {
  w_->battle.knobs.createCode = 5;
  const std::string id = Room({8701, 8702, 8703}, 2);
  w_->users->GetUser(8701)->SetRoom(id, 1);
  w_->users->GetUser(8702)->SetRoom("7_41_9_999", 1);  // moved on
  w_->users->GetUser(8703)->ClearRoom();               // in no room
  const int64_t removes = w_->battle.Calls("SSRemoveRoom");
  Start(id);
  EXPECT_FALSE(mgr().MatchMgr->MatchRoomSnapshot(id));
  EXPECT_FALSE(w_->users->IsExist(8701));
  EXPECT_FALSE(w_->users->IsExist(8703));
  ASSERT_TRUE(w_->users->IsExist(8702));
  EXPECT_EQ(w_->users->FindUser(8702)->GetRoomId(), "7_41_9_999");
  EXPECT_EQ(w_->battle.Calls("SSRemoveRoom"), removes);
  w_->users->RemoveUser(8702);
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
  ASSERT_FALSE(rc->Delete("uid_8702"));
  ASSERT_FALSE(rc->HSet("uid_8701", "token", std::string("tok-8701")));
  EXPECT_EQ(mgr().GetRoomToken(8701), "tok-8701");
  EXPECT_EQ(mgr().GetRoomToken(8702), "");
  mgr().SetRedisClient(nullptr);
}

}  // namespace
}  // namespace battlemgr::service
