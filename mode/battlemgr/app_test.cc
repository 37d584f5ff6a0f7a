// battle_node: the client interceptor and the address map in-process, then the program itself as
// a process against real etcd, Redis and the Kafka mock, with the fake battle server registering.
#include "mode/battlemgr/app.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/rpc_admin/rpc_admin.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "mode/battlemgr/testing/fixture.h"
#include "ss_battle.grpc.pb.h"
#include "tarn/cluster/node/testing.h"
#include "tarn/encoding/registry.h"
#include "tarn/errors/errors.h"
#include "tarn/etc/etc.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/transport/grpc/grpc.h"
#include "testing/e2e/harness.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/support/log.h"
#include "testing/support/paths.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"
#include "testing/tarnctl/settings.h"

namespace battlemgr {
namespace {

using namespace std::chrono_literals;
namespace tg = tarn::transport::grpc;

int Count(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// Every outgoing call goes through the interceptor and arrives as it was sent.
TEST(ClientInterceptor, CallsPassUnchanged) {
  fake_battle::FakeBattle battle;
  ASSERT_FALSE(battle.Start());
  auto tr = tg::NewTransporter({tg::WithClientDialOptions(ClientDialOptions())});
  auto [client, err] = tr->NewClient("direct://" + battle.Addr());
  ASSERT_FALSE(err) << err.Text();
  auto stub = pb::BattleApi::NewStub(client->Conn());
  const int64_t before = clientInterceptorCalls();
  for (int32_t ts : {11, 12}) {
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 5s);
    cc.set_wait_for_ready(true);
    pb::SSPingReq req;
    req.set_server_id(4);
    req.set_ts(ts);
    pb::SSPingRes res;
    ASSERT_TRUE(stub->SSPing(&cc, req, &res).ok());
    EXPECT_EQ(res.ts(), ts);
    EXPECT_EQ(res.server_id(), 4);
  }
  EXPECT_EQ(clientInterceptorCalls() - before, 2);
  ASSERT_EQ(battle.Pings().size(), 2u);
  EXPECT_EQ(battle.Pings()[1].ts(), 12);
  battle.Stop();
}

// etc.battle.addrmap.addrs: "inner:outer" entries; anything else is skipped with a warning.
TEST(InitAddrMap, ReadsInnerToOuterHosts) {
  tarn::testenv::LogCapture logs;
  auto store = tarn::etc::Configurator();
  ASSERT_FALSE(
      store->Set("etc.battle.addrmap.addrs",
                 tarn::Dyn::List({tarn::Dyn::Text("10.0.0.5:203.0.113.5"), tarn::Dyn::Text("bad"),
                                  tarn::Dyn::Text("10.0.0.6:203.0.113.6:1"),
                                  tarn::Dyn::Text("10.0.0.7:203.0.113.7")})));
  service::BattleMgr mgr;
  mgr.InitAddrMap();
  EXPECT_EQ(mgr.AddrMap, (std::map<std::string, std::string>{{"10.0.0.5", "203.0.113.5"},
                                                             {"10.0.0.7", "203.0.113.7"}}));
  EXPECT_EQ(mgr.GetOuterAddrIp("10.0.0.7"), "203.0.113.7");
  EXPECT_EQ(mgr.GetOuterAddrIp("10.9.9.9"), "10.9.9.9");
  auto warn = logs.Messages("warn");
  EXPECT_EQ(Count(warn, "battleMgr.InitAddrMap error: addr=bad"), 1);
  EXPECT_EQ(Count(warn, "battleMgr.InitAddrMap error: addr=10.0.0.6:203.0.113.6:1"), 1);

  // A second read replaces the map; no setting gives an empty one.
  ASSERT_FALSE(store->Set("etc.battle.addrmap.addrs", tarn::Dyn()));
  mgr.InitAddrMap();
  EXPECT_TRUE(mgr.AddrMap.empty());
}

// An App built on a node of the test's own and torn down again: it makes the battle manager as
// its one service, installs its RPC manager as the process's for its life, and closes every
// service once, in list order, logging each outcome (a failure does not stop the others).
TEST(App, ClosesEveryServiceOnceInOrderAndTearsDown) {
  struct Recording final : Service {
    Recording(const char* name, tarn::Error err, std::vector<std::string>* order)
        : name(name), err(std::move(err)), order(order) {}
    tarn::Error Close() override {
      order->push_back(name);
      return err;
    }
    void Init() override {}
    const char* TypeName() const override { return name; }
    const char* name;
    tarn::Error err;
    std::vector<std::string>* order;
  };
  tarn::testenv::LogCapture logs;
  std::vector<std::string> order;
  tarn::encoding::Init();
  tarn::cluster::node::Options o;
  o.id = "c1";
  o.codec = tarn::encoding::Invoke("proto");
  {
    App app(tarn::cluster::node::testing::NewRecordingNode(o),
            {.tablesDir = tarn::testenv::SourceDir() + "/jsoncfg/"});
    ASSERT_EQ(app.services().size(), 1u);
    EXPECT_STREQ(app.services()[0]->TypeName(), "*service.BattleMgr");
    EXPECT_EQ(Count(logs.Messages("info"), "Service initialized: *service.BattleMgr"), 1);
    EXPECT_EQ(rpc_admin::globalRPCMgr(), &app.rpc());
    app.services().push_back(
        std::make_shared<Recording>("*a", tarn::errors::New("disk gone"), &order));
    app.services().push_back(std::make_shared<Recording>("*b", nullptr, &order));
    app.CloseAPP(app.node().GetProxy());
    app.CloseAPP(app.node().GetProxy());  // once
  }
  EXPECT_EQ(rpc_admin::globalRPCMgr(), nullptr) << "the RPC manager went with its App";
  EXPECT_EQ(order, (std::vector<std::string>{"*a", "*b"}));
  EXPECT_EQ(Count(logs.Messages("info"), "CloseAPP"), 1);
  EXPECT_EQ(Count(logs.Messages("info"), "Service closed: *service.BattleMgr"), 1);
  EXPECT_EQ(Count(logs.Messages("error"), "Failed to close service *a: disk gone"), 1);
  EXPECT_EQ(Count(logs.Messages("info"), "Service closed: *b"), 1);
  EXPECT_EQ(Count(logs.Messages("info"), "Service closed: *a"), 0);
}

// ---- the program as a process ----

class BattleNode : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd_ = tarn::testenv::EtcdAddr();
    redis_ = tarn::testenv::RedisAddr();
    kafka_ = tarn::testenv::KafkaAddr();
    TARN_REQUIRE_SERVICE(!etcd_.empty() && !redis_.empty() && !kafka_.empty(),
                         "TARN_TEST_ETCD_ADDR, TARN_TEST_REDIS_ADDR and TARN_TEST_KAFKA_ADDR");
    ns_ = "bn" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    reg_ = tarn::registry::etcd::NewRegistry(
        {tarn::registry::etcd::WithAddrs({etcd_}), tarn::registry::etcd::WithNamespace(ns_)});
    ASSERT_FALSE(battle_.Start());
  }
  void TearDown() override {
    proc_.Kill();
    battle_.Stop();
    reg_.reset();
    tarn::testenv::Shell(RedisCli("HDEL battle_proxy 61"));
  }

