// The room start against real peers on 127.0.0.1: node "41" is the battle manager (process-wide
// RPC manager, registry on etcd, locator on Redis), node "87" carries the fake game services on its
// mesh server, the battle store is the signed fake web service and the battle server is the fake
// battle server. Peer deadlines are short here (1 s) so the stalled-peer cases stay quick.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
// The calls of one method a fake holds: those that left the hold (released, or given up by their
// caller) since the method was held. HeldAtOnce is read first: a call that arrives between the
// two reads counts as held, never as left.
template <class Fake>
int64_t LeftTheHold(const Fake& fake, const std::string& method) {
  const int64_t most = fake.HeldAtOnce(method);
  return std::max<int64_t>(0, most - fake.Holding(method));
}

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

// How RoomStart::Start runs a start.
struct StartOpts {
  // What the start waits for, read on the dispatch loop as the start returns there: true while
  // the start has not had it (a held call not ended, a store not arrived). A start that waited
  // for it on the loop would return only once it was had (or cut by its deadline).
  std::function<bool()> waiting{};
  // Runs on the test's thread once the start is armed (returned on the loop).
  std::function<void()> armed{};
};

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
    w_->battle.Release("SSCreateRoom");
    w_->game->wrongUid = false;
    w_->battle.knobs.latencyMs = 0;
    w_->battle.knobs.createCode = 0;
    w_->store.Install(*w_->web);
    // Every peer service answers before a test begins. The first resolution of each goes
    // through etcd; and a call that failed in an earlier test (a stalled peer's, or one a
    // loaded machine let run past its deadline) dropped its service's cached client, so the
    // next call pays a new connection, which a loaded sanitizer build can take longer than a
    // deadline to make.
    ASSERT_TRUE(Eventually([&] {
      auto warm = w_->users->GetUser(1);
      return warm->GetUserBattleInfo() != nullptr && warm->GetOrcharWarInfo() != nullptr;
    }));
    logs_.Clear();  // what the warm-up logged (a failed call) is not the test's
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

  // Runs the room start on the dispatch loop and waits for its outcome there; answers how long
  // that took.
  std::chrono::nanoseconds Start(const std::string& roomId, const StartOpts& o = {}) {
    BattleMgrRouter* router = mgr().router.get();
    std::atomic<bool> done{false};
    bool stillWaiting = true;
    const auto t0 = Clock::now();
    mgr().Proxy->Invoke([&] {
      router->NotifyEnterBattle(0, roomId);
      if (o.waiting) stillWaiting = o.waiting();
      done = true;
    });
    EXPECT_TRUE(Eventually([&] { return done.load(); }));
    EXPECT_TRUE(stillWaiting) << "the start waited on the dispatch loop";
    if (o.armed) o.armed();
    EXPECT_TRUE(Eventually([&] { return router->WorkInFlight() == 0; }));
    FlushLoop();
    return Clock::now() - t0;
  }

  // Everything posted to the loop so far has run.
  void FlushLoop() {
    std::atomic<bool> ran{false};
    mgr().Proxy->Invoke([&] { ran = true; });
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  }

  // The creations the battle server took for this room. The server is shared by every test, and
  // a creation an earlier test gave up can reach it late: only this room's count.
  std::vector<pb::SSCreateRoomReq> CreatesOf(const std::string& roomId) {
    std::vector<pb::SSCreateRoomReq> of;
    for (auto& c : w_->battle.Creates()) {
      if (c.room_id() == roomId) of.push_back(std::move(c));
    }
    return of;
  }
  pb::SSCreateRoomReq LastCreateOf(const std::string& roomId) {
    auto c = CreatesOf(roomId);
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
  // Set only once the start is armed: a start that went on without the store makes the room
  // without it.
  Start(id, {.armed = [&] { pending->Set(mgr().GetBattleStoreData(uid)); }});

  pb::SSCreateRoomReq req = LastCreateOf(id);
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
  // No player of this world has a gate: the 204 cannot go, so the started room is undone (its
  // battle server asked to drop it) rather than left waiting for a player nobody told of it.
  EXPECT_TRUE(Eventually([&] { return !mgr().MatchMgr->MatchRoomSnapshot(id); }));
  EXPECT_TRUE(Eventually([&] {
    auto removes = w_->battle.Removes();
    return !removes.empty() && removes.back().room_id() == id;
  }));
}

