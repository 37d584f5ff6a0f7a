// Energy, items, the battle store and the login callback of BattleMgrApi, against real peers on
// 127.0.0.1: node "31" is the battle manager (process-wide RPC manager, registry on etcd, locator
// on Redis); node "77" carries the fake user-data and item services on its mesh server and answers
// the item service's asynchronous calls over the node link; the battle store is the signed fake
// web service.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/base_admin/base_admin.h"
#include "base/rpc_admin/rpc_admin.h"
#include "cfg_data/cfg_data.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "mode/battlemgr/testing/fixture.h"
#include "proto/pb/pbjson.h"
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
#include "testing/support/services.h"

namespace battlemgr::service {
namespace {

namespace node = tarn::cluster::node;
using namespace std::chrono_literals;

using tarn::testenv::Eventually;

// Peer deadlines short enough for a test: the gRPC client deadline and the web client's time-out.
constexpr char kSettings[] =
    "transport:\n  grpc:\n    client:\n      timeout: 1s\n"
    "webclient:\n  timeout: 1s\n  connectTimeout: 500ms\n";
constexpr int64_t kSlowMs = 3000;  // a peer slower than both deadlines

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
  cfg_data::LoadItemrCfg(std::string(TARN_SOURCE_DIR) + "/jsoncfg/Item.json");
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
  auto items = w.items;
  w.cluster.peerRPC->registerAsyncRPCService(
      "itemapi", {{"SSOpUserItem", [items](const std::string& args) {
                     pb::OpItemReq req;
                     pb::OpItemRes res;
                     if (tarn::Error err = tarn::pbjson::Unmarshal(args, &req)) {
                       return std::make_pair(std::string(), err);
                     }
                     (void)items->SSOpUserItem(nullptr, &req, &res);
                     return tarn::pbjson::Marshal(res);
                   }}});
  if (tarn::Error err = w.cluster.Start()) return err;
  w.web = w.cluster.web.get();
  w.manager = std::make_unique<fixture::Battle>(
      *w.cluster.node, fixture::BattleSpec{.globalProxy = true,
                                           .users = true,
                                           .dbQueue = std::make_shared<base_admin::MgrDBChan>(1000),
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
    it.SetCode("SSOpUserItem", 0);
    it.SetDown("SSOpUserItem", false);
    auto& u = *w_->udata;
    u.knobs.latencyMs = 0;
    u.knobs.down = false;
    u.knobs.code = 0;
    for (const char* m : {"SSCostEnergyNoReward", "SSGrantEnergyReward", "SSOpUdata"}) {
      u.SetCode(m, 0);
      u.SetDown(m, false);
    }
    w_->store.Install(*w_->web);
    w_->web->ClearRequests();
    w_->mgr->WebUrl = w_->web->URL();
  }

  fake_services::UdataApi& udata() { return *w_->udata; }
  BattleMgrRpc& rpc() { return *w_->rpc; }

  pb::SSCommonRes PreCost(int64_t uid, int32_t cost, const std::string& room = "r1") {
    pb::SSBattleStartCostEnergyReq req;
    req.set_uid(uid);
    req.set_room_id(room);
    req.set_cost_energy(cost);
    pb::SSCommonRes res;
    ::grpc::ServerContext ctx;
    EXPECT_TRUE(rpc().SSBattleStartCostEnergy(&ctx, &req, &res).ok());
    return res;
  }
  pb::SSCommonRes Settle(int64_t uid, int32_t pre, int32_t actual, const std::string& room = "r1") {
    pb::SSBattleSettleEnergyReq req;
    req.set_uid(uid);
    req.set_room_id(room);
    req.set_pre_cost_energy(pre);
    req.set_actual_cost_energy(actual);
    pb::SSCommonRes res;
    ::grpc::ServerContext ctx;
    EXPECT_TRUE(rpc().SSBattleSettleEnergy(&ctx, &req, &res).ok());
    return res;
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
      {"down", [](auto& f) { f.SetDown("SSCostEnergyNoReward", true); }, -2,
       "room_id=r1 forward udata pre-cost failed: rpc error: code = Unavailable"},
      // A silent service fails by the call's deadline.
      {"slow", [](auto& f) { f.knobs.latencyMs = kSlowMs; }, -2,
       "room_id=r1 forward udata pre-cost failed: rpc error: code = DeadlineExceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    udata().SetEnergy(5003, 5);
    c.knob(udata());
    pb::SSCommonRes res = PreCost(5003, 10);
    EXPECT_EQ(res.code(), c.wantCode);
    EXPECT_EQ(res.message().rfind(c.wantPrefix, 0), 0u) << res.message();
    EXPECT_EQ(udata().Energy(5003), 5);
    Reset();
  }
  EXPECT_EQ(Lines("warn",
                  "SSBattleStartCostEnergy udata failed: uid=5003 room_id=r1 "
                  "cost_energy=10 code=7 msg=forced"),
            1u);
  EXPECT_EQ(Lines("error", "SSBattleStartCostEnergy forward failed: uid=5003"), 2u);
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
      {0, 0, 0, 0},     // a grant of 0 still goes out
      {10, 10, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pre << "/" << c.actual);
    udata().SetEnergy(5010, 20);
    const int64_t grants = udata().Calls("SSGrantEnergyReward");
    const int64_t refunds = udata().Calls("SSOpUdata");
    pb::SSCommonRes res = Settle(5010, c.pre, c.actual);
    EXPECT_EQ(res.code(), 0) << res.message();
    ASSERT_EQ(udata().Calls("SSGrantEnergyReward"), grants + 1);
    auto grant = udata().Requests<pb::SSGrantEnergyRewardReq>("SSGrantEnergyReward").back();
    EXPECT_EQ(grant.uid(), 5010);
    EXPECT_EQ(grant.actual_cost(), c.wantGrant);
    if (c.wantRefund == 0) {
      EXPECT_EQ(udata().Calls("SSOpUdata"), refunds);
      EXPECT_EQ(udata().Energy(5010), 20);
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
    EXPECT_EQ(udata().Energy(5010), 20 + c.wantRefund);
  }
  // The energy shown is the refund reply's.
  EXPECT_EQ(Lines("info",
                  "SSBattleSettleEnergy success: uid=5010 room_id=r1 actual_cost_energy=4 "
                  "refund_energy=6 cur_energy=26"),
            1u);
  EXPECT_EQ(Lines("warn",
                  "battle settle actual cost greater than pre-cost, clamp to pre-cost: "
                  "uid=5010 room_id=r1 pre=10 actual=15"),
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
    std::string wantPrefix;
    bool refunded;
  };
  const Case cases[] = {
      {"grant refused", [](auto& f) { f.SetCode("SSGrantEnergyReward", 5); },
       "room_id=r1 udata reward failed: code=5 message=forced", true},
      {"grant down", [](auto& f) { f.SetDown("SSGrantEnergyReward", true); },
       "room_id=r1 forward udata reward failed: rpc error: code = Unavailable", true},
      {"refund refused", [](auto& f) { f.SetCode("SSOpUdata", 8); },
       "room_id=r1 udata refund failed: code=8 cur_energy=0", false},
      {"refund down", [](auto& f) { f.SetDown("SSOpUdata", true); },
       "room_id=r1 forward udata failed: rpc error: code = Unavailable", false},
      {"both fail",
       [](auto& f) {
         f.SetCode("SSGrantEnergyReward", 5);
         f.SetDown("SSOpUdata", true);
       },
       "room_id=r1 forward udata failed: rpc error: code = Unavailable", false},
      {"slow", [](auto& f) { f.knobs.latencyMs = kSlowMs; },
       "room_id=r1 forward udata failed: rpc error: code = DeadlineExceeded", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    udata().SetEnergy(5012, 20);
    c.knob(udata());
    const int64_t grants = udata().Calls("SSGrantEnergyReward");
    const int64_t refunds = udata().Calls("SSOpUdata");
    pb::SSCommonRes res = Settle(5012, 10, 4);
    EXPECT_EQ(res.code(), -2);
    EXPECT_EQ(res.message().rfind(c.wantPrefix, 0), 0u) << res.message();
    EXPECT_EQ(udata().Calls("SSGrantEnergyReward"), grants + 1);
    EXPECT_EQ(udata().Calls("SSOpUdata"), refunds + 1);
    EXPECT_EQ(udata().Energy(5012), c.refunded ? 26 : 20);
    Reset();
  }
  EXPECT_EQ(Lines("error", "SSBattleSettleEnergy forward failed: uid=5012"), std::size(cases));
}

// ---- battle store ----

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
TEST_F(EnergyStore, ServedOnThePlainServer) {
  static bool served = [&] { return !w_->rpc->Serve({"127.0.0.1:0", {"127.0.0.1/32"}}); }();
  ASSERT_TRUE(served);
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
  pb::SSBattleStartCostEnergyReq pre;
  pre.set_uid(5020);
  pre.set_room_id("w1");
  pre.set_cost_energy(10);
  EXPECT_EQ(call([&](auto& cc, auto& res) {
              return stub->SSBattleStartCostEnergy(&cc, pre, &res);
            }).code(),
            0);
  pb::SSBattleSettleEnergyReq settle;
  settle.set_uid(5020);
  settle.set_room_id("w1");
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
  pb::SSCommonRes Update(int64_t uid, std::map<int32_t, int32_t> list, int32_t op,
                         int32_t reason = 9) {
    pb::SSBattleUpdateItemReq req;
    req.set_uid(uid);
    req.set_room_id("ignored");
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
  void AddLiveRoom(const std::string& roomId, int32_t svrId, int32_t status) {
    auto room = std::make_shared<S_RoomInfo>();
    room->RoomId = roomId;
    room->SvrId = svrId;
    room->Status = status;
    w_->mgr->RoomMgr->AddRoom(roomId, room);
  }
};

// A removal is done by the time the reply is out: the item service answered first.
TEST_F(ItemsLogin, RemovalIsSynchronous) {
  User(7001, "room-7001", w_->liveSvrId);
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
  User(7002, "room-7002", w_->liveSvrId);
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
  EXPECT_EQ(Lines("debug", "AsyncRPCCallNoWait ok "), 1u);
}

TEST_F(ItemsLogin, UpdateOutcomes) {
  struct Case {
    const char* name;
    int64_t uid;
    std::string roomId;  // of the user
    std::map<int32_t, int32_t> list;
    int32_t op;
    std::function<void(fake_services::ItemApi&)> knob;
    int32_t wantCode;
    bool wantSent;
  };
  auto none = [](fake_services::ItemApi&) {};
  const Case cases[] = {
      {"no room", 7010, "", {{10000, 1}}, 2, none, -1, false},
      {"no user", 0, "", {{10000, 1}}, 2, none, -1, false},
      {"unknown op", 7011, "room-7011", {{10000, 1}}, 3, none, 0, false},
      {"only unknown items, add", 7012, "room-7012", {{1, 1}, {2, 2}}, 1, none, 0, false},
      {"only unknown items, remove", 7012, "room-7012", {{1, 1}}, 2, none, 0, false},
      {"not enough", 7013, "room-7013", {{10000, 50}}, 2, none, -1, true},
      {"item service down",
       7013,
       "room-7013",
       {{10000, 1}},
       2,
       [](auto& f) { f.SetDown("SSOpUserItem", true); },
       -1,
       true},
      // A silent item service fails by the call deadline, inside the actor's 3 s.
      {"item service slow",
       7013,
       "room-7013",
       {{10000, 1}},
       2,
       [](auto& f) { f.knobs.latencyMs = kSlowMs; },
       -1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uid != 0) {
      User(c.uid, c.roomId, c.roomId.empty() ? 0 : w_->liveSvrId);
      items().SetItem(c.uid, 10000, 5);
    }
    c.knob(items());
    const int64_t before = items().Calls("SSOpUserItem");
    pb::SSCommonRes res = Update(c.uid, c.list, c.op);
    EXPECT_EQ(res.code(), c.wantCode);
    // Additions are asynchronous: give a stray one time to arrive before counting.
    if (c.op == 1) std::this_thread::sleep_for(200ms);
    EXPECT_EQ(items().Calls("SSOpUserItem"), before + (c.wantSent ? 1 : 0));
    if (c.uid != 0) {
      EXPECT_EQ(items().ItemCount(c.uid, 10000), 5);
    }
    Reset();
  }
  EXPECT_EQ(Lines("warn", "SSBattleUpdateItem unknown op type: req="), 1u);
  EXPECT_EQ(Lines("debug", "SSBattleUpdateItem failed: req="), 5u);
  EXPECT_EQ(Lines("error", "Op Item error: uid=7013, code=1"), 1u);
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