  std::string RedisCli(const std::string& args) const {
    return "redis-cli -h 127.0.0.1 -p " + redis_.substr(redis_.rfind(':') + 1) + " " + args +
           " >/dev/null";
  }
  // Binds the room's energy calls to the battle servers of this host, as the node that started it
  // would have.
  void Bind(const std::string& roomId, int64_t uid) const {
    const std::string key = "battle_room_server:" + roomId;
    tarn::testenv::Shell(RedisCli("DEL " + key));
    tarn::testenv::Shell(
        RedisCli("HSET " + key + " server 127.0.0.1 players " + std::to_string(uid)));
    tarn::testenv::Shell(RedisCli("EXPIRE " + key + " 3600"));
  }
  // How many node bindings the locator holds for uid.
  int Bindings(int64_t uid) const {
    return std::atoi(tarn::testenv::Shell("redis-cli -h 127.0.0.1 -p " +
                                          redis_.substr(redis_.rfind(':') + 1) + " HLEN " + ns_ +
                                          ":locate:locate:user:" + std::to_string(uid) + ":node")
                         .c_str());
  }

  // Starts battle_node with node id `id` and the given extra settings; false when its BattleMgrApi
  // did not open.
  bool Start(const std::string& id, std::vector<tarnctl::Override> extra = {}) {
    return StartNode(proc_, addr2_, id, std::move(extra));
  }
  // The same for a node of its own: proc runs it, addr2 gets its BattleMgrApi address.
  bool StartNode(e2e::Process& proc, std::string& addr2, const std::string& id,
                 std::vector<tarnctl::Override> extra = {}) {
    dir_ = e2e::TempDir("battle_node_" + id);
    addr2 = "127.0.0.1:" + std::to_string(e2e::FreePort());
    auto list = [](const std::string& a) { return "[\"" + a + "\"]"; };
    std::vector<tarnctl::Override> o = {
        {"cluster.node.id", "\"" + id + "\""},
        {"cluster.node.addr", "127.0.0.1:0"},
        {"cluster.node.addr2", addr2},
        {"transport.grpc.server.addr", "127.0.0.1:0"},
        // Far above any close that nothing holds, so a stop within its wait shows nothing held it.
        {"shutdownMaxWaitTime", "30s"},
        {"log.level", "debug"},
        {"redis.default.addrs", list(redis_)},
        {"locate.redis.addrs", list(redis_)},
        {"locate.redis.prefix", ns_ + ":locate"},
        {"registry.etcd.addrs", list(etcd_)},
        {"registry.etcd.namespace", ns_},
        {"eventbus.kafka.addrs", list(kafka_)},
        {"eventbus.kafka.prefix", ns_ + ":eventbus"},
        {"web_url", "http://127.0.0.1:1"},
    };
    o.insert(o.end(), extra.begin(), extra.end());
    ::mkdir((dir_ + "/etc").c_str(), 0700);
    ::symlink((tarn::testenv::SourceDir() + "/jsoncfg").c_str(), (dir_ + "/jsoncfg").c_str());
    auto [text, err] =
        tarnctl::RenderSettings(tarn::testenv::SourceDir() + "/etc/battle_node/etc.yaml", o);
    EXPECT_FALSE(err) << err.Text();
    if (err || tarnctl::WriteFileAtomic(dir_ + "/etc/etc.yaml", text)) return false;
    const int port = std::atoi(addr2.c_str() + addr2.rfind(':') + 1);
    return proc.Start(
               {tarn::testenv::BuildPath(BATTLE_NODE_PROGRAM), "--etc", "etc", "--s_env", "0"},
               dir_, dir_ + "/battle_node.log") &&
           e2e::WaitListening(port, 60s);
  }