// A burst of starts runs at most kStartRunners at a time: with the battle server holding every
// creation, no more than kStartRunners creations wait there at once though one start more is
// queued. Each held creation runs into its deadline: its start fails, its room is dropped and the
// battle server is asked to remove it. The test ends once every such removal has ended; a
// creation the battle server takes up only after its caller gave up is not counted as answered
// there, and the later tests look only at their own rooms' creations.
TEST_F(RoomStart, ABurstOfStartsRunsOnBoundedRunners) {
  w_->battle.Hold("SSCreateRoom");
  const int64_t made = w_->battle.Calls("SSCreateRoom");
  std::vector<std::string> ids;
  for (int i = 0; i <= kStartRunners; ++i) ids.push_back(Room({8600 + i}, 1));
  mgr().Proxy->Invoke([this, ids] {
    for (const auto& id : ids) mgr().router->NotifyEnterBattle(0, id);
  });
  auto dropped = [&] {
    FlushLoop();
    return std::none_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return mgr().MatchMgr->MatchRoomSnapshot(id).has_value();
    });
  };
  ASSERT_TRUE(Eventually([&] { return mgr().router->WorkInFlight() == 0 && dropped(); }, 60s))
      << "starts in flight " << mgr().router->WorkInFlight();
  // Each removal logs its end, answered or not.
  auto removalsEnded = [&] {
    size_t n = 0;
    for (const auto& m : logs_.Messages()) {
      n += m.rfind("SSRemoveRoom after a timed-out SSCreateRoom", 0) == 0;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return removalsEnded() == ids.size(); }, 60s))
      << removalsEnded() << " of " << ids.size() << " removals ended";
  EXPECT_TRUE(Eventually([&] { return w_->battle.Holding("SSCreateRoom") == 0; }));
  w_->battle.Release("SSCreateRoom");
  EXPECT_LE(w_->battle.HeldAtOnce("SSCreateRoom"), kStartRunners);
  EXPECT_GT(w_->battle.HeldAtOnce("SSCreateRoom"), 0);
  EXPECT_EQ(w_->battle.Calls("SSCreateRoom"), made);  // none answered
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
  std::atomic<bool> begun{false};
  mgr().Proxy->Invoke([&] {
    router->NotifyEnterBattle(0, id);
    begun = true;
  });
  ASSERT_TRUE(Eventually([&] { return begun.load(); }));
  EXPECT_EQ(router->WorkInFlight(), 1);
  // The wait's own end runs on the dispatch loop, held here: only the stop can end the start.
  std::atomic<bool> holdLoop{true}, loopHeld{false};
  mgr().Proxy->Invoke([&] {
    loopHeld = true;
    while (holdLoop) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(Eventually([&] { return loopHeld.load(); }));
  router->StopStarts(30s);
  EXPECT_EQ(router->WorkInFlight(), 0);
  holdLoop = false;
  FlushLoop();
  EXPECT_TRUE(CreatesOf(id).empty());
  EXPECT_TRUE(mgr().MatchMgr->MatchRoomSnapshot(id));  // no outcome applied
  // Nothing begins afterwards.
  mgr().Proxy->Invoke([&] { router->NotifyEnterBattle(0, id); });
  FlushLoop();
  EXPECT_EQ(router->WorkInFlight(), 0);
  EXPECT_TRUE(CreatesOf(id).empty());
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
  ASSERT_TRUE(Eventually([&] { return !CreatesOf(roomId).empty(); }, 10s));
  EXPECT_EQ(LastCreateOf(roomId).orcharwarinfo().bossid(), 7);
  EXPECT_EQ(LastCreateOf(roomId).orcharwarinfo().starttick(), 1234);
}

// One stalled game service delays the room start by about one deadline, not one per player or
// per call (the players' data are fetched side by side), and never holds the dispatch loop.
TEST_F(RoomStart, AStalledPeerDelaysTheStartByOneDeadlineOffTheLoop) {
  // The peer never answers: only the deadline ends its calls, and the three were held at once.
  w_->udata->Hold("SSGetUdataInfo");
  const std::string id = Room({8301, 8302, 8303}, 2);
  const auto whole =
      Start(id, {.waiting = [&] { return LeftTheHold(*w_->udata, "SSGetUdataInfo") == 0; }});
  EXPECT_EQ(w_->udata->HeldAtOnce("SSGetUdataInfo"), 3);
  w_->udata->Release("SSGetUdataInfo");
  EXPECT_GE(whole, 900ms);
  ASSERT_EQ(CreatesOf(id).size(), 1u);
  EXPECT_EQ(LastCreateOf(id).userlist_size(), 0);  // every fetch ran out: nobody's data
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
    const std::string id = Room({uid}, 1);
    Start(id);
    ASSERT_EQ(CreatesOf(id).size(), 1u);
    EXPECT_EQ(LastCreateOf(id).userlist_size(), 0);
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

// A battle server that never answers: the creation's deadline ends the start, off the loop.
TEST_F(RoomStart, AStalledBattleServerFailsTheStartAtItsDeadline) {
  w_->battle.Hold("SSCreateRoom");
  const std::string id = Room({8401}, 1);
  w_->users->GetUser(8401)->SetRoom(id, 1);
  Start(id, {.waiting = [&] {
          // Neither the fake nor the start saw the creation end.
          return LeftTheHold(w_->battle, "SSCreateRoom") == 0 &&
                 !fixture::Logged(logs_, "error", "SSCreateRoom failed");
        }});
  // The start ended while the battle server still held the creation: its deadline cut it.
  EXPECT_EQ(w_->battle.HeldAtOnce("SSCreateRoom"), 1);
  EXPECT_TRUE(Eventually([&] { return w_->battle.Holding("SSCreateRoom") == 0; }));
  w_->battle.Release("SSCreateRoom");
  // A time-out is a failed creation: the room and the player are gone, and the battle server,
  // which may have made the room after all, is asked to drop it.
  EXPECT_FALSE(mgr().MatchMgr->MatchRoomSnapshot(id));
  EXPECT_FALSE(w_->users->IsExist(8401));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& r : w_->battle.Removes()) {
      if (r.room_id() == id) return true;
    }
    return false;
  }));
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
  // A store service that answers only when the test lets it: the fetch gives up first.
  struct Stall {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false, got = false, answered = false;
  };
  auto stall = std::make_shared<Stall>();
  w_->web->Handle("/battle_store_get", [stall](const fakeweb::Received&) {
    std::unique_lock l(stall->mu);
    stall->got = true;
    stall->cv.wait(l, [&] { return stall->release; });
    stall->answered = true;
    stall->cv.notify_all();
    fakeweb::Reply r;
    r.status = 503;
    return r;
  });
  EXPECT_EQ(mgr().GetBattleStoreData(8501), "");
  {
    std::unique_lock l(stall->mu);
    EXPECT_TRUE(stall->got);
    EXPECT_FALSE(stall->answered);  // the fetch's own deadline ended it
    stall->release = true;
    stall->cv.notify_all();
    EXPECT_TRUE(stall->cv.wait_for(l, 30s, [&] { return stall->answered; }));
  }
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
