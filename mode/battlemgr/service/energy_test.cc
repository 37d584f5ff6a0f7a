// Energy, items, the battle store and the login callback of BattleMgrApi, against real peers on
// 127.0.0.1: node "31" is the battle manager (process-wide RPC manager, registry on etcd, locator
// on Redis); node "77" carries the fake user-data and item services on its mesh server and answers
// the item service's asynchronous calls over the node link; the battle store is the signed fake
// web service.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base_admin/base_admin.h"
#include "base/redis/redis.h"
#include "base/rpc_admin/rpc_admin.h"
#include "cfg_data/cfg_data.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/goods_ledger.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "mode/battlemgr/testing/fixture.h"
#include "ss_battle.pb.h"
#include "ss_game.pb.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/errors/errors.h"
#include "tarn/transport/grpc/grpc.h"
#include "tarn/transport/transport.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/fake_web/battle_store.h"
#include "testing/fake_web/fake_web.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/paths.h"
#include "testing/support/services.h"

namespace battlemgr::service {
namespace {

namespace node = tarn::cluster::node;
using namespace std::chrono_literals;

using tarn::testenv::Eventually;

// Peer deadlines: the gRPC client deadline and the web client's time-out. Every call that must
// succeed has to fit in them on a loaded machine under the thread sanitizer (a call has taken more
// than a second there), and each case of a silent peer waits one of them out.
constexpr char kSettings[] =
    "transport:\n  grpc:\n    client:\n      timeout: 5s\n"
    "webclient:\n  timeout: 5s\n  connectTimeout: 500ms\n";
// A silent peer: it answers long after both deadlines (the fakes give up when the caller does).
constexpr int64_t kSlowMs = 30000;
// The actor hand-over's wait in these tests: longer than a call's deadline, so the deadline is
// what ends a call to a silent peer.
constexpr std::chrono::seconds kTestActorWait{15};
// What the node logs once it has sent an item addition.
constexpr char kAdditionSent[] = "AsyncRPCCallNoWait ok ";

// Node "31" is the battle manager, "77" the peer; made once for the binary.
struct World : fixture::World {
  std::shared_ptr<fake_services::UdataApi> udata = std::make_shared<fake_services::UdataApi>();
  std::shared_ptr<fake_services::ItemApi> items = std::make_shared<fake_services::ItemApi>();
  fakeweb::Server* web = nullptr;
  fakeweb::BattleStore& store = cluster.store;
  BattleMgr* mgr = nullptr;
  BattleMgrRpc* rpc = nullptr;
  // Live rooms of two battle servers: the fake, and one whose address nothing listens on.
  fake_battle::FakeBattle& battle = cluster.battle;
  int32_t liveSvrId = 0;
  int32_t deadSvrId = 0;
  std::shared_ptr<redis::Client> redis;  // the manager's: the energy ledger
};

// Registers a battle server the way SSRegisterBattle does; answers its SvrId.
int32_t AddBattle(BattleMgr& mgr, int32_t serverId, const std::string& grpcAddr) {
  auto b = fixture::AddBattle(
      mgr,
      {.serverId = serverId, .grpcAddr = grpcAddr, .svrAddr = grpcAddr, .name = "fake_battle"});
  return b ? b->SvrId : 0;
}

tarn::Error MakeWorld(World& w, const std::string& etcd, const std::string& redis) {
  if (tarn::Error err = fixture::LoadSettings(kSettings)) return err;
  fixture::InitProcess();
  cfg_data::LoadItemrCfg(tarn::testenv::SourceDir() + "/jsoncfg/Item.json");
  if (tarn::Error err = w.cluster.Make({.etcd = etcd,
                                        .redis = redis,
                                        .ns = "battle-energy",
                                        .nodeId = "31",
                                        .peerId = "77",
                                        .peerFakes = {w.udata, w.items},
                                        .peerRPC = true,
                                        .web = true,
                                        .battle = true})) {
    return err;
  }
  // The item service's side of the asynchronous call: the JSON arguments into the fake.
  fixture::ServeItemsByAsyncRPC(*w.cluster.peerRPC, w.items);
  if (tarn::Error err = w.cluster.Start()) return err;
  w.web = w.cluster.web.get();
  auto [rc, rerr] = fixture::RedisClient(redis);
  if (rerr) return rerr;
  w.redis = rc;
  // The ledger outlives the process by design: an earlier run's entries of these players would
  // answer this run's starts and settles.
  if (tarn::Error err = fixture::DeleteKeys(*rc, "battle_energy:*:5[0-9][0-9][0-9]:*")) return err;
  if (tarn::Error err = fixture::DeleteKeys(*rc, "battle_items:*:7[0-9][0-9][0-9]:*")) return err;
  if (tarn::Error err = fixture::DeleteKeys(*rc, "battle_room_server:bound-*")) return err;
  w.manager = std::make_unique<fixture::Battle>(
      *w.cluster.node, fixture::BattleSpec{.globalProxy = true,
                                           .redis = rc,
                                           .users = true,
                                           .dbQueue = std::make_shared<base_admin::MgrDBChan>(1000),
                                           .matchRooms = true,
                                           .liveRooms = true,
                                           .api = true,
                                           .webUrl = w.web->URL()});
  w.mgr = &w.manager->mgr();
  w.rpc = &w.manager->api();
  w.liveSvrId = AddBattle(*w.mgr, 1, w.battle.Addr());
  w.deadSvrId = AddBattle(*w.mgr, 2, "127.0.0.1:1");
  if (w.liveSvrId == 0 || w.deadSvrId == 0) return tarn::errors::New("battle servers not listed");
  return nullptr;
}

class EnergyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = fixture::SharedWorld<World>(MakeWorld);
    if (w_) Reset();
  }
  void TearDown() override {
    if (w_) Reset();
  }
  void Reset() {
    auto& it = *w_->items;
    it.knobs.latencyMs = 0;
    it.Release("SSOpUserItem");
    it.SetCode("SSOpUserItem", 0);
    it.SetDown("SSOpUserItem", false);
    auto& u = *w_->udata;
    u.knobs.latencyMs = 0;
    u.knobs.down = false;
    u.knobs.code = 0;
    u.allLate = false;
    for (const char* m : {"SSCostEnergyNoReward", "SSGrantEnergyReward", "SSOpUdata"}) {
      u.SetCode(m, 0);
      u.SetDown(m, false);
      u.SetLate(m, false);
      u.Release(m);
    }
    w_->store.Install(*w_->web);
    w_->web->ClearRequests();
    w_->mgr->WebUrl = w_->web->URL();
    rpc().ActorWait = kTestActorWait;
    // Each test's first line of a call held in doubt is written, whatever the last test wrote.
    rpc().DoubtLines.Clear();
    rpc().MaxEnergyDoubts = kDefaultMaxEnergyDoubts;
  }

  fake_services::UdataApi& udata() { return *w_->udata; }
  BattleMgrRpc& rpc() { return *w_->rpc; }
  // A player's energy entry, and whether it is listed, for a room bound to host ("": none).
  static std::string Key(int64_t uid, const std::string& room, const std::string& host = "") {
    return Ledger::EntryKey(ledger::Kind::kEnergy, host, uid, room);
  }
  bool Listed(const std::string& key, const std::string& host = "") {
    auto [score, err] = w_->redis->Do({"ZSCORE", Ledger::ServerDoubtIndex(host), key});
    return !err && !score.IsNil();
  }

  pb::SSCommonRes PreCost(int64_t uid, int32_t cost, const std::string& room = "r1") {
    return fixture::PreCost(rpc(), uid, cost, room);
  }
  pb::SSCommonRes Settle(int64_t uid, int32_t pre, int32_t actual, const std::string& room = "r1") {
    return fixture::Settle(rpc(), uid, pre, actual, room);
  }
  pb::SSCommonRes Store(int64_t uid, const std::string& content) {
    pb::SSSyncBattleStoreReq req;
    req.set_uid(uid);
    req.set_battle_store(content);
    pb::SSCommonRes res;
    ::grpc::ServerContext ctx;
    EXPECT_TRUE(rpc().SSSyncBattleStore(&ctx, &req, &res).ok());
    return res;
  }
  // Lines of that level holding text.
  size_t Lines(const std::string& level, const std::string& text) {
    size_t n = 0;
    for (const auto& m : logs_.Messages(level)) n += m.find(text) != std::string::npos;
    return n;
  }
  // A start (of 10, from 100) whose call is held while its lease runs out (as under a stalled
  // node) and meanwhile runs; then the call takes the energy. The start's answer.
  pb::SSCommonRes TakenOverWhileOut(int64_t uid, const std::string& room,
                                    const std::function<void()>& meanwhile) {
    udata().SetEnergy(uid, 100);
    udata().Hold("SSCostEnergyNoReward");
    pb::SSCommonRes first;
    std::thread call([&] { first = PreCost(uid, 10, room); });
    const bool held = Eventually([&] { return udata().Holding("SSCostEnergyNoReward") == 1; });
    EXPECT_FALSE(w_->redis->Do({"HSET", Key(uid, room), "lease", "0"}).second);
    meanwhile();
    udata().Release("SSCostEnergyNoReward");
    call.join();
    EXPECT_TRUE(held);
    return first;
  }
  int64_t UdataCalls() {
    return udata().Calls("SSCostEnergyNoReward") + udata().Calls("SSGrantEnergyReward") +
           udata().Calls("SSOpUdata");
  }

  tarn::testenv::LogCapture logs_;
  World* w_ = nullptr;
};

// ---- pre-cost ----

TEST_F(EnergyStore, PreCostTakesTheEnergy) {
  udata().SetEnergy(5001, 30);
  pb::SSCommonRes res = PreCost(5001, 10, "r-5001");
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(udata().Energy(5001), 20);
  auto got = udata().Requests<pb::SSCostEnergyNoRewardReq>("SSCostEnergyNoReward");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().uid(), 5001);
  EXPECT_EQ(got.back().cost(), 10);
  EXPECT_EQ(Lines("info",
                  "SSBattleStartCostEnergy success: uid=5001 room_id=r-5001 "
                  "cost_energy=10 cur_energy=20"),
            1u);
}