  // The instance of this node registered under name, or none.
  tarn::registry::InstancePtr Instance(const std::string& name, const std::string& id) {
    auto [list, err] = reg_->Services({}, name);
    if (err) return nullptr;
    for (const auto& i : list) {
      if (i && i->ID == id) return i;
    }
    return nullptr;
  }

  bool Logged(const std::string& part) {
    return e2e::Eventually([&] { return proc_.Output().find(part) != std::string::npos; });
  }

  fake_battle::Registration Reg(const std::string& svr) const {
    fake_battle::Registration r;
    // Not 1: the end-to-end test's battle server is 1, and both share Redis's battle_proxy.
    r.serverId = 61;
    r.svrAddr = svr;
    r.grpcAddr = "0.0.0.0:" + battle_.Addr().substr(battle_.Addr().rfind(':') + 1);
    return r;
  }

  // SSRegisterBattle through the node's mesh server ("direct://<node id>").
  ::grpc::Status MeshRegister(const std::string& id, int32_t* code) {
    auto tr = tg::NewTransporter();
    tr->SetDefaultDiscovery(reg_);
    auto [client, err] = tr->NewClient("direct://" + id);
    if (err) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, err.Text());
    auto stub = pb::BattleMgrApi::NewStub(client->Conn());
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 5s);
    cc.set_wait_for_ready(true);
    pb::SSRegisterBattleReq req;
    req.set_server_id(2);
    req.set_svr_addr("127.0.0.1:7002");
    req.set_grpc_addr("0.0.0.0:9102");
    pb::SSCommonRes res;
    ::grpc::Status st = stub->SSRegisterBattle(&cc, req, &res);
    *code = res.code();
    return st;
  }

  // A call of the battle server's to the BattleMgrApi of the node at addr2.
  template <class Req>
  std::pair<::grpc::Status, pb::SSCommonRes> Call(
      const std::string& addr2,
      ::grpc::Status (pb::BattleMgrApi::Stub::*method)(::grpc::ClientContext*, const Req&,
                                                       pb::SSCommonRes*),
      const Req& req) {
    auto stub = pb::BattleMgrApi::NewStub(
        ::grpc::CreateChannel(addr2, ::grpc::InsecureChannelCredentials()));
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 15s);
    pb::SSCommonRes res;
    ::grpc::Status st = ((*stub).*method)(&cc, req, &res);
    return {st, res};
  }
  // A pre-cost through the node at addr2, made again while the node has not yet learnt the
  // user-data service's address from etcd (answered "not found service address": nothing was
  // sent, nothing recorded).
  pb::SSCommonRes PreCost(const std::string& addr2, int64_t uid, const std::string& roomId,
                          int32_t cost) {
    Bind(roomId, uid);
    pb::SSBattleStartCostEnergyReq start;
    start.set_uid(uid);
    start.set_room_id(roomId);
    start.set_cost_energy(cost);
    pb::SSCommonRes res;
    e2e::Eventually([&] {
      auto [st, r] = Call(addr2, &pb::BattleMgrApi::Stub::SSBattleStartCostEnergy, start);
      EXPECT_TRUE(st.ok()) << st.error_message();
      res = r;
      return res.message().find("not found service address") == std::string::npos;
    });
    return res;
  }

  std::string etcd_, redis_, kafka_, ns_, dir_, addr2_;
  std::shared_ptr<tarn::registry::Registry> reg_;
  fake_battle::FakeBattle battle_;
  e2e::Process proc_;
};

