// A battle server that is killed, or hangs, while its rooms are being started, reported and
// settled: once the health monitor gives up on it and later drops it, the node holds nothing of it
// any more. Counted against real peers on 127.0.0.1: node "41" is the battle manager (registry on
// etcd, locator on Redis), node "87" carries the fake game services, the battle store is the fake
// web service and each round has a fake battle server of its own. The monitor runs pass by pass
// on the manager's manual clock; peer deadlines are short (1 s) so the hung rounds stay quick.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/base_admin/base_admin.h"
#include "base/redis/redis.h"
#include "cfg_data/cfg_data.h"
#include "cs_battle_mgr.pb.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/router.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "mode/battlemgr/testing/fixture.h"
#include "mode/battlemgr/testing/join.h"
#include "ss_battle.pb.h"
#include "tarn/task/task.h"
#include "tarn/utils/xtime/xtime.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/paths.h"
#include "testing/support/services.h"

namespace battlemgr::service {
namespace {

using namespace std::chrono_literals;
using tarn::testenv::Eventually;

// 1 s for the game services, the web client and the battle server's room calls.
constexpr char kSettings[] =
    "transport:\n  grpc:\n    client:\n      timeout: 1s\n"
    "webclient:\n  timeout: 1s\n  connectTimeout: 500ms\n"
    "battle:\n  createRoomTimeout: 1s\n";
constexpr int64_t kStart = 1797249600;

struct World : fixture::World {
  std::shared_ptr<fake_services::UdataApi> udata = std::make_shared<fake_services::UdataApi>();
  std::shared_ptr<fake_services::EquipApi> equip = std::make_shared<fake_services::EquipApi>();
  std::shared_ptr<fake_services::CollectionsApi> colls =
      std::make_shared<fake_services::CollectionsApi>();
  std::shared_ptr<fake_services::GameApi> game = std::make_shared<fake_services::GameApi>();
  std::shared_ptr<fake_services::GameDB> gamedb = std::make_shared<fake_services::GameDB>();
  tarn::xtime::ManualClock clock{tarn::xtime::SysTime(std::chrono::seconds(kStart))};
  BattleMgr* mgr = nullptr;
  UserMgr* users = nullptr;
};

tarn::Error MakeWorld(World& w, const std::string& etcd, const std::string& redis) {
  if (tarn::Error err = fixture::LoadSettings(kSettings)) return err;
  const std::string dir = tarn::testenv::SourceDir() + "/mode/battlemgr/service/testdata/";
  if (tarn::Error err = cfg_data::LoadFixTimeSpaceCfg(dir + "FixTimeSpace.json")) return err;
  if (tarn::Error err = w.cluster.Make({.etcd = etcd,
                                        .redis = redis,
                                        .ns = "battle-lost",
                                        .nodeId = "41",
                                        .peerId = "87",
                                        .peerFakes = {w.udata, w.equip, w.colls, w.game, w.gamedb},
                                        .web = true})) {
    return err;
  }
  // The settlement ledger lives in Redis, and this test's rooms are named by its fixed clock:
  // an earlier run's settlements of them would answer this run's game-overs.
  auto [rc, rerr] = fixture::RedisClient(redis);
  if (rerr) return rerr;
  if (tarn::Error err = fixture::DeleteKeys(*rc, "battle_settle:*:8[0-9][0-9][0-9][0-9]:*")) {
    return err;
  }
  w.manager = std::make_unique<fixture::Battle>(
      *w.cluster.node, fixture::BattleSpec{.clock = &w.clock,
                                           .globalProxy = true,
                                           .redis = rc,
                                           .users = true,
                                           .matchRooms = true,
                                           .liveRooms = true,
                                           .router = true,
                                           .api = true,
                                           .webUrl = w.cluster.web->URL()});
  w.mgr = &w.manager->mgr();
  w.users = &w.manager->users();
  w.mgr->CleanRoomsOnFailure();
  return w.cluster.Start();
}

// What the node holds, counted.
struct Held {
  size_t users = 0, actors = 0, liveRooms = 0, matchRooms = 0, servers = 0, bindings = 0;
  bool operator==(const Held&) const = default;
};

void PrintTo(const Held& h, std::ostream* os) {
  *os << "users " << h.users << ", actors " << h.actors << ", live rooms " << h.liveRooms
      << ", match rooms " << h.matchRooms << ", servers " << h.servers << ", bindings "
      << h.bindings;
}

// The process's threads less the workers the task pool keeps (it grows to the most tasks that
// ever ran at once and keeps them).
size_t Threads() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  if (auto pool = std::dynamic_pointer_cast<tarn::task::DefaultPool>(tarn::task::GetPool())) {
    n -= static_cast<size_t>(pool->Threads());
  }
  return n;
}

enum class Loss { kKilled, kHung };

class LostServer : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = fixture::SharedWorld<World>(MakeWorld);
    if (!w_) return;
    auto [rc, err] = fixture::RedisClient(tarn::testenv::RedisAddr());
    ASSERT_FALSE(err) << err.Text();
    rc_ = rc;
    w_->game->SetCode("SSSettleMainlineBattle", 0);
  }

  BattleMgr& mgr() { return *w_->mgr; }
  UserMgr& users() { return *w_->users; }

  Held Count() {
    Held h;
    h.users = users().GetAllUidLiist().size();
    h.actors = battlemgrActorRegistry().Len();
    h.liveRooms = mgr().RoomMgr->GetAllRoom().size();
    h.matchRooms = mgr().MatchMgr->GetAllMatchRoom().size();
    h.servers = mgr().BattleList().size();
    auto [keys, err] = rc_->Do({"KEYS", w_->cluster.ns + "*user*"});
    EXPECT_FALSE(err) << err.Text();
    h.bindings = keys.elements.size();
    return h;
  }

  // Everything posted to the loop so far has run.
  void FlushLoop() {
    std::atomic<bool> ran{false};
    mgr().Proxy->Invoke([&] { ran = true; });
    ASSERT_TRUE(Eventually([&] { return ran.load(); }, 20s));
  }

  // A route-2 request from uid's gate connection.
  void Send(int64_t uid, int32_t seq, const google::protobuf::Message& body) {
    auto bytes = std::make_shared<const std::string>(body.SerializeAsString());
    ASSERT_TRUE(w_->cluster.node->deliver(
        "gate-1", "", "", uid, uid, seq, kBattleRoute,
        {bytes,
         tarn::buffer::ByteSpan(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())}));
  }
  // Joins a match room by route 2 and waits until the player is in one; answers its id.
  std::string Join(int64_t uid, int32_t teamMode, int32_t maxUser) {
    Send(uid, 101, fixture::JoinRequest(uid, {.teamMode = teamMode, .maxUser = maxUser}));
    std::string room;
    EXPECT_TRUE(Eventually([&] {
      UserInfoPtr u = users().FindUser(uid);
      room = u ? u->GetRoomId() : "";
      return !room.empty();
    }));
    return room;
  }
  // A mode-2 room of the server that its battle server reported as started.
  std::string LiveRoom(const std::vector<int64_t>& uids) {
    MatchRoomPtr m = mgr().MatchMgr->FindOneMatchRoom(uids[0], 5, 2, "");
    EXPECT_TRUE(m);
    if (!m) return "";
    {
      auto l = mgr().MatchMgr->WriteLock();
      m->GameMode = 2;
      m->TeamMode = 2;
      m->MaxUser = static_cast<int32_t>(uids.size());
      for (int64_t uid : uids) m->Players[uid] = RoomPlayer{uid, 100, 1};
    }
    for (int64_t uid : uids) users().GetUser(uid)->SetRoom(m->RoomId, m->SvrId);
    pb::SSSyncRoomInfoReq req;
    req.set_room_id(m->RoomId);
    req.set_status(2);
    req.set_max_user(m->MaxUser);
    for (int64_t uid : uids) req.add_players()->set_uid(uid);
    pb::SSCommonRes res;
    w_->manager->api().SSSyncRoomInfo(nullptr, &req, &res);
    EXPECT_EQ(res.code(), 0) << res.message();
    return m->RoomId;
  }

  // One monitor pass, 3 s after the previous one.
  void Pass() {
    w_->clock.Advance(3s);
    mgr().monitorAllBattles();
  }

  // A battle server of its own, lost while its rooms are being started, reported and settled;
  // the monitor retires it and, an hour on, drops it. The players of its rooms in play are gone;
  // those of its match rooms stay online in no room, and leave at the end.
  void Round(Loss loss, int64_t base) {
    SCOPED_TRACE(loss == Loss::kKilled ? "killed" : "hung");
    fake_battle::FakeBattle battle;
    ASSERT_FALSE(battle.Start());
    BattleInfoPtr info = fixture::AddBattle(
        mgr(), {.serverId = static_cast<int32_t>(base / 100), .grpcAddr = battle.Addr()});
    ASSERT_TRUE(info);
    const int32_t svrId = info->SvrId;

    // A team room waiting for its second player, rooms in play, one being settled slowly and one
    // whose result came; a solo start armed last (it runs 1 s on).
    const int64_t waiting = base + 1, solo = base + 2;
    const std::vector<int64_t> playing{base + 3, base + 4}, settling{base + 5}, finished{base + 6};
    ASSERT_FALSE(Join(waiting, 2, 2).empty());
    LiveRoom(playing);
    const std::string settlingRoom = LiveRoom(settling);
    const std::string finishedRoom = LiveRoom(finished);
    pb::SSSyncRoomResultInfoReq result;
    result.set_room_id(finishedRoom);
    result.add_players()->set_uid(finished[0]);
    pb::SSCommonRes res;
    w_->manager->api().SSSyncRoomResultInfo(nullptr, &result, &res);
    ASSERT_EQ(res.code(), 0);

    // The settlement is held by the game service, in flight while the server is lost: it ends
    // by its release below or, when the monitor's passes outlast it, by its deadline.
    w_->game->Hold("SSSettleMainlineBattle");
    std::thread gameOver([&] {
      pb::SSSyncRoomGameOverInfoReq over;
      over.set_room_id(settlingRoom);
      over.set_level_lv(7);
      (*over.mutable_players())[settling[0]].set_uid(settling[0]);
      pb::SSCommonRes r;
      w_->manager->api().SSSyncRoomGameOverInfo(nullptr, &over, &r);
    });
    EXPECT_TRUE(Eventually([&] { return w_->game->Holding("SSSettleMainlineBattle") == 1; }));
    ASSERT_FALSE(Join(solo, 1, 1).empty());
    // Each player is bound in Redis meanwhile (what the count below reads).
    EXPECT_TRUE(Eventually([&] { return Count().bindings >= 6; })) << Count().bindings;

    if (loss == Loss::kKilled) {
      battle.Stop();
    } else {
      battle.knobs.latencyMs = 3000;  // longer than every deadline, pings included
    }
    w_->clock.Advance(std::chrono::seconds(kHealthGrace));
    // Four failed passes retire it; two more and it is no longer pinged.
    for (int i = 0; i < 6; ++i) Pass();
    EXPECT_EQ(info->Status.load(), 1);
    w_->game->Release("SSSettleMainlineBattle");
    gameOver.join();
    EXPECT_TRUE(Eventually([&] { return mgr().router->WorkInFlight() == 0; }, 20s));
    FlushLoop();
    // Left alone for an hour, it is dropped.
    w_->clock.Advance(DropUnavailableAfter());
    Pass();

    for (int64_t uid : {playing[0], playing[1], settling[0], finished[0]}) {
      EXPECT_FALSE(users().IsExist(uid)) << uid;
    }
    // The solo start failed, and its player went with it, unless the server was dropped first:
    // then its match room went and the player is online in no room, as the waiting one is.
    UserInfoPtr stays = users().FindUser(waiting);
    ASSERT_TRUE(stays);
    EXPECT_EQ(stays->GetRoomId(), "");
    if (UserInfoPtr s = users().FindUser(solo)) {
      EXPECT_EQ(s->GetRoomId(), "");
    }
    EXPECT_EQ(users().SvridUsers(svrId).size(), 0u);
    // They leave (their log-out).
    users().RemoveUser(waiting);
    users().RemoveUser(solo);
    battle.Stop();
    // The monitor's pool keeps up to kMonitorWorkers threads between passes; stopped, it keeps
    // none, and the next pass makes it again.
    mgr().StopBattleMonitor();
  }

  tarn::testenv::LogCapture logs_;
  World* w_ = nullptr;
  std::shared_ptr<redis::Client> rc_;
};

TEST_F(LostServer, LeavesNothingBehind) {
  const Held before = Count();
  // The first two rounds warm up what keeps its threads; the next two are counted against them.
  Round(Loss::kKilled, 81000);
  Round(Loss::kHung, 82000);
  auto settled = [&] {
    return users().ReleasesPending() == 0 && mgr().router->WorkInFlight() == 0;
  };
  ASSERT_TRUE(Eventually(settled, 20s));
  EXPECT_TRUE(Eventually([&] { return Count() == before; })) << ::testing::PrintToString(Count());
  const size_t threads = Threads();

  Round(Loss::kKilled, 83000);
  Round(Loss::kHung, 84000);
  ASSERT_TRUE(Eventually(settled, 20s));
  EXPECT_TRUE(Eventually([&] { return Count() == before; }))
      << ::testing::PrintToString(Count()) << " at first " << ::testing::PrintToString(before);
  // gRPC's servers start and end threads of their own as calls come and go: one either way is
  // theirs; a thread left per lost server would be two here.
  EXPECT_TRUE(Eventually([&] { return Threads() <= threads + 1; }))
      << Threads() << " threads, " << threads << " after the first rounds";
}

}  // namespace
}  // namespace battlemgr::service