// Refused before anything is sent: code -2 with the error's text.
TEST_F(EnergyStore, PreCostRefusesBadArguments) {
  struct Case {
    int64_t uid;
    int32_t cost;
    std::string want;
  };
  const Case cases[] = {
      {5002, 0, "invalid cost_energy: 0"},
      {5002, -3, "invalid cost_energy: -3"},
      {0, 10, "invalid uid: 0"},
      {-7, 10, "invalid uid: -7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const int64_t before = UdataCalls();
    pb::SSCommonRes res = PreCost(c.uid, c.cost);
    EXPECT_EQ(res.code(), -2);
    EXPECT_EQ(res.message(), c.want);
    EXPECT_EQ(UdataCalls(), before);
    EXPECT_EQ(
        Lines("error", "SSBattleStartCostEnergy forward failed: uid=" + std::to_string(c.uid) +
                           " room_id=r1 cost_energy=" + std::to_string(c.cost) + " err=" + c.want),
        1u);
  }
  pb::SSCommonRes res;
  ::grpc::ServerContext ctx;
  rpc().SSBattleStartCostEnergy(&ctx, nullptr, &res);
  EXPECT_EQ(res.code(), -1);
  EXPECT_EQ(res.message(), "nil request");
}

TEST_F(EnergyStore, PreCostFailures) {
  struct Case {
    const char* name;
    std::function<void(fake_services::UdataApi&)> knob;
    int32_t wantCode;
    std::string wantPrefix;  // of the message
  };
  const Case cases[] = {
      // The service's own refusal goes back unchanged.
      {"not enough", [](auto&) {}, fake_services::kCodeNotEnough, ""},
      {"forced", [](auto& f) { f.SetCode("SSCostEnergyNoReward", 7); }, 7, "forced"},
      // A status the service may have sent after taking the energy: its outcome is not known.
      {"down", [](auto& f) { f.SetDown("SSCostEnergyNoReward", true); }, kApiOutcomeUnknown,
       "forward udata pre-cost failed (held in doubt): rpc error: code = Unavailable"},
      // A silent service fails by the call's deadline, outcome unknown.
      {"slow", [](auto& f) { f.knobs.latencyMs = kSlowMs; }, kApiOutcomeUnknown,
       "forward udata pre-cost failed (held in doubt): rpc error: code = DeadlineExceeded"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    udata().SetEnergy(5003, 5);
    c.knob(udata());
    const std::string room = "pf-" + std::to_string(++n);
    pb::SSCommonRes res = PreCost(5003, 10, room);
    EXPECT_EQ(res.code(), c.wantCode);
    if (c.wantCode == kApiOutcomeUnknown) {
      EXPECT_EQ(res.message().rfind("room_id=" + room + " " + c.wantPrefix, 0), 0u)
          << res.message();
    } else {
      EXPECT_EQ(res.message().rfind(c.wantPrefix, 0), 0u) << res.message();
    }
    EXPECT_EQ(udata().Energy(5003), 5);
    Reset();
  }
  EXPECT_EQ(Lines("warn",
                  "SSBattleStartCostEnergy udata failed: uid=5003 room_id=pf-2 "
                  "cost_energy=10 code=7 msg=forced"),
            1u);
  // One line for each doubt, in the doubts' summary; none besides.
  EXPECT_EQ(Lines("error", "uid=5003"), 2u);
  EXPECT_EQ(Lines("error", "energy held in doubt: uid=5003"), 2u);
}

// ---- settle ----

TEST_F(EnergyStore, SettleGrantsWhatWasUsedAndRefundsTheRest) {
  struct Case {
    int32_t pre, actual;
    int32_t wantGrant;
    int32_t wantRefund;  // 0: no refund call
  };
  const Case cases[] = {
      {10, 4, 4, 6},
      {10, 15, 10, 0},  // clamped to the pre-cost
      {0, 0, 0, 0},     // nothing taken: a grant of 0 still goes out
      {10, 10, 10, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pre << "/" << c.actual);
    const std::string room = "s-5010-" + std::to_string(++n);
    udata().SetEnergy(5010, 20);
    if (c.pre > 0) {
      ASSERT_EQ(PreCost(5010, c.pre, room).code(), 0);
    }
    const int64_t grants = udata().Calls("SSGrantEnergyReward");
    const int64_t refunds = udata().Calls("SSOpUdata");
    pb::SSCommonRes res = Settle(5010, c.pre, c.actual, room);
    EXPECT_EQ(res.code(), 0) << res.message();
    ASSERT_EQ(udata().Calls("SSGrantEnergyReward"), grants + 1);
    auto grant = udata().Requests<pb::SSGrantEnergyRewardReq>("SSGrantEnergyReward").back();
    EXPECT_EQ(grant.uid(), 5010);
    EXPECT_EQ(grant.actual_cost(), c.wantGrant);
    if (c.wantRefund == 0) {
      EXPECT_EQ(udata().Calls("SSOpUdata"), refunds);
      EXPECT_EQ(udata().Energy(5010), 20 - c.pre);
      continue;
    }
    ASSERT_EQ(udata().Calls("SSOpUdata"), refunds + 1);
    auto op = udata().Requests<pb::SSOpUdataReq>("SSOpUdata").back();
    EXPECT_EQ(op.uid(), 5010);
    EXPECT_EQ(op.op_mode(), 4);
    EXPECT_EQ(op.op_type(), 1);
    EXPECT_EQ(op.op_value(), c.wantRefund);
    EXPECT_EQ(op.op_reason(), 94);
    EXPECT_TRUE(op.op_map().empty());
    EXPECT_EQ(udata().Energy(5010), 20 - c.pre + c.wantRefund);
  }
  // The energy shown is the refund reply's.
  EXPECT_EQ(Lines("info",
                  "SSBattleSettleEnergy success: uid=5010 room_id=s-5010-1 actual_cost_energy=4 "
                  "refund_energy=6 cur_energy=16"),
            1u);
  EXPECT_EQ(Lines("warn",
                  "battle settle actual cost greater than pre-cost, clamp to pre-cost: "
                  "uid=5010 room_id=s-5010-2 pre=10 actual=15"),
            1u);
}

TEST_F(EnergyStore, SettleRefusesBadArguments) {
  struct Case {
    int64_t uid;
    int32_t pre, actual;
    std::string want;
  };
  const Case cases[] = {
      {0, 10, 4, "invalid uid: 0"},
      {5011, -1, 4, "invalid pre_cost_energy: -1"},
      {5011, 10, -4, "invalid actual_cost_energy: -4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const int64_t before = UdataCalls();
    pb::SSCommonRes res = Settle(c.uid, c.pre, c.actual);
    EXPECT_EQ(res.code(), -2);
    EXPECT_EQ(res.message(), c.want);
    EXPECT_EQ(UdataCalls(), before);
  }
  EXPECT_EQ(Lines("error",
                  "SSBattleSettleEnergy forward failed: uid=5011 room_id=r1 "
                  "pre_cost_energy=-1 actual_cost_energy=4 err=invalid pre_cost_energy: -1"),
            1u);
}

// The refund is made whatever the grant did; a failed refund outranks a failed grant.
TEST_F(EnergyStore, SettleFailures) {
  struct Case {
    const char* name;
    std::function<void(fake_services::UdataApi&)> knob;
    std::string wantPrefix;  // after "room_id=<room> "
    bool refunded;
  };
  const Case cases[] = {
      {"grant refused", [](auto& f) { f.SetCode("SSGrantEnergyReward", 5); },
       "udata reward failed: code=5 message=forced", true},
      {"grant down", [](auto& f) { f.SetDown("SSGrantEnergyReward", true); },
       "forward udata reward failed: outcome unknown, held in doubt: rpc error: code = "
       "Unavailable",
       true},
      {"refund refused", [](auto& f) { f.SetCode("SSOpUdata", 8); },
       "udata refund failed: code=8 cur_energy=0", false},
      {"refund down", [](auto& f) { f.SetDown("SSOpUdata", true); },
       "forward udata failed: outcome unknown, held in doubt: rpc error: code = Unavailable",
       false},
      {"both fail",
       [](auto& f) {
         f.SetCode("SSGrantEnergyReward", 5);
         f.SetDown("SSOpUdata", true);
       },
       "forward udata failed: outcome unknown, held in doubt: rpc error: code = Unavailable",
       false},
      {"slow", [](auto& f) { f.knobs.latencyMs = kSlowMs; },
       "forward udata failed: outcome unknown, held in doubt: rpc error: code = DeadlineExceeded",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = "f-5012-" + std::to_string(++n);
    udata().SetEnergy(5012, 20);
    ASSERT_EQ(PreCost(5012, 10, room).code(), 0);
    c.knob(udata());
    const int64_t grants = udata().Calls("SSGrantEnergyReward");
    const int64_t refunds = udata().Calls("SSOpUdata");
    pb::SSCommonRes res = Settle(5012, 10, 4, room);
    // Refused: failed; a call gone out and failed: its outcome is not known.
    const bool doubt = c.wantPrefix.find("held in doubt") != std::string::npos;
    EXPECT_EQ(res.code(), doubt ? kApiOutcomeUnknown : kApiFailed);
    EXPECT_EQ(res.message().rfind("room_id=" + room + " " + c.wantPrefix, 0), 0u) << res.message();
    EXPECT_EQ(udata().Calls("SSGrantEnergyReward"), grants + 1);
    EXPECT_EQ(udata().Calls("SSOpUdata"), refunds + 1);
    EXPECT_EQ(udata().Energy(5012), c.refunded ? 16 : 10);
    Reset();
  }
  // A refusal has its failure line; a doubt only its own line, in the doubts' summary.
  EXPECT_EQ(Lines("error", "SSBattleSettleEnergy forward failed: uid=5012"), 2u);
  EXPECT_EQ(Lines("error", "uid=5012"), 2u + 5u);
}

// ---- the energy ledger ----

// What a start took, under the player and the room, for a bounded time.
TEST_F(EnergyStore, PreCostIsRecordedOnce) {
  udata().SetEnergy(5040, 30);
  ASSERT_EQ(PreCost(5040, 10, "l-5040").code(), 0);
  auto [entry, err] = w_->redis->HGetAll(Key(5040, "l-5040"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(entry["state"], "pre");
  EXPECT_EQ(entry["pre"], "10");
  auto [ttl, terr] = w_->redis->Do({"TTL", Key(5040, "l-5040")});
  ASSERT_FALSE(terr);
  EXPECT_GT(ttl.integer, 0);
  EXPECT_LE(ttl.integer, 24 * 3600);

  // A repeated start (a retry after a lost reply) answers 0 and takes nothing more.
  const int64_t calls = udata().Calls("SSCostEnergyNoReward");
  EXPECT_EQ(PreCost(5040, 10, "l-5040").code(), 0);
  EXPECT_EQ(udata().Calls("SSCostEnergyNoReward"), calls);
  EXPECT_EQ(udata().Energy(5040), 20);

  // A start the service refused took nothing, and the entry says so: it may be tried again.
  udata().SetEnergy(5041, 5);
  EXPECT_EQ(PreCost(5041, 10, "l-5041").code(), fake_services::kCodeNotEnough);
  auto [none, nerr] = w_->redis->HGetAll(Key(5041, "l-5041"));
  ASSERT_FALSE(nerr);
  EXPECT_EQ(none["state"], "void");
  EXPECT_EQ(none.count("pre"), 0u);
  udata().SetEnergy(5041, 30);
  EXPECT_EQ(PreCost(5041, 10, "l-5041").code(), 0);
  EXPECT_EQ(udata().Energy(5041), 20);
}

// A settle gives back at most what the start took, once: a settle for a start that took nothing
// gives nothing back, and a repeated settle answers the first one's outcome without calling the
// user-data service again.
TEST_F(EnergyStore, SettleGivesBackWhatTheStartTookOnce) {
  udata().SetEnergy(5042, 0);
  const int64_t refunds = udata().Calls("SSOpUdata");
  pb::SSCommonRes res = Settle(5042, 0, 0, "no-such-room");
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(udata().Energy(5042), 0);
  EXPECT_EQ(udata().Calls("SSOpUdata"), refunds);
  EXPECT_EQ(
      udata().Requests<pb::SSGrantEnergyRewardReq>("SSGrantEnergyReward").back().actual_cost(), 0);
  EXPECT_EQ(Lines("warn",
                  "SSBattleSettleEnergy no pre-cost recorded: uid=5042 room_id=no-such-room "
                  "pre_cost_energy=0"),
            1u);
  // A start the service refused took nothing: its settle, whatever it says, gives nothing back.
  udata().SetEnergy(5042, 5);
  ASSERT_EQ(PreCost(5042, 10, "refused-5042").code(), fake_services::kCodeNotEnough);
  res = Settle(5042, 2000000000, 0, "refused-5042");
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(udata().Energy(5042), 5);
  EXPECT_EQ(udata().Calls("SSOpUdata"), refunds);

  udata().SetEnergy(5043, 30);
  ASSERT_EQ(PreCost(5043, 10, "o-5043").code(), 0);
  res = Settle(5043, 50, 0, "o-5043");  // asks back more than was taken
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(udata().Energy(5043), 30);
  const int64_t calls = UdataCalls();
  for (int i = 0; i < 3; ++i) {
    res = Settle(5043, 50, 0, "o-5043");
    EXPECT_EQ(res.code(), 0);
  }
  EXPECT_EQ(udata().Energy(5043), 30);
  EXPECT_EQ(UdataCalls(), calls);
  EXPECT_EQ(Lines("info", "SSBattleSettleEnergy already settled: uid=5043 room_id=o-5043 code=0"),
            3u);
}

// A refund or grant the service refused made nothing: it is owed, listed, and made by the next
// settle of the battle (the call that was made is not made again); once made, the settle is done
// and answered so again without a call.
TEST_F(EnergyStore, ARefusedRefundOrGrantIsOwedAndMadeWhenTheSettleIsAskedAgain) {
  struct Case {
    const char* refused;
    int64_t uid;
  };
  const Case cases[] = {{"SSOpUdata", 5044}, {"SSGrantEnergyReward", 5045}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    const std::string room = "owed-" + std::to_string(c.uid);
    const std::string key = Key(c.uid, room);
    udata().SetEnergy(c.uid, 100);
    ASSERT_EQ(PreCost(c.uid, 10, room).code(), 0);
    udata().SetCode(c.refused, 8);
    const int64_t grants = udata().Applied("SSGrantEnergyReward");
    const int64_t refunds = udata().Applied("SSOpUdata");
    pb::SSCommonRes first = Settle(c.uid, 10, 4, room);
    EXPECT_EQ(first.code(), kApiFailed) << first.message();
    EXPECT_TRUE(Listed(key)) << "owed, and listed nowhere";
    Reset();
    pb::SSCommonRes again = Settle(c.uid, 10, 4, room);
    EXPECT_EQ(again.code(), 0) << again.message();
    EXPECT_EQ(udata().Energy(c.uid), 96);
    EXPECT_EQ(udata().Applied("SSGrantEnergyReward") - grants, 1);
    EXPECT_EQ(udata().Applied("SSOpUdata") - refunds, 1);
    EXPECT_FALSE(Listed(key));
    const int64_t calls = UdataCalls();
    EXPECT_EQ(Settle(c.uid, 10, 4, room).code(), 0);
    EXPECT_EQ(UdataCalls(), calls);
  }
}

// The ledger lives in Redis: a start made through one manager is settled through another, as
// after a restart of the node between the two calls, and still only once.
TEST_F(EnergyStore, LedgerOutlivesTheManager) {
  udata().SetEnergy(5045, 30);
  {
    fixture::LocalBattle before({.id = "bm-energy-a"}, {.redis = w_->redis, .api = true});
    pb::SSBattleStartCostEnergyReq req;
    req.set_uid(5045);
    req.set_room_id("restart-5045");
    req.set_cost_energy(10);
    pb::SSCommonRes res;
    ::grpc::ServerContext ctx;
    ASSERT_TRUE(before.battle.api().SSBattleStartCostEnergy(&ctx, &req, &res).ok());
    ASSERT_EQ(res.code(), 0) << res.message();
  }
  EXPECT_EQ(udata().Energy(5045), 20);
  fixture::LocalBattle after({.id = "bm-energy-b"}, {.redis = w_->redis, .api = true});
  for (int i = 0; i < 2; ++i) {
    pb::SSBattleSettleEnergyReq req;
    req.set_uid(5045);
    req.set_room_id("restart-5045");
    req.set_pre_cost_energy(10);
    req.set_actual_cost_energy(3);
    pb::SSCommonRes res;
    ::grpc::ServerContext ctx;
    ASSERT_TRUE(after.battle.api().SSBattleSettleEnergy(&ctx, &req, &res).ok());
    EXPECT_EQ(res.code(), 0) << res.message();
  }
  EXPECT_EQ(udata().Energy(5045), 27);
  // The first manager of the test world sees the same ledger.
  EXPECT_EQ(Settle(5045, 10, 3, "restart-5045").code(), 0);
  EXPECT_EQ(udata().Energy(5045), 27);
}

// A call whose outcome is not known (the service answered an error status, or nothing before the
// deadline) may have been applied: it is held in doubt, never made again. The settle is answered
// failed, now and on every retry, the entry keeps which calls are in doubt for reconciliation and
// is listed in the index, and each call is counted once and logged at most once (a line a
// second); a retry writes no error line.
TEST_F(EnergyStore, ACallWhoseOutcomeIsUnknownIsHeldInDoubt) {
  struct Case {
    const char* name;
    std::function<void(fake_services::UdataApi&)> knob;
    int32_t energy;  // after the settle
    std::map<std::string, std::string> doubts;
  };
  const Case cases[] = {
      {"grant down",
       [](auto& f) { f.SetDown("SSGrantEnergyReward", true); },
       16,
       {{"doubt_grant", "4"}}},
      {"refund down", [](auto& f) { f.SetDown("SSOpUdata", true); }, 10, {{"doubt_refund", "6"}}},
      {"both down",
       [](auto& f) { f.knobs.down = true; },
       10,
       {{"doubt_grant", "4"}, {"doubt_refund", "6"}}},
      {"past the deadline",
       [](auto& f) { f.knobs.latencyMs = kSlowMs; },
       10,
       {{"doubt_grant", "4"}, {"doubt_refund", "6"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = "doubt-5050-" + std::to_string(++n);
    const std::string key = Key(5050, room);
    udata().SetEnergy(5050, 20);
    ASSERT_EQ(PreCost(5050, 10, room).code(), 0);
    c.knob(udata());
    const int64_t counted = GoodsInDoubt();
    pb::SSCommonRes first = Settle(5050, 10, 4, room);
    EXPECT_EQ(first.code(), c.doubts.empty() ? kApiFailed : kApiOutcomeUnknown);
    EXPECT_EQ(udata().Energy(5050), c.energy);
    const size_t lines = Lines("error", "energy held in doubt: uid=5050 room_id=" + room + " ");
    EXPECT_GE(lines, c.doubts.empty() ? 0u : 1u);
    EXPECT_LE(lines, c.doubts.size());
    const size_t errors = Lines("error", "room_id=" + room + " ");
    Reset();
    // The battle server settles again: the same answer, nothing called, no new error line.
    const int64_t calls = UdataCalls();
    for (int i = 0; i < 2; ++i) {
      pb::SSCommonRes again = Settle(5050, 10, 4, room);
      EXPECT_EQ(again.code(), first.code());
      EXPECT_EQ(again.message(), first.message());
    }
    EXPECT_EQ(UdataCalls(), calls);
    EXPECT_EQ(udata().Energy(5050), c.energy);
    if (!c.doubts.empty()) {
      EXPECT_EQ(Lines("error", "room_id=" + room + " "), errors);
    }

    auto [entry, err] = w_->redis->HGetAll(key);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(entry["state"], c.doubts.empty() ? "done" : "doubt");
    for (const auto& [field, amount] : c.doubts) EXPECT_EQ(entry[field], amount) << field;
    EXPECT_EQ(GoodsInDoubt() - counted, static_cast<int64_t>(c.doubts.size()));
    EXPECT_EQ(Listed(key), !c.doubts.empty());
    if (!c.doubts.empty()) {
      // Kept for reconciliation well past the ledger's day.
      auto [ttl, terr] = w_->redis->Do({"TTL", key});
      ASSERT_FALSE(terr);
      EXPECT_GT(ttl.integer, 24 * 3600);
    }
  }
}

// A user-data service that applies a call and answers after the caller's deadline, as a real one
// may: the call is never made again, neither by the start nor by the settle retried after it.
TEST_F(EnergyStore, ACallAppliedLateIsNeverMadeAgain) {
  struct Case {
    const char* method;  // answered late
    int32_t startCode;   // of the start
    int32_t settleCode;  // of every settle
    int32_t energy;      // at the end, from 100
  };
  const Case cases[] = {
      // Taken, but the node cannot know: no settle gives anything back, nothing taken twice.
      {"SSCostEnergyNoReward", kApiOutcomeUnknown, kApiOutcomeUnknown, 90},
      {"SSGrantEnergyReward", 0, kApiOutcomeUnknown, 96},
      {"SSOpUdata", 0, kApiOutcomeUnknown, 96},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const int64_t uid = 5090 + n;
    const std::string room = "late-" + std::to_string(++n);
    udata().SetEnergy(uid, 100);
    const int64_t costs = udata().Applied("SSCostEnergyNoReward");
    const int64_t grants = udata().Applied("SSGrantEnergyReward");
    const int64_t refunds = udata().Applied("SSOpUdata");
    udata().SetLate(c.method, true);
    EXPECT_EQ(PreCost(uid, 10, room).code(), c.startCode);
    if (c.startCode != 0) {
      udata().SetLate(c.method, false);
      EXPECT_EQ(PreCost(uid, 10, room).code(), c.startCode) << "a start retried";
    }
    EXPECT_EQ(Settle(uid, 10, 4, room).code(), c.settleCode);
    udata().SetLate(c.method, false);
    EXPECT_EQ(Settle(uid, 10, 4, room).code(), c.settleCode) << "a settle retried";
    EXPECT_EQ(udata().Energy(uid), c.energy);
    EXPECT_EQ(udata().Applied("SSCostEnergyNoReward") - costs, 1);
    EXPECT_LE(udata().Applied("SSGrantEnergyReward") - grants, 1);
    EXPECT_LE(udata().Applied("SSOpUdata") - refunds, 1);
  }
}

// 100 settles amid a user-data stall that applies calls late: nobody is charged or given back
// twice, every player without an entry held in doubt ends exact, and every entry in doubt is
// counted and listed for reconciliation, and logged in a line a second at most (the rest
// counted). The battle server settles every battle again afterwards.
TEST_F(EnergyStore, HundredSettlesAmidAStallThatAppliesLate) {
  constexpr int64_t kFirst = 5100, kPlayers = 100, kStallFrom = 40, kStallTo = 70;
  const auto began = std::chrono::steady_clock::now();
  const int64_t counted = GoodsInDoubt();
  auto room = [](int64_t uid) { return "stall-" + std::to_string(uid); };
  for (int64_t uid = kFirst; uid < kFirst + kPlayers; ++uid) {
    udata().SetEnergy(uid, 100);
    ASSERT_EQ(PreCost(uid, 10, room(uid)).code(), 0) << uid;
  }
  std::map<int64_t, int32_t> answered;
  std::mutex mu;
  auto settle = [&](int64_t uid) {
    const int32_t code = Settle(uid, 10, 4, room(uid)).code();
    std::lock_guard l(mu);
    answered[uid] = code;
  };
  for (int64_t uid = kFirst; uid < kFirst + kStallFrom; ++uid) settle(uid);
  // The stall: calls are applied, their answers come after the caller's deadline.
  udata().allLate = true;
  {
    std::vector<std::thread> stalled;
    for (int64_t uid = kFirst + kStallFrom; uid < kFirst + kStallTo; ++uid) {
      stalled.emplace_back(settle, uid);
    }
    for (auto& t : stalled) t.join();
  }
  udata().allLate = false;
  // The stall is over once the service has let go of its late calls: until then each holds one of
  // its threads, and on a slow machine a call after the stall could wait for one past its deadline.
  ASSERT_TRUE(Eventually([&] { return udata().Late() == 0; }, 60s)) << udata().Late();
  for (int64_t uid = kFirst + kStallTo; uid < kFirst + kPlayers; ++uid) settle(uid);
  for (int64_t uid = kFirst; uid < kFirst + kPlayers; ++uid) {
    EXPECT_EQ(Settle(uid, 10, 4, room(uid)).code(), answered[uid]) << uid;
  }

  std::map<int64_t, int> grants, refunds;
  for (const auto& r : udata().AppliedRequests<pb::SSGrantEnergyRewardReq>("SSGrantEnergyReward")) {
    ++grants[r.uid()];
  }
  for (const auto& r : udata().AppliedRequests<pb::SSOpUdataReq>("SSOpUdata")) ++refunds[r.uid()];
  int inDoubt = 0, wrong = 0;
  size_t calls = 0;  // held in doubt
  for (int64_t uid = kFirst; uid < kFirst + kPlayers; ++uid) {
    SCOPED_TRACE(uid);
    EXPECT_LE(grants[uid], 1);
    EXPECT_LE(refunds[uid], 1);
    const std::string key = Key(uid, room(uid));
    auto [entry, err] = w_->redis->HGetAll(key);
    ASSERT_FALSE(err);
    if (entry["state"] != "doubt") {
      EXPECT_EQ(answered[uid], 0);
      wrong += udata().Energy(uid) != 96;
      continue;
    }
    ++inDoubt;
    calls += entry.count("doubt_grant") + entry.count("doubt_refund");
    EXPECT_NE(answered[uid], 0);
    EXPECT_TRUE(Listed(key));
  }
  EXPECT_EQ(wrong, 0) << "players without an entry in doubt whose energy is not 100 - 10 + 6";
  EXPECT_EQ(inDoubt, kStallTo - kStallFrom);
  EXPECT_EQ(GoodsInDoubt() - counted, static_cast<int64_t>(calls));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_LE(Lines("error", "energy held in doubt: "), static_cast<size_t>(seconds.count()) + 1);
}

// The host a room's energy calls are bound to, as the cluster recorded it ("" when none).
std::string BoundHost(redis::Client& rc, const std::string& roomId) {
  auto [r, err] = rc.Eval(
      "local t = redis.call('TYPE', KEYS[1]).ok\n"
      "if t == 'string' then return redis.call('GET', KEYS[1]) end\n"
      "if t == 'hash' then return redis.call('HGET', KEYS[1], 'server') or '' end\n"
      "return ''\n",
      {"battle_room_server:" + roomId});
  return err ? "" : r.str;
}

// A room's energy is taken only from the battle server the room is bound to, and only for its
// players. The node that started the room bound it in Redis; this node does not know the room, and
// takes neither a start nor a settle from another registered server, nor for a player the room
// does not have, nor anything for a room bound to no server.
TEST_F(EnergyStore, OnlyTheRoomsBattleServerTakesItsEnergy) {
  auto ours = fixture::AddBattle(
      *w_->mgr, {.serverId = 71, .grpcAddr = "10.71.0.1:9100", .svrAddr = "10.71.0.1:7001"});
  auto theirs = fixture::AddBattle(
      *w_->mgr, {.serverId = 72, .grpcAddr = "10.72.0.1:9100", .svrAddr = "10.72.0.1:7001"});
  ASSERT_TRUE(ours && theirs);
  const std::string roomId = "bound-5070";
  ASSERT_FALSE(RecordRoomServer(*w_->redis, roomId, {"10.71.0.1", {5070}}));
  udata().SetEnergy(5070, 100);
  auto start = [&](const std::string& host, int32_t cost, const std::string& r,
                   int64_t uid = 5070) { return fixture::PreCost(rpc(), uid, cost, r, host); };
  auto settle = [&](const std::string& host) {
    return fixture::Settle(rpc(), 5070, 10, 4, roomId, host);
  };
  const int64_t calls = UdataCalls();
  EXPECT_EQ(start("10.72.0.1", 50, roomId).code(), -2) << "before the room's own server";
  EXPECT_EQ(UdataCalls(), calls);
  EXPECT_EQ(start("10.71.0.1", 10, roomId, 5071).code(), -2) << "no player of the room";
  EXPECT_EQ(start("10.71.0.1", 10, roomId).code(), 0);
  EXPECT_EQ(start("10.72.0.1", 10, roomId).code(), -2) << "after it";
  EXPECT_EQ(settle("10.72.0.1").code(), -2);
  EXPECT_EQ(udata().Energy(5070), 90);
  EXPECT_EQ(settle("10.71.0.1").code(), 0);
  EXPECT_EQ(udata().Energy(5070), 96);
  EXPECT_EQ(UdataCalls(), calls + 3);

  // A room no node bound and this node does not know: nobody's.
  EXPECT_EQ(start("10.71.0.1", 10, "bound-5070-nowhere").code(), -2);
  EXPECT_EQ(UdataCalls(), calls + 3);
  EXPECT_GE(Lines("warn",
                  "SSBattleStartCostEnergy refused: the caller is not the room's battle server: "
                  "caller 10.72.0.1 room_id=bound-5070"),
            1u);
}

// The node that starts a room binds its energy calls to the room's battle server and its players,
// where every node reads it, before the server is asked to make the room.
TEST_F(EnergyStore, AStartedRoomIsBoundToItsBattleServer) {
  auto room = std::make_shared<S_MatchInfo>();
  room->RoomId = "bound-start-5075";
  room->SvrId = w_->liveSvrId;
  room->Status = 2;
  room->MaxUser = 2;
  room->Players[5075] = RoomPlayer{5075, 100, 1};
  room->Players[5076] = RoomPlayer{5076, 100, 1};
  w_->mgr->MatchMgr->AddMatchRoom(room->RoomId, room);
  w_->battle.Hold("SSCreateRoom");
  tarn::Error created;
  std::thread create([&] { created = w_->mgr->BattleCreateRoom(room->RoomId, {}); });
  const bool held = Eventually([&] { return w_->battle.Holding("SSCreateRoom") == 1; });
  auto [fields, err] = w_->redis->HGetAll("battle_room_server:bound-start-5075");
  w_->battle.Release("SSCreateRoom");
  create.join();
  ASSERT_TRUE(held);
  EXPECT_FALSE(created);
  w_->mgr->MatchMgr->RemoveMatchRoom(room->RoomId);
  ASSERT_FALSE(err);
  EXPECT_EQ(fields["server"], "127.0.0.1");
  EXPECT_EQ(fields["players"], "5075,5076");
}

// A start whose energy the service took, and whose entry is another holder's by the time it
// records it (the entry made anew meanwhile): the entry may hold what this start took or not, so
// nothing is given back on that guess. The start is answered in doubt and listed, and the battle
// server asking again takes nothing more. An entry gone (Redis lost its data) is written again
// with what the start saw taken: known, not a doubt.
TEST_F(EnergyStore, AStartTakenWhoseEntryIsAnothersIsInDoubtAndOneGoneIsWrittenAgain) {
  struct Case {
    const char* name;
    int64_t uid;
    std::vector<std::string> meanwhile;  // the Redis command run while the call is out
    bool doubt;
  };
  const Case cases[] = {
      {"another's", 5085, {"HSET", Key(5085, "not-recorded"), "token", "another"}, true},
      {"gone", 5086, {"DEL", Key(5086, "not-recorded")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    udata().SetEnergy(c.uid, 100);
    const std::string key = Key(c.uid, "not-recorded");
    udata().Hold("SSCostEnergyNoReward");
    pb::SSCommonRes res;
    std::thread call([&] { res = PreCost(c.uid, 10, "not-recorded"); });
    const bool held = Eventually([&] { return udata().Holding("SSCostEnergyNoReward") == 1; });
    EXPECT_FALSE(w_->redis->Do(c.meanwhile).second);
    const int64_t counted = GoodsInDoubt();
    udata().Release("SSCostEnergyNoReward");
    call.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(udata().Energy(c.uid), 90);
    if (!c.doubt) {
      EXPECT_EQ(res.code(), 0) << res.message();
      EXPECT_EQ(GoodsInDoubt() - counted, 0);
      EXPECT_FALSE(Listed(key));
      EXPECT_EQ(PreCost(c.uid, 10, "not-recorded").code(), 0) << "asked again";
      EXPECT_EQ(Settle(c.uid, 10, 4, "not-recorded").code(), 0);
      EXPECT_EQ(udata().Energy(c.uid), 96);
      continue;
    }
    EXPECT_EQ(res.code(), kApiOutcomeUnknown) << res.message();
    EXPECT_NE(res.message().find("held in doubt"), std::string::npos) << res.message();
    EXPECT_EQ(GoodsInDoubt() - counted, 1);
    // Listed: another holder's with its call out.
    EXPECT_TRUE(Listed(key));
    // Asked again, the start takes nothing more.
    EXPECT_NE(PreCost(c.uid, 10, "not-recorded").code(), 0);
    EXPECT_EQ(udata().Energy(c.uid), 90);
  }
}

// A ledger on a redis-server of the test's own that the test stops (SIGSTOP) as a stalled Redis
// would be, through a client that gives up on a command after a second: a command it gave up on
// may still run when Redis resumes.
class StalledLedger : public EnergyStore {
 protected:
  void SetUp() override {
    EnergyStore::SetUp();
    if (!w_) return;
    own_ = std::make_unique<fixture::OwnRedis>();
    ASSERT_TRUE(own_->ok());
    auto [rc, err] = own_->Client(std::chrono::seconds(1));
    ASSERT_FALSE(err) << err.Text();
    rc_ = rc;
    local_ = std::make_unique<fixture::LocalBattle>(fixture::NodeSpec{.id = "bm-stalled"},
                                                    fixture::BattleSpec{.redis = rc, .api = true});
  }
  void TearDown() override {
    if (own_) own_->Continue();
    local_.reset();
    EnergyStore::TearDown();
  }
  pb::SSCommonRes LocalPreCost(int64_t uid, int32_t cost, const std::string& room) {
    return fixture::PreCost(local_->battle.api(), uid, cost, room);
  }
  pb::SSCommonRes LocalSettle(int64_t uid, int32_t pre, int32_t actual, const std::string& room) {
    return fixture::Settle(local_->battle.api(), uid, pre, actual, room);
  }

  std::unique_ptr<fixture::OwnRedis> own_;
  std::shared_ptr<redis::Client> rc_;
  std::unique_ptr<fixture::LocalBattle> local_;
};

// Redis stalls while a start's call is out: the service takes the energy and the start's record
// times out. The node saw the energy taken: it keeps the record and writes it again until Redis
// takes it, so nothing is in doubt. The start stands (0); asked again once the record is in, it
// answers 0 again, and the settle gives back what the battle did not use (96).
TEST_F(StalledLedger, ARecordThatTimedOutIsWrittenAgainAndSettlesBack) {
  const int64_t uid = 5081;
  const std::string room = "stalled-5081";
  udata().SetEnergy(uid, 100);
  const int64_t costs = udata().Applied("SSCostEnergyNoReward");
  const int64_t refunds = udata().Applied("SSOpUdata");
  udata().Hold("SSCostEnergyNoReward");
  pb::SSCommonRes first;
  std::thread call([&] { first = LocalPreCost(uid, 10, room); });
  const bool held = Eventually([&] { return udata().Holding("SSCostEnergyNoReward") == 1; });
  own_->Stop();
  udata().Release("SSCostEnergyNoReward");
  call.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(first.code(), 0) << first.message();
  EXPECT_EQ(udata().Energy(uid), 90) << "given back without a record saying nothing is held";
  own_->Continue();

  const std::string key = Key(uid, room);
  EXPECT_TRUE(Eventually([&] {
    auto [state, err] = rc_->HGet(key, "state");
    return !err && state == "pre";
  }));
  EXPECT_TRUE(Eventually([] { return RecordsKept() == 0; }));
  EXPECT_EQ(Lines("warn", "energy taken, its record kept until Redis takes it"), 1u);
  auto [score, serr] = rc_->Do({"ZSCORE", Ledger::ServerDoubtIndex(""), key});
  EXPECT_FALSE(!serr && !score.IsNil()) << "a cost the node saw is listed in doubt";
  // The battle server asks again, then settles: taken once, given back what was not used.
  EXPECT_EQ(LocalPreCost(uid, 10, room).code(), 0);
  EXPECT_EQ(LocalSettle(uid, 10, 4, room).code(), 0);
  EXPECT_EQ(udata().Energy(uid), 96);
  EXPECT_EQ(udata().Applied("SSCostEnergyNoReward") - costs, 1);
  EXPECT_EQ(udata().Applied("SSOpUdata") - refunds, 1);
}

// A holder's move that Redis ran but whose answer was lost is made again: the repeat finds the
// move made by the same holder, and answers done.
TEST_F(StalledLedger, AHoldersRepeatedMoveIsDone) {
  Ledger start(rc_, 5082, "repeat-5082", "");
  auto [claim, err] = start.ClaimPreCost(10);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(claim.result, ClaimResult::kClaimed);
  for (int i = 0; i < 2; ++i) {
    auto [h, rerr] = start.RecordPreCost(10);
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(h, HolderResult::kDone) << "move " << i;
  }
  Ledger settle(rc_, 5082, "repeat-5082", "");
  auto [sclaim, serr] = settle.ClaimSettle(10, 4);
  ASSERT_FALSE(serr) << serr.Text();
  ASSERT_EQ(sclaim.result, ClaimResult::kClaimed);
  for (int i = 0; i < 2; ++i) {
    auto [h, ferr] = settle.FinishSettle(0, "");
    ASSERT_FALSE(ferr) << ferr.Text();
    EXPECT_EQ(h, HolderResult::kDone) << "move " << i;
  }
}

// An item removal the item service made while Redis stalls: its record times out, and the node,
// which saw it made, keeps the record and writes it again once Redis answers. The removal is
// answered done, nothing is held in doubt, and the player's next removal in the room is made
// (not refused as in doubt, nor as in progress for good).
TEST_F(StalledLedger, ARemovalMadeWhileRedisStallsIsRecordedOnceItAnswers) {
  fixture::LocalBattle items(
      fixture::NodeSpec{.id = "bm-stalled-items"},
      fixture::BattleSpec{.redis = rc_, .users = true, .liveRooms = true, .api = true});
  auto& it = *w_->items;
  const int64_t uid = 7081;
  const std::string room = "stalled-items-7081";
  auto r = std::make_shared<S_RoomInfo>();
  r->RoomId = room;
  r->Status = 2;
  auto player = std::make_shared<pb::RoomPlayer>();
  player->set_uid(uid);
  r->Players[uid] = player;
  items.mgr().RoomMgr->AddRoom(room, r);
  items.battle.users().GetUser(uid)->SetRoom(room, 0);
  it.SetItem(uid, 10000, 5);
  auto remove = [&] {
    pb::SSBattleUpdateItemReq req;
    req.set_uid(uid);
    req.set_room_id(room);
    (*req.mutable_items())[10000] = 1;
    req.set_op_type(2);
    req.set_reason(9);
    pb::SSCommonRes res;
    ::grpc::ServerContext ctx;
    EXPECT_TRUE(items.battle.api().SSBattleUpdateItem(&ctx, &req, &res).ok());
    return res;
  };
  const int64_t counted = GoodsInDoubt();
  it.Hold("SSOpUserItem");
  pb::SSCommonRes first;
  std::thread call([&] { first = remove(); });
  const bool held = Eventually([&] { return it.Holding("SSOpUserItem") == 1; });
  own_->Stop();
  it.Release("SSOpUserItem");
  call.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(first.code(), 0) << first.message();
  EXPECT_EQ(it.ItemCount(uid, 10000), 4);
  // Redis answers only once the node gave up on the record and kept it.
  EXPECT_TRUE(Eventually([] { return RecordsKept() > 0; }));
  own_->Continue();
  // The next removal is made once the record is in (until then it is answered in progress).
  pb::SSCommonRes next;
  EXPECT_TRUE(Eventually([&] {
    next = remove();
    return next.code() != kApiRefused;
  })) << next.message();
  EXPECT_EQ(next.code(), 0) << next.message();
  EXPECT_EQ(it.ItemCount(uid, 10000), 3);
  EXPECT_EQ(GoodsInDoubt(), counted);
  const std::string key = Ledger::EntryKey(ledger::Kind::kItems, "", uid, room);
  auto [score, serr] = rc_->Do({"ZSCORE", Ledger::ServerDoubtIndex(""), key});
  EXPECT_FALSE(!serr && !score.IsNil()) << "a removal the node saw is listed in doubt";
  EXPECT_EQ(Lines("warn", "items removed, their record kept until Redis takes it"), 1u);
}

// A settle whose message says the start took energy, and that finds no entry (the ledger lost
// with Redis's data, or never written), cannot tell what the start took: it is held in doubt,
// listed, and answered failed, never 0; nothing is granted or given back.
TEST_F(EnergyStore, ASettleWithoutTheStartsRecordIsInDoubt) {
  const int64_t uid = 5083;
  const std::string room = "lost-5083";
  const std::string key = Key(5083, room);
  udata().SetEnergy(uid, 100);
  ASSERT_EQ(PreCost(uid, 10, room).code(), 0);
  ASSERT_FALSE(w_->redis->Do({"DEL", key}).second);
  const int64_t calls = UdataCalls();
  for (int i = 0; i < 2; ++i) {
    pb::SSCommonRes res = Settle(uid, 10, 4, room);
    EXPECT_EQ(res.code(), kApiOutcomeUnknown) << res.message();
  }
  EXPECT_EQ(UdataCalls(), calls);
  EXPECT_EQ(udata().Energy(uid), 90);
  auto [entry, err] = w_->redis->HGetAll(key);
  ASSERT_FALSE(err);
  EXPECT_EQ(entry["state"], "doubt");
  EXPECT_EQ(entry["doubt_cost"], "10");
  EXPECT_TRUE(Listed(key));
  EXPECT_EQ(Lines("error", "energy held in doubt: uid=5083 room_id=" + room + " op=cost"), 1u);
}

// A start whose claim another start took over while its call was out (its lease ran out), and
// whose energy it then gives back: the record says what happened, taken and given back, and is
// no longer held in doubt.
TEST_F(EnergyStore, AGiveBackAfterATakeoverSaysSo) {
  const int64_t uid = 5084;
  const std::string room = "takeover-5084";
  const std::string key = Key(5084, room);
  pb::SSCommonRes second;
  const pb::SSCommonRes first = TakenOverWhileOut(uid, room, [&] {
    second = PreCost(uid, 10, room);
    EXPECT_EQ(Lines("error", "energy held in doubt: uid=5084 room_id=" + room + " op=cost"), 1u);
  });
  EXPECT_EQ(second.code(), kApiOutcomeUnknown) << second.message();
  EXPECT_EQ(first.code(), kApiFailed) << first.message();
  EXPECT_EQ(udata().Energy(uid), 100);
  auto [entry, err] = w_->redis->HGetAll(key);
  ASSERT_FALSE(err);
  EXPECT_NE(entry["state"], "doubt");
  EXPECT_EQ(entry.count("doubt_cost"), 0u) << "the record says the cost is in doubt";
  EXPECT_FALSE(Listed(key)) << "still listed in doubt";
  EXPECT_EQ(Lines("warn", "energy taken and given back: uid=5084 room_id=" + room), 1u);
}

// The same give-back refused by the service: taken and not given back, owed and listed; the
// battle's start asked again makes it, once, and the start after that takes the energy anew.
TEST_F(EnergyStore, ARefusedGiveBackIsOwedAndMadeWhenTheStartIsAskedAgain) {
  const int64_t uid = 5087;
  const std::string room = "takeover-5087";
  const std::string key = Key(uid, room);
  const pb::SSCommonRes first = TakenOverWhileOut(uid, room, [&] {
    EXPECT_EQ(PreCost(uid, 10, room).code(), kApiOutcomeUnknown);
    udata().SetCode("SSOpUdata", 8);
  });
  EXPECT_EQ(first.code(), kApiOutcomeUnknown) << first.message();
  EXPECT_EQ(udata().Energy(uid), 90);
  auto [entry, err] = w_->redis->HGetAll(key);
  ASSERT_FALSE(err);
  EXPECT_EQ(entry["owed_giveback"], "10");
  EXPECT_TRUE(Listed(key)) << "owed, and listed nowhere";
  Reset();
  const int64_t backs = udata().Applied("SSOpUdata");
  pb::SSCommonRes again = PreCost(uid, 10, room);
  EXPECT_EQ(again.code(), kApiFailed) << again.message();
  EXPECT_EQ(udata().Energy(uid), 100);
  EXPECT_EQ(udata().Applied("SSOpUdata") - backs, 1);
  EXPECT_FALSE(Listed(key));
  // Given back: the battle's start takes the energy anew, once, and settles.
  EXPECT_EQ(PreCost(uid, 10, room).code(), 0);
  EXPECT_EQ(PreCost(uid, 10, room).code(), 0);
  EXPECT_EQ(Settle(uid, 10, 4, room).code(), 0);
  EXPECT_EQ(udata().Energy(uid), 96);
  EXPECT_EQ(udata().Applied("SSOpUdata") - backs, 2);
}

// A registered battle server from another host reports a room nobody matched and names a player
// in it: no energy of that player moves for it, at the start or at the settle.
TEST_F(EnergyStore, ARoomNobodyMatchedTakesNoEnergy) {
  ASSERT_TRUE(fixture::AddBattle(
      *w_->mgr, {.serverId = 66, .grpcAddr = "10.66.0.1:9100", .svrAddr = "10.66.0.1:7001"}));
  const int64_t uid = 5092;
  const std::string room = "66_31_9_1700000000";
  udata().SetEnergy(uid, 100);
  pb::SSSyncRoomInfoReq report;
  report.set_room_id(room);
  report.set_status(2);
  report.add_players()->set_uid(uid);
  pb::SSCommonRes res;
  rpc().SyncRoomInfoFrom("10.66.0.1", report, &res);
  ASSERT_EQ(res.code(), 0) << res.message();

  res = fixture::PreCost(rpc(), uid, 50, room, "10.66.0.1");
  EXPECT_EQ(res.code(), -2) << res.message();
  res = fixture::Settle(rpc(), uid, 50, 50, room, "10.66.0.1");
  EXPECT_EQ(res.code(), -2) << res.message();
  EXPECT_EQ(udata().Energy(uid), 100);
}

// A registered battle server from another host reports, starts and settles a room under the id a
// player's coming room will have. When the player's room is matched with that id on its own
// server, that server's reports, start and settle go as for any room: the other server's claim
// took nothing and holds nothing of the room.
TEST_F(EnergyStore, AServerCannotClaimAnotherPlayersComingRoom) {
  ASSERT_TRUE(fixture::AddBattle(
      *w_->mgr, {.serverId = 67, .grpcAddr = "10.67.0.1:9100", .svrAddr = "10.67.0.1:7001"}));
  const int64_t uid = 5093;
  const std::string room = "1_31_5093_1700000000";  // as the cluster will name the player's room
  udata().SetEnergy(uid, 100);
  auto report = [&](const std::string& host) {
    pb::SSSyncRoomInfoReq req;
    req.set_room_id(room);
    req.set_status(2);
    req.add_players()->set_uid(uid);
    pb::SSCommonRes res;
    rpc().SyncRoomInfoFrom(host, req, &res);
    return res;
  };
  auto start = [&](const std::string& host, int32_t cost) {
    return fixture::PreCost(rpc(), uid, cost, room, host);
  };
  auto settle = [&](const std::string& host, int32_t pre, int32_t actual) {
    return fixture::Settle(rpc(), uid, pre, actual, room, host);
  };
  ASSERT_EQ(report("10.67.0.1").code(), 0);
  start("10.67.0.1", 1);
  settle("10.67.0.1", 1, 1);

  // The player's own room, matched on the fake battle server at 127.0.0.1 and created there.
  auto match = std::make_shared<S_MatchInfo>();
  match->RoomId = room;
  match->SvrId = w_->liveSvrId;
  match->Status = 1;
  match->MaxUser = 1;
  match->Players[uid] = RoomPlayer{uid, 100, 1};
  w_->mgr->MatchMgr->AddMatchRoom(room, match);
  ASSERT_FALSE(w_->mgr->BattleCreateRoom(room, {}));
  ASSERT_TRUE(Eventually([&] { return BoundHost(*w_->redis, room) == "127.0.0.1"; }));

  EXPECT_EQ(report("127.0.0.1").code(), 0);
  pb::SSCommonRes res = start("127.0.0.1", 10);
  EXPECT_EQ(res.code(), 0) << res.message();
  res = settle("127.0.0.1", 10, 4);
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(udata().Energy(uid), 96);
  // The other server can do nothing to it.
  EXPECT_EQ(start("10.67.0.1", 1).code(), -2);
  EXPECT_EQ(settle("10.67.0.1", 10, 0).code(), -2);
  EXPECT_EQ(udata().Energy(uid), 96);
  w_->mgr->RoomMgr->GameOverRemoveRoom(room);
}

// A battle server whose own calls leave entries in doubt (here settles of starts no record shows)
// has what it adds on its own, its starts, refused once it has more than the bound, until they are
// reconciled; another server's calls go on. Each entry is counted and listed under the server,
// among its own; the lines are one a second, the rest counted.
TEST_F(EnergyStore, AServerWhoseOwnCallsLeftTooManyDoubtsHasItsStartsRefused) {
  const std::string index = Ledger::ServerDoubtIndex("10.68.0.1");
  const std::string own = Ledger::OwnDoubtIndex("10.68.0.1");
  ASSERT_FALSE(w_->redis->Do({"DEL", index, own}).second);
  rpc().MaxEnergyDoubts = 2;
  auto bind = [&](const std::string& host, int64_t uid) {
    const std::string room = "bounded-" + std::to_string(uid);
    EXPECT_FALSE(RecordRoomServer(*w_->redis, room, {host, {uid}}));
    udata().SetEnergy(uid, 100);
    return room;
  };
  auto battle = [&](const std::string& host, int64_t uid) {
    const std::string room = bind(host, uid);
    pb::SSCommonRes res = fixture::PreCost(rpc(), uid, 10, room, host);
    if (res.code() != 0) return res;
    return fixture::Settle(rpc(), uid, 10, 4, room, host);
  };
  const auto began = std::chrono::steady_clock::now();
  const int64_t counted = GoodsInDoubt();
  for (int64_t uid = 5300; uid < 5303; ++uid) {
    EXPECT_EQ(fixture::Settle(rpc(), uid, 10, 4, bind("10.68.0.1", uid), "10.68.0.1").code(),
              kApiOutcomeUnknown);
  }
  EXPECT_EQ(GoodsInDoubt() - counted, 3);
  for (const std::string& set : {index, own}) {
    auto [members, merr] = w_->redis->Do({"ZCARD", set});
    ASSERT_FALSE(merr);
    EXPECT_EQ(members.integer, 3) << set;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_LE(Lines("error", "energy held in doubt: "), static_cast<size_t>(seconds.count()) + 1);

  // Past the bound: its start is refused before anything is called; another server goes on.
  const int64_t calls = UdataCalls();
  pb::SSCommonRes refused = battle("10.68.0.1", 5303);
  EXPECT_EQ(refused.code(), kApiFailed);
  EXPECT_NE(refused.message().find("held in doubt"), std::string::npos) << refused.message();
  EXPECT_EQ(UdataCalls(), calls);
  EXPECT_EQ(battle("10.69.0.1", 5304).code(), 0);
  EXPECT_EQ(udata().Energy(5304), 96);
  // Reconciled (taken out of its own listing): its starts go again.
  ASSERT_FALSE(w_->redis->Do({"DEL", own}).second);
  EXPECT_EQ(battle("10.68.0.1", 5305).code(), 0);
}

// What a start took is bound to the battle server that took it: once the room is gone, another
// registered battle server cannot settle it; the one that took it still can.
TEST_F(EnergyStore, OnlyTheServerThatTookTheEnergySettlesIt) {
  auto ours = fixture::AddBattle(
      *w_->mgr, {.serverId = 61, .grpcAddr = "10.61.0.1:9100", .svrAddr = "10.61.0.1:7001"});
  auto theirs = fixture::AddBattle(
      *w_->mgr, {.serverId = 62, .grpcAddr = "10.62.0.1:9100", .svrAddr = "10.62.0.1:7001"});
  ASSERT_TRUE(ours && theirs);
  const std::string roomId = "bound-5060";
  auto room = std::make_shared<S_RoomInfo>();
  room->RoomId = roomId;
  room->SvrId = ours->SvrId;
  room->Status = 2;
  auto p = std::make_shared<pb::RoomPlayer>();
  p->set_uid(5060);
  room->Players[5060] = p;
  w_->mgr->RoomMgr->AddRoom(roomId, room);
  udata().SetEnergy(5060, 100);

  pb::SSBattleStartCostEnergyReq start;
  start.set_uid(5060);
  start.set_room_id(roomId);
  start.set_cost_energy(8);
  pb::SSCommonRes res;
  rpc().StartCostEnergyFrom(nullptr, "10.61.0.1", start, &res);
  ASSERT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(udata().Energy(5060), 92);
  w_->mgr->RoomMgr->GameOverRemoveRoom(roomId);

  pb::SSBattleSettleEnergyReq settle;
  settle.set_uid(5060);
  settle.set_room_id(roomId);
  settle.set_pre_cost_energy(8);
  settle.set_actual_cost_energy(8);
  const int64_t calls = UdataCalls();
  rpc().SettleEnergyFrom(nullptr, "10.62.0.1", settle, &res);
  EXPECT_EQ(res.code(), -2);
  EXPECT_EQ(UdataCalls(), calls);
  EXPECT_EQ(Lines("warn",
                  "SSBattleSettleEnergy refused: the caller is not the room's battle server: "
                  "caller 10.62.0.1 room_id=bound-5060"),
            1u);
  // The battle server that took it settles it.
  settle.set_actual_cost_energy(2);
  rpc().SettleEnergyFrom(nullptr, "10.61.0.1", settle, &res);
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(udata().Energy(5060), 98);
}

// A ledger lost with Redis's data is no ledger: battle_node says at start when the Redis it keeps
// the ledger in keeps no append-only file, and when it cannot tell.
TEST(LedgerPersistence, SaidAtStartWhenRedisKeepsNoAppendOnlyFile) {
  if (!fixture::RequireEtcdAndRedis()) return;
  char dir[] = "/tmp/ledger-aof-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    RedisPersistence want;
    std::string line;  // part of the warning ("" none)
  };
  const Case cases[] = {
      {"append-only file synced at every write",
       {"--dir", dir, "--appendonly", "yes", "--appendfsync", "always"},
       RedisPersistence::kPersists,
       ""},
      // A crash loses what came after the last sync: a call asked again then is made twice.
      {"append-only file synced every second",
       {"--dir", dir, "--appendonly", "yes", "--appendfsync", "everysec"},
       RedisPersistence::kLosesASecond,
       "does not sync every write (appendfsync everysec)"},
      {"append-only file synced by the system",
       {"--dir", dir, "--appendonly", "yes", "--appendfsync", "no"},
       RedisPersistence::kLosesASecond,
       "does not sync every write (appendfsync no)"},
      {"snapshots only",
       {"--dir", dir, "--save", "3600 1"},
       RedisPersistence::kSnapshots,
       "keeps only snapshots (appendonly no, save \"3600 1\")"},
      {"nothing", {}, RedisPersistence::kNone, "keeps no data across a restart"},
      {"CONFIG refused",
       {"--rename-command", "CONFIG", ""},
       RedisPersistence::kCannotTell,
       "could not tell whether its Redis keeps every write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each Redis starts from an empty folder (another's append-only file is not its data).
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    tarn::testenv::LogCapture logs;
    fixture::OwnRedis own(c.extra);
    ASSERT_TRUE(own.ok());
    auto [rc, err] = own.Client(std::chrono::seconds(5));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(LedgerPersistence(*rc).first, c.want);
    WarnIfLedgerNotPersisted(*rc);
    const auto warnings = logs.Messages("warn");
    if (c.line.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(c.line), std::string::npos) << warnings[0];
    }
  }
  std::filesystem::remove_all(dir);
}

// A ledger Redis that stops syncing every write after the node started is said, by the ledger's
// own moves (looked at again at most once a minute; here at once), once, not at each move; and
// its reads of the room's record go by the read script's hash, not its text.
TEST(LedgerPersistence, SaidWhenItChangesAfterTheStart) {
  if (!fixture::RequireEtcdAndRedis()) return;
  char dir[] = "/tmp/ledger-aof-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  tarn::testenv::LogCapture logs;
  {
    fixture::OwnRedis own({"--dir", dir, "--appendonly", "yes", "--appendfsync", "always"});
    ASSERT_TRUE(own.ok());
    auto [rc, err] = own.Client(std::chrono::seconds(30));
    ASSERT_FALSE(err) << err.Text();
    WarnIfLedgerNotPersisted(*rc);
    EXPECT_TRUE(logs.Messages("warn").empty());
    ASSERT_FALSE(rc->Do({"CONFIG", "SET", "appendfsync", "everysec"}).second);
    RecheckLedgerPersistence();
    for (int i = 0; i < 3; ++i) {
      Ledger l(rc, 5400 + i, "persist", "");
      ASSERT_FALSE(l.ClaimPreCost(10).second);
    }
    const auto warnings = logs.Messages("warn");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("does not sync every write (appendfsync everysec)"),
              std::string::npos)
        << warnings[0];

    auto evals = [&](const char* cmd) {
      auto [info, ierr] = rc->Do({"INFO", "commandstats"});
      EXPECT_FALSE(ierr);
      const std::string key = std::string("cmdstat_") + cmd + ":calls=";
      const size_t at = info.str.find(key);
      return at == std::string::npos ? 0 : std::stoll(info.str.substr(at + key.size()));
    };
    const int64_t byText = evals("eval");
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(ReadRoomBinding(*rc, "persist", "").second);
    EXPECT_LE(evals("eval") - byText, 1) << "the read script's text sent at each read";
    EXPECT_GE(evals("evalsha"), 3);
  }
  std::filesystem::remove_all(dir);
}

// ---- battle store ----

// A battle store for a player no room was matched for is refused; the player has no room, which
// is no failure of the ledger's Redis.
TEST_F(EnergyStore, AStoreForAPlayerWithNoRoomIsRefusedNotALedgerFailure) {
  pb::SSSyncBattleStoreReq req;
  req.set_uid(6090);
  req.set_battle_store("kept");
  pb::SSCommonRes res;
  rpc().SyncBattleStoreFrom("127.0.0.1", req, &res);
  EXPECT_NE(res.code(), 0);
  EXPECT_FALSE(w_->store.Get(6090).has_value());
  EXPECT_EQ(Lines("error", "room record failed"), 0u);
  EXPECT_EQ(Lines("error", "redis: nil"), 0u);
}

TEST_F(EnergyStore, StoreWritesTheSignedBody) {
  pb::SSCommonRes res = Store(6001, R"({"bag":[1,2,"<x>"]})");
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(w_->store.Get(6001).value_or(""), R"({"bag":[1,2,"<x>"]})");
  auto got = w_->web->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/battle_store_set");
  EXPECT_EQ(got[0].message, "battle_store_set");
  EXPECT_TRUE(got[0].signValid);
  EXPECT_EQ(got[0].data, R"({"uid":6001,"content":"{\"bag\":[1,2,\"\u003cx\u003e\"]}"})");
  EXPECT_EQ(Lines("info", "SSSyncBattleStore successful: uid=6001"), 1u);
}

TEST_F(EnergyStore, StoreFailures) {
  struct Case {
    const char* name;
    std::function<void(fakeweb::Server&)> script;
    int32_t wantCode;
    std::string wantLog;  // info line
  };
  auto data = [](const std::string& d) {
    fakeweb::Reply r;
    r.data = d;
    return r;
  };
  const Case cases[] = {
      // Nothing listens on port 1 of the loopback.
      {"web down", [&](auto&) { w_->mgr->WebUrl = "http://127.0.0.1:1"; }, -1,
       "get http data error: uid=6002, err=Post"},
      {"status 500",
       [](auto& s) {
         fakeweb::Reply r;
         r.status = 500;
         s.Script("/battle_store_set", r);
       },
       -1, "get http data error: uid=6002, err=unexpected status code: 500"},
      {"slow",
       [](auto& s) {
         fakeweb::Reply r;
         r.latency = std::chrono::milliseconds(kSlowMs);
         s.Script("/battle_store_set", r);
       },
       -1, "get http data error: uid=6002, err=Post"},
      {"data not a record", [&](auto& s) { s.Script("/battle_store_set", data(R"("text")")); }, -2,
       "unmarshal ret error: uid=6002"},
      // The web service refused the write: the battle server hears of it.
      {"refused", [&](auto& s) { s.Script("/battle_store_set", data(R"({"uid":5,"code":1})")); },
       -3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    c.script(*w_->web);
    pb::SSCommonRes res = Store(6002, "x");
    EXPECT_EQ(res.code(), c.wantCode);
    if (!c.wantLog.empty()) {
      EXPECT_EQ(Lines("info", c.wantLog), 1u);
    }
    Reset();
  }
  EXPECT_EQ(Lines("warn", "SSSyncBattleStore refused: uid=6002, code=1"), 1u);

  // Without a web URL the call fails before anything is sent.
  w_->mgr->WebUrl.clear();
  EXPECT_EQ(Store(6003, "x").code(), -1);
  EXPECT_EQ(
      Lines("info", "get http data error: uid=6003, err=invalid URL protocol: /battle_store_set"),
      1u);
  EXPECT_TRUE(w_->web->Requests().empty());
}

TEST_F(EnergyStore, StoreRefusalCarriesTheWebCode) {
  fakeweb::Reply r;
  r.data = R"({"uid":6004,"code":12})";
  w_->web->Script("/battle_store_set", r);
  pb::SSCommonRes res = Store(6004, "x");
  EXPECT_EQ(res.code(), -3);
  EXPECT_EQ(res.message(), "battle store refused: code=12");
}

// The methods as a battle server reaches them: over gRPC on the plain server.
// The plain server of the battle servers' calls, served once for the binary.
bool ServePlain(World& w) {
  static bool served = [&] {
    BattleApiOptions o;
    o.Addr = "127.0.0.1:0";
    o.AllowPeers = {"127.0.0.1/32"};
    return !w.rpc->Serve(o);
  }();
  return served;
}

TEST_F(EnergyStore, ServedOnThePlainServer) {
  ASSERT_TRUE(ServePlain(*w_));
  auto t = tarn::transport::grpc::NewTransporter();
  auto [client, err] = t->NewClient(w_->rpc->Addr());
  ASSERT_FALSE(err) << err.Text();
  auto stub = pb::BattleMgrApi::NewStub(client->Conn());
  auto call = [](auto method) {
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 5s);
    pb::SSCommonRes res;
    EXPECT_TRUE(method(cc, res).ok());
    return res;
  };

  udata().SetEnergy(5020, 20);
  // The room was started on the battle server at 127.0.0.1 (by another node: this one does not
  // know it).
  ASSERT_FALSE(RecordRoomServer(*w_->redis, "bound-w1", {"127.0.0.1", {5020}}));
  pb::SSBattleStartCostEnergyReq pre;
  pre.set_uid(5020);
  pre.set_room_id("bound-w1");
  pre.set_cost_energy(10);
  EXPECT_EQ(call([&](auto& cc, auto& res) {
              return stub->SSBattleStartCostEnergy(&cc, pre, &res);
            }).code(),
            0);
  pb::SSBattleSettleEnergyReq settle;
  settle.set_uid(5020);
  settle.set_room_id("bound-w1");
  settle.set_pre_cost_energy(10);
  settle.set_actual_cost_energy(4);
  EXPECT_EQ(call([&](auto& cc, auto& res) {
              return stub->SSBattleSettleEnergy(&cc, settle, &res);
            }).code(),
            0);
  EXPECT_EQ(udata().Energy(5020), 16);
  pb::SSSyncBattleStoreReq store;
  store.set_uid(5020);
  store.set_battle_store("kept");
  EXPECT_EQ(
      call([&](auto& cc, auto& res) { return stub->SSSyncBattleStore(&cc, store, &res); }).code(),
      0);
  EXPECT_EQ(w_->store.Get(5020).value_or(""), "kept");
}

// ---- items ----

class ItemsLogin : public EnergyStore {
 protected:
  fake_services::ItemApi& items() { return *w_->items; }
  UserInfoPtr User(int64_t uid, const std::string& roomId, int32_t svrId) {
    auto u = w_->mgr->Users()->GetUser(uid);
    if (u) u->SetRoom(roomId, svrId);
    return u;
  }
  // uid in the live room "room-<uid>" of the live battle server, as its reports leave it.
  std::string InRoom(int64_t uid) {
    const std::string room = "room-" + std::to_string(uid);
    User(uid, room, w_->liveSvrId);
    AddLiveRoom(room, w_->liveSvrId, 2, {uid});
    return room;
  }
  // A change for the room the user is in (or for room when given).
  pb::SSCommonRes Update(int64_t uid, std::map<int32_t, int32_t> list, int32_t op,
                         int32_t reason = 9, const std::string& room = "") {
    pb::SSBattleUpdateItemReq req;
    req.set_uid(uid);
    auto u = w_->mgr->Users()->FindUser(uid);
    req.set_room_id(!room.empty() ? room : u ? u->GetRoomId() : "");
    req.mutable_items()->insert(list.begin(), list.end());
    req.set_reason(reason);
    req.set_op_type(op);
    pb::SSCommonRes res;
    ::grpc::ServerContext ctx;
    EXPECT_TRUE(rpc().SSBattleUpdateItem(&ctx, &req, &res).ok());
    return res;
  }
  pb::SSCommonRes Login(int64_t uid) {
    pb::SSOnUserLoginReq req;
    req.set_uid(uid);
    pb::SSCommonRes res;
    ::grpc::ServerContext ctx;
    EXPECT_TRUE(rpc().SSOnUserLogin(&ctx, &req, &res).ok());
    return res;
  }
  void AddLiveRoom(const std::string& roomId, int32_t svrId, int32_t status,
                   std::vector<int64_t> players = {}) {
    auto room = std::make_shared<S_RoomInfo>();
    room->RoomId = roomId;
    room->SvrId = svrId;
    room->Status = status;
    for (int64_t uid : players) {
      auto p = std::make_shared<pb::RoomPlayer>();
      p->set_uid(uid);
      room->Players[uid] = p;
    }
    w_->mgr->RoomMgr->AddRoom(roomId, room);
  }
};

// A removal is done by the time the reply is out: the item service answered first.
TEST_F(ItemsLogin, RemovalIsSynchronous) {
  InRoom(7001);
  items().SetItem(7001, 10000, 5);
  pb::SSCommonRes res = Update(7001, {{10000, 2}, {1, 9}}, 2, 11);
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(items().ItemCount(7001, 10000), 3);
  auto req = items().Requests<pb::OpItemReq>("SSOpUserItem").back();
  EXPECT_EQ(req.uid(), 7001);
  ASSERT_EQ(req.oplist_size(), 1);  // the unknown item 1 is skipped
  EXPECT_EQ(req.oplist(0).id(), "10000");
  EXPECT_EQ(req.oplist(0).item_id(), 10000);
  EXPECT_EQ(req.oplist(0).item_num(), 2);
  EXPECT_EQ(req.oplist(0).op(), 2);
  EXPECT_EQ(req.oplist(0).reason(), 11);
  EXPECT_EQ(Lines("info", "item 1 not found uid 7001 reason 11"), 1u);
}

// An addition goes out by asynchronous RPC over the node link; nobody waits for its answer.
TEST_F(ItemsLogin, AdditionIsSentWithoutWaiting) {
  InRoom(7002);
  const int64_t before = items().Calls("SSOpUserItem");
  pb::SSCommonRes res = Update(7002, {{10000, 3}, {10100, 1}}, 1, 12);
  EXPECT_EQ(res.code(), 0) << res.message();
  ASSERT_TRUE(Eventually([&] { return items().ItemCount(7002, 10100) == 1; }));
  EXPECT_EQ(items().ItemCount(7002, 10000), 3);
  EXPECT_EQ(items().Calls("SSOpUserItem"), before + 1);
  auto req = items().Requests<pb::OpItemReq>("SSOpUserItem").back();
  ASSERT_EQ(req.oplist_size(), 2);
  for (const auto& op : req.oplist()) {
    EXPECT_EQ(op.op(), 1);
    EXPECT_EQ(op.reason(), 12);
  }
  EXPECT_EQ(Lines("debug", kAdditionSent), 1u);
}

TEST_F(ItemsLogin, UpdateOutcomes) {
  struct Case {
    const char* name;
    int64_t uid;
    std::function<void(int64_t)> setup;
    std::map<int32_t, int32_t> list;
    int32_t op;
    std::function<void(fake_services::ItemApi&)> knob;
    int32_t wantCode;
    bool wantSent;
    std::string room = "";  // the request's, when not the user's
  };
  auto none = [](fake_services::ItemApi&) {};
  auto inRoom = [this](int64_t uid) { InRoom(uid); };
  const Case cases[] = {
      {"no room",
       7010,
       [this](int64_t uid) { User(uid, "", 0); },
       {{10000, 1}},
       2,
       none,
       -1,
       false},
      {"no user", 0, nullptr, {{10000, 1}}, 2, none, -1, false},
      // The user's room must be the live room the request names.
      {"room not live",
       7014,
       [this](int64_t uid) { User(uid, "room-7014", w_->liveSvrId); },
       {{10000, 1}},
       2,
       none,
       -1,
       false},
      {"another room",
       7015,
       [this](int64_t uid) {
         InRoom(uid);
         AddLiveRoom("room-other", w_->liveSvrId, 2, {7016});
       },
       {{10000, 1}},
       2,
       none,
       -1,
       false,
       "room-other"},
      {"unknown op", 7011, inRoom, {{10000, 1}}, 3, none, 0, false},
      {"only unknown items, add", 7012, inRoom, {{1, 1}, {2, 2}}, 1, none, 0, false},
      {"only unknown items, remove", 7017, inRoom, {{1, 1}}, 2, none, 0, false},
      // Counts are bounded: none, a negative one or one above the largest refuse the request.
      {"count 0", 7018, inRoom, {{10000, 0}}, 1, none, -1, false},
      {"count negative", 7019, inRoom, {{10000, 1}, {10100, -5}}, 2, none, -1, false},
      {"count too large", 7021, inRoom, {{10000, 1000000001}}, 1, none, -1, false},
      {"not enough", 7013, inRoom, {{10000, 50}}, 2, none, -1, true},
      // Gone out and failed: it may have been made, so it is held in doubt, never refused.
      {"item service down",
       7022,
       inRoom,
       {{10000, 1}},
       2,
       [](auto& f) { f.SetDown("SSOpUserItem", true); },
       kApiOutcomeUnknown,
       true},
      // A silent item service fails by the call deadline, inside the actor's wait.
      {"item service slow",
       7023,
       inRoom,
       {{10000, 1}},
       2,
       [](auto& f) { f.knobs.latencyMs = kSlowMs; },
       kApiOutcomeUnknown,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup(c.uid);
    if (c.uid != 0) items().SetItem(c.uid, 10000, 5);
    c.knob(items());
    const int64_t before = items().Calls("SSOpUserItem");
    const size_t sent = Lines("debug", kAdditionSent);
    pb::SSCommonRes res = Update(c.uid, c.list, c.op, 9, c.room);
    EXPECT_EQ(res.code(), c.wantCode);
    // An addition is not waited for, but the actor has sent it (and said so) before the reply:
    // none sent here is none that could still arrive.
    EXPECT_EQ(Lines("debug", kAdditionSent), sent);
    EXPECT_EQ(items().Calls("SSOpUserItem"), before + (c.wantSent ? 1 : 0));
    if (c.uid != 0) {
      EXPECT_EQ(items().ItemCount(c.uid, 10000), 5);
    }
    Reset();
  }
  EXPECT_EQ(Lines("warn", "SSBattleUpdateItem unknown op type: req="), 1u);
  EXPECT_EQ(Lines("warn", "SSBattleUpdateItem refused: count out of range"), 3u);
  EXPECT_EQ(Lines("debug", "SSBattleUpdateItem failed: req="), 10u);
  EXPECT_EQ(Lines("error", "Op Item error: uid=7013, code=1"), 1u);
}

// Every change a battle server asks for is applied: a second use of a consumable in one battle
// is a second removal, a second pickup a second addition (a request carries no id that could tell
// a repeat from a new change).
TEST_F(ItemsLogin, EachChangeIsApplied) {
  const std::string room = InRoom(7024);
  items().SetItem(7024, 10000, 5);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Update(7024, {{10000, 1}}, 2).code(), 0);  // a potion drunk, then another
  }
  EXPECT_EQ(items().ItemCount(7024, 10000), 3);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Update(7024, {{10100, 1}}, 1).code(), 0);  // picked up twice
  }
  ASSERT_TRUE(Eventually([&] { return items().ItemCount(7024, 10100) == 2; }));
  EXPECT_EQ(Lines("debug", kAdditionSent), 2u);
  // A removal the item service refused changed nothing; the next one is applied on its own.
  EXPECT_EQ(Update(7024, {{10000, 5}}, 2).code(), -1);
  EXPECT_EQ(Update(7024, {{10000, 3}}, 2).code(), 0);
  EXPECT_EQ(items().ItemCount(7024, 10000), 0);
  // Only while the room is live: once it is over, a change is refused and nothing is sent.
  w_->mgr->RoomMgr->GameOverRemoveRoom(room);
  const int64_t before = items().Calls("SSOpUserItem");
  EXPECT_EQ(Update(7024, {{10000, 1}}, 2, 9, room).code(), -1);
  EXPECT_EQ(items().Calls("SSOpUserItem"), before);
}

// A removal that outlives the actor's wait is not answered as done, nor as refused: its call is
// ended within the wait, and its outcome, not known, is held in doubt (here the item service,
// holding it, gives up with its caller and removes nothing).
TEST_F(ItemsLogin, ARemovalPastTheWaitIsHeldInDoubt) {
  const std::string room = InRoom(7025);
  items().SetItem(7025, 10000, 1);
  items().Hold("SSOpUserItem");
  rpc().ActorWait = 1s;
  const int64_t before = items().Calls("SSOpUserItem");
  pb::SSCommonRes res = Update(7025, {{10000, 5}}, 2);
  EXPECT_EQ(res.code(), kApiOutcomeUnknown) << res.message();
  rpc().ActorWait = kTestActorWait;
  items().Release("SSOpUserItem");
  EXPECT_EQ(items().Calls("SSOpUserItem"), before + 1);
  EXPECT_EQ(items().ItemCount(7025, 10000), 1);
  // The room is this node's, on the battle server at 127.0.0.1: its entries are that server's.
  const std::string key = Ledger::EntryKey(ledger::Kind::kItems, "127.0.0.1", 7025, room);
  EXPECT_TRUE(Listed(key, "127.0.0.1"));
  // Asked again, nothing goes out until the doubt is reconciled.
  EXPECT_EQ(Update(7025, {{10000, 1}}, 2).code(), kApiOutcomeUnknown);
  EXPECT_EQ(items().Calls("SSOpUserItem"), before + 1);
}

// A user's own SubItems is a removal like a battle server's: in the user's room, under the goods
// rule and the item ledger, at most once (one whose outcome is not known holds every later one).
TEST_F(ItemsLogin, AUsersSubItemsGoesThroughTheRuleAndTheLedger) {
  const std::string room = InRoom(7027);
  ASSERT_FALSE(RecordRoomServer(*w_->redis, room, {"127.0.0.1", {7027}}));
  items().SetItem(7027, 10000, 5);
  auto user = w_->mgr->Users()->FindUser(7027);
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->SubItems({{10000, 2}}, 9));
  EXPECT_EQ(items().ItemCount(7027, 10000), 3);
  const std::string key = Ledger::EntryKey(ledger::Kind::kItems, "127.0.0.1", 7027, room);
  auto [applied, aerr] = w_->redis->HGet(key, "applied");
  EXPECT_EQ(applied, "10000x2;") << "removed around the ledger";
  // Gone out and failed: held in doubt, and nothing more goes out until it is reconciled.
  items().SetDown("SSOpUserItem", true);
  EXPECT_TRUE(user->SubItems({{10000, 1}}, 9));
  items().SetDown("SSOpUserItem", false);
  const int64_t calls = items().Calls("SSOpUserItem");
  EXPECT_TRUE(user->SubItems({{10000, 1}}, 9));
  EXPECT_EQ(items().Calls("SSOpUserItem"), calls);
  EXPECT_TRUE(Listed(key, "127.0.0.1"));
  // A room no node matched changes nobody's goods.
  InRoom(7028);
  items().SetItem(7028, 10000, 5);
  auto stranger = w_->mgr->Users()->FindUser(7028);
  ASSERT_TRUE(stranger);
  EXPECT_TRUE(stranger->SubItems({{10000, 1}}, 9));
  EXPECT_EQ(items().ItemCount(7028, 10000), 5);
}

// An item addition queued behind a removal that holds the player's actor past the wait is
// answered "not made" (-1), and so it is never made: nothing goes out once the wait ended.
TEST_F(ItemsLogin, AnAdditionAnsweredNotMadePastTheWaitIsNeverMade) {
  InRoom(7026);
  // Something else holds the player's actor past the addition's wait.
  std::latch release(1);
  std::atomic<bool> started{false}, ran{false};
  std::thread busy([&] {
    pb::SSCommonRes res;
    rpc().RunInUserActor<pb::SSOnUserLoginReq>(7026, pb::SSOnUserLoginReq{}, &res,
                                               [&](const pb::SSOnUserLoginReq&, pb::SSCommonRes&) {
                                                 started = true;
                                                 release.wait();
                                               });
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  rpc().ActorWait = 1s;
  pb::SSCommonRes addition = Update(7026, {{10100, 2}}, 1);
  EXPECT_EQ(addition.code(), kApiRefused) << addition.message();
  release.count_down();
  busy.join();
  rpc().ActorWait = kTestActorWait;
  // The actor ran the addition's body after the wait: it sent nothing.
  pb::SSCommonRes after;
  rpc().RunInUserActor<pb::SSOnUserLoginReq>(
      7026, pb::SSOnUserLoginReq{}, &after,
      [&](const pb::SSOnUserLoginReq&, pb::SSCommonRes&) { ran = true; });
  ASSERT_TRUE(ran.load());
  EXPECT_EQ(Lines("debug", kAdditionSent), 0u);
  EXPECT_EQ(items().ItemCount(7026, 10100), 0);
}

// A call about a user this node does not hold answers -1 and makes nothing: no user, no actor,
// no binding, and a user held by another node stays bound there.
TEST_F(ItemsLogin, AnUnknownUserIsAnsweredNotMade) {
  constexpr int64_t kHeldElsewhere = 7040;
  node::Proxy& peer = w_->cluster.peer->GetProxy();
  ASSERT_FALSE(peer.BindNode({}, kHeldElsewhere, {kUserModeName, peer.GetID()}));
  const size_t actors = battlemgrActorRegistry().Len();
  const std::vector<int64_t> unknown{kHeldElsewhere, 7041, 7042};
  for (int64_t uid : unknown) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(Login(uid).code(), -1);
    EXPECT_EQ(Update(uid, {{10000, 1}}, 1).code(), -1);
    EXPECT_EQ(Update(uid, {{10000, 1}}, 2).code(), -1);
    EXPECT_FALSE(w_->mgr->Users()->IsExist(uid));
  }
  EXPECT_EQ(battlemgrActorRegistry().Len(), actors);
  node::Proxy& self = w_->cluster.node->GetProxy();
  auto [nid, err] = self.LocateNode({}, kHeldElsewhere, kUserModeName);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(nid, peer.GetID());
  for (int64_t uid : {7041, 7042}) {
    auto [none, lerr] = self.LocateNode({}, uid, kUserModeName);
    EXPECT_TRUE(none.empty()) << uid << " bound to " << none;
  }
  (void)peer.UnbindNode({}, kHeldElsewhere, {kUserModeName, peer.GetID()});
}

// ---- login ----

TEST_F(ItemsLogin, LoginInALiveRoomAsksItsBattleServerToDropIt) {
  User(7020, "room-7020", w_->liveSvrId);
  AddLiveRoom("room-7020", w_->liveSvrId, 2);
  const int64_t before = w_->battle.Calls("SSRemoveRoom");
  pb::SSCommonRes res = Login(7020);
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(w_->battle.Calls("SSRemoveRoom"), before + 1);
  EXPECT_EQ(w_->battle.Removes().back().room_id(), "room-7020");
  EXPECT_EQ(Lines("info", "SSOnUserLogin: user_id=7020, room_id=room-7020, Room.Status=2"), 1u);
  // The room stays until its battle server reports the removal.
  EXPECT_TRUE(w_->mgr->RoomMgr->GetRoom("room-7020"));
  EXPECT_EQ(w_->mgr->Users()->GetUser(7020)->GetRoomId(), "room-7020");
}

TEST_F(ItemsLogin, LoginOutcomes) {
  struct Case {
    const char* name;
    int64_t uid;
    std::string roomId;  // of the user
    int32_t liveSvrId;   // of the live room; 0: no live room
    int32_t wantCode;
    std::string wantLog;  // a line of any level
  };
  const Case cases[] = {
      {"no room", 7030, "", 0, -1, "SSOnUserLogin failed: req=uid: 7030"},
      {"no user", 0, "", 0, -1, "SSOnUserLogin failed: req="},
      {"room gone", 7031, "room-7031", 0, -1,
       "SSOnUserLogin failed: room not found: user_id=7031, room_id=room-7031"},
      // The battle server cannot be reached: logged, and the reply stays 0.
      {"removal fails", 7032, "room-7032", -1, 0,
       "NotifyBattleRemoveRoom failed: room_id=room-7032, err="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uid != 0) User(c.uid, c.roomId, 0);
    if (c.liveSvrId != 0) AddLiveRoom(c.roomId, w_->deadSvrId, 1);
    const int64_t before = w_->battle.Calls("SSRemoveRoom");
    pb::SSCommonRes res = Login(c.uid);
    EXPECT_EQ(res.code(), c.wantCode);
    EXPECT_EQ(w_->battle.Calls("SSRemoveRoom"), before);
    size_t n = 0;
    for (const auto& r : logs_.Records()) n += r.message.find(c.wantLog) != std::string::npos;
    EXPECT_GE(n, 1u) << c.wantLog;
  }
}

}  // namespace
}  // namespace battlemgr::service

namespace battlemgr::service {
namespace {

// A start whose user-data call outlives every deadline is held in doubt; it is the battle
// server's own doubt (counted against its bound) only when its own deadline, clearly shorter
// than the node's call deadline (5 s here), ended the call. A server that gives the node's own
// deadline reaches it a little first, and is not charged for a slow service.
TEST_F(EnergyStore, OnlyADeadlineClearlyShorterThanTheNodesIsChargedToTheServer) {
  ASSERT_TRUE(ServePlain(*w_));
  auto t = tarn::transport::grpc::NewTransporter();
  auto [client, err] = t->NewClient(w_->rpc->Addr());
  ASSERT_FALSE(err) << err.Text();
  auto stub = pb::BattleMgrApi::NewStub(client->Conn());
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    bool own;
  };
  const Case cases[] = {{"the node's own deadline", 5s, false},
                        {"a clearly shorter one", 1s, true}};
  const std::string own = Ledger::OwnDoubtIndex("127.0.0.1");
  int64_t uid = 5330;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++uid;
    const std::string room = "deadline-" + std::to_string(uid);
    ASSERT_FALSE(RecordRoomServer(*w_->redis, room, {"127.0.0.1", {uid}}));
    ASSERT_FALSE(w_->redis->Do({"DEL", own}).second);
    udata().SetEnergy(uid, 100);
    udata().knobs.latencyMs = kSlowMs;
    pb::SSBattleStartCostEnergyReq pre;
    pre.set_uid(uid);
    pre.set_room_id(room);
    pre.set_cost_energy(10);
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + c.deadline);
    pb::SSCommonRes res;
    (void)stub->SSBattleStartCostEnergy(&cc, pre, &res);
    // The node holds the call in doubt after the server stopped waiting: await its entry.
    const std::string key = Key(uid, room, "127.0.0.1");
    EXPECT_TRUE(Eventually([&] {
      auto [state, serr] = w_->redis->HGet(key, "state");
      return !serr && state == "doubt";
    }));
    auto [n, zerr] = w_->redis->Do({"ZCARD", own});
    ASSERT_FALSE(zerr);
    EXPECT_EQ(n.integer, c.own ? 1 : 0);
    Reset();
  }
}

// A battle server that gives the node's own deadline for its whole call is not charged with the
// time the node spent before one of its calls to a service: a settle whose grant took a while
// (held) and whose refund the late service answers only past that deadline holds the refund in
// doubt as an outage's, not the server's.
TEST_F(EnergyStore, TheNodesOwnTimeBeforeACallIsNotChargedToTheServer) {
  ASSERT_TRUE(ServePlain(*w_));
  auto t = tarn::transport::grpc::NewTransporter();
  auto [client, err] = t->NewClient(w_->rpc->Addr());
  ASSERT_FALSE(err) << err.Text();
  auto stub = pb::BattleMgrApi::NewStub(client->Conn());
  const std::string own = Ledger::OwnDoubtIndex("127.0.0.1");
  const int64_t uid = 5340;
  const std::string room = "deadline-" + std::to_string(uid);
  ASSERT_FALSE(RecordRoomServer(*w_->redis, room, {"127.0.0.1", {uid}}));
  ASSERT_FALSE(w_->redis->Do({"DEL", own}).second);
  udata().SetEnergy(uid, 100);
  ASSERT_EQ(fixture::PreCost(rpc(), uid, 10, room, "127.0.0.1").code(), 0);
  pb::SSBattleSettleEnergyReq settle;
  settle.set_uid(uid);
  settle.set_room_id(room);
  settle.set_pre_cost_energy(10);
  settle.set_actual_cost_energy(4);
  udata().Hold("SSGrantEnergyReward");
  udata().SetLate("SSOpUdata", true);
  ::grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 5s);  // the node's own
  pb::SSCommonRes res;
  std::thread call([&] { (void)stub->SSBattleSettleEnergy(&cc, settle, &res); });
  ASSERT_TRUE(Eventually([&] { return udata().Holding("SSGrantEnergyReward") == 1; }));
  // The node's time: its refund goes out two seconds after the server's call came.
  std::this_thread::sleep_for(2s);
  udata().Release("SSGrantEnergyReward");
  call.join();
  const std::string key = Key(uid, room, "127.0.0.1");
  EXPECT_TRUE(Eventually([&] {
    auto [state, serr] = w_->redis->HGet(key, "state");
    return !serr && state == "doubt";
  }));
  auto [doubt, derr] = w_->redis->HGet(key, "doubt_refund");
  EXPECT_FALSE(derr);
  EXPECT_EQ(doubt, "6");
  auto [n, zerr] = w_->redis->Do({"ZCARD", own});
  ASSERT_FALSE(zerr);
  EXPECT_EQ(n.integer, 0) << "the node's own time charged to the server";
}

}  // namespace
}  // namespace battlemgr::service