TEST_F(BattleNode, RegistersServesBattleServersAndEndsOnSigterm) {
  ASSERT_TRUE(Start("7")) << proc_.Output();

  // etcd: the node record with route 2 and the asynchronous route 10007, and the mesh record
  // listing the service.
  tarn::registry::InstancePtr node, mesh;
  ASSERT_TRUE(e2e::Eventually([&] {
    node = Instance("node", "7");
    mesh = Instance("mesh", "7");
    return node && mesh;
  })) << proc_.Output();
  std::vector<int32_t> routes;
  for (const auto& r : node->Routes) routes.push_back(r.ID);
  EXPECT_NE(std::find(routes.begin(), routes.end(), 2), routes.end());
  EXPECT_NE(std::find(routes.begin(), routes.end(), 10007), routes.end());
  EXPECT_NE(std::find(mesh->Services.begin(), mesh->Services.end(), "battlemgrapi-7"),
            mesh->Services.end());

  // A registration on the plain server: the node reaches the battle server at the client host
  // with the port of its gRPC address, so its health pings arrive here.
  auto [code, err] = battle_.Register(addr2_, Reg("127.0.0.1:7001"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(e2e::Eventually([&] { return battle_.Calls("SSPing") > 0; }, 15s));
  // Again: the same record.
  std::tie(code, err) = battle_.Register(addr2_, Reg("127.0.0.1:7001"));
  EXPECT_EQ(code, 0);
  const std::string port = battle_.Addr().substr(battle_.Addr().rfind(':') + 1);
  EXPECT_TRUE(
      Logged("AddBattleInfo: ServerId 61 SvrAddr 127.0.0.1:7001 SvrId 1 already exists, "
             "update GrpcAddr 127.0.0.1:" +
             port));
  // The load balancer's address in Redis replaces the client address.
  tarn::testenv::Shell(RedisCli("HSET battle_proxy 61 1.2.3.4:80"));
  std::tie(code, err) = battle_.Register(addr2_, Reg("127.0.0.1:7001"));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(
      Logged("battleMgr.GetBattleLB: serverId=61, svr_addr=127.0.0.1:7001, lb_ip=1.2.3.4, "
             "lb_port=80"));
  // No host before the first ":".
  std::tie(code, err) = battle_.Register(addr2_, Reg(":7001"));
  EXPECT_FALSE(err);
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(Logged("SSRegisterBattle failed: svr_ip is empty"));
  // The mesh server carries the same service.
  int32_t meshCode = -9;
  ::grpc::Status st = MeshRegister("7", &meshCode);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(meshCode, 0);

  // A user in memory: a room report naming it makes it, bound under the node's name and
  // "battleapi", with its actor. Left alone, both would hold the closing node until its bound.
  {
    auto stub = pb::BattleMgrApi::NewStub(
        ::grpc::CreateChannel(addr2_, ::grpc::InsecureChannelCredentials()));
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 15s);
    pb::SSSyncRoomInfoReq req;
    req.set_room_id("7_app_9001_1");
    req.set_status(1);
    req.add_players()->set_uid(9001);
    pb::SSCommonRes res;
    EXPECT_TRUE(stub->SSSyncRoomInfo(&cc, req, &res).ok());
    EXPECT_EQ(res.code(), 0) << res.message();
  }
  EXPECT_TRUE(e2e::Eventually([&] { return Bindings(9001) == 2; })) << Bindings(9001);

  // SIGTERM: the node closes, exits 0 and leaves etcd. Released users and actors leave nothing to
  // wait for: a held user would keep the releases waiting three quarters of the 30 s bound, past
  // the 20 s this stop is given.
  auto [status, inTime] = proc_.Stop(20s);
  EXPECT_TRUE(inTime) << proc_.Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << proc_.Output();
  EXPECT_EQ(proc_.Output().find("users left bound after the shutdown bound"), std::string::npos);
  EXPECT_TRUE(Logged("CloseAPP"));
  EXPECT_TRUE(Logged("Service closed: *service.BattleMgr"));
  EXPECT_TRUE(e2e::Eventually([&] { return !Instance("node", "7") && !Instance("mesh", "7"); }));
  EXPECT_EQ(Bindings(9001), 0) << "the user was released at close";
}

// What a battle's start took is kept in Redis, not in the node: a battle started through one
// battle_node process and settled through the one that replaced it gives back exactly what the
// start took, once.
TEST_F(BattleNode, TheEnergyLedgerOutlivesTheNode) {
  auto udata = std::make_shared<fake_services::UdataApi>();
  fake_services::Host host;
  host.Add(udata);
  ASSERT_FALSE(host.Start({.etcdAddr = etcd_, .ns = ns_}));
  const int64_t uid = 9100 + ::getpid() % 1000;
  const std::string room = "7_restart_" + std::to_string(::getpid());
  udata->SetEnergy(uid, 50);
  // Calls of the battle server's to the node's BattleMgrApi (registered from this host first).
  auto call = [&](auto method, const auto& req) {
    auto [st, res] = Call(addr2_, method, req);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res;
  };
  pb::SSBattleSettleEnergyReq settle;
  settle.set_uid(uid);
  settle.set_room_id(room);
  settle.set_pre_cost_energy(25);  // more than was taken: the ledger bounds it
  auto preCost = [&](const std::string& roomId, int32_t cost) {
    return PreCost(addr2_, uid, roomId, cost);
  };

  ASSERT_TRUE(Start("9")) << proc_.Output();
  ASSERT_EQ(battle_.Register(addr2_, Reg("127.0.0.1:7001")).first, 0);
  pb::SSCommonRes res = preCost(room, 20);
  ASSERT_EQ(res.code(), 0) << res.message() << "\n" << proc_.Output();
  EXPECT_EQ(udata->Energy(uid), 30);
  auto [status, inTime] = proc_.Stop(12s);
  ASSERT_TRUE(inTime) << proc_.Output();

  ASSERT_TRUE(Start("9")) << proc_.Output();
  ASSERT_EQ(battle_.Register(addr2_, Reg("127.0.0.1:7001")).first, 0);
  // The settle goes out once this node reaches the user-data service: a pre-cost of 1 in another
  // room shows it does.
  res = preCost(room + "_probe", 1);
  ASSERT_EQ(res.code(), 0) << res.message() << "\n" << proc_.Output();
  EXPECT_EQ(udata->Energy(uid), 29);
  res = call(&pb::BattleMgrApi::Stub::SSBattleSettleEnergy, settle);
  EXPECT_EQ(res.code(), 0) << res.message() << "\n" << proc_.Output();
  EXPECT_EQ(udata->Energy(uid), 49) << "the 20 taken through the first node, given back";
  // Again (a retry after a lost reply): the first outcome, nothing given back twice.
  res = call(&pb::BattleMgrApi::Stub::SSBattleSettleEnergy, settle);
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(udata->Energy(uid), 49);
  EXPECT_EQ(udata->Calls("SSOpUdata"), 1);
  EXPECT_EQ(udata->Calls("SSCostEnergyNoReward"), 2);
  host.Stop();
}

// A node killed while its call to the user-data service is out (held by the fake until the
// caller is gone): whether the service applied the call is not known, so the other node never
// makes it again. It holds that call in doubt once the dead node's claim runs out, makes the calls
// the dead node had not begun, and answers the battle server failed.
// Two nodes on one ledger, each with a short call deadline (so a claim runs out soon after), the
// fake battle server registered with both.
class KilledMidCall : public BattleNode {
 protected:
  void SetUp() override {
    BattleNode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    n_.host.Add(n_.udata);
    ASSERT_FALSE(n_.host.Start({.etcdAddr = etcd_, .ns = ns_}));
    const std::vector<tarnctl::Override> fast = {{"transport.grpc.client.timeout", "2s"}};
    ASSERT_TRUE(StartNode(n_.first, n_.firstAddr, "21", fast)) << n_.first.Output();
    ASSERT_TRUE(Start("22", fast)) << proc_.Output();
    ASSERT_EQ(battle_.Register(n_.firstAddr, Reg("127.0.0.1:7001")).first, 0);
    ASSERT_EQ(battle_.Register(addr2_, Reg("127.0.0.1:7001")).first, 0);
    n_.uid = 9300 + ::getpid() % 1000;
    n_.room = "21_killed_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    n_.udata->SetEnergy(n_.uid, 50);
  }
  void TearDown() override {
    n_.first.Kill();
    n_.host.Stop();
    BattleNode::TearDown();
  }

  // Runs call on the first node while the method is held, kills the node mid-call, then lets the
  // fake go on (the call it held has given up with its caller).
  void KillDuring(const std::string& method, const std::function<void()>& call) {
    n_.udata->Hold(method);
    std::thread cut(call);
    const bool held = e2e::Eventually([&] { return n_.udata->Holding(method) == 1; });
    n_.first.Kill();
    cut.join();
    ASSERT_TRUE(held) << n_.first.Output();
    EXPECT_TRUE(e2e::Eventually([&] { return n_.udata->Holding(method) == 0; }));
    n_.udata->Release(method);
  }
  pb::SSCommonRes Settle(const std::string& addr2, int32_t pre, int32_t actual) {
    pb::SSBattleSettleEnergyReq settle;
    settle.set_uid(n_.uid);
    settle.set_room_id(n_.room);
    settle.set_pre_cost_energy(pre);
    settle.set_actual_cost_energy(actual);
    return Call(addr2, &pb::BattleMgrApi::Stub::SSBattleSettleEnergy, settle).second;
  }

  struct {
    std::shared_ptr<fake_services::UdataApi> udata = std::make_shared<fake_services::UdataApi>();
    fake_services::Host host;
    e2e::Process first;  // node "21"; proc_ runs node "22"
    std::string firstAddr;
    int64_t uid = 0;
    std::string room;
  } n_;
};

TEST_F(KilledMidCall, ASettleCutMidCallIsFinishedWithoutRepeatingIt) {
  ASSERT_EQ(PreCost(n_.firstAddr, n_.uid, n_.room, 20).code(), 0);
  ASSERT_EQ(PreCost(addr2_, n_.uid, n_.room + "_probe", 1).code(), 0);
  ASSERT_EQ(n_.udata->Energy(n_.uid), 29);
  KillDuring("SSGrantEnergyReward", [&] { (void)Settle(n_.firstAddr, 20, 5); });

  // "in progress" while the dead node's claim runs, then the second node settles what is left.
  pb::SSCommonRes res;
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        res = Settle(addr2_, 20, 5);
        return res.message().find("held in doubt") != std::string::npos;
      },
      20s))
      << res.message() << "\n"
      << proc_.Output();
  EXPECT_EQ(res.code(), service::kApiOutcomeUnknown);
  EXPECT_EQ(n_.udata->Energy(n_.uid), 29 + 15);
  EXPECT_EQ(n_.udata->Calls("SSOpUdata"), 1);
  EXPECT_EQ(n_.udata->Calls("SSGrantEnergyReward"), 1);  // the cut one, never made again
  EXPECT_TRUE(Logged("SSBattleSettleEnergy energy held in doubt: uid=" + std::to_string(n_.uid) +
                     " room_id=" + n_.room + " op=grant amount=5"));
  EXPECT_EQ(Settle(addr2_, 20, 5).code(), service::kApiOutcomeUnknown);
  EXPECT_EQ(n_.udata->Calls("SSOpUdata"), 1);
  EXPECT_EQ(n_.udata->Calls("SSGrantEnergyReward"), 1);
}

TEST_F(KilledMidCall, AStartCutMidCallIsHeldInDoubt) {
  ASSERT_EQ(PreCost(n_.firstAddr, n_.uid, n_.room + "_probe1", 1).code(), 0);
  ASSERT_EQ(PreCost(addr2_, n_.uid, n_.room + "_probe2", 1).code(), 0);
  Bind(n_.room, n_.uid);
  KillDuring("SSCostEnergyNoReward", [&] {
    (void)Call(n_.firstAddr, &pb::BattleMgrApi::Stub::SSBattleStartCostEnergy, [&] {
      pb::SSBattleStartCostEnergyReq start;
      start.set_uid(n_.uid);
      start.set_room_id(n_.room);
      start.set_cost_energy(20);
      return start;
    }());
  });

  // The fake dropped the cut call, but a real service may have taken the energy: nobody takes it
  // again, and no settle gives back what may never have been taken.
  pb::SSCommonRes res;
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        res = PreCost(addr2_, n_.uid, n_.room, 20);
        return res.message().find("held in doubt") != std::string::npos;
      },
      20s))
      << res.message() << "\n"
      << proc_.Output();
  EXPECT_EQ(res.code(), service::kApiOutcomeUnknown);
  EXPECT_EQ(n_.udata->Energy(n_.uid), 48);
  EXPECT_EQ(n_.udata->Calls("SSCostEnergyNoReward"), 3);  // two probes and the cut one
  EXPECT_EQ(Settle(addr2_, 20, 5).code(), service::kApiOutcomeUnknown);
  EXPECT_EQ(n_.udata->Energy(n_.uid), 48);
  EXPECT_EQ(n_.udata->Calls("SSOpUdata"), 0);
}

// The user-data client is found before a claim is made, so the claim's lease covers its call: with
// the locator's Redis stalled 2.5 s under a start, the claim's lease ends no earlier than the
// call's deadline counted from after the stall (one taken before it would end 2.5 s sooner, and a
// start retried then would take the energy again); a retried start and a settle are refused as in
// progress, and the energy is taken once.
TEST_F(BattleNode, AClaimOutlivesItsCall) {
  fixture::OwnRedis locator;
  ASSERT_TRUE(locator.ok());
  auto udata = std::make_shared<fake_services::UdataApi>();
  fake_services::Host host;
  host.Add(udata);
  ASSERT_FALSE(host.Start({.etcdAddr = etcd_, .ns = ns_}));
  const int64_t uid = 9500 + ::getpid() % 1000;
  const std::string room = "7_lease_" + std::to_string(::getpid());
  udata->SetEnergy(uid, 100);
  ASSERT_TRUE(Start("9", {{"transport.grpc.client.timeout", "3s"},
                          {"locate.redis.addrs", "[\"" + locator.addr() + "\"]"}}))
      << proc_.Output();
  ASSERT_EQ(battle_.Register(addr2_, Reg("127.0.0.1:7001")).first, 0);
  ASSERT_EQ(PreCost(addr2_, uid, room + "_probe", 1).code(), 0) << proc_.Output();
  Bind(room, uid);
  pb::SSBattleStartCostEnergyReq start;
  start.set_uid(uid);
  start.set_room_id(room);
  start.set_cost_energy(10);
  pb::SSBattleSettleEnergyReq settle;
  settle.set_uid(uid);
  settle.set_room_id(room);
  settle.set_pre_cost_energy(10);
  settle.set_actual_cost_energy(4);
  // The ledger's clock (its Redis's), in ms, as the ledger writes a lease's end.
  const std::string cli = "redis-cli -h 127.0.0.1 -p " + redis_.substr(redis_.rfind(':') + 1);
  auto ledgerNow = [&] {
    std::istringstream t(tarn::testenv::Shell(cli + " TIME"));
    int64_t sec = 0, usec = 0;
    t >> sec >> usec;
    return sec * 1000 + usec / 1000;
  };

  udata->Hold("SSCostEnergyNoReward");
  locator.Stop();
  pb::SSCommonRes first, retried, early;
  std::thread a([&] {
    first = Call(addr2_, &pb::BattleMgrApi::Stub::SSBattleStartCostEnergy, start).second;
  });
  std::this_thread::sleep_for(2500ms);
  const int64_t resumed = ledgerNow();  // the call's deadline counts from after this
  locator.Continue();
  ASSERT_TRUE(e2e::Eventually([&] { return udata->Holding("SSCostEnergyNoReward") == 1; }));
  const std::string lease = tarn::testenv::Shell(
      cli + " HGET battle_energy:{127.0.0.1}:" + std::to_string(uid) + ":" + room + " lease");
  EXPECT_GE(std::atoll(lease.c_str()), resumed + 3000)
      << "lease " << lease << " resumed " << resumed;
  // The retried start and a settle go together: refused at once, both answer while the first
  // call is still held; a start that took the claim over is held too (its energy taken again).
  std::atomic<int> answered{0};
  std::thread b([&] {
    retried = Call(addr2_, &pb::BattleMgrApi::Stub::SSBattleStartCostEnergy, start).second;
    ++answered;
  });
  std::thread c([&] {
    early = Call(addr2_, &pb::BattleMgrApi::Stub::SSBattleSettleEnergy, settle).second;
    ++answered;
  });
  e2e::Eventually([&] { return answered == 2 || udata->Holding("SSCostEnergyNoReward") == 2; }, 5s);
  udata->Release("SSCostEnergyNoReward");
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(first.code(), 0) << first.message() << "\n" << proc_.Output();
  EXPECT_EQ(retried.code(), -2) << retried.message();
  EXPECT_EQ(early.code(), -2) << early.message();
  EXPECT_EQ(udata->Energy(uid), 99 - 10);
  auto [st, res] = Call(addr2_, &pb::BattleMgrApi::Stub::SSBattleSettleEnergy, settle);
  EXPECT_EQ(res.code(), 0) << res.message();
  EXPECT_EQ(udata->Energy(uid), 99 - 4);
  host.Stop();
}

// Callers outside etc.battle.allowPeers are refused on both servers; nothing registers.
TEST_F(BattleNode, CallersOutsideTheAllowListAreRefused) {
  ASSERT_TRUE(Start("8", {{"battle.allowPeers", "[\"10.0.0.0/8\"]"}})) << proc_.Output();
  auto [code, err] = battle_.Register(addr2_, Reg("127.0.0.1:7001"));
  EXPECT_TRUE(err) << code;
  EXPECT_TRUE(
      Logged("grpc call /pb.BattleMgrApi/SSRegisterBattle refused: caller ipv4:127.0.0.1:"));
  ASSERT_TRUE(e2e::Eventually([&] { return Instance("mesh", "8") != nullptr; }));
  int32_t meshCode = -9;
  EXPECT_EQ(MeshRegister("8", &meshCode).error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
  // Nothing was registered (the refusal came before the handler, which logs first), so the
  // health monitor has no server to ping.
  EXPECT_EQ(proc_.Output().find("SSRegisterBattle successful"), std::string::npos);
  EXPECT_EQ(battle_.Calls("SSPing"), 0);
}

}  // namespace
}  // namespace battlemgr
